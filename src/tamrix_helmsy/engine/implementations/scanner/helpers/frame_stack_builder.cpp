// tamrix_helmsy.engine.implementations.scanner.helpers.frame_stack_builder: the function stack
// of a captured value, the tuple of texts that says where in the running program it was seen.
//
// The walk goes from the frame out to its outermost caller: per frame "main" or the function's
// name with a hash of the call, then one element per loop around the frame's current line. The
// result is cached per frame key (identity, use count, instruction index), so a line repeated in
// a loop is one map lookup. Loop elements are rendered once per loop node: the rendering covers
// the whole loop statement.
#include <deque>

#include "bridge/mutex.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/ast_parser_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/astroid_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/frame_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::frame_stack_builder {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

PyObject *builder_class = nullptr;
PyObject *parser_class = nullptr; // AstParser
const bridge::Name kCache{"_frame_stack_cache"};
const bridge::Name kCacheLock{"_frame_stack_cache_lock"};
const bridge::Name kFrameRegistry{"frame_registry"};

// The loop's element: the first line of its rendering, ",#" and its line number.
py::object loop_element(py::handle loop) {
    static auto *memo = new astroid_utils::NodeMemo();
    py::object element = memo->find(loop);
    if (element) {
        return element;
    }
    py::object lines = loop.attr("as_string")().attr("splitlines")();
    py::str first = py::len(lines) > 0 ? py::str(lines[py::int_(0)]) : py::str("");
    element = first + py::str(",#") + py::str(loop.attr("lineno"));
    memo->store(loop, element);
    return element;
}

// What a parser says of a line: its function name and its statement node.
void read_line(py::handle parser, py::handle lineno, py::object &name, py::object &node) {
    if (parser_class != nullptr &&
        Py_TYPE(parser.ptr()) == reinterpret_cast<PyTypeObject *>(parser_class)) {
        name = ast_parser::get_func_name(parser, lineno);
        node = ast_parser::line_node(parser, lineno);
        return;
    }
    name = parser.attr("get_func_name")(lineno);
    node = parser.attr("line_mappings")[lineno];
}

py::tuple walk(py::handle self, py::handle caller_frame) {
    static PyObject *main_name = PyUnicode_InternFromString("main");
    static const bridge::Name kParsers{"parsers"}, kUserFunctions{"user_functions"},
        kDefaultBase{"_default_base_frame"}, kLineno{"f_lineno"}, kLasti{"f_lasti"};
    const py::handle main(main_name);
    py::object parsers = self.attr(kParsers);
    py::object frame_registry = self.attr(kFrameRegistry);
    py::object user_functions = self.attr(kUserFunctions);
    py::object default_base = self.attr(kDefaultBase);

    std::deque<py::object> stack;
    py::object current = py::reinterpret_borrow<py::object>(caller_frame);
    while (true) {
        py::object calling = frame_utils::get_back_frame(current, default_base);
        if (calling.is_none()) {
            break;
        }
        py::object parser = parser_registry::get(parsers, current);
        py::object name;
        if (parser.is_none()) {
            name = py::reinterpret_borrow<py::object>(main);
        } else {
            py::object lineno = current.attr(kLineno);
            py::object node;
            read_line(parser, lineno, name, node);
            for (py::handle loop : astroid_utils::find_all_enclosing_loops(node)) {
                stack.push_front(loop_element(loop));
            }
            user_function_registry::add(user_functions, name);
        }
        const bool is_main = bridge::compare(name, main, Py_EQ);
        if (is_main && !stack.empty() && bridge::compare(stack.front(), main, Py_EQ)) {
            break;
        }
        if (is_main) {
            stack.push_front(py::reinterpret_borrow<py::object>(main));
        } else {
            py::object seed = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(current.ptr())) +
                              calling.attr(kLasti) +
                              frame_registry::use_count(frame_registry, current);
            const std::uint64_t raw = PyLong_AsUnsignedLongLongMask(seed.ptr());
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            stack.push_front(name + py::str(",") +
                             py::str(frame_utils::create_hash_from_frame(calling, raw)));
        }
        current = std::move(calling);
    }
    py::tuple result(stack.size());
    for (std::size_t i = 0; i < stack.size(); ++i) {
        result[i] = stack[i];
    }
    return result;
}

py::object create_native(py::handle self, py::handle caller_frame) {
    py::tuple key = frame_utils::build_frame_key(caller_frame, self.attr(kFrameRegistry));
    py::object cache = self.attr(kCache);
    {
        bridge::MutexLock lock(self.attr(kCacheLock));
        PyObject *cached = PyDict_GetItemWithError(cache.ptr(), key.ptr());
        if (cached != nullptr && cached != Py_None) {
            return py::reinterpret_borrow<py::object>(cached);
        }
        if (cached == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    py::tuple stack = walk(self, caller_frame);
    bridge::MutexLock lock(self.attr(kCacheLock));
    cache[key] = stack;
    return stack;
}

} // namespace

py::object create_func_stack(py::handle builder, py::handle frame) {
    if (builder_class != nullptr &&
        Py_TYPE(builder.ptr()) == reinterpret_cast<PyTypeObject *>(builder_class)) {
        return create_native(builder, frame);
    }
    return builder.attr("create_func_stack")(frame);
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Function stacks of captured values, cached per frame position.";
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "types", {"FrameType"});
    const std::string helpers = "tamrix_helmsy.engine.implementations.scanner.helpers";
    bridge::import_names(m, helpers + ".parser_registry", {"ParserRegistry"});
    bridge::import_names(m, helpers + ".frame_registry", {"FrameRegistry"});
    bridge::import_names(m, helpers + ".user_function_registry", {"UserFunctionRegistry"});
    bridge::import_module(helpers + ".frame_utils");
    bridge::import_module(helpers + ".astroid_utils");
    parser_class =
        bridge::import_attr("tamrix_helmsy.engine.implementations.scanner.ast_parser", "AstParser")
            .release()
            .ptr();
    builder_class =
        ClassDef("FrameStackBuilder")
            .doc("Builds the function stack of a frame: per frame from the outermost caller, "
                 "'main' or the function's name with a hash of the call, then the loops around "
                 "its current line. Stacks are cached per frame position.")
            .method(Function("__init__", "self, parsers: ParserRegistry, user_functions: "
                                         "UserFunctionRegistry, frame_registry: FrameRegistry, "
                                         "default_base_frame: Optional[FrameType] = None")
                        .returns("None")
                        .impl([](py::object self, py::object parsers, py::object user_functions,
                                 py::object frame_registry, py::object default_base_frame) {
                            self.attr("parsers") = parsers;
                            self.attr("frame_registry") = frame_registry;
                            self.attr(kCache) = py::dict();
                            self.attr(kCacheLock) = bridge::make_mutex();
                            self.attr("_default_base_frame") = default_base_frame;
                            self.attr("user_functions") = user_functions;
                        }))
            .method(Function("clear_cache", "self")
                        .returns("None")
                        .doc("Forget every cached function stack.")
                        .impl([](py::object self) {
                            bridge::MutexLock lock(self.attr(kCacheLock));
                            self.attr(kCache).attr("clear")();
                        }))
            .method(Function("create_func_stack", "self, caller_frame: FrameType")
                        .returns("tuple[str, ...]")
                        .doc("The function stack of the frame, outermost first; cached per frame "
                             "key.")
                        .impl([](py::object self, py::object frame) {
                            return create_native(self, frame);
                        }))
            .build(m)
            .release()
            .ptr();
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.scanner.helpers.frame_stack_builder",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::frame_stack_builder
