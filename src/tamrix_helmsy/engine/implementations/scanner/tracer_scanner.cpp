// tamrix_helmsy.engine.implementations.scanner.tracer_scanner: the scan back end that runs the
// user's source under the interpreter's trace hook and turns the events of its frames into
// states.
//
// The hook is a native trace function (the interpreter's C-level trace hook), so an event costs
// no Python frame and no copy of the frame's locals: library frames, which make up nearly all
// events, cost a name lookup and the user-code test, and the locals of a frame are copied only
// when something reads them (a user frame's capture, a model method's "self"). Threads started
// during the run get the bound `tracer` as their trace function through `threading.settrace`;
// its first event moves the thread onto the same native hook.
//
// The scanner's own failures (a handler, a capture routine, a registry, the source analysis) never
// reach the user's program: the dispatcher logs them at debug level, skips that part of the event
// and keeps tracing. Only errors that are not `Exception`s (an interruption) pass through.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/ast_parser_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/astroid_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/capture_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/frame_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/model_handlers_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/scan_deadline_internal.hpp"

#include <structmember.h>

namespace tamrix_helmsy::engine::implementations::scanner::tracer_scanner {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace helpers = scanner::helpers;
namespace frame_utils = helpers::frame_utils;
namespace capture = helpers::capture_utils;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.implementations.scanner.tracer_scanner";
constexpr const char *kStringMarker = "<string>";

// The class's own `tracer` function: a bound tracer whose function is this one runs on the
// native hook.
PyObject *tracer_function = nullptr;

const bridge::Name kParserRegistry{"parser_registry"}, kUserCodeRegistry{"user_code_registry"},
    kDataTypes{"data_types_to_capture"}, kAgentTypes{"agent_types_to_capture"},
    kTypesToCapture{"types_to_capture"}, kScanResults{"scan_results"},
    kUserFunctions{"user_functions"}, kFrameUseRegistry{"frame_use_registry"},
    kFrameStackBuilder{"frame_stack_builder"}, kLoopRegistry{"loop_registry"},
    kReturnTupleVar{"return_tuple_var"}, kHandlers{"_tracked_function_handlers"},
    kStateFactory{"state_factory"}, kDefaultBaseFrame{"_default_base_frame"}, kTracer{"tracer"},
    kRun{"run"}, kFTraceLines{"f_trace_lines"}, kSelf{"self"}, kKwargs{"kwargs"},
    kLineMappings{"line_mappings"}, kScopeMappings{"scope_mappings"}, kLocalName{"local_name"},
    kScanErrors{"scan_errors"}, kIsUserCode{"is_user_code"};

py::object logger() {
    static PyObject *cached = bridge::import_attr("logging", "getLogger")(kModule).release().ptr();
    return py::reinterpret_borrow<py::object>(cached);
}

py::list items_of(py::handle mapping) {
    PyObject *items = PyMapping_Items(mapping.ptr());
    if (items == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(items);
}

const char *event_name(int what) {
    switch (what) {
    case PyTrace_CALL:
        return "call";
    case PyTrace_LINE:
        return "line";
    case PyTrace_RETURN:
        return "return";
    default:
        return "other";
    }
}

// Runs one step of an event. A failure of the scanner's own code (an `Exception`) is logged at
// debug level and the step is skipped; anything else (an interruption) propagates.
template <class Step> void skipping(int what, const char *step, Step &&run) {
    try {
        run();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        py::object log = logger();
        if (bridge::truthy(log.attr("isEnabledFor")(10))) {
            log.attr("debug")("Skipped the %s step of a %s event: %r", step, event_name(what),
                              error.value(), "exc_info"_a = error.value());
        }
    } catch (const std::exception &error) {
        PyErr_Clear();
        py::object log = logger();
        if (bridge::truthy(log.attr("isEnabledFor")(10))) {
            log.attr("debug")("Skipped the %s step of a %s event: %s", step, event_name(what),
                              error.what());
        }
    }
}

capture::ReturnCaptureConfig return_config(py::handle self) {
    return capture::ReturnCaptureConfig{self.attr(kScanResults),       self.attr(kParserRegistry),
                                        self.attr(kUserFunctions),     self.attr(kUserCodeRegistry),
                                        self.attr(kFrameStackBuilder), self.attr(kStateFactory),
                                        self.attr(kReturnTupleVar)};
}

// --- the event handlers -------------------------------------------------------------------------

void trace_call(py::handle self, py::handle frame, py::handle locals_snapshot) {
    py::object lasti = frame_utils::frame_lasti(frame);
    if (bridge::compare(lasti, py::int_(0), Py_LE)) {
        helpers::frame_registry::add(self.attr(kFrameUseRegistry), frame);
    }
    py::object parsers = self.attr(kParserRegistry);
    py::object caller = frame_utils::get_back_frame(frame, self.attr(kDefaultBaseFrame));
    if (!caller.is_none()) {
        py::object entry_node = py::none();
        py::object caller_parser = helpers::parser_registry::get(parsers, caller);
        py::object caller_line = frame_utils::frame_lineno(caller);
        if (!caller_parser.is_none() && PyLong_Check(caller_line.ptr())) {
            entry_node = capture::mapping_get(caller_parser.attr(kLineMappings), caller_line);
        }
        py::object parser = helpers::parser_registry::get(parsers, frame);
        if (!parser.is_none()) {
            py::object current_node = py::none();
            py::object line = frame_utils::frame_lineno(frame);
            if (PyLong_Check(line.ptr())) {
                current_node = capture::mapping_get(parser.attr(kLineMappings), line);
            }
            if (!entry_node.is_none() && !current_node.is_none()) {
                parser.attr("parse_user_function")(current_node, entry_node);
            }
        }
    }
    py::object func_stack =
        helpers::frame_stack_builder::create_func_stack(self.attr(kFrameStackBuilder), frame);
    capture::capture_from_call(frame, parsers, func_stack, self.attr(kScanResults),
                               locals_snapshot);
}

void trace_line(py::handle self, py::handle frame, py::handle locals_items) {
    py::object func_stack =
        helpers::frame_stack_builder::create_func_stack(self.attr(kFrameStackBuilder), frame);
    capture::CaptureConfig config{self.attr(kScanResults), self.attr(kParserRegistry),
                                  self.attr(kUserFunctions), self.attr(kLoopRegistry),
                                  self.attr(kTypesToCapture)};
    capture::capture_local_variable_names(frame, locals_items, func_stack, config);
    capture::capture_unstructured_local_variables(frame, locals_items, func_stack, config);
}

// Whether the caller's statement hands the value to a variable that the source analysis marks
// as holding a capture target. The answer depends on the caller's line alone, so one event asks
// once however many objects its returned value holds.
bool statement_marks_value(py::handle parsers, py::handle caller_frame) {
    py::object parser = helpers::parser_registry::get_or_create(parsers, caller_frame);
    py::object line = frame_utils::frame_lineno(caller_frame);
    if (line.is_none()) {
        return false;
    }
    py::object mapped = capture::mapping_get(parser.attr(kLineMappings), line);
    if (mapped.is_none()) {
        return false;
    }
    py::object scope = capture::mapping_get(parser.attr(kScopeMappings), line);
    py::set marked;
    if (!scope.is_none()) {
        for (py::handle entry : ast_parser::scope_candidates(parser, scope)) {
            if (bridge::compare(PyTuple_GET_ITEM(entry.ptr(), 0), line, Py_EQ)) {
                marked.add(PyTuple_GET_ITEM(entry.ptr(), 1));
            }
        }
    }
    py::tuple parsed = helpers::astroid_utils::parse_node_info(mapped);
    for (py::handle name : py::object(parsed[1])) {
        if (marked.contains(name)) {
            return true;
        }
    }
    return false;
}

struct Walked {
    py::object map_type, str_type, generator, sequence, set_type;
};

const Walked &walked_types() {
    static Walked *cached = [] {
        auto *w = new Walked();
        w->map_type = bridge::builtin("map");
        w->str_type = bridge::builtin("str");
        w->generator = bridge::import_attr("collections.abc", "Generator");
        w->sequence = bridge::import_attr("collections.abc", "Sequence");
        w->set_type = bridge::builtin("set");
        return w;
    }();
    return *cached;
}

void trace_return(py::handle self, py::handle frame, py::handle caller_frame,
                  py::handle return_value) {
    py::object types = self.attr(kTypesToCapture);
    py::object value = py::reinterpret_borrow<py::object>(return_value);
    if (value.is_none()) {
        // A constructor or an in-place method returns nothing: the object it worked on stands
        // for its result.
        py::object locals = frame_utils::frame_locals(frame);
        py::object owner = capture::mapping_get(locals, kSelf);
        if (!owner.is_none() && capture::is_instance_of_any(owner, types)) {
            value = owner;
        } else {
            py::object kwargs = capture::mapping_get(locals, kKwargs);
            if (!kwargs.is_none() && bridge::truthy(kwargs) && PyDict_Check(kwargs.ptr())) {
                py::object inner = capture::mapping_get(kwargs, kSelf);
                if (!inner.is_none() && capture::is_instance_of_any(inner, types)) {
                    value = inner;
                }
            }
        }
    }
    std::vector<py::object> stack{value};
    py::object mapping = capture::new_function_mapping();
    const capture::ReturnCaptureConfig config = return_config(self);
    py::object parsers = config.parser_registry;
    auto capture_one = [&](py::handle object) {
        capture::capture_from_return(caller_frame, frame, object, mapping, config);
    };
    int marks = -1; // the statement check, asked once per event
    // A container is expanded once per event, so a container that holds itself ends the walk.
    std::unordered_set<PyObject *> expanded;
    std::vector<py::object> expanded_alive;
    const Walked &w = walked_types();
    while (!stack.empty()) {
        py::object object = std::move(stack.back());
        stack.pop_back();
        if (capture::is_instance_of_any(object, types)) {
            capture_one(object);
            continue;
        }
        if (object.is_none()) {
            continue;
        }
        if (marks < 0) {
            marks = statement_marks_value(parsers, caller_frame) ? 1 : 0;
        }
        if (marks == 1) {
            capture_one(object);
        }
        if (py::isinstance(object, w.map_type) || py::isinstance(object, w.str_type) ||
            py::isinstance(object, w.generator)) {
            continue;
        }
        if (!py::isinstance(object, w.sequence) && !py::isinstance(object, w.set_type)) {
            continue;
        }
        if (!expanded.insert(object.ptr()).second) {
            continue;
        }
        expanded_alive.push_back(object);
        PyObject *elements = PySequence_List(object.ptr());
        if (elements == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                continue;
            }
            throw py::error_already_set();
        }
        py::list items = py::reinterpret_steal<py::list>(elements);
        for (py::handle item : items) {
            stack.push_back(py::reinterpret_borrow<py::object>(item));
        }
    }
}

// --- the library fast path ---------------------------------------------------------------------

// Nearly every event comes from a library frame: its call event only finds no model method and
// switches its line events off, and its return event only finds out that the caller is library
// code too. Those answers are made here without going through Python:
//
// - The user-code registry decides once per file, but reaching its answer (the file's canonical
//   name, the registry's mutex and map) costs more than the rest of such an event. So each scan
//   keeps the answer per code object: a code object's file never changes, and the registry never
//   changes its answer for a file. Code compiled from text ("<string>") is asked anew, since its
//   file is the module of the frame's globals.
// - Whether the handler map has an entry for the code's name is kept per code object too, for
//   as long as the map is the same dict with the same contents (its version tag).
// - The memo holds the code objects it answers for (no address is reused while it lives) and is
//   emptied at the start of every scan. It is read and written with the interpreter lock held
//   and no Python code running in between.
// - The scanner's fields are read from its instance dict, and the frame's line switch is written
//   where the frame type's own member descriptor says it is.
constexpr const char *kMemoCapsule = "tamrix_helmsy.tracer_scanner.code_memo";
const bridge::Name kCodeMemo{"_code_memo"};

struct CodeFacts {
    signed char user = -1;   // -1: ask the registry (code compiled from text)
    bool handled = false;    // the handler map has an entry for the code's name
    std::uint64_t epoch = 0; // the handler map's state that `handled` was read from
};

struct CodeMemo {
    std::unordered_map<PyObject *, CodeFacts> codes;
    std::vector<py::object> alive;
    PyObject *handlers = nullptr; // compared by identity only
    std::uint64_t handlers_version = 0;
    std::uint64_t epoch = 1;
};

py::object new_memo() {
    auto *memo = new CodeMemo();
    PyObject *capsule = PyCapsule_New(memo, kMemoCapsule, [](PyObject *capsule) {
        delete static_cast<CodeMemo *>(PyCapsule_GetPointer(capsule, kMemoCapsule));
    });
    if (capsule == nullptr || PyCapsule_SetContext(capsule, memo) < 0) {
        Py_XDECREF(capsule);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

PyObject *instance_dict(py::handle self) {
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    return dict == nullptr ? nullptr : *dict;
}

// self.<name> read from the instance dict, or through the attribute machinery when the dict
// does not hold it.
py::object field(py::handle self, const bridge::Name &name) {
    if (PyObject *dict = instance_dict(self)) {
        PyObject *value = PyDict_GetItemWithError(dict, py::handle(name).ptr());
        if (value != nullptr) {
            return py::reinterpret_borrow<py::object>(value);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    return self.attr(name);
}

CodeMemo *memo_of(py::handle self) {
    PyObject *dict = instance_dict(self);
    if (dict == nullptr) {
        return nullptr;
    }
    PyObject *capsule = PyDict_GetItemWithError(dict, py::handle(kCodeMemo).ptr());
    if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
        PyErr_Clear();
        return nullptr;
    }
    // The context is set by `new_memo` alone; reading it skips the capsule's name test.
    return static_cast<CodeMemo *>(PyCapsule_GetContext(capsule));
}

void clear_memo(py::handle self) {
    if (CodeMemo *memo = memo_of(self)) {
        std::vector<py::object> alive = std::move(memo->alive);
        memo->alive.clear();
        memo->codes.clear();
        // `alive` is released here, after the memo no longer names its code objects.
    }
}

// The facts of a code object, made on first sight. `user` stays -1 for code compiled from text.
CodeFacts &facts_of(CodeMemo &memo, PyObject *code) {
    auto found = memo.codes.find(code);
    if (found != memo.codes.end()) {
        return found->second;
    }
    auto &facts = memo.codes[code];
    memo.alive.push_back(py::reinterpret_borrow<py::object>(code));
    return facts;
}

bool ask_registry(py::handle self, py::handle frame) {
    return helpers::user_code_registry::is_user_code(field(self, kUserCodeRegistry), frame);
}

bool is_user_frame(py::handle self, py::handle frame, CodeMemo *memo) {
    if (memo == nullptr || !PyFrame_Check(frame.ptr())) {
        return ask_registry(self, frame);
    }
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(
        PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame.ptr()))));
    auto known = memo->codes.find(code.ptr());
    if (known != memo->codes.end() && known->second.user >= 0) {
        return known->second.user == 1;
    }
    const bool answer = ask_registry(self, frame);
    PyObject *filename = reinterpret_cast<PyCodeObject *>(code.ptr())->co_filename;
    if (PyUnicode_CompareWithASCIIString(filename, kStringMarker) != 0) {
        // Looked up again: the registry may have run Python code, and another thread may have
        // entered this code object meanwhile.
        facts_of(*memo, code.ptr()).user = answer ? 1 : 0;
    }
    return answer;
}

bool is_user_frame(py::handle self, py::handle frame) {
    return is_user_frame(self, frame, memo_of(self));
}

// Whether the handler map may have a handler for the frame's code: answered from the memo
// while the map is unchanged, else by one look-up of the code's name.
bool may_have_handler(py::handle self, py::handle frame, CodeMemo *memo) {
    py::object handlers = field(self, kHandlers);
    if (memo == nullptr || !PyDict_Check(handlers.ptr()) || !PyFrame_Check(frame.ptr())) {
        return true;
    }
    const std::uint64_t version = reinterpret_cast<PyDictObject *>(handlers.ptr())->ma_version_tag;
    if (handlers.ptr() != memo->handlers || version != memo->handlers_version) {
        memo->handlers = handlers.ptr();
        memo->handlers_version = version;
        ++memo->epoch;
    }
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(
        PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame.ptr()))));
    CodeFacts &facts = facts_of(*memo, code.ptr());
    if (facts.epoch != memo->epoch) {
        PyObject *name = reinterpret_cast<PyCodeObject *>(code.ptr())->co_name;
        PyObject *handler = PyDict_GetItemWithError(handlers.ptr(), name);
        if (handler == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        facts.handled = handler != nullptr;
        facts.epoch = memo->epoch;
    }
    return facts.handled;
}

// The byte offset of the frame's line switch (`f_trace_lines`), from the frame type's member
// descriptor; -1 when the descriptor is not the plain boolean member this expects.
Py_ssize_t trace_lines_offset() {
    static const Py_ssize_t offset = [] {
        PyObject *descriptor =
            PyDict_GetItemString(PyFrame_Type.tp_dict, "f_trace_lines"); // borrowed
        if (descriptor == nullptr || Py_TYPE(descriptor) != &PyMemberDescr_Type) {
            return Py_ssize_t(-1);
        }
        PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descriptor)->d_member;
        return member->type == T_BOOL && (member->flags & READONLY) == 0 ? member->offset
                                                                         : Py_ssize_t(-1);
    }();
    return offset;
}

void stop_line_events(py::handle frame) {
    const Py_ssize_t offset = trace_lines_offset();
    if (offset >= 0 && PyFrame_Check(frame.ptr())) {
        *(reinterpret_cast<char *>(frame.ptr()) + offset) = 0;
        return;
    }
    frame.attr(kFTraceLines) = py::bool_(false);
}

// The logical caller of a frame: `f_back` for ordinary code, asked of the frame helpers (which
// follow asyncio tasks) for coroutine and asynchronous-generator frames.
py::object back_frame(py::handle self, py::handle frame) {
    if (PyFrame_Check(frame.ptr())) {
        PyCodeObject *code = PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame.ptr()));
        const bool asynchronous =
            (code->co_flags & (CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE)) != 0;
        Py_DECREF(code);
        if (!asynchronous) {
            PyFrameObject *back = PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame.ptr()));
            return back == nullptr
                       ? py::none()
                       : py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(back));
        }
    }
    return frame_utils::get_back_frame(frame, field(self, kDefaultBaseFrame));
}

// --- the dispatcher -----------------------------------------------------------------------------

void on_call(py::handle self, py::handle frame) {
    const int what = PyTrace_CALL;
    py::object snapshot;
    auto locals_snapshot = [&]() -> py::object & {
        if (!snapshot) {
            snapshot = capture::copy_mapping(frame_utils::frame_locals(frame));
        }
        return snapshot;
    };
    CodeMemo *memo = memo_of(self);
    skipping(what, "model handler", [&] {
        if (!may_have_handler(self, frame, memo)) {
            return;
        }
        py::object handlers = field(self, kHandlers);
        py::object handler = capture::mapping_get(handlers, frame_utils::frame_code_name(frame));
        if (handler.is_none()) {
            return;
        }
        py::object model = capture::mapping_get(locals_snapshot(), kSelf);
        if (model.is_none() || !capture::is_classifier(model)) {
            return;
        }
        model_handlers::call_handler(handler, frame, field(self, kScanResults));
    });
    skipping(what, "call capture", [&] {
        if (is_user_frame(self, frame, memo)) {
            trace_call(self, frame, locals_snapshot());
        } else {
            // Library frames send no line events; their return events still come.
            stop_line_events(frame);
        }
    });
}

void on_line(py::handle self, py::handle frame) {
    skipping(PyTrace_LINE, "local capture", [&] {
        if (is_user_frame(self, frame)) {
            trace_line(self, frame, items_of(frame_utils::frame_locals(frame)));
        }
    });
}

void on_return(py::handle self, py::handle frame, py::handle arg) {
    skipping(PyTrace_RETURN, "return capture", [&] {
        py::object caller = back_frame(self, frame);
        if (caller.is_none()) {
            return;
        }
        if (is_user_frame(self, caller)) {
            trace_return(self, frame, caller, arg);
        }
    });
}

// --- the scan's time budget ---------------------------------------------------------------------

// Once the scan's deadline has passed, every event of a user frame raises `TimeoutError` there:
// a loop in the user's code ends at its next line, and an `except` or `finally` block of the
// user's own meets the error again at its first line. Library frames are left alone, so the
// error never starts inside a library's half-done work. -1 with the error set, or 0.
int past_deadline(py::handle self, py::handle frame) {
    try {
        if (!is_user_frame(self, frame)) {
            return 0;
        }
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            error.restore();
            return -1;
        }
        return 0; // the scanner's own failure: the next event asks again
    }
    PyErr_SetString(PyExc_TimeoutError, scan_deadline::message().c_str());
    return -1;
}

// One event for the scanner `self`: 0, or -1 with the Python error set for an error that is
// not the scanner's own (an interruption, a passed deadline), which the interpreter raises in
// the traced code.
int dispatch(py::handle self, py::handle frame, int what, py::handle arg) {
    if (scan_deadline::passed.load(std::memory_order_relaxed)) {
        return past_deadline(self, frame);
    }
    try {
        switch (what) {
        case PyTrace_CALL:
            on_call(self, frame);
            break;
        case PyTrace_LINE:
            on_line(self, frame);
            break;
        case PyTrace_RETURN:
            on_return(self, frame, arg);
            break;
        default:
            break;
        }
    } catch (py::error_already_set &error) {
        error.restore();
        return -1;
    }
    if (PyErr_Occurred()) {
        PyErr_Clear(); // nothing of the scanner's own may leak into the traced code
    }
    return 0;
}

int trace_hook(PyObject *tracer, PyFrameObject *frame, int what, PyObject *arg) {
    if (what != PyTrace_CALL && what != PyTrace_LINE && what != PyTrace_RETURN) {
        return 0;
    }
    PyObject *self = PyMethod_Check(tracer) ? PyMethod_GET_SELF(tracer) : tracer;
    return dispatch(self, reinterpret_cast<PyObject *>(frame), what,
                    arg == nullptr ? Py_None : arg);
}

// A thread that runs the bound tracer through `sys.settrace` (one started during the run) moves
// onto the native hook, with the same bound tracer as the hook's object.
void adopt_thread(py::handle self) {
    PyThreadState *state = PyThreadState_Get();
    PyObject *installed = state->c_traceobj;
    if (installed == nullptr || state->c_tracefunc == &trace_hook || !PyMethod_Check(installed) ||
        PyMethod_GET_SELF(installed) != self.ptr() ||
        PyMethod_GET_FUNCTION(installed) != tracer_function) {
        return;
    }
    py::object keep = py::reinterpret_borrow<py::object>(installed);
    if (_PyEval_SetTrace(state, &trace_hook, installed) < 0) {
        throw py::error_already_set();
    }
}

int event_kind(py::handle event) {
    const std::string name = bridge::str(event);
    if (name == "call") {
        return PyTrace_CALL;
    }
    if (name == "line") {
        return PyTrace_LINE;
    }
    if (name == "return") {
        return PyTrace_RETURN;
    }
    return -1;
}

// --- run ----------------------------------------------------------------------------------------

// The trace hooks in force before a scan: this thread's trace function (a debugger's, a coverage
// tool's native one) and the one given to new threads. Profile hooks are never touched.
class SavedHooks {
public:
    SavedHooks() {
        PyThreadState *state = PyThreadState_Get();
        function_ = state->c_tracefunc;
        object_ = py::reinterpret_borrow<py::object>(state->c_traceobj);
        threads_ = bridge::import_attr("threading", "gettrace")();
    }

    // Puts both back. Runs with no Python error set.
    void restore() {
        if (restored_) {
            return;
        }
        restored_ = true;
        PyThreadState *state = PyThreadState_Get();
        if (_PyEval_SetTrace(state, function_, object_ ? object_.ptr() : nullptr) < 0) {
            throw py::error_already_set();
        }
        bridge::import_attr("threading", "settrace")(threads_);
    }

    // On a way out through a C++ exception: restore without letting a second error escape.
    ~SavedHooks() {
        if (restored_) {
            return;
        }
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            restore();
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, trace);
    }

    SavedHooks(const SavedHooks &) = delete;
    SavedHooks &operator=(const SavedHooks &) = delete;

private:
    Py_tracefunc function_ = nullptr;
    py::object object_;
    py::object threads_;
    bool restored_ = false;
};

void run(py::object self, py::object cmd, py::object scan_globals, py::object scan_locals) {
    if (scan_globals.is_none()) {
        scan_globals = bridge::import_module("__main__").attr("__dict__");
    }
    if (scan_locals.is_none()) {
        scan_locals = scan_globals;
    }
    py::object code = cmd;
    if (PyUnicode_Check(cmd.ptr())) {
        code = bridge::builtin("compile")(cmd, kStringMarker, "exec", "dont_inherit"_a = true);
    }
    py::object tracer = self.attr(kTracer);
    const bool native =
        PyMethod_Check(tracer.ptr()) && PyMethod_GET_FUNCTION(tracer.ptr()) == tracer_function;

    SavedHooks saved;
    if (native) {
        if (_PyEval_SetTrace(PyThreadState_Get(), &trace_hook, tracer.ptr()) < 0) {
            throw py::error_already_set();
        }
    } else {
        bridge::import_attr("sys", "settrace")(tracer);
    }
    bridge::import_attr("threading", "settrace")(tracer);
    try {
        bridge::builtin("exec")(code, scan_globals, scan_locals);
    } catch (py::error_already_set &error) {
        saved.restore();
        if (bridge::is_operator_interrupt(error)) {
            throw; // the operator's interruption stops the caller too
        }
        // Any other end of the script, an exit request included, is the scan's error record.
        if (error.trace()) {
            PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
        }
        py::object predicate = self.attr(kUserCodeRegistry).attr(kIsUserCode);
        self.attr(kScanResults).attr(kScanErrors) =
            bridge::import_attr("tamrix_helmsy.engine.interfaces.scanner.scan_results",
                                "exception_to_json")(error.value(), predicate);
        return;
    }
    saved.restore();
}

py::object scan(py::object self, py::object cmd, py::object scan_globals, py::object scan_locals) {
    self.attr(kLoopRegistry).attr("clear")();
    py::object parsers = self.attr(kParserRegistry);
    parsers.attr("clear")();
    self.attr(kFrameUseRegistry).attr("clear")();
    parsers[py::str(kStringMarker)] = bridge::import_attr(
        "tamrix_helmsy.engine.implementations.scanner.ast_parser", "AstParser")(cmd);
    py::object result = bridge::import_attr(
        "tamrix_helmsy.engine.implementations.scanner.scan_results", "CodeScannerResult")();
    self.attr(kScanResults) = result;
    result.attr("imports") = py::object(parsers[py::str(kStringMarker)]).attr("get_imports")();
    self.attr(kUserFunctions).attr("clear")();
    self.attr(kFrameStackBuilder).attr("clear_cache")();
    clear_memo(self);
    self.attr(kDefaultBaseFrame) = py::none();
    // Through the method, so that the scanned module's frame always has a library frame above
    // it and its states carry the stack ("main", ...).
    self.attr(kRun)(cmd, scan_globals, scan_locals);
    self.attr("remove_nameless_states")();
    py::object finished = self.attr(kScanResults);
    finished.attr("remove_invalid_modelstates")();
    finished.attr("clean_up_loop_vars")(self.attr(kLoopRegistry).attr("get_all")());
    return finished;
}

void remove_nameless_states(py::object self) {
    const std::string states = "tamrix_helmsy.engine.entities.scanner.base_state_objects";
    py::tuple kinds = py::make_tuple(bridge::import_attr(states, "AbstractDataState"),
                                     bridge::import_attr(states, "UnstructuredState"));
    py::object result = self.attr(kScanResults);
    PyObject *stored = PySequence_List(py::object(result.attr("values")).ptr());
    if (stored == nullptr) {
        throw py::error_already_set();
    }
    for (py::handle state : py::reinterpret_steal<py::list>(stored)) {
        if (py::isinstance(state, kinds)) {
            state.attr("remove_nameless_parent_states")();
        }
    }
    result.attr("remove_nameless_states")();
}

void init_scanner(py::object self, py::object skip_module_paths, py::object user_code_cache,
                  py::handle cls) {
    const std::string helpers_module = "tamrix_helmsy.engine.implementations.scanner.helpers";
    const std::string entities = "tamrix_helmsy.engine.entities.scanner";
    py::object parsers =
        bridge::import_attr(helpers_module + ".parser_registry", "ParserRegistry")();
    self.attr(kParserRegistry) = parsers;
    self.attr(kUserCodeRegistry) = bridge::import_attr(helpers_module + ".user_code_registry",
                                                       "UserCodeRegistry")(
        "initial_user_code_cache"_a = user_code_cache, "skip_module_paths"_a = skip_module_paths);
    py::tuple data_types(bridge::import_attr(entities + ".datastate_factory", "DataStateFactory")
                             .attr("registered_types")());
    py::tuple agent_types(bridge::import_attr(entities + ".agentstate_factory", "AgentStateFactory")
                              .attr("registered_types")());
    self.attr(kDataTypes) = data_types;
    self.attr(kAgentTypes) = agent_types;
    self.attr(kTypesToCapture) =
        data_types + agent_types +
        py::make_tuple(bridge::import_attr(entities + ".base_state_objects", "ClassifierProtocol"));
    self.attr(kScanResults) = bridge::import_attr(
        "tamrix_helmsy.engine.implementations.scanner.scan_results", "CodeScannerResult")();
    py::object user_functions =
        bridge::import_attr(helpers_module + ".user_function_registry", "UserFunctionRegistry")();
    self.attr(kUserFunctions) = user_functions;
    py::object frames = bridge::import_attr(helpers_module + ".frame_registry", "FrameRegistry")();
    self.attr(kFrameUseRegistry) = frames;
    self.attr(kFrameStackBuilder) = bridge::import_attr(helpers_module + ".frame_stack_builder",
                                                        "FrameStackBuilder")(
        "parsers"_a = parsers, "user_functions"_a = user_functions, "frame_registry"_a = frames);
    self.attr(kLoopRegistry) =
        bridge::import_attr(helpers_module + ".loop_var_registry", "LoopVarRegistry")();
    self.attr(kReturnTupleVar) = bridge::import_attr("contextvars", "ContextVar")(
        "return_tuple_var", "default"_a = py::none());
    const std::string handlers = "tamrix_helmsy.engine.implementations.scanner.model_handlers";
    py::dict tracked;
    tracked["fit"] = bridge::import_attr(handlers, "handle_model_fit");
    tracked["predict"] = bridge::import_attr(handlers, "handle_model_predict");
    tracked["evaluate"] = bridge::import_attr(handlers, "handle_model_evaluate");
    self.attr(kHandlers) = tracked;
    self.attr(kStateFactory) = bridge::import_attr(entities + ".state_factory", "StateFactory")(
        "data_types"_a = data_types, "agent_types"_a = agent_types);
    self.attr(kDefaultBaseFrame) = py::none();
    self.attr(kCodeMemo) = new_memo();
    bridge::super_attr(cls, self, "__init__")();
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The scan back end on the interpreter's trace hook.";
    bridge::import_names(m, "typing", {"Any", "Optional", "Union"});
    bridge::import_names(m, "types", {"CodeType", "FrameType"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.code_scanner",
                         {"AbstractCodeTracer"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.scan_results",
                         {"CodeScannerResult"});
    bridge::import_module("tamrix_helmsy.engine.implementations.scanner.helpers.capture_utils");
    bridge::import_module("tamrix_helmsy.engine.implementations.scanner.model_handlers");

    auto cls_ref = std::make_shared<py::object>();
    using O = py::object;
    py::object cls =
        ClassDef("TracerScannerImplementation")
            .bases("AbstractCodeTracer")
            .doc("Runs the user's source under the interpreter's trace hook, on the calling "
                 "thread and on the threads it starts, and records what the code creates as "
                 "states with their lineage.")
            .method(Function("__init__", "self, skip_module_paths: Optional[set[str]] = None, "
                                         "user_code_cache: Optional[dict[str, bool]] = None")
                        .returns("None")
                        .impl([cls_ref](O self, O skip_module_paths, O user_code_cache) {
                            init_scanner(self, skip_module_paths, user_code_cache, *cls_ref);
                        }))
            .method(Function("scan", "self, cmd: str, scan_globals: Optional[dict[str, Any]] = "
                                     "None, scan_locals: Optional[dict[str, Any]] = None")
                        .returns("CodeScannerResult")
                        .doc("Run `cmd` under the tracer in the given namespaces and return the "
                             "new scan result; an error of the code is the result's scan error.")
                        .impl(&scan))
            .method(Function("run", "self, cmd: Union[str, CodeType], scan_globals: "
                                    "Optional[dict[str, Any]] = None, scan_locals: "
                                    "Optional[dict[str, Any]] = None")
                        .returns("None")
                        .doc("Execute the code with the trace hooks installed, record how it "
                             "ended, and put the hooks found before back.")
                        .impl(&run))
            .method(Function("tracer", "self, frame: FrameType, event: str, arg: Any")
                        .returns("Any")
                        .doc("The trace function: hand one event of a traced frame to the "
                             "handlers; returns itself, bound to this scanner.")
                        .impl([](O self, O frame, O event, O arg) -> py::object {
                            const int what = event_kind(event);
                            if (what >= 0 && dispatch(self, frame, what, arg) < 0) {
                                throw py::error_already_set();
                            }
                            adopt_thread(self);
                            return self.attr(kTracer);
                        }))
            .method(Function("trace_line", "self, frame: FrameType, locals_items: list")
                        .returns("None")
                        .doc("At a line of user code: name the stored states after the frame's "
                             "locals and capture its marked locals.")
                        .impl([](O self, O frame, O locals_items) {
                            trace_line(self, frame, locals_items);
                        }))
            .method(Function("trace_call", "self, frame: FrameType, locals_snapshot: dict")
                        .returns("None")
                        .doc("At the start of a user function: count the frame, let the source "
                             "analysis learn its parameters from the call site, and capture its "
                             "arguments.")
                        .impl([](O self, O frame, O locals_snapshot) {
                            trace_call(self, frame, locals_snapshot);
                        }))
            .method(Function("trace_return",
                             "self, frame: FrameType, caller_frame: FrameType, return_value: Any")
                        .returns("None")
                        .doc("At a return into user code: capture the returned value and the "
                             "objects held in its sequences.")
                        .impl([](O self, O frame, O caller_frame, O return_value) {
                            trace_return(self, frame, caller_frame, return_value);
                        }))
            .method(Function("remove_nameless_states", "self")
                        .returns("None")
                        .doc("Link the data and unstructured states past their nameless "
                             "parents, then drop the nameless ones.")
                        .impl(&remove_nameless_states))
            .build(m);
    *cls_ref = cls;
    tracer_function = py::object(cls.attr("__dict__")["tracer"]).inc_ref().ptr();
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::tracer_scanner
