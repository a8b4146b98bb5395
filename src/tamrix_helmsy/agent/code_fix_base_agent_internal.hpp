// What the single-region code-fix agent shares with the multi-region one: the English story of a
// failed test and of a dataset, and the syntax check of a replacement.
#pragma once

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

} // namespace tamrix_helmsy::agent::code_fix_base_agent
