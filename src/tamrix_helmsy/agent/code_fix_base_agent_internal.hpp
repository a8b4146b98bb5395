// What the single-region code-fix agent shares with the multi-region one: the English story of a
// failed test and of a dataset, and the syntax check of a replacement.
#pragma once

#include <initializer_list>

#include "bridge/py.hpp"

namespace tamrix_helmsy::agent::code_fix_base_agent {

namespace py = pybind11;

// The lines describing one failed test; the terminal features of its root-cause walk are told
// only when `with_terminal_features` is set.
py::list test_story(py::handle rca_dataset_id, py::handle entry, bool with_terminal_features);

// The lines describing one dataset's metadata record.
py::list dataset_story(py::handle record);

// Returns when `code` parses as a module; otherwise raises `model_retry` (the agent library's
// ModelRetry) with the line and reason, the syntax error as its cause.
void check_fix_syntax(py::handle code, py::handle model_retry);

// The constructor of a code-fix agent whose classes and library names live in `module`: the model
// from the subclass's hooks, the system prompt (the packaged one when none is given), one agent
// with `max_query_retries` output retries, the named instructions in order and the validator.
void build_agent(py::handle module, py::object self, py::object api_key, py::object model_name,
                 py::object system_prompt, py::object max_query_retries, py::object temperature,
                 std::initializer_list<const char *> instructions);

// One synchronous query; the library's UnexpectedModelBehavior becomes the module's
// InvalidPythonCodeError, with the library's error as its cause.
py::object run_query(py::handle module, py::object self, py::object prompt,
                     py::object code_context);

} // namespace tamrix_helmsy::agent::code_fix_base_agent
