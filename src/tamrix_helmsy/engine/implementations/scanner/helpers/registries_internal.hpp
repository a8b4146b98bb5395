// The registry operations that the tracer and the function-stack builder run on trace events,
// callable without going through Python. Each takes the registry object; for an instance of the
// registry's own class it works on the registry's state directly, for any other object it calls
// the object's method of the same name.
#pragma once

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers {

namespace py = pybind11;

namespace frame_registry {
// registry.add(frame)
void add(py::handle registry, py::handle frame);
// registry[frame]: the use count of the frame's identity, 0 when never counted.
py::object use_count(py::handle registry, py::handle frame);
} // namespace frame_registry

namespace parser_registry {
// registry.get(frame): the parser of the frame's file, or None.
py::object get(py::handle registry, py::handle frame);
// registry.get_or_create(frame)
py::object get_or_create(py::handle registry, py::handle frame);
} // namespace parser_registry

namespace user_code_registry {
// registry.is_user_code(frame)
bool is_user_code(py::handle registry, py::handle frame);
// Whether the file name `name` is the folder `folder` or lies below it, by whole components.
bool under_folder(py::handle name, py::handle folder);
} // namespace user_code_registry

namespace loop_var_registry {
// registry.update(pairs)
void update(py::handle registry, py::handle pairs);
} // namespace loop_var_registry

namespace user_function_registry {
// registry.add(name)
void add(py::handle registry, py::handle name);
// name in registry
bool contains(py::handle registry, py::handle name);
} // namespace user_function_registry

namespace frame_stack_builder {
// builder.create_func_stack(frame)
py::object create_func_stack(py::handle builder, py::handle frame);
} // namespace frame_stack_builder

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers
