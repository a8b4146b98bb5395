// Optional container and agent libraries of the state modules.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::engine::entities::scanner {

// `from module import name` (or `import module` for an empty name), or None when the library is
// not installed. Any other failure of the import is a real error and propagates.
inline pybind11::object optional_import(const char *module, const char *name = "") {
    try {
        return bridge::import_attr(module, name);
    } catch (pybind11::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        return pybind11::none();
    }
}

} // namespace tamrix_helmsy::engine::entities::scanner
