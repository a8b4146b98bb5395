// Where the package's Python-visible functions come from: the C++ file and line that declare
// them.
//
// Every function the toolkit compiles carries its declaration's place: its code object's file
// is the C++ source path relative to the repository ("src/tamrix_helmsy/core/config.cpp") and
// every instruction of it is on the declaration's line. So tracebacks, warnings and log records
// name that file and line. When the source tree the module was built from is present, the line
// cache serves the file's text (tracebacks show the line) and `inspect.getsource` gives the
// declaration.
#pragma once

#include "bridge/api.hpp"

#include <source_location>
#include <string>

namespace bridge {

namespace py = pybind11;

// The path of a C++ source file relative to the repository: the part from the last "src/"
// component on ("/work/x/src/bridge/toolkit.cpp" gives "src/bridge/toolkit.cpp"); other names
// are kept as they are.
std::string repository_path(const char *file_name);

// `code` compiled for a function declared at `where`: its file is the declaration's repository
// path and every instruction reports the declaration's line. `qualname` becomes its qualified
// name.
py::object relocate_code(py::handle code, const std::source_location &where,
                         const std::string &qualname);

// Whether `code` is a code object of a toolkit function (compiled by relocate_code).
bool is_toolkit_code(PyObject *code);

// warnings.warn(message, category) reported at the first frame outside the package: the code
// that called into the library, for warnings about the caller's own data or arguments.
void warn_caller(py::handle category, const std::string &message);

} // namespace bridge
