// tamrix_helmsy.engine.implementations.scanner.helpers.frame_utils: the fixed texts and the
// frame operations that the tracer and its registries agree on.
//
// - `FrameConstants`: marker texts, asyncio's module names, the coroutine code flags.
// - `FrameUtils`: a frame's file name (canonical names through a 32-entry cache), a file's
//   current text, and a frame position's two identities: the frame key (three integers, the
//   per-event cache key of the function-stack builder) and the frame hash (XXH64 of the
//   position's text, part of every function stack).
// - The back frame of a frame, its logical caller: `f_back`, except for the top coroutine of an
//   asyncio task, whose caller is the user frame in which another task waits for it (through
//   `asyncio.gather`, a `TaskGroup` or an await chain).
//
// The trace function asks for file names, keys and back frames on every event, so they run
// natively on the interpreter's frame objects; anything else with the same attributes (a test's
// stand-in) goes through its attributes.
#include "tamrix_helmsy/engine/implementations/scanner/helpers/frame_utils_internal.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/xxhash64.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"
#include "tamrix_helmsy/engine/utils/cache_utils_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::frame_utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.implementations.scanner.helpers.frame_utils";
constexpr long kMaxTaskDepth = 10;

// Set when the module is loaded.
PyObject *constants_class = nullptr;    // FrameConstants
PyObject *utils_class = nullptr;        // FrameUtils
PyObject *task_helpers_class = nullptr; // TaskHelpers
PyObject *module_object = nullptr;      // this module, for MAX_TASK_DEPTH
long async_flags = 0;                   // FrameConstants.ASYNC_FLAGS
bool posix_paths = false;               // os.path is posixpath

// --- frames and code objects --------------------------------------------------------------------

bool is_frame(py::handle frame) { return PyFrame_Check(frame.ptr()); }

py::object code_of(py::handle frame) {
    if (is_frame(frame)) {
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(
            PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame.ptr()))));
    }
    return frame.attr("f_code");
}

py::object back_of(py::handle frame) {
    if (is_frame(frame)) {
        PyFrameObject *back = PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame.ptr()));
        return back == nullptr
                   ? py::none()
                   : py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(back));
    }
    return frame.attr("f_back");
}

py::object globals_of(py::handle frame) {
    if (is_frame(frame)) {
        return py::reinterpret_steal<py::object>(
            PyFrame_GetGlobals(reinterpret_cast<PyFrameObject *>(frame.ptr())));
    }
    return frame.attr("f_globals");
}

py::object lasti_of(py::handle frame) {
    if (is_frame(frame)) {
        return py::int_(PyFrame_GetLasti(reinterpret_cast<PyFrameObject *>(frame.ptr())));
    }
    return frame.attr("f_lasti");
}

py::object lineno_of(py::handle frame) {
    if (is_frame(frame)) {
        const int line = PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject *>(frame.ptr()));
        return line < 0 ? py::none() : py::object(py::int_(line));
    }
    return frame.attr("f_lineno");
}

// frame.f_globals.get(name): a plain dict read for the interpreter's frames (their globals are
// always a dict), which the scanned text's frames ask for on every event.
py::object global_value(py::handle frame, const char *name) {
    py::object globals = globals_of(frame);
    if (!PyDict_Check(globals.ptr())) {
        return globals.attr("get")(name);
    }
    PyObject *value = PyDict_GetItemString(globals.ptr(), name); // borrowed; no error raised
    return value == nullptr ? py::none() : py::reinterpret_borrow<py::object>(value);
}

long code_flags(py::handle code) {
    if (PyCode_Check(code.ptr())) {
        return reinterpret_cast<PyCodeObject *>(code.ptr())->co_flags;
    }
    return code.attr("co_flags").cast<long>();
}

py::object code_filename(py::handle code) {
    if (PyCode_Check(code.ptr())) {
        return py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyCodeObject *>(code.ptr())->co_filename);
    }
    return code.attr("co_filename");
}

bool is_async_code(py::handle frame) { return (code_flags(code_of(frame)) & async_flags) != 0; }

py::object identity(py::handle obj) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(obj.ptr()));
}

// --- file names ---------------------------------------------------------------------------------

// posixpath.normpath, on UTF-8 text.
std::string normpath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    int initial_slashes = path.front() == '/' ? 1 : 0;
    if (initial_slashes && path.substr(0, 2) == "//" && path.substr(0, 3) != "///") {
        initial_slashes = 2;
    }
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part != ".." || (!initial_slashes && parts.empty()) ||
            (!parts.empty() && parts.back() == "..")) {
            parts.push_back(part);
        } else if (!parts.empty()) {
            parts.pop_back();
        }
    }
    std::string result(static_cast<std::size_t>(initial_slashes), '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result += '/';
        }
        result += parts[i];
    }
    return result.empty() ? std::string(".") : result;
}

// posixpath.abspath of UTF-8 text: joined to the working directory when relative, then normal.
// Empty for text that the UTF-8 codec refuses (lone surrogates): the host's rule decides those.
std::optional<std::string> posix_absolute(py::handle name) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::string joined(text, static_cast<std::size_t>(size));
    if (joined.empty() || joined.front() != '/') {
        py::object cwd = bridge::import_attr("os", "getcwd")();
        const char *cwd_text = PyUnicode_AsUTF8AndSize(cwd.ptr(), &size);
        if (cwd_text == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::string base(cwd_text, static_cast<std::size_t>(size));
        joined = (base.empty() || base.back() == '/') ? base + joined : base + "/" + joined;
    }
    return normpath(joined);
}

// os.path.normcase(os.path.abspath(name)); normcase changes nothing on POSIX.
py::object absolute_name(py::handle name) {
    if (posix_paths) {
        if (std::optional<std::string> path = posix_absolute(name)) {
            return py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                path->data(), static_cast<Py_ssize_t>(path->size()), "strict"));
        }
    }
    py::object os_path = bridge::import_module("os").attr("path");
    return os_path.attr("normcase")(os_path.attr("abspath")(name));
}

bool bracketed(py::handle name) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(name.ptr());
    return size > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '<' &&
           PyUnicode_READ_CHAR(name.ptr(), size - 1) == '>';
}

// --- await chains -------------------------------------------------------------------------------

py::object attr_or_none(py::handle obj, const char *name) {
    return py::getattr(obj, name, py::none());
}

py::object coro_frame(py::handle coro) {
    py::object frame = attr_or_none(coro, "cr_frame");
    return frame.is_none() ? attr_or_none(coro, "ag_frame") : frame;
}

py::object coro_await(py::handle coro) {
    py::object awaited = attr_or_none(coro, "cr_await");
    return awaited.is_none() ? attr_or_none(coro, "ag_await") : awaited;
}

// The await chain of a coroutine, one (object, frame) pair per step, each computed when asked
// for: what an object awaits is read only when the pair after it is wanted.
class CoroChain {
public:
    explicit CoroChain(py::object coro) : current_(std::move(coro)) {}

    // The next pair, or false at the end of the chain (or where it would repeat an object).
    bool next(py::object &object, py::object &frame) {
        if (done_) {
            return false;
        }
        if (started_) {
            current_ = coro_await(current_);
        }
        started_ = true;
        if (current_.is_none() || !visited_.insert(current_.ptr()).second) {
            done_ = true;
            current_ = py::none();
            return false;
        }
        object = current_;
        frame = coro_frame(object);
        return true;
    }

private:
    py::object current_;
    bool started_ = false;
    bool done_ = false;
    std::unordered_set<PyObject *> visited_;
};

// --- asyncio frames and tasks -------------------------------------------------------------------

// asyncio.all_tasks(), or an empty object when no event loop runs in this thread.
py::object running_tasks() {
    try {
        return bridge::import_attr("asyncio", "all_tasks")();
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_RuntimeError)) {
            return py::object();
        }
        throw;
    }
}

bool is_internal_frame(py::handle frame) {
    py::object name = globals_of(frame).attr("get")("__name__", "");
    py::object modules =
        py::reinterpret_borrow<py::object>(constants_class).attr("ASYNCIO_INTERNAL_MODULES");
    return modules.contains(name);
}

bool is_async_user_frame(py::handle frame) {
    return is_async_code(frame) && !is_internal_frame(frame);
}

py::object first_async_user_frame_above(py::handle frame) {
    py::object current = back_of(frame);
    while (!current.is_none()) {
        if (is_async_user_frame(current)) {
            return current;
        }
        current = back_of(current);
    }
    return py::none();
}

py::object last_user_frame_in_task(py::handle task) {
    py::object result = py::none();
    CoroChain chain(task.attr("get_coro")());
    py::object object, frame;
    while (chain.next(object, frame)) {
        if (!frame.is_none() && !is_internal_frame(frame)) {
            result = frame;
        }
    }
    return result;
}

py::object find_task_for_frame(py::handle target) {
    py::object tasks = running_tasks();
    if (!tasks) {
        return py::none();
    }
    py::object coroutine_type = bridge::import_attr("types", "CoroutineType");
    for (py::handle task : tasks) {
        py::object coro = task.attr("get_coro")();
        if (!py::isinstance(coro, coroutine_type)) {
            continue;
        }
        py::object frame = coro.attr("cr_frame");
        while (!frame.is_none()) {
            if (frame.is(target)) {
                return py::reinterpret_borrow<py::object>(task);
            }
            frame = back_of(frame);
        }
    }
    return py::none();
}

py::object gather_parent_of(py::handle child) {
    py::object tasks = running_tasks();
    if (!tasks) {
        return py::none();
    }
    for (py::handle candidate : tasks) {
        if (candidate.is(child)) {
            continue;
        }
        py::object waiter = attr_or_none(candidate, "_fut_waiter");
        if (waiter.is_none()) {
            continue;
        }
        py::object children = attr_or_none(waiter, "_children");
        if (!children.is_none() && children.contains(child)) {
            return py::reinterpret_borrow<py::object>(candidate);
        }
    }
    return py::none();
}

bool is_task_group(py::handle value) {
    py::object group_type =
        py::reinterpret_borrow<py::object>(task_helpers_class).attr("_TASK_GROUP_TYPE");
    if (!group_type.is_none()) {
        return py::isinstance(value, group_type);
    }
    return py::hasattr(value, "_tasks") && py::hasattr(value, "_parent_task") &&
           py::hasattr(value, "_aborting");
}

py::object taskgroup_parent_of(py::handle child) {
    py::object tasks = running_tasks();
    if (!tasks) {
        return py::none();
    }
    for (py::handle candidate : tasks) {
        if (candidate.is(child)) {
            continue;
        }
        CoroChain chain(candidate.attr("get_coro")());
        py::object object, frame;
        while (chain.next(object, frame)) {
            if (frame.is_none()) {
                continue;
            }
            for (py::handle value : frame.attr("f_locals").attr("values")()) {
                if (!is_task_group(value)) {
                    continue;
                }
                py::object members = attr_or_none(value, "_tasks");
                if (!members.is_none() && members.contains(child)) {
                    return py::reinterpret_borrow<py::object>(candidate);
                }
            }
        }
    }
    return py::none();
}

// The last strategy: a task whose await chain holds the child's coroutine, or whose waiter
// gathers the child or is what one of the child's callbacks is bound to.
py::object scan_parent_of(py::handle child) {
    py::object tasks = running_tasks();
    if (!tasks) {
        return py::none();
    }
    py::object child_coro = child.attr("get_coro")();
    for (py::handle candidate : tasks) {
        if (candidate.is(child)) {
            continue;
        }
        CoroChain chain(candidate.attr("get_coro")());
        py::object object, frame;
        while (chain.next(object, frame)) {
            if (object.is(child_coro)) {
                return py::reinterpret_borrow<py::object>(candidate);
            }
        }
        py::object waiter =
            py::hasattr(candidate, "_waiter") ? py::object(candidate.attr("_waiter")) : py::none();
        if (waiter.is_none()) {
            continue;
        }
        for (py::handle element : py::getattr(waiter, "_children", py::list())) {
            if (element.is(child)) {
                return py::reinterpret_borrow<py::object>(candidate);
            }
        }
        if (py::hasattr(child, "_callbacks")) {
            for (py::handle entry : child.attr("_callbacks")) {
                auto [callback, context] = entry.cast<std::pair<py::object, py::object>>();
                if (py::hasattr(callback, "__self__") &&
                    py::object(callback.attr("__self__")).is(waiter)) {
                    return py::reinterpret_borrow<py::object>(candidate);
                }
            }
        }
    }
    return py::none();
}

py::object find_parent_task(py::handle child) {
    py::object parent = gather_parent_of(child);
    if (parent.is_none()) {
        parent = taskgroup_parent_of(child);
    }
    if (parent.is_none()) {
        parent = scan_parent_of(child);
    }
    return parent;
}

// --- the module ---------------------------------------------------------------------------------

} // namespace

// --- entry points shared with the registries and the tracer ------------------------------------

py::object canonic(py::handle filename) {
    if (!PyUnicode_Check(filename.ptr())) {
        // Fails the way the prefix test of a non-text value fails.
        filename.attr("startswith")("<");
        bridge::raise_type_error("a file name must be text, not " + bridge::repr(filename));
    }
    if (bracketed(filename)) {
        return py::reinterpret_borrow<py::object>(filename);
    }
    static const bridge::Name kFilenameCache{"_filename_cache"};
    py::object cache = py::reinterpret_borrow<py::object>(utils_class).attr(kFilenameCache);
    py::object known = utils::cache_utils::lru_get(cache, filename);
    if (known) {
        return known;
    }
    py::object result = absolute_name(filename);
    utils::cache_utils::lru_set(cache, filename, result);
    return result;
}

py::object get_filename_from_frame(py::handle frame) {
    py::object filename = code_filename(code_of(frame));
    if (PyUnicode_Check(filename.ptr()) &&
        PyUnicode_CompareWithASCIIString(filename.ptr(), "<string>") == 0) {
        py::object spec = global_value(frame, "__spec__");
        if (!spec.is_none()) {
            return py::str(
                bridge::import_attr("pathlib", "Path")(spec.attr("origin")).attr("absolute")());
        }
    }
    return canonic(filename);
}

py::tuple build_frame_key(py::handle frame, py::handle registry) {
    py::object count =
        registry.is_none() ? py::object(py::int_(0)) : frame_registry::use_count(registry, frame);
    return py::make_tuple(py::make_tuple(identity(frame), count, lasti_of(frame)));
}

std::string create_hash_from_frame(py::handle frame, std::uint64_t seed) {
    py::object code = code_of(frame);
    std::string text;
    if (is_frame(frame) && PyCode_Check(code.ptr())) {
        auto *raw = reinterpret_cast<PyCodeObject *>(code.ptr());
        auto *f = reinterpret_cast<PyFrameObject *>(frame.ptr());
        const int line = PyFrame_GetLineNumber(f);
        text = "(" + bridge::repr(raw->co_filename) + ", " + bridge::repr(raw->co_name) + ", " +
               std::to_string(raw->co_firstlineno) + ", " +
               (line < 0 ? std::string("None") : std::to_string(line)) + ", " +
               std::to_string(PyFrame_GetLasti(f)) + ", " +
               std::to_string(reinterpret_cast<std::uintptr_t>(code.ptr())) + ")";
    } else {
        text = bridge::repr(py::make_tuple(code.attr("co_filename"), code.attr("co_name"),
                                           code.attr("co_firstlineno"), lineno_of(frame),
                                           lasti_of(frame), identity(code)));
    }
    return kernels::xxhash64::hexdigest(text, seed);
}

py::object get_back_frame(py::handle frame, py::handle default_base_frame) {
    if (!is_async_code(frame)) {
        return back_of(frame);
    }
    py::object task = find_task_for_frame(frame);
    if (task.is_none()) {
        return back_of(frame);
    }
    py::object above = first_async_user_frame_above(frame);
    if (!above.is_none()) {
        return above;
    }
    std::unordered_set<PyObject *> visited{task.ptr()};
    const long depth =
        py::reinterpret_borrow<py::object>(module_object).attr("MAX_TASK_DEPTH").cast<long>();
    py::object child = task;
    for (long level = 0; level < depth; ++level) {
        py::object parent = find_parent_task(child);
        if (parent.is_none()) {
            py::object back = back_of(frame);
            return back.is_none() ? py::reinterpret_borrow<py::object>(default_base_frame) : back;
        }
        if (!visited.insert(parent.ptr()).second) {
            return py::none();
        }
        py::object last = last_user_frame_in_task(parent);
        if (!last.is_none()) {
            return last.is(frame) ? py::none() : last;
        }
        child = parent;
    }
    return py::none();
}

py::object frame_lineno(py::handle frame) { return lineno_of(frame); }

py::object frame_lasti(py::handle frame) { return lasti_of(frame); }

py::object frame_locals(py::handle frame) {
    if (is_frame(frame)) {
        PyObject *locals = PyFrame_GetLocals(reinterpret_cast<PyFrameObject *>(frame.ptr()));
        if (locals == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(locals);
    }
    return frame.attr("f_locals");
}

py::object frame_code_name(py::handle frame) {
    py::object code = code_of(frame);
    if (PyCode_Check(code.ptr())) {
        return py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyCodeObject *>(code.ptr())->co_name);
    }
    return code.attr("co_name");
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Frame constants, frame identities and the asyncio back frame.";
    bridge::import_names(m, "typing", {"ClassVar", "Generator", "Optional"});
    bridge::import_names(m, "types", {"FrameType"});
    bridge::import_module_as(m, "asyncio");
    bridge::import_names(m, "tamrix_helmsy.engine.utils.cache_utils", {"LRUCache"});
    bridge::import_module("tamrix_helmsy.engine.implementations.scanner.helpers.frame_registry");
    py::object inspect = bridge::import_module("inspect");
    async_flags = (inspect.attr("CO_COROUTINE") | inspect.attr("CO_ASYNC_GENERATOR") |
                   inspect.attr("CO_ITERABLE_COROUTINE"))
                      .cast<long>();
    posix_paths =
        bridge::str(bridge::import_module("os").attr("path").attr("__name__")) == "posixpath";

    py::object internal_modules = py::frozenset(
        py::make_tuple("asyncio.locks", "asyncio.tasks", "asyncio.futures", "asyncio.base_tasks",
                       "asyncio.queues", "asyncio.events", "asyncio.streams", "asyncio.base_events",
                       "asyncio.coroutines", "asyncio.taskgroups", "asyncio.runners"));
    constants_class =
        ClassDef("FrameConstants")
            .doc("Marker texts, asyncio's own module names and the coroutine code flags that the "
                 "tracer and its registries share.")
            .attr("FROZEN_PREFIX", py::str("<frozen"))
            .attr("TMP_PREFIX", py::str("/tmp"))
            .attr("STRING_MARKER", py::str("<string>"))
            .attr("MAIN_FUNC", py::str("main"))
            .attr("LAMBDA_FUNC", py::str("<lambda>"))
            .field("ASYNCIO_INTERNAL_MODULES", "frozenset[str]", internal_modules)
            .field("ASYNC_FLAGS", "int", py::int_(async_flags))
            .build(m)
            .release()
            .ptr();
    m.attr("MAX_TASK_DEPTH") = py::int_(kMaxTaskDepth);
    module_object = m.inc_ref().ptr();

    py::object cache =
        bridge::import_attr("tamrix_helmsy.engine.utils.cache_utils", "LRUCache")("maxlen"_a = 32);
    utils_class =
        ClassDef("FrameUtils")
            .doc("File names, source texts, keys, hashes and back frames of running frames.")
            .field("_filename_cache", "ClassVar[LRUCache[str, str]]", cache)
            .classmethod(
                Function("canonic", "cls, filename: str")
                    .returns("str")
                    .doc("The file name made absolute and case-normalised; names in "
                         "angle brackets are returned unchanged.")
                    .impl([](py::object, py::object filename) { return canonic(filename); }))
            .classmethod(Function("get_filename_from_frame", "cls, frame: FrameType")
                             .returns("str")
                             .doc("The file the frame's code is attributed to: the module's file "
                                  "for code compiled from a text inside a module, else the "
                                  "canonical file name.")
                             .impl([](py::object, py::object frame) {
                                 return get_filename_from_frame(frame);
                             }))
            .classmethod(Function("get_code_source", "cls, filepath: str")
                             .returns("str")
                             .doc("The file's current text, read anew through the line cache; "
                                  "empty when it cannot be read.")
                             .impl([](py::object, py::object filepath) {
                                 py::object lines =
                                     bridge::import_attr("linecache", "updatecache")(filepath);
                                 return py::str("").attr("join")(lines);
                             }))
            .staticmethod(Function("build_frame_key", "frame: FrameType, frame_resuse_dict=None")
                              .returns("tuple[tuple[int, int, int], ...]")
                              .doc("((frame identity, use count, f_lasti),): the key of a frame "
                                   "position within a scan.")
                              .impl([](py::object frame, py::object registry) {
                                  return build_frame_key(frame, registry);
                              }))
            .staticmethod(
                Function("create_hash_from_frame", "frame: FrameType, seed: int")
                    .returns("str")
                    .doc("The seeded XXH64 digest of the frame's position, as 16 "
                         "lowercase hexadecimal digits.")
                    .impl([](py::object frame, py::int_ seed) {
                        const unsigned long long raw = PyLong_AsUnsignedLongLongMask(seed.ptr());
                        if (raw == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                            throw py::error_already_set();
                        }
                        return create_hash_from_frame(frame, raw);
                    }))
            .staticmethod(Function("get_back_frame",
                                   "frame: FrameType, "
                                   "default_base_frame: Optional[FrameType] = None")
                              .returns("Optional[FrameType]")
                              .doc("The logical caller of the frame: its f_back, or for the top "
                                   "coroutine of an asyncio task the user frame that waits for "
                                   "that task.")
                              .impl([](py::object frame, py::object base) {
                                  return get_back_frame(frame, base);
                              }))
            .build(m)
            .release()
            .ptr();

    ClassDef("CoroutineHelpers")
        .doc("The await chain of a coroutine or async generator.")
        .staticmethod(Function("_coro_frame", "coro: object")
                          .returns("Optional[FrameType]")
                          .doc("The frame of a coroutine or async generator, or None.")
                          .impl([](py::object coro) { return coro_frame(coro); }))
        .staticmethod(Function("_coro_await", "coro: object")
                          .returns("Optional[object]")
                          .doc("What a coroutine or async generator awaits now, or None.")
                          .impl([](py::object coro) { return coro_await(coro); }))
        .staticmethod(
            Function("iter_coro_chain", "coro: object")
                .returns("Generator[tuple[object, Optional[FrameType]], None, None]")
                .doc("The pairs (object, its frame) along the await chain, each made when asked "
                     "for; an object met again ends the chain.")
                .impl([](py::object coro) {
                    auto chain = std::make_shared<CoroChain>(coro);
                    return bridge::make_generator([chain]() -> py::object {
                        py::object object, frame;
                        if (!chain->next(object, frame)) {
                            return py::object();
                        }
                        return py::make_tuple(object, frame);
                    });
                }))
        .build(m);

    ClassDef("FrameHelpers")
        .doc("Which frames belong to asyncio itself or to the user's coroutines, and which task "
             "runs a frame.")
        .staticmethod(Function("find_task_for_frame", "target_frame: FrameType")
                          .returns("Optional[asyncio.Task]")
                          .doc("The task of the running loop whose coroutine runs the frame (at "
                               "or above the coroutine's own frame), or None.")
                          .impl([](py::object frame) { return find_task_for_frame(frame); }))
        .staticmethod(Function("is_internal_frame", "frame: FrameType")
                          .returns("bool")
                          .doc("Whether the frame runs code of one of asyncio's own modules.")
                          .impl([](py::object frame) { return is_internal_frame(frame); }))
        .staticmethod(Function("is_async_user_frame", "frame: FrameType")
                          .returns("bool")
                          .doc("Whether the frame runs a coroutine or async generator outside "
                               "asyncio's own modules.")
                          .impl([](py::object frame) { return is_async_user_frame(frame); }))
        .staticmethod(
            Function("first_async_user_frame_above", "frame: FrameType")
                .returns("Optional[FrameType]")
                .doc("The nearest asynchronous user frame among the frame's callers.")
                .impl([](py::object frame) { return first_async_user_frame_above(frame); }))
        .staticmethod(Function("last_user_frame_in_task", "task: asyncio.Task")
                          .returns("Optional[FrameType]")
                          .doc("The deepest frame of the task's await chain outside asyncio's own "
                               "modules, or None.")
                          .impl([](py::object task) { return last_user_frame_in_task(task); }))
        .build(m);

    task_helpers_class =
        ClassDef("TaskHelpers")
            .doc("The parent task of a task: the one that gathers it, holds its task group, or "
                 "awaits it.")
            .field("_TASK_GROUP_TYPE", "Optional[type]",
                   py::getattr(bridge::import_module("asyncio"), "TaskGroup", py::none()))
            .staticmethod(Function("_gather_parent_of", "child: asyncio.Task")
                              .returns("Optional[asyncio.Task]")
                              .doc("The task waiting on a gathering future that lists the child.")
                              .impl([](py::object child) { return gather_parent_of(child); }))
            .staticmethod(Function("_taskgroup_parent_of", "child: asyncio.Task")
                              .returns("Optional[asyncio.Task]")
                              .doc("The task one of whose awaiting frames holds the task group "
                                   "that the child belongs to.")
                              .impl([](py::object child) { return taskgroup_parent_of(child); }))
            .staticmethod(Function("find_parent_task", "child: asyncio.Task")
                              .returns("Optional[asyncio.Task]")
                              .doc("The parent task of the child through gather, a task group or "
                                   "an await chain, or None.")
                              .impl([](py::object child) { return find_parent_task(child); }))
            .build(m)
            .release()
            .ptr();
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::frame_utils
