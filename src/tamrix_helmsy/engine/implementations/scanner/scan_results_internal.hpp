// The scan-result operations that the tracer's capture routines and model handlers run on trace
// events, callable without going through Python. Each takes the result object; for a
// `CodeScannerResult` itself it works on the store directly, for any other result it calls the
// method of the same name.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::scan_results {

namespace py = pybind11;

// result.add_result(state)
void add_result(py::handle result, py::handle state);

// result.get_state_by_id_and_func_stack(object_id, func_stack)
py::object get_state_by_id_and_func_stack(py::handle result, py::handle object_id,
                                          py::handle func_stack);

// result.get_best_state_by_id_and_func_stack(object_id, func_stack)
py::object get_best_state_by_id_and_func_stack(py::handle result, py::handle object_id,
                                               py::handle func_stack);

// result.get_states_by_object_id(object_id): a new list.
py::list get_states_by_object_id(py::handle result, py::handle object_id);

// result.get_parent_or_existing_state(value, func_stack)
py::object get_parent_or_existing_state(py::handle result, py::handle value, py::handle func_stack);

// result.list_states(): a new list.
py::list list_states(py::handle result);

// name in result.list_states(): whether a stored state has this name, from a set of the stored
// names that the result keeps.
bool has_state_named(py::handle result, py::handle name);

// state.names.add(name) for a state stored in `result`, which keeps its set of names in step:
// every place that names a stored state goes through here.
void add_name(py::handle result, py::handle state, py::handle name);

// result.get_last_state_from_func_name(func_name)
py::object get_last_state_from_func_name(py::handle result, py::handle func_name);

// result.get_model_state_by_object_id(object_id)
py::object get_model_state_by_object_id(py::handle result, py::handle object_id);

// result.get_or_add_state_from_dataframe(dataframe, line_number)
py::object get_or_add_state_from_dataframe(py::handle result, py::handle dataframe,
                                           py::handle line_number);

// For each value of `values` (a sequence), its best state as seen from `func_stack` (as
// get_best_state_by_id_and_func_stack gives it), or None: a new list in the same order, made
// under one hold of the result's lock.
py::list best_states_of_values(py::handle result, py::handle values, py::handle func_stack);

// For each value of `values`, whether the result holds any state of it.
std::vector<bool> have_states(py::handle result, py::handle values);

// The ids (as addresses) of the objects that the result holds a state of: "does any state of
// this object exist" in one probe, without the result's lock. Valid until Python code runs again
// (only Python code changes the store). Brought in step with the store first, under its lock,
// when something other than `add_result` changed it. nullptr when the result is not a
// `CodeScannerResult` or holds a key that is not an object id; ask `have_states` then.
const std::unordered_set<std::uintptr_t> *stored_identities(py::handle result);

// result.get_validation_dfstate(state)
py::object get_validation_dfstate(py::handle result, py::handle model_state);

} // namespace tamrix_helmsy::engine::implementations::scanner::scan_results
