// The capture routines as the tracer calls them on trace events: the same steps as the module's
// Python functions, with their argument records as plain structs, so that an event builds no
// Python record.
#pragma once

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::capture_utils {

namespace py = pybind11;

// What the local-variable capture needs at a line event (the fields of `CaptureConfig`).
struct CaptureConfig {
    py::object scan_results;
    py::object parser_registry;
    py::object user_function_registry;
    py::object loop_var_registry;
    py::object types_to_capture;
};

// What the return capture needs at a return event (the fields of `ReturnCaptureConfig`).
struct ReturnCaptureConfig {
    py::object scan_results;
    py::object parser_registry;
    py::object user_function_registry;
    py::object user_code_registry;
    py::object frame_stack_builder;
    py::object state_factory;
    py::object return_tuple_var;
};

// isinstance(value, types), with the classifier protocol among `types` tested as the protocol
// tests it (both `fit` and `predict` present and not None) without the protocol machinery.
bool is_instance_of_any(py::handle value, py::handle types);

// The classifier protocol's instance test: `fit` and `predict` both present and not None.
bool is_classifier(py::handle value);

// map.get(key): for a dict without calling `__missing__`, else through the mapping's own `get`.
py::object mapping_get(py::handle map, py::handle key);

// A new dict with the entries of a mapping (the same keys and values, not shared).
py::dict copy_mapping(py::handle mapping);

// A new FunctionMapping with its defaults.
py::object new_function_mapping();

void capture_from_call(py::handle frame, py::handle parser_registry, py::handle func_stack,
                       py::handle scan_results, py::handle locals_snapshot);

void capture_from_return(py::handle caller_frame, py::handle called_frame, py::handle return_value,
                         py::handle function_mapping, const ReturnCaptureConfig &config);

void capture_local_variable_names(py::handle frame, py::handle locals_items, py::handle func_stack,
                                  const CaptureConfig &config);

void capture_unstructured_local_variables(py::handle frame, py::handle locals_items,
                                          py::handle func_stack, const CaptureConfig &config);

// The statement node that the caller's line stands for, with tuple assignments split over the
// returns that feed them (through `return_tuple_var`).
py::object mapped_node_for_return(py::handle caller_frame, py::handle parser_registry,
                                  py::handle return_tuple_var);

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::capture_utils
