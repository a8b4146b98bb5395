// What the function-stack builder and the tracer's capture routines ask of a parser on trace
// events, without going through Python.
#pragma once

#include "bridge/api.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::ast_parser {

namespace py = pybind11;

// The statement (or function definition) that owns line `lineno` of the parser's source, or
// None; no entry is created.
py::object line_node(py::handle parser, py::handle lineno);

// The name of the function that line `lineno` belongs to, or "main".
py::object get_func_name(py::handle parser, py::handle lineno);

// A parser of `source` that knows its statements by line, its functions and its imports, without
// the capture targets (their type inference is most of the cost of a parse), isolated: for a
// scan back end that reads no capture targets.
py::object line_parser(py::handle source);

// A parser of `source` for a scan, with the capture types of the capture-target file (or the
// defaults): its analysis is made once per text and capture types in the process and copied for
// each scan, so that what a scan adds to its capture targets stays its own.
py::object scan_parser(py::handle source);

// parser.scope_line_object_mappings(scope): the scope's capture targets by the first line of
// their definition (a new dict).
py::dict scope_line_object_mappings(py::handle parser, py::handle scope);

// The same capture targets as (line, local name, node) tuples, ordered by line, then name, then
// the position of the definition: a list kept by the parser while the scope's targets do not
// grow (read it, do not change it).
py::list scope_candidates(py::handle parser, py::handle scope);

} // namespace tamrix_helmsy::engine::implementations::scanner::ast_parser
