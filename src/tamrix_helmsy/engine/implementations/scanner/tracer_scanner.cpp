// tamrix_helmsy.engine.implementations.scanner.tracer_scanner: the scan back end that runs the
// user's source under the interpreter's trace hook and turns the events of its frames into
// states.
//
// The hook is a native trace function (the interpreter's C-level trace hook), so an event costs
// no Python frame and no copy of the frame's locals: library frames, which make up nearly all
// events, cost a name lookup and the user-code test; a user frame's event that captures nothing
// costs a look-up of its line's plan and a probe of its variables (see "what a scan learns
// once"), and the locals of a frame are copied only when something reads them (a capture
// routine, a model method's "self"). Threads started during the run get the bound `tracer` as
// their trace function through `threading.settrace`; its first event moves the thread onto the
// same native hook.
//
// The scanner's own failures (a handler, a capture routine, a registry, the source analysis) never
// reach the user's program: the dispatcher logs them at debug level, skips that part of the event
// and keeps tracing. Only errors that are not `Exception`s (an interruption) pass through.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/frames.hpp"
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
#include "tamrix_helmsy/engine/implementations/scanner/scan_results_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/scanned_code_internal.hpp"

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

// Runs one step of an event; false when it failed. A failure of the scanner's own code (an
// `Exception`) is logged at debug level and the step is skipped; anything else (an
// interruption) propagates.
template <class Step> bool skipping(int what, const char *step, Step &&run) {
    try {
        run();
        return true;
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
    return false;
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

// --- what a scan learns once ---------------------------------------------------------------------

// Nearly every event comes from a library frame: its call event only finds no model method and
// switches its line events off, and its return event only finds out that the caller is library
// code too. Most events of user frames capture nothing either: a line whose variables hold no
// object the scan knows and no unknown object in a marked local, a call whose arguments the scan
// does not know, a number returned into a comprehension. Each scan keeps, per code object, what
// the registries and the source analysis answer for it, so that such events are decided in C++
// without a locals dict, a function stack or a call into Python:
//
// - whether the code is user code, and its frame parser: the registry decides per file and never
//   changes its answer, and a code object's file never changes. Code compiled from text
//   ("<string>") belongs to the module of the frame's globals, so its answers are kept for those
//   globals and that module spec;
// - whether the handler map has an entry for the code's name, for as long as the map is the same
//   dict with the same contents (its version tag);
// - per line (`LinePlan`): whether the naming step runs there (not in a lambda, not on a
//   comprehension's assignment), the loop variables it registers, the function name the
//   function-stack walk enters for it, the marked locals defined before it (the unstructured
//   capture's candidates, with their fast-locals slots), and whether a value returned to it goes
//   to a marked local. What depends on the capture targets is made again when a call made a
//   function's targets grow (`generation`);
// - code whose every line names nothing and has no candidate (a comprehension assigned to a
//   variable, most lambdas) runs with its line events off.
//
// An event of a user frame then reads the frame's variables in its fast-locals slots and probes
// the scan result's set of known object ids: the capture routines run, as before, only when a
// variable holds a known object (its state gets the name) or a marked local an unknown one (it
// gets a state). Otherwise the event leaves what the routines leave of a line that captures
// nothing (its loop variables registered, its function name entered) and returns.
//
// The routines read a frame's variables through `f_locals`, whose dict the interpreter refreshes
// from the slots on every read; the dict's order, which the naming step and call capture follow,
// depends on when each variable was first seen bound. So a user frame's dict is refreshed
// whenever its set of bound variables differs from the last refresh this scan made of it (always
// at a frame's first event): its order stays what a refresh at every event gives.
//
// The memo is read and written with the interpreter lock held. An answer that needs Python code
// (a registry, the source analysis) is made first and stored afterwards with a new look-up:
// another thread may have changed the memo meanwhile. The memo holds the objects it answers for
// (no address is reused while it lives) and is emptied at the start of every scan. When the
// scanner's own code fails on a user frame's call or line event, the rest of the scan goes
// through the capture routines alone.
constexpr const char *kMemoCapsule = "tamrix_helmsy.tracer_scanner.code_memo";
const bridge::Name kCodeMemo{"_code_memo"}, kSpec{"__spec__"},
    kLocalsToCapture{"locals_to_capture"}, kParseUserFunction{"parse_user_function"},
    kScope{"scope"}, kCoLines{"co_lines"}, kStateName{"state_name"}, kObjectMap{"_all_objects"};

// A marked local of a line's scope, defined before the line.
struct Candidate {
    int slot = -1;   // its fast-locals slot; -1 when the code keeps no such variable in a slot
    py::object name; // looked up in the namespace of code without fast locals
};

struct LinePlan {
    std::uint64_t generation = 0; // of the capture targets it was made for; 0: not made
    py::object node;              // the line's statement, or None
    bool names = false;           // the naming step runs on this line
    bool comprehension = false;   // the statement assigns a comprehension (call capture skips it)
    bool static_scope = false;    // the line's scope is not a function: its targets never grow
    bool loop_done = false;       // the loop variables are registered (this scan)
    bool noted = false;           // the function name is in the user-function registry
    py::object loop_variables;    // the enclosing loop's variables, or empty
    py::object function_name;     // what the function-stack walk enters for this line
    std::vector<Candidate> candidates;
    signed char marks = -1; // a value returned to this line goes to a marked local; -1: not asked
    std::uint64_t marks_generation = 0;
};

// The frame whose `f_locals` was refreshed last, and which of its slots were bound then.
constexpr int kWatchWords = 4; // frames with more variables are refreshed at every event
struct LocalsWatch {
    PyObject *frame = nullptr; // compared, never dereferenced
    PyObject *dict = nullptr;
    std::uint64_t epoch = 0;
    std::array<std::uint64_t, kWatchWords> bound{};
};

struct CodeFacts {
    signed char user = -1;             // -1: not asked yet
    signed char from_text = -1;        // compiled from text ("<string>"); -1: not asked yet
    py::object globals, spec;          // code compiled from text: the module its answers hold for
    std::uint64_t globals_version = 0; // the globals' version tag when `spec` was read there
    bool handled = false;              // the handler map has an entry for the code's name
    std::uint64_t epoch = 0;           // the handler map's state that `handled` was read from
    py::object parser; // the frame parser of the code's file, once the registry has it
    std::unordered_map<int, LinePlan> lines;
    int last_line = -1; // the line looked up last and its plan in `lines`
    LinePlan *last_plan = nullptr;
    // The plans in `lines` by their line's distance from the code's first line (the lines of a
    // loop come in turns, so the last-line cache alone misses); lines further off are looked up
    // in `lines` alone.
    static constexpr long kIndexedLines = 4096;
    std::vector<LinePlan *> by_line;
    int first_line = -1; // the code's first line, once a plan is stored
    std::vector<int> code_lines;
    signed char quiet = -1; // no line can capture anything: line events off; -1: not asked
    bool quiet_noted = false;
    LocalsWatch watch;

    LinePlan *find_line(int line) {
        const long offset = static_cast<long>(line) - first_line;
        if (first_line >= 0 && offset >= 0 && offset < kIndexedLines) {
            return offset < static_cast<long>(by_line.size()) ? by_line[offset] : nullptr;
        }
        auto found = lines.find(line);
        return found == lines.end() ? nullptr : &found->second; // elements keep their addresses
    }

    LinePlan &store_line(int line, int code_first_line) {
        if (first_line < 0) {
            first_line = code_first_line;
        }
        LinePlan &plan = lines[line];
        const long offset = static_cast<long>(line) - first_line;
        if (offset >= 0 && offset < kIndexedLines) {
            if (offset >= static_cast<long>(by_line.size())) {
                by_line.resize(static_cast<std::size_t>(offset) + 1, nullptr);
            }
            by_line[static_cast<std::size_t>(offset)] = &plan;
        }
        return plan;
    }
};

// How the return capture treats values of one built-in type.
struct TypeFacts {
    bool captured = false; // an instance of a capture type
    bool passed = false;   // a map, text or generator: never looked into
    bool walked = false;   // a sequence or set whose elements are examined
};

struct CodeMemo {
    std::unordered_map<PyObject *, CodeFacts> codes;
    // The code object looked up last and its facts: most events come in runs from one code
    // object. The map's elements keep their addresses until they are removed (`clear_memo`).
    PyObject *last_code = nullptr;
    CodeFacts *last_facts = nullptr;
    // The frame of the event being handled and its facts, once looked up: a frame's code and
    // globals do not change during one event.
    PyObject *event_frame = nullptr;
    CodeFacts *event_facts = nullptr;
    // The scan result's set of stored object ids and the dicts it was read through, with their
    // version tags: while none of them changed, the set is the one `stored_identities` gives.
    struct {
        PyObject *self_dict = nullptr, *result_dict = nullptr, *objects = nullptr;
        std::uint64_t self_version = 0, result_version = 0, objects_version = 0;
        const std::unordered_set<std::uintptr_t> *ids = nullptr;
    } known;
    std::vector<py::object> alive;
    PyObject *handlers = nullptr; // compared by identity only
    std::uint64_t handlers_version = 0;
    std::uint64_t epoch = 1;
    std::uint64_t generation = 1; // grows when a call makes a function's capture targets grow
    std::uint64_t refreshed = 1;  // grows when the routines may have refreshed some frame's locals
    bool routines_only = false;   // the scanner failed on a user frame: the routines decide alone
    // parse_user_function per (parser, called statement, call site): the sizes of the caller's
    // and the function's capture targets after its last run
    std::map<std::tuple<PyObject *, PyObject *, PyObject *>, std::pair<Py_ssize_t, Py_ssize_t>>
        parsed;
    std::unordered_map<PyObject *, py::object> scopes; // statement node -> its scope
    std::unordered_map<PyTypeObject *, TypeFacts> types;
    // The type looked up last in `types` and its facts: the elements of a list mostly share one.
    PyTypeObject *last_type = nullptr;
    const TypeFacts *last_type_facts = nullptr;

    const TypeFacts *type_facts(PyTypeObject *type) {
        if (type != last_type) {
            auto found = types.find(type);
            if (found == types.end()) {
                return nullptr;
            }
            last_type = type;
            last_type_facts = &found->second; // elements keep their addresses until cleared
        }
        return last_type_facts;
    }

    void clear_types() {
        types.clear();
        last_type = nullptr;
        last_type_facts = nullptr;
    }
    unsigned long long abc_token = 0; // the ABC caches' state that `types` was read in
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

std::uint64_t dict_version(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

CodeMemo *memo_of(py::handle self) {
    PyObject *dict = instance_dict(self);
    if (dict == nullptr || !PyDict_Check(dict)) {
        return nullptr;
    }
    // The answer for the scanner's dict as it was last read: every change of a dict gives it a
    // new version tag, unique in the process, so an unchanged tag means the same capsule.
    // Read and written with the interpreter lock held.
    static struct {
        PyObject *dict = nullptr;
        std::uint64_t version = 0;
        CodeMemo *memo = nullptr;
    } last;
    const std::uint64_t version = dict_version(dict);
    if (last.dict == dict && last.version == version) {
        if (last.memo != nullptr) {
            last.memo->event_frame = nullptr; // a new event: its frames are looked up afresh
        }
        return last.memo;
    }
    PyObject *capsule = PyDict_GetItemWithError(dict, py::handle(kCodeMemo).ptr());
    CodeMemo *memo = nullptr;
    if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
        PyErr_Clear();
    } else {
        // The context is set by `new_memo` alone; reading it skips the capsule's name test.
        memo = static_cast<CodeMemo *>(PyCapsule_GetContext(capsule));
        memo->event_frame = nullptr;
    }
    last = {dict, version, memo};
    return memo;
}

void clear_memo(py::handle self) {
    if (CodeMemo *memo = memo_of(self)) {
        // The objects are released after the memo no longer names them: releasing one may run
        // Python code.
        auto codes = std::move(memo->codes);
        auto alive = std::move(memo->alive);
        auto scopes = std::move(memo->scopes);
        memo->codes.clear();
        memo->last_code = nullptr;
        memo->last_facts = nullptr;
        memo->event_frame = nullptr;
        memo->event_facts = nullptr;
        memo->known = {};
        memo->alive.clear();
        memo->scopes.clear();
        memo->parsed.clear();
        memo->clear_types();
        memo->generation = 1;
        memo->refreshed = 1;
        memo->routines_only = false;
    }
}

// The scanner of one event and its memo (nullptr: everything is asked of the registries). Every
// event starts with `memo_of`.
struct Tracing {
    py::handle self;
    CodeMemo *memo;
};

PyFrameObject *as_frame(py::handle frame) { return reinterpret_cast<PyFrameObject *>(frame.ptr()); }

// The frame's code object, borrowed from the frame.
PyCodeObject *code_of(py::handle frame) {
    PyCodeObject *code = PyFrame_GetCode(as_frame(frame));
    Py_DECREF(code);
    return code;
}

bool compiled_from_text(PyCodeObject *code) {
    return PyUnicode_CompareWithASCIIString(code->co_filename, kStringMarker) == 0;
}

CodeFacts *facts_looked_up(CodeMemo &memo, py::handle frame);

// The facts of the frame's code object, made empty on first sight (and again for code compiled
// from text that runs in another module). nullptr when the frame's answers cannot be kept: a
// frame of code compiled from text whose globals are not a dict.
CodeFacts *facts_of(CodeMemo &memo, py::handle frame) {
    if (memo.event_frame == frame.ptr()) {
        return memo.event_facts;
    }
    CodeFacts *facts = facts_looked_up(memo, frame);
    if (facts != nullptr) {
        memo.event_frame = frame.ptr();
        memo.event_facts = facts;
    }
    return facts;
}

CodeFacts *facts_looked_up(CodeMemo &memo, py::handle frame) {
    PyCodeObject *code = code_of(frame);
    CodeFacts *facts = nullptr;
    if (memo.last_code == reinterpret_cast<PyObject *>(code)) {
        facts = memo.last_facts;
    } else if (auto found = memo.codes.find(reinterpret_cast<PyObject *>(code));
               found != memo.codes.end()) {
        facts = &found->second;
    } else {
        facts = &memo.codes[reinterpret_cast<PyObject *>(code)];
        memo.alive.push_back(
            py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(code)));
    }
    memo.last_code = reinterpret_cast<PyObject *>(code);
    memo.last_facts = facts;
    if (facts->from_text < 0) {
        facts->from_text = compiled_from_text(code) ? 1 : 0;
    }
    if (facts->from_text == 0) {
        return facts;
    }
    PyObject *globals = PyFrame_GetGlobals(as_frame(frame)); // new reference
    Py_DECREF(globals);                                      // the frame holds it
    if (!PyDict_Check(globals)) {
        return nullptr;
    }
    // The globals' `__spec__` is read again only after the dict changed (its version tag).
    const std::uint64_t version = reinterpret_cast<PyDictObject *>(globals)->ma_version_tag;
    if (facts->globals.ptr() == globals && facts->globals_version == version) {
        return facts;
    }
    PyObject *spec = PyDict_GetItemWithError(globals, py::handle(kSpec).ptr());
    if (spec == nullptr) {
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
        spec = Py_None;
    }
    if (facts->globals.ptr() != globals || facts->spec.ptr() != spec) {
        CodeFacts fresh;
        fresh.from_text = 1;
        fresh.globals = py::reinterpret_borrow<py::object>(globals);
        fresh.spec = py::reinterpret_borrow<py::object>(spec);
        std::swap(*facts, fresh);
        // `fresh` (the facts of the other module) is released here: nothing names it any more.
    }
    facts->globals_version = version;
    return facts;
}

bool ask_registry(py::handle self, py::handle frame) {
    return helpers::user_code_registry::is_user_code(field(self, kUserCodeRegistry), frame);
}

bool is_user_frame(py::handle self, py::handle frame, CodeMemo *memo) {
    if (memo == nullptr || !PyFrame_Check(frame.ptr())) {
        return ask_registry(self, frame);
    }
    if (CodeFacts *facts = facts_of(*memo, frame); facts != nullptr && facts->user >= 0) {
        return facts->user == 1;
    }
    const bool answer = ask_registry(self, frame);
    // Looked up again: the registry may have run Python code, and another thread may have
    // entered this code object meanwhile.
    if (CodeFacts *facts = facts_of(*memo, frame)) {
        facts->user = answer ? 1 : 0;
    }
    return answer;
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
    // The same facts as the event's other steps look up (the answer depends on the code's name
    // alone, so the facts of code compiled from text hold it for every module alike).
    CodeFacts *facts = facts_of(*memo, frame);
    if (facts != nullptr && facts->epoch == memo->epoch) {
        return facts->handled;
    }
    PyObject *handler = PyDict_GetItemWithError(handlers.ptr(), code_of(frame)->co_name);
    if (handler == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    const bool handled = handler != nullptr;
    // Looked up again: comparing keys may have run Python code.
    if ((facts = facts_of(*memo, frame)) != nullptr) {
        facts->handled = handled;
        facts->epoch = memo->epoch;
    }
    return handled;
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
        PyCodeObject *code = code_of(frame);
        const bool asynchronous =
            (code->co_flags & (CO_COROUTINE | CO_ASYNC_GENERATOR | CO_ITERABLE_COROUTINE)) != 0;
        if (!asynchronous) {
            PyFrameObject *back = PyFrame_GetBack(as_frame(frame));
            return back == nullptr
                       ? py::none()
                       : py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(back));
        }
    }
    return frame_utils::get_back_frame(frame, field(self, kDefaultBaseFrame));
}

// --- per line ------------------------------------------------------------------------------------

// The frame parser of the frame's file (as the parser registry's `get` answers it), or None.
py::object parser_of(Tracing &t, py::handle frame) {
    if (CodeFacts *facts = facts_of(*t.memo, frame); facts != nullptr && facts->parser) {
        return facts->parser;
    }
    py::object parser = helpers::parser_registry::get(field(t.self, kParserRegistry), frame);
    if (!parser.is_none()) {
        if (CodeFacts *facts = facts_of(*t.memo, frame)) {
            facts->parser = parser; // the registry never replaces a file's parser during a scan
        }
    }
    return parser;
}

// The fast-locals slot that holds `name` in frames of `code`, -1 when none does.
int slot_of(PyCodeObject *code, py::handle name) {
    if (!(code->co_flags & CO_OPTIMIZED)) {
        return -1;
    }
    for (int i = 0; i < code->co_nlocalsplus; ++i) {
        PyObject *slot_name = PyTuple_GET_ITEM(code->co_localsplusnames, i);
        if (slot_name == name.ptr() || PyUnicode_Compare(slot_name, name.ptr()) == 0) {
            return i;
        }
    }
    PyErr_Clear();
    return -1;
}

const py::object &function_def_class() {
    static py::object *cls = new py::object(bridge::import_attr("astroid.nodes", "FunctionDef"));
    return *cls;
}

// What the capture routines would find for `line` of the frame's code (see LinePlan).
LinePlan make_plan(py::handle frame, py::handle parser, int line) {
    PyCodeObject *code = code_of(frame);
    py::int_ lineno(line);
    LinePlan plan;
    plan.node = ast_parser::line_node(parser, lineno);
    plan.comprehension =
        !plan.node.is_none() && helpers::astroid_utils::is_list_comprehension(plan.node);
    const bool lambda = PyUnicode_CompareWithASCIIString(code->co_name, "<lambda>") == 0;
    plan.names = !lambda && !plan.comprehension;
    if (plan.names && !plan.node.is_none()) {
        py::object loop = helpers::astroid_utils::find_enclosing_loop(plan.node);
        if (!loop.is_none()) {
            plan.loop_variables = helpers::astroid_utils::loop_iterated_variables(loop);
        }
    }
    plan.function_name = ast_parser::get_func_name(parser, lineno);
    py::object scope = capture::mapping_get(parser.attr(kScopeMappings), lineno);
    plan.static_scope = scope.is_none() || !py::isinstance(scope, function_def_class());
    if (!scope.is_none()) {
        for (py::handle entry : ast_parser::scope_candidates(parser, scope)) {
            const long first_line = PyLong_AsLong(PyTuple_GET_ITEM(entry.ptr(), 0));
            if (first_line == -1 && PyErr_Occurred()) {
                throw py::error_already_set();
            }
            if (first_line < line) {
                py::handle name = PyTuple_GET_ITEM(entry.ptr(), 1);
                plan.candidates.push_back(
                    Candidate{slot_of(code, name), py::reinterpret_borrow<py::object>(name)});
            }
        }
    }
    return plan;
}

// The line's plan as it stands (no Python code runs), or nullptr.
LinePlan *plan_of(CodeMemo &memo, py::handle frame, int line) {
    CodeFacts *facts = facts_of(memo, frame);
    if (facts == nullptr) {
        return nullptr;
    }
    LinePlan *plan = facts->last_plan;
    if (facts->last_line != line) {
        plan = facts->find_line(line);
        if (plan == nullptr) {
            return nullptr;
        }
        facts->last_line = line;
        facts->last_plan = plan;
    }
    return plan->generation == memo.generation ? plan : nullptr;
}

// The line's plan, made when missing or stale; nullptr when the frame has no parser (the
// routines then find nothing but a function stack) or its answers cannot be kept.
LinePlan *plan_for(Tracing &t, py::handle frame, int line) {
    if (LinePlan *plan = plan_of(*t.memo, frame, line)) {
        return plan;
    }
    py::object parser = parser_of(t, frame);
    if (parser.is_none()) {
        return nullptr;
    }
    const std::uint64_t generation = t.memo->generation;
    LinePlan made = make_plan(frame, parser, line);
    made.generation = generation;
    CodeFacts *facts = facts_of(*t.memo, frame);
    if (facts == nullptr || !facts->parser.is(parser)) {
        return nullptr;
    }
    LinePlan &stored = facts->store_line(line, code_of(frame)->co_firstlineno);
    // What this scan did for the line stays done: the loop and the function do not change.
    made.loop_done = stored.loop_done;
    made.noted = stored.noted;
    std::swap(stored, made);
    return plan_of(*t.memo, frame, line);
}

// The lines that the frame's code can report, from its line table.
std::vector<int> lines_of_code(py::handle frame) {
    std::vector<int> lines;
    py::object code =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(code_of(frame)));
    for (py::handle entry : code.attr(kCoLines)()) {
        PyObject *line = PyTuple_GET_ITEM(entry.ptr(), 2);
        if (line != Py_None) {
            const int number = static_cast<int>(PyLong_AsLong(line));
            if (std::find(lines.begin(), lines.end(), number) == lines.end()) {
                lines.push_back(number);
            }
        }
    }
    return lines;
}

// Whether no line of the frame's code can capture anything, so that its frames run with line
// events off: the naming step is off on every line, and no line has a candidate, in a scope
// whose candidates never grow. Asked once per code object and scan.
bool is_quiet(Tracing &t, py::handle frame) {
    if (CodeFacts *facts = facts_of(*t.memo, frame); facts == nullptr || facts->quiet >= 0) {
        return facts != nullptr && facts->quiet == 1;
    }
    PyCodeObject *code = code_of(frame);
    bool quiet = (code->co_flags & CO_OPTIMIZED) != 0 && !parser_of(t, frame).is_none();
    std::vector<int> lines = quiet ? lines_of_code(frame) : std::vector<int>();
    for (int line : lines) {
        LinePlan *plan = plan_for(t, frame, line);
        if (plan == nullptr || plan->names || !plan->candidates.empty() || !plan->static_scope) {
            quiet = false;
            break;
        }
    }
    if (CodeFacts *facts = facts_of(*t.memo, frame)) {
        facts->quiet = quiet ? 1 : 0;
        facts->code_lines = std::move(lines);
    }
    return quiet;
}

// --- a frame's variables -------------------------------------------------------------------------

void refresh_locals(py::handle frame) {
    PyObject *locals = PyFrame_GetLocals(as_frame(frame));
    if (locals == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(locals);
}

// The values of a frame's fast-locals slots as `f_locals` shows them (borrowed; nullptr for a
// variable it leaves out), read at once for one event; `count` is 0 for code without fast
// locals. Valid until the frame's locals are refreshed (a refresh of a frame that has not
// started yet fills its free variables in).
struct Slots {
    static constexpr int kInline = 64;
    std::array<PyObject *, kInline> inline_values; // only the first `count` are read
    std::vector<PyObject *> more;
    PyObject **values = inline_values.data();
    int count = 0;

    void read(py::handle frame) {
        PyCodeObject *code = code_of(frame);
        count = 0;
        if (!(code->co_flags & CO_OPTIMIZED)) {
            return;
        }
        const int wanted = code->co_nlocalsplus;
        if (wanted > kInline) {
            more.resize(static_cast<std::size_t>(wanted));
            values = more.data();
        } else {
            values = inline_values.data();
        }
        const int read = bridge::frames::read_slots(as_frame(frame), values, wanted);
        std::fill(values + read, values + wanted, nullptr); // not set up: every slot unbound
        count = wanted;
    }
};

// Refreshes the frame's `f_locals` when the set of its bound variables is not the one of the
// last refresh this scan made of it (see above); `slots` holds the frame's slots afterwards.
void keep_locals_order(CodeMemo &memo, py::handle frame, Slots &slots) {
    PyCodeObject *code = code_of(frame);
    if (!(code->co_flags & CO_OPTIMIZED)) {
        if (code->co_nlocalsplus > 0) {
            refresh_locals(frame); // a class body's cells are copied into its namespace
        }
        slots.count = 0;
        return; // a module's or class body's namespace is its `f_locals` itself
    }
    slots.read(frame);
    const int count = slots.count;
    std::array<std::uint64_t, kWatchWords> bound{};
    const bool watched = count <= 64 * kWatchWords;
    if (watched) {
        for (int i = 0; i < count; ++i) {
            if (slots.values[i] != nullptr) {
                bound[i / 64] |= std::uint64_t(1) << (i % 64);
            }
        }
    }
    PyObject *dict = bridge::frames::locals_dict(as_frame(frame));
    CodeFacts *facts = facts_of(memo, frame);
    if (watched && dict != nullptr && facts != nullptr && facts->watch.frame == frame.ptr() &&
        facts->watch.dict == dict && facts->watch.epoch == memo.refreshed &&
        facts->watch.bound == bound) {
        return;
    }
    refresh_locals(frame);
    slots.read(frame);
    if ((facts = facts_of(memo, frame)) != nullptr) {
        facts->watch = LocalsWatch{frame.ptr(), bridge::frames::locals_dict(as_frame(frame)),
                                   memo.refreshed, bound};
    }
}

// Calls `visit(name, value)` for every variable of the frame as its `f_locals` (kept in step
// by `keep_locals_order`) shows it, until `visit` returns true. Runs no Python code. Returns
// false when the dict holds names the slots do not (written into it from outside): then only
// the routines see the frame as they would.
template <class Visit> bool each_variable(py::handle frame, const Slots &slots, Visit &&visit) {
    PyCodeObject *code = code_of(frame);
    PyObject *dict = bridge::frames::locals_dict(as_frame(frame));
    if (dict == nullptr || !PyDict_Check(dict)) {
        return false;
    }
    if (!(code->co_flags & CO_OPTIMIZED)) {
        PyObject *name = nullptr;
        PyObject *value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(dict, &position, &name, &value)) {
            if (visit(name, value)) {
                break;
            }
        }
        return true;
    }
    Py_ssize_t bound = 0;
    for (int i = 0; i < slots.count; ++i) {
        bound += slots.values[i] != nullptr;
    }
    if (bound != PyDict_GET_SIZE(dict)) {
        return false;
    }
    for (int i = 0; i < slots.count; ++i) {
        if (PyObject *value = slots.values[i]) {
            if (visit(PyTuple_GET_ITEM(code->co_localsplusnames, i), value)) {
                break;
            }
        }
    }
    return true;
}

// The value of a candidate in the frame, borrowed; nullptr when unbound.
PyObject *candidate_value(py::handle frame, const Slots &slots, const Candidate &candidate) {
    PyCodeObject *code = code_of(frame);
    if (code->co_flags & CO_OPTIMIZED) {
        return candidate.slot >= 0 && candidate.slot < slots.count ? slots.values[candidate.slot]
                                                                   : nullptr;
    }
    PyObject *dict = bridge::frames::locals_dict(as_frame(frame));
    if (dict == nullptr || !PyDict_Check(dict)) {
        return nullptr;
    }
    PyObject *value = PyDict_GetItemWithError(dict, candidate.name.ptr());
    if (value == nullptr) {
        PyErr_Clear();
    }
    return value;
}

using Identities = std::unordered_set<std::uintptr_t>;

bool known(const Identities &ids, PyObject *value) {
    return ids.count(reinterpret_cast<std::uintptr_t>(value)) > 0;
}

// The scan result's set of stored object ids (`stored_identities`), or nullptr; read again
// only after the scanner's dict, the result's dict or its object map changed.
const Identities *known_ids(Tracing &t) {
    auto &c = t.memo->known;
    PyObject *self_dict = instance_dict(t.self);
    if (c.ids != nullptr && self_dict == c.self_dict && dict_version(self_dict) == c.self_version &&
        dict_version(c.result_dict) == c.result_version &&
        dict_version(c.objects) == c.objects_version) {
        return c.ids;
    }
    c = {};
    py::object result = field(t.self, kScanResults);
    const Identities *ids = scanner::scan_results::stored_identities(result);
    PyObject **result_dict = _PyObject_GetDictPtr(result.ptr());
    self_dict = instance_dict(t.self);
    if (ids == nullptr || self_dict == nullptr || !PyDict_Check(self_dict) ||
        result_dict == nullptr || *result_dict == nullptr) {
        return ids;
    }
    // The result is held by the scanner's dict, its dict by the result and the map by that
    // dict, for as long as each is unchanged.
    PyObject *objects = PyDict_GetItemWithError(*result_dict, py::handle(kObjectMap).ptr());
    if (objects == nullptr || !PyDict_Check(objects)) {
        PyErr_Clear();
        return ids;
    }
    PyObject *held = PyDict_GetItemWithError(self_dict, py::handle(kScanResults).ptr());
    if (held != result.ptr()) {
        PyErr_Clear();
        return ids;
    }
    c.self_dict = self_dict;
    c.self_version = dict_version(self_dict);
    c.result_dict = *result_dict;
    c.result_version = dict_version(*result_dict);
    c.objects = objects;
    c.objects_version = dict_version(objects);
    c.ids = ids;
    return ids;
}

enum class LineWork { none, names, all };

// What the capture routines would do on the frame's line: nothing, name stored states (some
// variable holds a known object), or more (a marked local holds an unknown object, or the
// frame's variables cannot be read here). Runs no Python code.
LineWork line_work(py::handle frame, const Slots &slots, const LinePlan &plan,
                   const Identities &ids) {
    bool names = false;
    const bool readable = each_variable(frame, slots, [&](PyObject *, PyObject *value) {
        names = plan.names && known(ids, value);
        return names;
    });
    if (!readable) {
        return LineWork::all;
    }
    for (const Candidate &candidate : plan.candidates) {
        PyObject *value = candidate_value(frame, slots, candidate);
        if (value != nullptr && !known(ids, value)) {
            return LineWork::all;
        }
    }
    return names ? LineWork::names : LineWork::none;
}

// What a line that captures nothing leaves: its loop variables registered, its function name
// entered in the user-function registry (the function-stack walk enters it).
void leave_line_marks(Tracing &t, py::handle frame, int line) {
    LinePlan *plan = plan_of(*t.memo, frame, line);
    if (plan == nullptr) {
        return;
    }
    if (plan->names && plan->loop_variables && !plan->loop_done) {
        py::object variables = plan->loop_variables;
        helpers::loop_var_registry::update(field(t.self, kLoopRegistry), variables);
        if ((plan = plan_of(*t.memo, frame, line)) != nullptr) {
            plan->loop_done = true;
        }
    }
    if (plan != nullptr && !plan->noted) {
        py::object name = plan->function_name;
        helpers::user_function_registry::add(field(t.self, kUserFunctions), name);
        if ((plan = plan_of(*t.memo, frame, line)) != nullptr) {
            plan->noted = true;
        }
    }
}

// The naming step of a line on which no marked local needs a state: the stored states of the
// objects that the frame's variables hold get their names, in the order of the frame's locals.
void name_known_objects(Tracing &t, py::handle frame) {
    refresh_locals(frame); // the values the routines would read; the order stays
    py::object func_stack =
        helpers::frame_stack_builder::create_func_stack(field(t.self, kFrameStackBuilder), frame);
    py::object result = field(t.self, kScanResults);
    py::list names;
    py::list values;
    const Identities *ids = scanner::scan_results::stored_identities(result);
    PyObject *dict = bridge::frames::locals_dict(as_frame(frame));
    if (dict == nullptr || !PyDict_Check(dict)) {
        return;
    }
    PyObject *name = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(dict, &position, &name, &value)) {
        if (ids == nullptr || known(*ids, value)) {
            names.append(name);
            values.append(value);
        }
    }
    py::list states = scanner::scan_results::best_states_of_values(result, values, func_stack);
    for (std::size_t i = 0; i < states.size(); ++i) {
        py::object state = states[i];
        if (state.is_none()) {
            continue;
        }
        scanner::scan_results::add_name(result, state, names[i]);
        if (py::object(state.attr(kStateName)).is_none()) {
            state.attr(kStateName) = names[i];
        }
    }
}

// --- per call
// -------------------------------------------------------------------------------------

// The frame's locals, copied at most once per event: the model handlers and call capture read
// them. The copy reads `f_locals`, which refreshes the frame's dict.
class LocalsSnapshot {
public:
    LocalsSnapshot(Tracing &t, py::handle frame) : t_(t), frame_(frame) {}

    py::object &get() {
        if (!copy_) {
            copy_ = capture::copy_mapping(frame_utils::frame_locals(frame_));
            if (t_.memo != nullptr) {
                ++t_.memo->refreshed;
            }
        }
        return copy_;
    }

private:
    Tracing &t_;
    py::handle frame_;
    py::object copy_;
};

// The scope of a statement node (`node.scope()`), kept per node.
py::object scope_of(CodeMemo &memo, py::handle node) {
    auto found = memo.scopes.find(node.ptr());
    if (found != memo.scopes.end()) {
        return found->second;
    }
    py::object scope = node.attr(kScope)();
    if (memo.scopes.emplace(node.ptr(), scope).second) {
        memo.alive.push_back(py::reinterpret_borrow<py::object>(node));
    }
    return scope;
}

// How many capture targets the parser holds for a scope.
Py_ssize_t targets_size(py::handle parser, py::handle scope) {
    py::object targets = field(parser, kLocalsToCapture);
    PyObject *found =
        PyDict_Check(targets.ptr()) ? PyDict_GetItemWithError(targets.ptr(), scope.ptr()) : nullptr;
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return 0;
    }
    const Py_ssize_t size = PyObject_Size(found);
    if (size < 0) {
        throw py::error_already_set();
    }
    return size;
}

// The source analysis learns from the call site whether the called function's parameters become
// capture targets (`parse_user_function`). It decides from the caller's targets and adds to the
// function's, which only grow: with both as they were after its last run for this call site, it
// would find and add nothing, so it runs again only when one of them grew.
void learn_parameters(Tracing &t, py::handle parser, py::handle current_node,
                      py::handle entry_node) {
    CodeMemo &memo = *t.memo;
    py::object function = scope_of(memo, current_node);
    if (!py::isinstance(function, function_def_class())) {
        return; // only a function definition learns anything
    }
    py::object entry_scope = scope_of(memo, entry_node);
    const auto key = std::make_tuple(parser.ptr(), current_node.ptr(), entry_node.ptr());
    const std::pair<Py_ssize_t, Py_ssize_t> before{targets_size(parser, entry_scope),
                                                   targets_size(parser, function)};
    if (auto found = memo.parsed.find(key); found != memo.parsed.end() && found->second == before) {
        return;
    }
    parser.attr(kParseUserFunction)(current_node, entry_node);
    const std::pair<Py_ssize_t, Py_ssize_t> after{targets_size(parser, entry_scope),
                                                  targets_size(parser, function)};
    if (after.second != before.second) {
        ++memo.generation; // the function's lines have new candidates
    }
    if (memo.parsed.find(key) == memo.parsed.end()) {
        memo.alive.push_back(py::reinterpret_borrow<py::object>(parser));
    }
    memo.parsed[key] = after;
}

// The statement of a frame's line in its parser, or None.
py::object statement_at(Tracing &t, py::handle frame, py::handle parser, int line) {
    if (LinePlan *plan = plan_for(t, frame, line)) {
        return plan->node;
    }
    return ast_parser::line_node(parser, py::int_(line));
}

// Enters the function name of the frame's line in the user-function registry, once per scan.
void note_function(Tracing &t, py::handle frame, int line) {
    LinePlan *plan = plan_of(*t.memo, frame, line);
    if (plan == nullptr || plan->noted) {
        return;
    }
    py::object name = plan->function_name;
    helpers::user_function_registry::add(field(t.self, kUserFunctions), name);
    if ((plan = plan_of(*t.memo, frame, line)) != nullptr) {
        plan->noted = true;
    }
}

// The call event of a user frame, as `trace_call` handles it: the frame's use count, what the
// source analysis learns from the call site, and the arguments' states; the capture routine runs
// only when an argument holds an object the scan knows (or the frame's file has no parser yet,
// which it makes). Frames of code that captures nothing on its lines go on without line events.
void user_call(Tracing &t, py::handle frame, LocalsSnapshot &locals) {
    if (t.memo == nullptr || t.memo->routines_only || !PyFrame_Check(frame.ptr())) {
        trace_call(t.self, frame, locals.get());
        return;
    }
    if (PyFrame_GetLasti(as_frame(frame)) <= 0) {
        helpers::frame_registry::add(field(t.self, kFrameUseRegistry), frame);
    }
    py::object caller = back_frame(t.self, frame);
    if (!caller.is_none()) {
        py::object entry_node = py::none();
        py::object caller_parser =
            PyFrame_Check(caller.ptr())
                ? parser_of(t, caller)
                : helpers::parser_registry::get(field(t.self, kParserRegistry), caller);
        py::object caller_line = frame_utils::frame_lineno(caller);
        if (!caller_parser.is_none() && PyLong_Check(caller_line.ptr())) {
            entry_node = PyFrame_Check(caller.ptr())
                             ? statement_at(t, caller, caller_parser,
                                            static_cast<int>(PyLong_AsLong(caller_line.ptr())))
                             : capture::mapping_get(caller_parser.attr(kLineMappings), caller_line);
        }
        py::object parser = parser_of(t, frame);
        const int line = PyFrame_GetLineNumber(as_frame(frame));
        if (!parser.is_none() && line >= 0) {
            py::object current_node = statement_at(t, frame, parser, line);
            if (!entry_node.is_none() && !current_node.is_none()) {
                learn_parameters(t, parser, current_node, entry_node);
            }
        }
    }
    const int line = PyFrame_GetLineNumber(as_frame(frame));
    LinePlan *plan = line > 0 ? plan_for(t, frame, line) : nullptr;
    bool routines = plan == nullptr; // no parser yet: call capture makes it
    if (!routines && !plan->comprehension) {
        Slots slots;
        keep_locals_order(*t.memo, frame, slots);
        const Identities *ids = known_ids(t);
        bool known_argument = false;
        const bool readable =
            ids != nullptr && each_variable(frame, slots, [&](PyObject *name, PyObject *value) {
                known_argument = PyUnicode_CompareWithASCIIString(name, "self") != 0 &&
                                 !PyType_Check(value) && known(*ids, value);
                return known_argument;
            });
        routines = !readable || known_argument;
    }
    if (routines) {
        py::object func_stack = helpers::frame_stack_builder::create_func_stack(
            field(t.self, kFrameStackBuilder), frame);
        capture::capture_from_call(frame, field(t.self, kParserRegistry), func_stack,
                                   field(t.self, kScanResults), locals.get());
    } else {
        note_function(t, frame, line);
    }
    if (is_quiet(t, frame)) {
        CodeFacts *facts = facts_of(*t.memo, frame);
        if (facts != nullptr && !facts->quiet_noted) {
            // What the function-stack walk of its line events would have entered.
            const std::vector<int> lines = facts->code_lines;
            for (int code_line : lines) {
                note_function(t, frame, code_line);
            }
            if ((facts = facts_of(*t.memo, frame)) != nullptr) {
                facts->quiet_noted = true;
            }
        }
        stop_line_events(frame);
    }
}

// --- per line
// -------------------------------------------------------------------------------------

void line_by_routines(Tracing &t, py::handle frame) {
    trace_line(t.self, frame, items_of(frame_utils::frame_locals(frame)));
    if (t.memo != nullptr) {
        ++t.memo->refreshed;
    }
}

// The line event of a user frame, as `trace_line` handles it: the capture routines run when a
// variable holds an object the scan knows, or a marked local one it does not know.
void user_line(Tracing &t, py::handle frame) {
    CodeMemo *memo = t.memo;
    const int line = PyFrame_Check(frame.ptr()) ? PyFrame_GetLineNumber(as_frame(frame)) : -1;
    if (memo == nullptr || memo->routines_only || line <= 0 ||
        plan_for(t, frame, line) == nullptr) {
        line_by_routines(t, frame);
        return;
    }
    Slots slots;
    keep_locals_order(*memo, frame, slots);
    const Identities *ids = known_ids(t);
    const LinePlan *plan = plan_of(*memo, frame, line);
    const LineWork work =
        ids == nullptr || plan == nullptr ? LineWork::all : line_work(frame, slots, *plan, *ids);
    if (work == LineWork::all) {
        line_by_routines(t, frame);
        return;
    }
    if (work == LineWork::names) {
        name_known_objects(t, frame);
    } else if (plan->noted && (plan->loop_done || !plan->names || !plan->loop_variables)) {
        return; // the line's marks were left at an earlier event
    }
    leave_line_marks(t, frame, line);
}

// --- per return
// -----------------------------------------------------------------------------------

// The interpreter's own value types, whose answers in the return capture depend on the type
// alone (and on the ABCs' registrations).
bool is_builtin_value_type(PyTypeObject *type) {
    return type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           type == &PyComplex_Type || type == &PyUnicode_Type || type == &PyBytes_Type ||
           type == &PyList_Type || type == &PyTuple_Type || type == &PySet_Type ||
           type == &PyFrozenSet_Type || type == &PyDict_Type || type == &PyRange_Type ||
           type == Py_TYPE(Py_None);
}

// The state of the ABCs' caches (`abc.get_cache_token`): it changes when a class is registered
// with an ABC.
unsigned long long abc_token() {
    static PyObject *get = bridge::import_attr("abc", "get_cache_token").release().ptr();
    PyObject *token = PyObject_CallNoArgs(get);
    if (token == nullptr) {
        throw py::error_already_set();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLongMask(token);
    Py_DECREF(token);
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return value;
}

// Whether `value` is an instance of a capture type; kept per type for the built-in value types.
bool captured_type(Tracing &t, py::handle value, py::handle types, bool &token_read) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (!is_builtin_value_type(type)) {
        return capture::is_instance_of_any(value, types);
    }
    if (!token_read) {
        const unsigned long long token = abc_token();
        if (token != t.memo->abc_token) {
            t.memo->clear_types();
            t.memo->abc_token = token;
        }
        token_read = true;
    }
    if (const TypeFacts *found = t.memo->type_facts(type)) {
        return found->captured;
    }
    TypeFacts facts;
    facts.captured = capture::is_instance_of_any(value, types);
    const Walked &w = walked_types();
    facts.passed = py::isinstance(value, w.map_type) || py::isinstance(value, w.str_type) ||
                   py::isinstance(value, w.generator);
    facts.walked = py::isinstance(value, w.sequence) || py::isinstance(value, w.set_type);
    t.memo->types[type] = facts;
    return facts.captured;
}

// Whether a value returned to the caller's line goes to a marked local (the return capture's
// statement check), kept per line; -1 when the caller's file has no parser yet.
int return_marks(Tracing &t, py::handle caller, int line) {
    LinePlan *plan = plan_for(t, caller, line);
    if (plan == nullptr) {
        return -1;
    }
    if (plan->marks >= 0) {
        return plan->marks;
    }
    const bool marks = statement_marks_value(field(t.self, kParserRegistry), caller);
    if ((plan = plan_of(*t.memo, caller, line)) != nullptr) {
        plan->marks = marks ? 1 : 0;
    }
    return marks ? 1 : 0;
}

// Whether the return capture would capture nothing of the returned value, walked as
// `trace_return` walks it; any value it cannot answer for here (a value of a capture type, one
// the caller's statement hands to a marked local, a sequence that is not a list, tuple or set)
// leaves the event to the routines.
bool returns_nothing(Tracing &t, py::handle caller, py::handle value) {
    if (value.is_none()) {
        return false; // the routines look at the returning frame's "self"
    }
    const int line = PyFrame_GetLineNumber(as_frame(caller));
    if (line <= 0) {
        return false;
    }
    py::object types = field(t.self, kTypesToCapture);
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(value)};
    std::unordered_set<PyObject *> expanded;
    std::vector<py::object> expanded_alive;
    bool token_read = false;
    int marks = -1;
    while (!stack.empty()) {
        py::object object = std::move(stack.back());
        stack.pop_back();
        if (captured_type(t, object, types, token_read)) {
            return false;
        }
        if (object.is_none()) {
            continue;
        }
        if (marks < 0 && (marks = return_marks(t, caller, line)) < 0) {
            return false;
        }
        if (marks == 1) {
            return false;
        }
        PyTypeObject *type = Py_TYPE(object.ptr());
        if (!is_builtin_value_type(type)) {
            const Walked &w = walked_types();
            if (py::isinstance(object, w.map_type) || py::isinstance(object, w.str_type) ||
                py::isinstance(object, w.generator)) {
                continue;
            }
            if (py::isinstance(object, w.sequence) || py::isinstance(object, w.set_type)) {
                return false; // a sequence of its own kind: the routines walk it
            }
            continue;
        }
        const TypeFacts *facts = t.memo->type_facts(type);
        if (facts == nullptr) {
            return false;
        }
        if (facts->passed || !facts->walked) {
            continue;
        }
        if (type != &PyList_Type && type != &PyTuple_Type && type != &PySet_Type) {
            return false;
        }
        if (!expanded.insert(object.ptr()).second) {
            continue;
        }
        expanded_alive.push_back(object);
        if (type == &PyList_Type || type == &PyTuple_Type) {
            // An element of a built-in type that this event already found neither captured nor
            // walked would end its turn at once: it gets none (no Python code runs while the
            // elements are read, so the sequence does not change meanwhile).
            PyObject **items = PySequence_Fast_ITEMS(object.ptr());
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(object.ptr());
            PyTypeObject *settled = nullptr; // the type of the last element skipped
            for (Py_ssize_t i = 0; i < size; ++i) {
                PyTypeObject *item_type = Py_TYPE(items[i]);
                if (item_type != settled) {
                    const TypeFacts *item_facts =
                        is_builtin_value_type(item_type) ? t.memo->type_facts(item_type) : nullptr;
                    if (item_facts == nullptr || item_facts->captured ||
                        !(item_facts->passed || !item_facts->walked)) {
                        stack.push_back(py::reinterpret_borrow<py::object>(items[i]));
                        continue;
                    }
                    settled = item_type;
                }
            }
            continue;
        }
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(object.ptr()));
        if (!items) {
            throw py::error_already_set();
        }
        for (py::handle item : items) {
            stack.push_back(py::reinterpret_borrow<py::object>(item));
        }
    }
    return true;
}

// --- the dispatcher
// -------------------------------------------------------------------------------

// Every call and line event of the user's code comes here, after the model handlers had their
// turn at a call: the one place that sees each event of a user frame.
void on_user_frame(Tracing &t, py::handle frame, int what, LocalsSnapshot &locals) {
    const bool done = what == PyTrace_CALL
                          ? skipping(what, "call capture", [&] { user_call(t, frame, locals); })
                          : skipping(what, "local capture", [&] { user_line(t, frame); });
    if (!done && t.memo != nullptr) {
        t.memo->routines_only = true; // what the memo assumes may not hold after a failure
    }
}

void on_call(Tracing &t, py::handle frame) {
    const int what = PyTrace_CALL;
    LocalsSnapshot locals(t, frame);
    skipping(what, "model handler", [&] {
        if (!may_have_handler(t.self, frame, t.memo)) {
            return;
        }
        py::object handlers = field(t.self, kHandlers);
        py::object handler = capture::mapping_get(handlers, frame_utils::frame_code_name(frame));
        if (handler.is_none()) {
            return;
        }
        py::object model = capture::mapping_get(locals.get(), kSelf);
        if (model.is_none() || !capture::is_classifier(model)) {
            return;
        }
        model_handlers::call_handler(handler, frame, field(t.self, kScanResults));
    });
    bool user = false;
    skipping(what, "call capture", [&] {
        user = is_user_frame(t.self, frame, t.memo);
        if (!user) {
            stop_line_events(frame); // library frames send no line events; their returns come
        }
    });
    if (user) {
        on_user_frame(t, frame, what, locals);
    }
}

void on_line(Tracing &t, py::handle frame) {
    bool user = false;
    skipping(PyTrace_LINE, "local capture", [&] { user = is_user_frame(t.self, frame, t.memo); });
    if (user) {
        LocalsSnapshot locals(t, frame);
        on_user_frame(t, frame, PyTrace_LINE, locals);
    }
}

void on_return(Tracing &t, py::handle frame, py::handle arg) {
    skipping(PyTrace_RETURN, "return capture", [&] {
        py::object caller = back_frame(t.self, frame);
        if (caller.is_none() || !is_user_frame(t.self, caller, t.memo)) {
            return;
        }
        if (t.memo != nullptr && PyFrame_Check(caller.ptr()) && returns_nothing(t, caller, arg)) {
            return;
        }
        trace_return(t.self, frame, caller, arg);
        if (t.memo != nullptr) {
            ++t.memo->refreshed;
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
        if (!is_user_frame(self, frame, memo_of(self))) {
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
        Tracing t{self, memo_of(self)};
        switch (what) {
        case PyTrace_CALL:
            on_call(t, frame);
            break;
        case PyTrace_LINE:
            on_line(t, frame);
            break;
        case PyTrace_RETURN:
            on_return(t, frame, arg);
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
    const ScannedCode scanned(cmd, scan_globals, scan_locals);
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
        scanned.run();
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
    // The text's analysis is made on its first scan in the process and copied afterwards.
    parsers[py::str(kStringMarker)] = ast_parser::scan_parser(cmd);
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
