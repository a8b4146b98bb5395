// The two type registries (value type -> state class) are one class shape built twice: the data
// states' and the agent states'. This builds either into its module.
#pragma once

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::entities::scanner {

struct StateRegistryNames {
    const char *class_name;   // DataStateFactory
    const char *create_name;  // create_datastate
    const char *params_name;  // _StateParams
    const char *state_kind;   // AbstractDataState: the registered classes' base
    const char *missing_head; // "Datastate for ": first piece of the not-registered warning
    const char *doc;
};

// Builds the parameter record and the registry class into `m` (whose name is the logger's);
// returns the class.
pybind11::object build_state_registry(bridge::Module &m, const StateRegistryNames &names);

} // namespace tamrix_helmsy::engine::entities::scanner
