// tamrix_helmsy.engine.implementations.scanner.helpers.parser_registry: the source analyses of
// one scan, one `AstParser` per file, shared by every traced thread.
//
// A file is read and parsed at most once per scan: the first thread that needs it builds its
// parser while holding the registry's native mutex, and the others wait for that parser (with
// the interpreter lock released, since building one runs Python code).
#include "bridge/mutex.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/ast_parser_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/frame_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::parser_registry {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

PyObject *registry_class = nullptr;
const bridge::Name kParsers{"_parser_dict"};
const bridge::Name kParserLock{"_parser_lock"};

bool is_own(py::handle registry) {
    return registry_class != nullptr &&
           Py_TYPE(registry.ptr()) == reinterpret_cast<PyTypeObject *>(registry_class);
}

// The parser stored under `name`, or an empty object. Called with the lock held.
py::object stored(py::handle self, py::handle name) {
    PyObject *parser = PyDict_GetItemWithError(self.attr(kParsers).ptr(), name.ptr());
    if (parser == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::object();
    }
    if (parser == Py_None) {
        return py::object(); // an entry without a parser counts as missing
    }
    return py::reinterpret_borrow<py::object>(parser);
}

py::object get_native(py::handle self, py::handle frame) {
    bridge::MutexLock lock(self.attr(kParserLock));
    py::object parser = stored(self, frame_utils::get_filename_from_frame(frame));
    return parser ? parser : py::none();
}

py::object get_or_create_native(py::handle self, py::handle frame) {
    py::object name = frame_utils::get_filename_from_frame(frame);
    bridge::MutexLock lock(self.attr(kParserLock));
    py::object parser = stored(self, name);
    if (parser) {
        return parser;
    }
    py::object utils = bridge::import_attr(
        "tamrix_helmsy.engine.implementations.scanner.helpers.frame_utils", "FrameUtils");
    py::object source = utils.attr("get_code_source")(name);
    parser = ast_parser::scan_parser(source); // made once per text in the process
    self.attr(kParsers)[name] = parser;
    return parser;
}

} // namespace

py::object get(py::handle registry, py::handle frame) {
    return is_own(registry) ? get_native(registry, frame) : py::object(registry.attr("get")(frame));
}

py::object get_or_create(py::handle registry, py::handle frame) {
    return is_own(registry) ? get_or_create_native(registry, frame)
                            : py::object(registry.attr("get_or_create")(frame));
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "The source analyses of a scan, one per file.";
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "types", {"FrameType"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.ast_parser",
                         {"AstParser"});
    registry_class =
        ClassDef("ParserRegistry")
            .doc("One AstParser per source file of a scan, built on first need and shared by "
                 "every traced thread.")
            .method(Function("__init__", "self").returns("None").impl([](py::object self) {
                self.attr(kParserLock) = bridge::make_mutex();
                self.attr(kParsers) = py::dict();
            }))
            .method(Function("get", "self, frame: FrameType")
                        .returns("Optional[AstParser]")
                        .doc("The parser of the frame's file, or None; builds nothing.")
                        .impl([](py::object self, py::object frame) {
                            return get_native(self, frame);
                        }))
            .method(Function("set", "self, frame: FrameType, parser: AstParser")
                        .returns("None")
                        .doc("Store the parser for the frame's file, replacing any other.")
                        .impl([](py::object self, py::object frame, py::object parser) {
                            bridge::MutexLock lock(self.attr(kParserLock));
                            self.attr(kParsers)[frame_utils::get_filename_from_frame(frame)] =
                                parser;
                        }))
            .method(Function("__getitem__", "self, key: str")
                        .returns("AstParser")
                        .doc("The parser stored under the file name; KeyError when there is none.")
                        .impl([](py::object self, py::object key) -> py::object {
                            bridge::MutexLock lock(self.attr(kParserLock));
                            return self.attr(kParsers)[key];
                        }))
            .method(Function("__setitem__", "self, key: str, parser: AstParser")
                        .returns("None")
                        .doc("Store the parser under the file name, replacing any other.")
                        .impl([](py::object self, py::object key, py::object parser) {
                            bridge::MutexLock lock(self.attr(kParserLock));
                            self.attr(kParsers)[key] = parser;
                        }))
            .method(Function("get_or_create", "self, frame: FrameType")
                        .returns("AstParser")
                        .doc("The parser of the frame's file, built from the file's current text "
                             "(empty when unreadable) and stored on first need.")
                        .impl([](py::object self, py::object frame) {
                            return get_or_create_native(self, frame);
                        }))
            .method(Function("clear", "self")
                        .returns("None")
                        .doc("Forget every parser.")
                        .impl([](py::object self) {
                            bridge::MutexLock lock(self.attr(kParserLock));
                            self.attr(kParsers).attr("clear")();
                        }))
            .build(m)
            .release()
            .ptr();
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.scanner.helpers.parser_registry",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::parser_registry
