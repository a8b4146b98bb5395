// What the function-stack builder asks of a parser on its walks, without going through Python.
#pragma once

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::ast_parser {

namespace py = pybind11;

// The statement (or function definition) that owns line `lineno` of the parser's source, or
// None; no entry is created.
py::object line_node(py::handle parser, py::handle lineno);

// The name of the function that line `lineno` belongs to, or "main".
py::object get_func_name(py::handle parser, py::handle lineno);

} // namespace tamrix_helmsy::engine::implementations::scanner::ast_parser
