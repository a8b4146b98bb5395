// tamrix_helmsy.engine.implementations.scanner.profiler_scanner: a scan back end on the
// interpreter's profile hook. The hook reports only function boundaries (a call and a return of
// every interpreted function), never lines, so states are made at calls and returns only: the
// values of the captured types that return into user code, the arguments of user functions that
// already have a state in the calling code, the names of the locals that hold them, and the data
// that a model's `fit`, `predict` and `evaluate` are given.
//
// The hook is native (the interpreter's C-level profile hook): until the first event of user code
// a gate only asks "is this user code?", then the dispatcher hands calls and returns to the
// capture routines and drops the events around built-in calls without a Python frame. Only the
// calling thread is profiled; a profile function set before the scan is put back after it.
//
// The scanner's own failures on an event (a capture routine, the source analysis, a state that
// cannot be built) never reach the user's program: they are logged at debug level and that event
// is skipped. Errors of the scanned code itself propagate out of `scan`.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/frames.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/sources.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/xxhash64.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/ast_parser_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/astroid_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/frame_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/scan_results_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/scanned_code_internal.hpp"

#include <frameobject.h>

namespace tamrix_helmsy::engine::implementations::scanner::profiler_scanner {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace results = scan_results;
namespace frame_utils = helpers::frame_utils;
namespace astroid_utils = helpers::astroid_utils;

namespace {

constexpr const char *kModule = "tamrix_helmsy.engine.implementations.scanner.profiler_scanner";
constexpr const char *kStates = "tamrix_helmsy.engine.entities.scanner.base_state_objects";
constexpr const char *kStringMarker = "<string>";

const bridge::Name kParserDict{"parser_dict"}, kUserCodeCache{"user_code_cache"},
    kSkipPaths{"skip_module_paths"}, kDataTypes{"data_types_to_capture"},
    kTypesToCapture{"types_to_capture"}, kScanResults{"scan_results"}, kReturnTuple{"return_tuple"},
    kUserFunctions{"user_functions"}, kFncache{"fncache"}, kHandlers{"_tracked_function_handlers"},
    kLineMappings{"line_mappings"}, kSelf{"self"}, kKwargs{"kwargs"}, kFuncStack{"func_stack"},
    kStateId{"state_id"}, kParent{"parent"}, kChildren{"children"}, kStateName{"state_name"},
    kFunctionName{"function_name"}, kFunctionArguments{"function_arguments"},
    kDatastateType{"datastate_type"}, kTrainingDataset{"training_dataset"},
    kTrainingLabels{"training_labels"}, kValidationDataset{"validation_dataset"},
    kValidationLabels{"validation_labels"}, kNames{"names"}, kRun{"run"};

struct Kinds {
    py::object data_state, model_state, classifier, function_mapping, data_state_factory,
        data_state_type, return_node, generator, sequence, iterable;
};

const Kinds &kinds() {
    static Kinds *cached = [] {
        auto *k = new Kinds();
        k->data_state = bridge::import_attr(kStates, "AbstractDataState");
        k->model_state = bridge::import_attr(kStates, "ModelState");
        k->classifier = bridge::import_attr(kStates, "ClassifierProtocol");
        k->function_mapping = bridge::import_attr(kStates, "FunctionMapping");
        k->data_state_type = bridge::import_attr(kStates, "DataStateType");
        k->data_state_factory = bridge::import_attr(
            "tamrix_helmsy.engine.entities.scanner.datastate_factory", "DataStateFactory");
        k->return_node = bridge::import_attr("astroid.nodes", "Return");
        k->generator = bridge::import_attr("collections.abc", "Generator");
        k->sequence = bridge::import_attr("collections.abc", "Sequence");
        k->iterable = bridge::import_attr("collections.abc", "Iterable");
        return k;
    }();
    return *cached;
}

py::object logger() {
    static PyObject *cached = bridge::import_attr("logging", "getLogger")(kModule).release().ptr();
    return py::reinterpret_borrow<py::object>(cached);
}

// Runs one handler of an event; a failure of the scanner's own code (an `Exception`) is logged
// at debug level and the event skipped, anything else (an interruption) propagates.
template <class Step> void skipping(const char *step, Step &&run) {
    try {
        run();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        py::object log = logger();
        if (bridge::truthy(log.attr("isEnabledFor")(10))) {
            log.attr("debug")("Skipped a %s event: %r", step, error.value(),
                              "exc_info"_a = error.value());
        }
    } catch (const std::exception &error) {
        PyErr_Clear();
        py::object log = logger();
        if (bridge::truthy(log.attr("isEnabledFor")(10))) {
            log.attr("debug")("Skipped a %s event: %s", step, error.what());
        }
    }
}

py::object identity(py::handle value) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(value.ptr()));
}

py::object back_of(py::handle frame) {
    if (PyFrame_Check(frame.ptr())) {
        PyFrameObject *back = PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame.ptr()));
        if (back == nullptr) {
            return py::none();
        }
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(back));
    }
    return frame.attr("f_back");
}

py::object code_of(py::handle frame) {
    if (PyFrame_Check(frame.ptr())) {
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(
            PyFrame_GetCode(reinterpret_cast<PyFrameObject *>(frame.ptr()))));
    }
    return frame.attr("f_code");
}

bool is_type(py::handle value) { return PyType_Check(value.ptr()); }

bool instance_of(py::handle value, py::handle types) {
    const int answer = PyObject_IsInstance(value.ptr(), types.ptr());
    if (answer < 0) {
        throw py::error_already_set();
    }
    return answer == 1;
}

// The classifier test of the state records (an object with a `fit` and a `predict` that are not
// None), made natively: the protocol's own check runs Python code for every value it is asked
// about, and the capture routines ask about every local of every user frame they look at.
bool has_method(py::handle value, const char *name) {
    PyObject *found = nullptr;
    py::str key(name);
    if (_PyObject_LookupAttr(value.ptr(), key.ptr(), &found) < 0) {
        throw py::error_already_set();
    }
    if (found == nullptr) {
        return false;
    }
    const bool present = found != Py_None;
    Py_DECREF(found);
    return present;
}

bool is_classifier(py::handle value) {
    return has_method(value, "fit") && has_method(value, "predict");
}

// isinstance(value, types), with the classifier protocol among `types` tested natively.
bool captured_by(py::handle value, py::handle types) {
    const Kinds &k = kinds();
    for (py::handle type : types) {
        if (type.ptr() == k.classifier.ptr() ? is_classifier(value) : instance_of(value, type)) {
            return true;
        }
    }
    return false;
}

py::object dict_get(py::handle mapping, py::handle key) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            return py::none();
        }
        return py::reinterpret_borrow<py::object>(found);
    }
    return mapping.attr("get")(key);
}

py::list items_of(py::handle mapping) {
    PyObject *items = PyMapping_Items(mapping.ptr());
    if (items == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(items);
}

// --- file names, user code, frame identity -------------------------------------------------

py::object canonic(py::handle self, py::handle filename) {
    const std::string text = bridge::str(filename);
    if (!text.empty() && text.front() == '<' && text.back() == '>') {
        return py::reinterpret_borrow<py::object>(filename);
    }
    py::object cache = self.attr(kFncache);
    py::object known = dict_get(cache, filename);
    if (bridge::truthy(known)) {
        return known;
    }
    py::object path = bridge::import_module("os.path");
    py::object canonical = path.attr("normcase")(path.attr("abspath")(filename));
    cache[filename] = canonical;
    return canonical;
}

py::object filename_of(py::handle self, py::handle frame) {
    py::object filename = code_of(frame).attr("co_filename");
    if (PyUnicode_Check(filename.ptr()) &&
        PyUnicode_CompareWithASCIIString(filename.ptr(), kStringMarker) == 0) {
        py::object globals = frame.attr("f_globals");
        py::object spec = dict_get(globals, py::str("__spec__"));
        if (!spec.is_none()) {
            return py::str(
                bridge::import_attr("pathlib", "Path")(spec.attr("origin")).attr("absolute")());
        }
    }
    return canonic(self, filename);
}

// What the hooks need to know of a code object, decided at its first event in a scan: whether it
// is user code, and whether it bears the name of a tracked model method. Code compiled from a
// text is judged by its frame's module, so its facts hold for the globals they were judged in.
// The code objects (and those globals) are held, so that no other object takes their address
// while the facts are kept; emptied at the start and at the end of every run.
struct CodeFacts {
    py::object code, globals;
    bool user = false, tracked = false;
};

struct CodeVerdicts {
    std::unordered_map<PyObject *, CodeFacts> known;
    // The scanner whose code runs under the hooks (the hooks' own argument is this record).
    PyObject *scanner = nullptr;
};

const bridge::Name kCodeVerdicts{"_code_verdicts"};

CodeVerdicts *verdicts_in(PyObject *capsule) {
    return static_cast<CodeVerdicts *>(PyCapsule_GetPointer(capsule, nullptr));
}

CodeVerdicts *verdicts_of(py::handle self) {
    py::object capsule = self.attr(kCodeVerdicts);
    return verdicts_in(capsule.ptr());
}

py::object new_verdicts() {
    PyObject *capsule = PyCapsule_New(new CodeVerdicts(), nullptr,
                                      [](PyObject *object) { delete verdicts_in(object); });
    if (capsule == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

bool decide_user_code(py::handle self, py::handle frame);

// The facts decided for `code` run in `globals`; nullptr when none are known yet.
const CodeFacts *known_facts(const CodeVerdicts &verdicts, PyObject *code, PyObject *globals) {
    auto found = verdicts.known.find(code);
    if (found == verdicts.known.end()) {
        return nullptr;
    }
    const CodeFacts &facts = found->second;
    if (facts.globals && facts.globals.ptr() != globals) {
        return nullptr;
    }
    return &facts;
}

const CodeFacts &facts_of(py::handle self, CodeVerdicts &verdicts, PyFrameObject *frame) {
    py::object code =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)));
    py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(frame));
    if (!globals) {
        throw py::error_already_set();
    }
    if (const CodeFacts *known = known_facts(verdicts, code.ptr(), globals.ptr())) {
        return *known;
    }
    CodeFacts facts;
    facts.user = decide_user_code(self, reinterpret_cast<PyObject *>(frame));
    PyCodeObject *raw = reinterpret_cast<PyCodeObject *>(code.ptr());
    py::object tracked = self.attr(kHandlers);
    const int contains = PySequence_Contains(tracked.ptr(), raw->co_name);
    if (contains < 0) {
        throw py::error_already_set();
    }
    facts.tracked = contains == 1;
    if (PyUnicode_CompareWithASCIIString(raw->co_filename, kStringMarker) == 0) {
        facts.globals = globals;
    }
    PyObject *key = code.ptr();
    facts.code = std::move(code);
    CodeFacts &slot = verdicts.known[key];
    slot = std::move(facts);
    return slot;
}

bool is_user_code(py::handle self, py::handle frame) {
    if (!PyFrame_Check(frame.ptr())) {
        return decide_user_code(self, frame);
    }
    return facts_of(self, *verdicts_of(self), reinterpret_cast<PyFrameObject *>(frame.ptr())).user;
}

bool decide_user_code(py::handle self, py::handle frame) {
    py::object skip = self.attr(kSkipPaths);
    if (skip.is_none()) {
        return true;
    }
    // The library's own functions name their C++ sources, which lie under no skipped folder.
    if (PyFrame_Check(frame.ptr())) {
        py::object code = code_of(frame);
        if (bridge::is_toolkit_code(code.ptr())) {
            return false;
        }
    }
    py::object path = filename_of(self, frame);
    py::object cache = self.attr(kUserCodeCache);
    py::object known = dict_get(cache, path);
    if (!known.is_none()) {
        return bridge::truthy(known);
    }
    bool answer = true;
    if (bridge::truthy(path.attr("startswith")("<frozen")) ||
        helpers::user_code_registry::under_folder(path, py::str("/tmp"))) {
        answer = false;
    } else {
        for (py::handle prefix : skip) {
            if (helpers::user_code_registry::under_folder(path, prefix)) {
                answer = false;
                break;
            }
        }
    }
    cache[path] = py::bool_(answer);
    return answer;
}

std::string hash_of_frame(py::handle self, py::handle frame) {
    py::object line = frame_utils::frame_lineno(frame);
    py::tuple position =
        py::make_tuple(filename_of(self, frame), line, frame_utils::frame_code_name(frame),
                       frame_utils::frame_lasti(frame));
    return kernels::xxhash64::hexdigest(bridge::repr(position), 0);
}

py::object parser_for(py::handle self, py::handle file) {
    return dict_get(self.attr(kParserDict), file);
}

py::tuple create_func_stack(py::handle self, py::handle caller_frame) {
    std::vector<py::object> entries;
    py::object user_functions = self.attr(kUserFunctions);
    py::object f = py::reinterpret_borrow<py::object>(caller_frame);
    const std::string main = "main";
    while (true) {
        py::object back = back_of(f);
        if (back.is_none()) {
            break;
        }
        py::object parser = parser_for(self, filename_of(self, f));
        py::object name = parser.is_none()
                              ? py::object(py::str(main))
                              : ast_parser::get_func_name(parser, frame_utils::frame_lineno(f));
        user_functions.attr("add")(name);
        const std::string text = bridge::str(name);
        if (!entries.empty() && text == main && bridge::str(entries.back()) == main) {
            break;
        }
        if (text != main) {
            name = py::str(text + "," + hash_of_frame(self, back));
        }
        entries.push_back(name);
        f = back;
    }
    py::tuple stack(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        stack[i] = entries[entries.size() - 1 - i];
    }
    return stack;
}

py::object code_source(py::handle filepath) {
    py::object lines = bridge::import_attr("linecache", "updatecache")(filepath);
    return py::str("").attr("join")(lines);
}

py::object line_node(py::handle parser, py::handle frame) {
    return dict_get(parser.attr(kLineMappings), frame_utils::frame_lineno(frame));
}

py::object results_or_raise(py::handle self) {
    py::object found = self.attr(kScanResults);
    if (found.is_none()) {
        bridge::raise_value_error("Unable to find scan results.");
    }
    return found;
}

// --- call capture and local names ----------------------------------------------------------

bool is_prefix(py::handle shorter, py::handle longer) {
    const Py_ssize_t n = PyTuple_Size(shorter.ptr()), m = PyTuple_Size(longer.ptr());
    if (n < 0 || m < 0 || n > m) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(shorter.ptr(), i),
                                                  PyTuple_GET_ITEM(longer.ptr(), i), Py_EQ);
        if (same < 0) {
            throw py::error_already_set();
        }
        if (same == 0) {
            return false;
        }
    }
    return true;
}

void capture_from_call(py::handle self, py::handle frame) {
    const Kinds &k = kinds();
    py::object result = results_or_raise(self);
    py::object file = filename_of(self, frame);
    py::object parser = parser_for(self, file);
    if (parser.is_none()) {
        parser = ast_parser::line_parser(code_source(file));
        self.attr(kParserDict)[file] = parser;
    } else {
        py::object node = line_node(parser, frame);
        if (bridge::truthy(node) && astroid_utils::is_list_comprehension(node)) {
            return;
        }
    }
    py::tuple func_stack = create_func_stack(self, frame);
    py::object types = self.attr(kTypesToCapture);
    for (py::handle item : items_of(frame_utils::frame_locals(frame))) {
        py::object name = item[py::int_(0)], value = item[py::int_(1)];
        if (bridge::str(name) == "self" || !captured_by(value, types) || is_type(value)) {
            continue;
        }
        py::object ident = identity(value);
        py::object state = results::get_state_by_id_and_func_stack(result, ident, func_stack);
        if (state.is_none()) {
            Py_ssize_t longest = -1;
            for (py::handle candidate : results::get_states_by_object_id(result, ident)) {
                if (!instance_of(candidate, k.data_state)) {
                    continue;
                }
                py::object stack = candidate.attr(kFuncStack);
                const Py_ssize_t size = PyObject_Size(stack.ptr());
                if (size > longest && is_prefix(stack, func_stack)) {
                    longest = size;
                    state = py::reinterpret_borrow<py::object>(candidate);
                }
            }
        }
        if (state.is_none()) {
            continue;
        }
        py::set arguments;
        arguments.add(state.attr(kStateId));
        py::object mapping =
            k.function_mapping("function_name"_a = "Assign", "function_arguments"_a = arguments);
        py::set names, parents;
        names.add(name);
        parents.add(state);
        py::dict fields("names"_a = names, "state_name"_a = name,
                        "line_no"_a = frame_utils::frame_lineno(frame), "value"_a = value,
                        "parent"_a = parents, "parent_func_mapping"_a = mapping,
                        "func_stack"_a = func_stack, "node"_a = line_node(parser, frame));
        py::object made = instance_of(state, k.data_state)
                              ? k.data_state_factory.attr("create_datastate")(**fields)
                              : k.model_state(**fields);
        if (made.is_none()) {
            continue;
        }
        state.attr(kChildren).attr("add")(made);
        results::add_result(result, made);
    }
}

void capture_local_variable_names(py::handle self, py::handle frame) {
    if (!is_user_code(self, frame)) {
        return;
    }
    py::object result = results_or_raise(self);
    py::object parser = parser_for(self, filename_of(self, frame));
    if (!parser.is_none()) {
        py::object node = line_node(parser, frame);
        if (bridge::truthy(node) && astroid_utils::is_list_comprehension(node)) {
            return;
        }
        if (bridge::str(frame_utils::frame_code_name(frame)) == "<lambda>") {
            return;
        }
    }
    py::tuple func_stack = create_func_stack(self, frame);
    if (func_stack.empty()) {
        return;
    }
    py::object types = self.attr(kTypesToCapture);
    for (py::handle item : items_of(frame_utils::frame_locals(frame))) {
        py::object name = item[py::int_(0)], value = item[py::int_(1)];
        if (!captured_by(value, types) || is_type(value)) {
            continue;
        }
        py::object state =
            results::get_state_by_id_and_func_stack(result, identity(value), func_stack);
        if (state.is_none()) {
            continue;
        }
        results::add_name(result, state, name);
        if (py::object(state.attr(kStateName)).is_none()) {
            state.attr(kStateName) = name;
        }
    }
}

// --- return capture ------------------------------------------------------------------------

void link(py::handle child, py::handle parent, py::handle mapping) {
    child.attr(kParent).attr("add")(parent);
    parent.attr(kChildren).attr("add")(child);
    if (!mapping.is_none()) {
        mapping.attr(kFunctionArguments).attr("add")(parent.attr(kStateId));
    }
}

py::object make_df_state_from_return(py::handle self, py::handle caller_frame, py::handle value,
                                     py::handle unfiltered_parents, py::handle mapping,
                                     py::handle anode) {
    const Kinds &k = kinds();
    py::object result = self.attr(kScanResults);
    py::object to_add = k.data_state_factory.attr("create_datastate")(
        "line_no"_a = frame_utils::frame_lineno(caller_frame), "value"_a = value,
        "func_stack"_a = create_func_stack(self, caller_frame), "node"_a = anode);
    if (to_add.is_none()) {
        return to_add;
    }
    py::object own_stack = to_add.attr(kFuncStack);
    // The value's state one frame deeper: the returning function's own.
    for (py::handle candidate : results::get_states_by_object_id(result, identity(value))) {
        py::object stack = candidate.attr(kFuncStack);
        const Py_ssize_t size = PyObject_Size(stack.ptr());
        if (size < 1) {
            continue;
        }
        py::object shorter =
            py::reinterpret_steal<py::object>(PySequence_GetSlice(stack.ptr(), 0, size - 1));
        if (!shorter) {
            throw py::error_already_set();
        }
        if (!shorter.equal(own_stack)) {
            continue;
        }
        link(to_add, candidate, mapping);
        if (!mapping.is_none()) {
            mapping.attr(kFunctionName) = "Assign";
        }
        return to_add;
    }
    py::object frame_locals = frame_utils::frame_locals(caller_frame);
    py::list dataframe_names(result.attr("list_dataframes")());
    std::vector<py::object> parents;
    for (py::handle key : unfiltered_parents) {
        if (!dataframe_names.contains(key) || !frame_locals.contains(key)) {
            continue;
        }
        py::object found = result.attr("get_dataframe_by_id_and_func_stack")(
            identity(frame_locals[key]), own_stack);
        if (found.is_none()) {
            continue;
        }
        bool seen = false;
        for (const py::object &known : parents) {
            seen = seen || known.equal(found);
        }
        if (!seen) {
            parents.push_back(found);
        }
    }
    if (mapping.is_none()) {
        return to_add;
    }
    py::object user_functions = self.attr(kUserFunctions);
    for (const py::object &parent : parents) {
        py::object function_name = mapping.attr(kFunctionName);
        if (user_functions.contains(function_name)) {
            py::object last = results::get_last_state_from_func_name(result, function_name);
            if (!last.is_none()) {
                link(to_add, last, mapping);
                mapping.attr(kFunctionName) = "Assign";
            }
        } else {
            link(to_add, parent, mapping);
        }
    }
    return to_add;
}

py::object make_model_state_from_return(py::handle self, py::handle caller_frame, py::handle value,
                                        py::handle anode) {
    return kinds().model_state(
        "value"_a = value, "line_no"_a = frame_utils::frame_lineno(caller_frame),
        "training_dataset"_a = py::none(), "training_labels"_a = py::none(),
        "func_stack"_a = create_func_stack(self, caller_frame), "node"_a = anode);
}

void capture_from_return(py::handle self, py::handle frame, py::handle value, py::handle mapping) {
    const Kinds &k = kinds();
    py::object caller = back_of(frame);
    py::object result = self.attr(kScanResults);
    if (result.is_none() || caller.is_none()) {
        return;
    }
    py::object existing = results::get_state_by_id_and_func_stack(result, identity(value),
                                                                  create_func_stack(self, caller));
    if (bridge::truthy(existing)) {
        return;
    }
    py::object file = filename_of(self, caller);
    py::object parser = parser_for(self, file);
    if (parser.is_none()) {
        parser = ast_parser::line_parser(code_source(file));
        self.attr(kParserDict)[file] = parser;
    }
    py::object node = line_node(parser, caller);
    if (!bridge::truthy(node) || node.attr("as_string")().is_none()) {
        PyErr_SetObject(PyExc_Exception,
                        py::make_tuple("Unable to get source for function", caller).ptr());
        throw py::error_already_set();
    }
    if (astroid_utils::is_tuple_return(node)) {
        py::object pending = self.attr(kReturnTuple);
        if (pending.is_none() || !bridge::truthy(pending)) {
            pending = astroid_utils::split_tuple_return(node);
            self.attr(kReturnTuple) = pending;
        }
        node = pending.attr("popleft")();
    } else {
        self.attr(kReturnTuple) = py::none();
    }
    py::object parsed = astroid_utils::parse_node_info(node);
    py::object unfiltered = parsed[py::int_(0)], return_names = parsed[py::int_(1)];
    if (!bridge::truthy(unfiltered) || !bridge::truthy(return_names)) {
        return;
    }
    for (py::handle key : unfiltered) {
        py::object calls = unfiltered[key];
        if (bridge::truthy(calls)) {
            mapping.attr(kFunctionName) = *py::iter(calls);
            break;
        }
    }
    py::object to_add;
    if (instance_of(value, self.attr(kDataTypes))) {
        to_add = make_df_state_from_return(self, caller, value, unfiltered, mapping, node);
    } else if (is_classifier(value)) {
        to_add = make_model_state_from_return(self, caller, value, node);
    }
    if (!to_add || to_add.is_none()) {
        return;
    }
    if (return_names.contains("anon_return") && instance_of(node, k.return_node)) {
        py::object returned = node.attr("value");
        if (!returned.is_none()) {
            to_add.attr(kNames).attr("add")(returned.attr("as_string")());
        }
    }
    to_add.attr("parent_func_mapping") = mapping;
    results::add_result(result, to_add);
}

void profile_return(py::handle self, py::handle frame, py::handle return_value) {
    const Kinds &k = kinds();
    py::object caller = back_of(frame);
    if (!caller.is_none()) {
        capture_local_variable_names(self, caller);
    }
    capture_local_variable_names(self, frame);
    if (caller.is_none() || !is_user_code(self, caller)) {
        return;
    }
    py::object types = self.attr(kTypesToCapture);
    py::object value = py::reinterpret_borrow<py::object>(return_value);
    if (value.is_none()) {
        py::object locals = frame_utils::frame_locals(frame);
        py::object own = dict_get(locals, py::str("self"));
        if (captured_by(own, types)) {
            value = own;
        } else {
            py::object kwargs = dict_get(locals, py::str("kwargs"));
            if (bridge::truthy(kwargs) && PyDict_Check(kwargs.ptr())) {
                py::object inner = dict_get(kwargs, py::str("self"));
                if (captured_by(inner, types)) {
                    value = inner;
                }
            }
        }
    }
    py::object mapping = k.function_mapping();
    std::vector<py::object> stack{value};
    // A container is expanded once per event, so one that holds itself ends the walk.
    std::unordered_set<PyObject *> expanded;
    std::vector<py::object> keep_alive;
    while (!stack.empty()) {
        py::object item = stack.back();
        stack.pop_back();
        if (captured_by(item, types)) {
            capture_from_return(self, frame, item, mapping);
        } else if (PyUnicode_Check(item.ptr()) || Py_IS_TYPE(item.ptr(), &PyMap_Type) ||
                   instance_of(item, k.generator)) {
            continue;
        } else if (PyAnySet_Check(item.ptr()) || instance_of(item, k.sequence)) {
            if (!expanded.insert(item.ptr()).second) {
                continue;
            }
            keep_alive.push_back(item);
            PyObject *it = PyObject_GetIter(item.ptr());
            if (it == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                    throw py::error_already_set();
                }
                PyErr_Clear();
                continue;
            }
            py::object iterator = py::reinterpret_steal<py::object>(it);
            while (PyObject *element = PyIter_Next(iterator.ptr())) {
                stack.push_back(py::reinterpret_steal<py::object>(element));
            }
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                    throw py::error_already_set();
                }
                PyErr_Clear();
            }
        }
    }
}

// --- model handlers ------------------------------------------------------------------------

py::object model_state_of(py::handle self, py::handle frame) {
    py::object locals = frame_utils::frame_locals(frame);
    return results::get_model_state_by_object_id(self.attr(kScanResults),
                                                 identity(locals[py::str("self")]));
}

py::object state_of(py::handle self, py::handle frame, py::handle value) {
    return results::get_or_add_state_from_dataframe(self.attr(kScanResults), value,
                                                    frame_utils::frame_lineno(frame));
}

py::object features(py::handle locals, const char *first, const char *second) {
    py::object fallback = dict_get(locals, py::str(second));
    return locals.attr("get")(first, fallback);
}

// The features (index 0) or the labels (index 1) of an argument whose elements are pairs.
py::object part_of(py::handle argument, int index) {
    return argument.attr("map")(bridge::native([index](py::object features, py::object labels) {
        return index == 0 ? features : labels;
    }));
}

py::object role(const char *name) { return kinds().data_state_type.attr(name); }

void handle_model_fit(py::handle self, py::handle frame) {
    py::object model = model_state_of(self, frame);
    if (!instance_of(model, kinds().model_state)) {
        return;
    }
    py::object locals = frame_utils::frame_locals(frame);
    py::object dataset, labels = py::none();
    if (py::object(locals[py::str("y")]).is_none()) {
        py::object x = features(locals, "x", "X");
        const Kinds &k = kinds();
        if (!x.is_none() && PyObject_Size(x.ptr()) == 2 &&
            instance_of(x[py::int_(0)], k.iterable) && instance_of(x[py::int_(1)], k.iterable)) {
            dataset = state_of(self, frame, part_of(x, 0));
            labels = state_of(self, frame, part_of(x, 1));
        } else {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            dataset = state_of(self, frame, x);
        }
    } else {
        dataset = state_of(self, frame, features(locals, "X", "x"));
        labels = state_of(self, frame, locals[py::str("y")]);
    }
    dataset.attr(kDatastateType) = role("DATASET");
    if (bridge::truthy(labels)) {
        labels.attr(kDatastateType) = role("LABELS");
    }
    model.attr(kTrainingDataset) = dataset;
    model.attr(kTrainingLabels) = labels;
}

void handle_model_predict(py::handle self, py::handle frame) {
    py::object locals = frame_utils::frame_locals(frame);
    py::object dataset = state_of(self, frame, features(locals, "X", "x"));
    py::object model = model_state_of(self, frame);
    dataset.attr(kDatastateType) = role("DATASET");
    py::object result = self.attr(kScanResults);
    if (bridge::truthy(model) && !dataset.is_none() &&
        !py::object(model.attr(kValidationDataset)).contains(dataset)) {
        model.attr(kValidationDataset).attr("append")(dataset);
        py::object labels = results::get_validation_dfstate(result, model);
        if (bridge::truthy(labels)) {
            labels.attr(kDatastateType) = role("LABELS");
            model.attr(kValidationLabels).attr("append")(labels);
        }
    } else if (is_user_code(self, frame)) {
        py::list validation;
        if (!dataset.is_none()) {
            validation.append(dataset);
        }
        results::add_result(result,
                            kinds().model_state("line_no"_a = frame_utils::frame_lineno(frame),
                                                "value"_a = locals[py::str("self")],
                                                "validation_dataset"_a = validation,
                                                "func_stack"_a = create_func_stack(self, frame)));
    }
}

void handle_model_evaluate(py::handle self, py::handle frame) {
    py::object model = model_state_of(self, frame);
    if (!instance_of(model, kinds().model_state)) {
        return;
    }
    py::object locals = frame_utils::frame_locals(frame);
    py::object dataset, labels;
    if (py::object(locals[py::str("y")]).is_none()) {
        py::object x = locals.attr("get")("x");
        dataset = state_of(self, frame, part_of(x, 0));
        labels = state_of(self, frame, part_of(x, 1));
    } else {
        dataset = state_of(self, frame, features(locals, "X", "x"));
        labels = state_of(self, frame, locals.attr("get")("y"));
    }
    dataset.attr(kDatastateType) = role("DATASET");
    labels.attr(kDatastateType) = role("LABELS");
    if (bridge::truthy(model) && !dataset.is_none()) {
        py::object validation = model.attr(kValidationDataset);
        if (!validation.is_none()) {
            validation.attr("append")(dataset);
        }
        model.attr(kValidationLabels).attr("append")(labels);
    }
}

void profile_call(py::handle self, py::handle frame) {
    py::object name = frame_utils::frame_code_name(frame);
    py::object handlers = self.attr(kHandlers);
    py::object handler = dict_get(handlers, name);
    if (!handler.is_none()) {
        py::object locals = frame_utils::frame_locals(frame);
        if (locals.contains("self") && is_classifier(locals[py::str("self")])) {
            handler(frame);
            return;
        }
    }
    if (is_user_code(self, frame)) {
        capture_from_call(self, frame);
    }
}

// --- the hooks -----------------------------------------------------------------------------

int profiler_hook(PyObject *capsule, PyFrameObject *frame, int what, PyObject *arg);

// Whether the event is known to need nothing, from the facts of the code objects involved alone
// (no interpreter call): a call of library code that is no tracked model method, or a return
// between library frames. False when some code object has not been judged yet.
const CodeFacts *known_facts(const CodeVerdicts &verdicts, PyFrameObject *frame) {
    PyObject *code = reinterpret_cast<PyObject *>(PyFrame_GetCode(frame));
    Py_DECREF(code); // the frame holds its code
    auto found = verdicts.known.find(code);
    if (found == verdicts.known.end()) {
        return nullptr;
    }
    const CodeFacts &facts = found->second;
    if (facts.globals) {
        PyObject *globals = PyFrame_GetGlobals(frame);
        if (globals == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        Py_DECREF(globals); // the frame holds its globals
        if (globals != facts.globals.ptr()) {
            return nullptr;
        }
    }
    return &facts;
}

bool needs_nothing(const CodeVerdicts &verdicts, PyFrameObject *frame, int what) {
    const CodeFacts *own = known_facts(verdicts, frame);
    if (own == nullptr) {
        return false;
    }
    if (what == PyTrace_CALL) {
        return !own->user && !own->tracked;
    }
    if (own->user) {
        return false;
    }
    PyObject *caller_code = nullptr, *caller_globals = nullptr;
    if (!bridge::frames::caller_code(frame, &caller_code, &caller_globals)) {
        return true;
    }
    const CodeFacts *caller = known_facts(verdicts, caller_code, caller_globals);
    return caller != nullptr && !caller->user;
}

// Runs `step` with an error the frame being left may have set (a return by exception) kept
// aside; 0, or -1 with the error set when the step lets an interruption through.
template <class Step> int aside(Step &&step) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        step();
    } catch (py::error_already_set &error) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        error.restore();
        return -1;
    }
    PyErr_Restore(type, value, trace);
    return 0;
}

// Until the first event of user code, each event costs one user-code test; then the dispatcher
// takes over the thread's hook. The event that opens the gate is not handed on.
int gate_hook(PyObject *capsule, PyFrameObject *frame, int what, PyObject *) {
    if (what != PyTrace_CALL && what != PyTrace_RETURN) {
        return 0;
    }
    CodeVerdicts *verdicts = verdicts_in(capsule);
    const CodeFacts *known = known_facts(*verdicts, frame);
    if (known != nullptr && !known->user) {
        return 0;
    }
    return aside([&] {
        bool user = false;
        skipping("gate", [&] { user = facts_of(verdicts->scanner, *verdicts, frame).user; });
        if (user) {
            PyEval_SetProfile(&profiler_hook, capsule);
        }
    });
}

int profiler_hook(PyObject *capsule, PyFrameObject *frame, int what, PyObject *arg) {
    if (what != PyTrace_CALL && what != PyTrace_RETURN) {
        return 0;
    }
    CodeVerdicts *verdicts = verdicts_in(capsule);
    if (needs_nothing(*verdicts, frame, what)) {
        return 0;
    }
    return aside([&] {
        py::handle scanner(verdicts->scanner), f(reinterpret_cast<PyObject *>(frame));
        if (what == PyTrace_CALL) {
            skipping("call", [&] { profile_call(scanner, f); });
        } else {
            skipping("return", [&] { profile_return(scanner, f, arg == nullptr ? Py_None : arg); });
        }
    });
}

// This thread's profile hook before a scan, put back after it (a profiler of the user's own).
class SavedProfile {
public:
    SavedProfile() {
        PyThreadState *state = PyThreadState_Get();
        function_ = state->c_profilefunc;
        object_ = py::reinterpret_borrow<py::object>(state->c_profileobj);
    }
    void restore() {
        if (restored_) {
            return;
        }
        restored_ = true;
        PyEval_SetProfile(function_, object_ ? object_.ptr() : nullptr);
    }
    ~SavedProfile() {
        if (restored_) {
            return;
        }
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        restore();
        PyErr_Restore(type, value, trace);
    }
    SavedProfile(const SavedProfile &) = delete;
    SavedProfile &operator=(const SavedProfile &) = delete;

private:
    Py_tracefunc function_ = nullptr;
    py::object object_;
    bool restored_ = false;
};

// The hooks' record of a scanner for one run: names the running scanner, and empties the code
// facts when the outermost run ends (they hold the run's code objects and namespaces).
class RunningScanner {
public:
    explicit RunningScanner(py::handle self)
        : capsule_(self.attr(kCodeVerdicts)), verdicts_(verdicts_in(capsule_.ptr())),
          previous_(verdicts_->scanner) {
        verdicts_->scanner = self.ptr();
    }
    ~RunningScanner() {
        verdicts_->scanner = previous_;
        if (previous_ == nullptr) {
            PyObject *type, *value, *trace;
            PyErr_Fetch(&type, &value, &trace);
            verdicts_->known.clear();
            PyErr_Restore(type, value, trace);
        }
    }
    PyObject *capsule() const { return capsule_.ptr(); }
    RunningScanner(const RunningScanner &) = delete;
    RunningScanner &operator=(const RunningScanner &) = delete;

private:
    py::object capsule_;
    CodeVerdicts *verdicts_;
    PyObject *previous_;
};

void run(py::object self, py::object cmd, py::object scan_globals, py::object scan_locals) {
    const ScannedCode scanned(cmd, scan_globals, scan_locals);
    const RunningScanner running(self);
    SavedProfile saved;
    PyEval_SetProfile(&gate_hook, running.capsule());
    try {
        scanned.run();
    } catch (py::error_already_set &) {
        saved.restore();
        throw;
    }
    saved.restore();
}

py::object scan(py::object self, py::object cmd, py::object scan_globals, py::object scan_locals) {
    CodeVerdicts *verdicts = verdicts_of(self);
    if (verdicts->scanner == nullptr) {
        verdicts->known.clear();
    }
    self.attr(kReturnTuple) = py::none();
    py::object parsers = self.attr(kParserDict);
    parsers.attr("clear")();
    py::object parser = ast_parser::line_parser(cmd);
    parsers[py::str(kStringMarker)] = parser;
    py::object result = bridge::import_attr(
        "tamrix_helmsy.engine.implementations.scanner.scan_results", "CodeScannerResult")();
    self.attr(kScanResults) = result;
    result.attr("imports") = parser.attr("get_imports")();
    self.attr(kUserFunctions).attr("clear")();
    // Through the method, so that the scanned module's frame has a frame above it and its states
    // carry the stack ("main",).
    self.attr(kRun)("cmd"_a = cmd, "scan_globals"_a = scan_globals, "scan_locals"_a = scan_locals);
    py::object finished = self.attr(kScanResults);
    finished.attr("remove_invalid_modelstates")();
    return finished;
}

void remove_nameless_states(py::object self) {
    py::object result = self.attr(kScanResults);
    PyObject *stored = PySequence_List(py::object(result.attr("values")).ptr());
    if (stored == nullptr) {
        throw py::error_already_set();
    }
    for (py::handle state : py::reinterpret_steal<py::list>(stored)) {
        if (instance_of(state, kinds().data_state)) {
            state.attr("remove_nameless_parent_states")();
        }
    }
    result.attr("remove_nameless_states")();
}

void init_scanner(py::object self, py::object skip_module_paths, py::object user_code_cache,
                  py::handle cls) {
    const Kinds &k = kinds();
    self.attr(kParserDict) = py::dict();
    self.attr(kUserCodeCache) =
        user_code_cache.is_none() ? py::object(py::dict()) : user_code_cache;
    self.attr(kSkipPaths) = skip_module_paths;
    py::tuple data_types(k.data_state_factory.attr("registered_types")());
    self.attr(kDataTypes) = data_types;
    self.attr(kTypesToCapture) = data_types + py::make_tuple(k.classifier);
    self.attr(kScanResults) = bridge::import_attr(
        "tamrix_helmsy.engine.implementations.scanner.scan_results", "CodeScannerResult")();
    self.attr(kReturnTuple) = py::none();
    self.attr(kUserFunctions) = py::set();
    self.attr(kFncache) = py::dict();
    self.attr(kCodeVerdicts) = new_verdicts();
    py::dict tracked;
    tracked["fit"] = self.attr("_handle_model_fit");
    tracked["predict"] = self.attr("_handle_model_predict");
    tracked["evaluate"] = self.attr("_handle_model_evaluate");
    self.attr(kHandlers) = tracked;
    py::dict handlers;
    handlers["call"] = self.attr("profile_call");
    handlers["return"] = self.attr("profile_return");
    self.attr("profiler_handlers") = handlers;
    bridge::super_attr(cls, self, "__init__")();
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The scan back end on the interpreter's profile hook.";
    bridge::import_names(m, "typing", {"Any", "Optional", "Union"});
    bridge::import_names(m, "types", {"CodeType", "FrameType"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.code_scanner",
                         {"AbstractCodeTracer"});
    bridge::import_names(m, "tamrix_helmsy.engine.implementations.scanner.scan_results",
                         {"CodeScannerResult"});
    bridge::import_names(m, kStates, {"AbstractDataState", "FunctionMapping", "ModelState"});

    auto cls_ref = std::make_shared<py::object>();
    using O = py::object;
    py::object cls =
        ClassDef("ProfilerScannerImplementation")
            .bases("AbstractCodeTracer")
            .doc("Runs the user's source under the interpreter's profile hook, on the calling "
                 "thread only, and records the data and models that return into user code, the "
                 "arguments of user functions and the data models are fitted on, with their "
                 "lineage.")
            .method(Function("__init__", "self, skip_module_paths: Optional[set[str]] = None, "
                                         "user_code_cache: Optional[dict[str, bool]] = None")
                        .returns("None")
                        .impl([cls_ref](O self, O skip_module_paths, O user_code_cache) {
                            init_scanner(self, skip_module_paths, user_code_cache, *cls_ref);
                        }))
            .method(Function("scan", "self, cmd: str, scan_globals: Optional[dict[str, Any]] = "
                                     "None, scan_locals: Optional[dict[str, Any]] = None")
                        .returns("CodeScannerResult")
                        .doc("Run `cmd` under the profiler in the given namespaces and return "
                             "the new scan result; an error of the code propagates.")
                        .impl(&scan))
            .method(Function("run", "self, cmd: Union[str, CodeType], scan_globals: "
                                    "Optional[dict[str, Any]] = None, scan_locals: "
                                    "Optional[dict[str, Any]] = None")
                        .returns("None")
                        .doc("Execute the code with the profile hook installed on this thread, "
                             "then put back the profile function found before.")
                        .impl(&run))
            .method(Function("gate_profiler", "self, frame: FrameType, event: str, arg: Any")
                        .returns("Any")
                        .doc("The profile function until user code runs: hands the thread to "
                             "`profiler` at the first event of user code; returns itself.")
                        .impl([](O self, O frame, O, O) -> py::object {
                            if (is_user_code(self, frame)) {
                                bridge::import_attr("sys", "setprofile")(self.attr("profiler"));
                            }
                            return self.attr("gate_profiler");
                        }))
            .method(Function("profiler", "self, frame: FrameType, event: str, arg: Any")
                        .returns("Any")
                        .doc("The profile function: hands a call or return event to its "
                             "handler; returns the handler's result, or None.")
                        .impl([](O self, O frame, O event, O arg) -> py::object {
                            py::object handler = dict_get(self.attr("profiler_handlers"), event);
                            if (handler.is_none()) {
                                return py::none();
                            }
                            return handler(frame, arg);
                        }))
            .method(Function("profile_call", "self, frame: FrameType, argument_list: Any")
                        .returns("None")
                        .doc("At a call: bind a model method's data, or capture a user "
                             "function's arguments.")
                        .impl([](O self, O frame, O) { profile_call(self, frame); }))
            .method(Function("profile_return", "self, frame: FrameType, return_value: Any")
                        .returns("None")
                        .doc("At a return: name the frames' locals and capture the values of "
                             "the captured types that return into user code.")
                        .impl([](O self, O frame, O value) { profile_return(self, frame, value); }))
            .method(Function("remove_nameless_states", "self")
                        .returns("None")
                        .doc("Link the data states past their nameless parents, then drop the "
                             "nameless ones.")
                        .impl(&remove_nameless_states))
            .method(Function("is_user_code", "self, frame: FrameType")
                        .returns("bool")
                        .doc("Whether the frame runs the user's code; decided once per file.")
                        .impl([](O self, O frame) { return is_user_code(self, frame); }))
            .method(Function("_capture_local_variable_names", "self, frame: FrameType")
                        .returns("None")
                        .doc("Name the states of the frame's function stack after the frame's "
                             "locals that hold them.")
                        .impl([](O self, O frame) { capture_local_variable_names(self, frame); }))
            .method(Function("_capture_from_return",
                             "self, frame: FrameType, return_value: Any, afunction_mapping: "
                             "FunctionMapping")
                        .returns("None")
                        .doc("Record one returned value as a state of the caller's statement.")
                        .impl([](O self, O frame, O value, O mapping) {
                            capture_from_return(self, frame, value, mapping);
                        }))
            .method(Function("_create_func_stack", "self, caller_frame: FrameType")
                        .returns("tuple[str, ...]")
                        .doc("The frame's function stack, outermost first, beginning with "
                             "'main'.")
                        .impl([](O self, O frame) { return create_func_stack(self, frame); }))
            .method(Function("_create_hash_from_frame", "self, frame: FrameType")
                        .returns("str")
                        .doc("16 hexadecimal digits naming the frame's call site.")
                        .impl([](O self, O frame) { return hash_of_frame(self, frame); }))
            .method(Function("_make_df_state_from_return",
                             "self, caller_frame: FrameType, value: Any, unfiltered_parents: "
                             "dict, afunction_mapping: Optional[FunctionMapping] = None, anode: "
                             "Any = None")
                        .returns("AbstractDataState")
                        .doc("A new data state of a returned value, linked to its parents.")
                        .impl([](O self, O caller, O value, O parents, O mapping, O anode) {
                            return make_df_state_from_return(self, caller, value, parents, mapping,
                                                             anode);
                        }))
            .method(Function("_make_model_state_from_return",
                             "self, caller_frame: FrameType, value: Any, unfiltered_parents: "
                             "dict, anode: Any = None")
                        .returns("ModelState")
                        .doc("A new model state of a returned model, without training data.")
                        .impl([](O self, O caller, O value, O, O anode) {
                            return make_model_state_from_return(self, caller, value, anode);
                        }))
            .method(Function("_capture_from_call", "self, frame: FrameType")
                        .returns("None")
                        .doc("Give the captured arguments of a user function states of the "
                             "called function, linked to their states in the calling code.")
                        .impl([](O self, O frame) { capture_from_call(self, frame); }))
            .method(Function("_handle_model_fit", "self, frame: FrameType")
                        .returns("None")
                        .doc("Bind the training data of a model's fit to its state.")
                        .impl([](O self, O frame) { handle_model_fit(self, frame); }))
            .method(Function("_handle_model_predict", "self, frame: FrameType")
                        .returns("None")
                        .doc("Bind the data of a model's predict to its state.")
                        .impl([](O self, O frame) { handle_model_predict(self, frame); }))
            .method(Function("_handle_model_evaluate", "self, frame: FrameType")
                        .returns("None")
                        .doc("Bind the data and labels of a model's evaluate to its state.")
                        .impl([](O self, O frame) { handle_model_evaluate(self, frame); }))
            .method(Function("_get_filename_from_frame", "self, frame: FrameType")
                        .returns("str")
                        .doc("The file name a frame is attributed to.")
                        .impl([](O self, O frame) { return filename_of(self, frame); }))
            .method(Function("_get_code_source", "self, filepath: str")
                        .returns("str")
                        .doc("The file's current text; empty when it cannot be read.")
                        .impl([](O, O filepath) { return code_source(filepath); }))
            .method(Function("canonic", "self, filename: str")
                        .returns("str")
                        .doc("The absolute, case-normalised file name; names in angle brackets "
                             "unchanged.")
                        .impl([](O self, O filename) { return canonic(self, filename); }))
            .build(m);
    *cls_ref = cls;
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::profiler_scanner
