// What both scan back ends do before running the user's code: the namespaces it runs in and the
// code object of its text.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::engine::implementations::scanner {

// The scanned code ready to run: `cmd` compiled as "<string>" when it is text (a code object is
// taken as it is), the interpreter's `__main__` namespace for globals that are None, and the
// globals for locals that are None.
struct ScannedCode {
    pybind11::object code, globals, locals;

    ScannedCode(pybind11::object cmd, pybind11::object scan_globals, pybind11::object scan_locals) {
        using namespace pybind11::literals;
        globals = scan_globals.is_none() ? bridge::import_module("__main__").attr("__dict__")
                                         : scan_globals;
        locals = scan_locals.is_none() ? globals : scan_locals;
        code = PyUnicode_Check(cmd.ptr())
                   ? bridge::builtin("compile")(cmd, "<string>", "exec", "dont_inherit"_a = true)
                   : cmd;
    }

    // exec(code, globals, locals)
    void run() const { bridge::builtin("exec")(code, globals, locals); }
};

} // namespace tamrix_helmsy::engine::implementations::scanner
