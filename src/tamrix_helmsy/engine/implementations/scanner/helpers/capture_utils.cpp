// tamrix_helmsy.engine.implementations.scanner.helpers.capture_utils: how the tracer turns the
// values of running user code into states and links them to the states they came from.
//
// - Call capture: the arguments of a user function, whose objects the caller already knows,
//   become states of the called function, each a copy of the caller's state.
// - Return capture: a value returned into user code becomes a state of the receiving frame, with
//   the call that produced it; a user function's own return gets a state in that function too.
// - Lineage linking: a new state's parents are the state of the same object further in, or
//   the states of the variables its statement reads.
// - Local-variable capture: stored states are named after the variables holding their objects,
//   and the locals that the source analysis marks get states of their own.
//
// The routines run inside the trace function on every traced thread; they take no lock of their
// own (the registries and the result guard themselves), and every set or list they walk that
// another thread may change is copied first, in one step under the interpreter lock.
#include "tamrix_helmsy/engine/implementations/scanner/helpers/capture_utils_internal.hpp"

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
#include "tamrix_helmsy/engine/implementations/scanner/helpers/frame_utils_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/helpers/registries_internal.hpp"
#include "tamrix_helmsy/engine/implementations/scanner/scan_results_internal.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::capture_utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace results = scanner::scan_results;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.implementations.scanner.helpers.capture_utils";
constexpr const char *kNoSource = "Unable to get AST node for return statement";
constexpr const char *kAnonReturn = "anon_return";

// The classes and names the routines use, looked up once (leaked: they outlive shutdown).
struct Kinds {
    py::object function_mapping, unstructured_state, classifier, uuid4, assign, return_node,
        missing, unable_error;
    bridge::Name s_names{"names"}, s_state_name{"state_name"}, s_func_stack{"func_stack"},
        s_state_id{"state_id"}, s_parent{"parent"}, s_children{"children"},
        s_function_name{"function_name"}, s_function_arguments{"function_arguments"},
        s_node{"node"}, s_lineno{"lineno"}, s_local_name{"local_name"}, s_value{"value"},
        s_as_string{"as_string"}, s_line_mappings{"line_mappings"},
        s_scope_mappings{"scope_mappings"}, s_parent_func_mapping{"parent_func_mapping"},
        s_model_fields{"model_fields"}, s_model_copy{"model_copy"}, s_add{"add"},
        s_create_state{"create_state"}, s_get{"get"}, s_set{"set"}, s_popleft{"popleft"},
        s_fit{"fit"}, s_predict{"predict"};
};

Kinds *kinds_ = nullptr;

const Kinds &kinds() {
    if (kinds_ == nullptr) {
        auto *k = new Kinds();
        const std::string states = "tamrix_helmsy.engine.entities.scanner.base_state_objects";
        k->function_mapping = bridge::import_attr(states, "FunctionMapping");
        k->unstructured_state = bridge::import_attr(states, "UnstructuredState");
        k->classifier = bridge::import_attr(states, "ClassifierProtocol");
        k->uuid4 = bridge::import_attr("uuid", "uuid4");
        k->assign = bridge::import_attr("astroid.nodes", "Assign");
        k->return_node = bridge::import_attr("astroid.nodes", "Return");
        kinds_ = k;
    }
    return *kinds_;
}

} // namespace

// map.get(key) for a dict without calling __missing__, else the mapping's own `get`.
py::object mapping_get(py::handle map, py::handle key) {
    if (PyDict_Check(map.ptr())) {
        PyObject *found = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            return py::none();
        }
        return py::reinterpret_borrow<py::object>(found);
    }
    return map.attr(kinds().s_get)(key);
}

namespace {

// The statement that a parser records for a frame's current line, or None.
py::object node_at(py::handle parser, py::handle lineno) {
    if (lineno.is_none()) {
        return py::none();
    }
    return mapping_get(parser.attr(kinds().s_line_mappings), lineno);
}

py::object identity(py::handle value) {
    return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(value.ptr()));
}

// A new list of a collection's members, taken in one step.
py::list members(py::handle collection) {
    PyObject *list = PySequence_List(collection.ptr());
    if (list == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(list);
}

} // namespace

// A new dict with the entries of a mapping (the same keys and values, not shared).
py::dict copy_mapping(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *copy = PyDict_Copy(mapping.ptr());
        if (copy == nullptr) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::dict>(copy);
    }
    return py::reinterpret_steal<py::dict>(
        bridge::call(reinterpret_cast<PyObject *>(&PyDict_Type), py::make_tuple(mapping))
            .release());
}

namespace {

py::set set_of(py::handle item) {
    py::set out;
    out.add(item);
    return out;
}

// The parent `parent` joins the new state's parents, and the new state its children.
void link(py::handle new_state, py::handle parent) {
    const Kinds &k = kinds();
    new_state.attr(k.s_parent).attr(k.s_add)(parent);
    parent.attr(k.s_children).attr(k.s_add)(new_state);
}

void record_argument(py::handle function_mapping, py::handle state) {
    const Kinds &k = kinds();
    function_mapping.attr(k.s_function_arguments).attr(k.s_add)(state.attr(k.s_state_id));
}

// The entries of a function stack joined with "-".
std::string stack_text(py::handle func_stack) {
    std::string text;
    bool first = true;
    for (py::handle entry : func_stack) {
        if (!first) {
            text += "-";
        }
        first = false;
        text += bridge::str(entry);
    }
    return text;
}

Py_ssize_t stack_size(py::handle func_stack) {
    const Py_ssize_t size = PyObject_Length(func_stack.ptr());
    if (size < 0) {
        throw py::error_already_set();
    }
    return size;
}

// A new list of the (name, value) pairs of `items`, each checked to be a pair.
std::vector<std::pair<py::object, py::object>> pairs_of(py::handle items) {
    std::vector<std::pair<py::object, py::object>> pairs;
    for (py::handle item : items) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        if (pair.size() != 2) {
            bridge::raise_value_error("a local item must be a (name, value) pair");
        }
        pairs.emplace_back(pair[0], pair[1]);
    }
    return pairs;
}

// What the classifier protocol's instance test asks: an attribute of that name that is not None.
bool has_method(py::handle value, py::handle name) {
    PyObject *found = nullptr;
    const int present = _PyObject_LookupAttr(value.ptr(), name.ptr(), &found);
    if (present < 0) {
        throw py::error_already_set();
    }
    const bool usable = present == 1 && found != Py_None;
    Py_XDECREF(found);
    return usable;
}

} // namespace

// --- shared with the tracer --------------------------------------------------------------------

bool is_instance_of_any(py::handle value, py::handle types) {
    const Kinds &k = kinds();
    auto one = [&](py::handle type) -> bool {
        if (type.is(k.classifier)) {
            return is_classifier(value);
        }
        const int result = PyObject_IsInstance(value.ptr(), type.ptr());
        if (result < 0) {
            throw py::error_already_set();
        }
        return result == 1;
    };
    if (PyTuple_Check(types.ptr())) {
        const Py_ssize_t size = PyTuple_GET_SIZE(types.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            py::handle type = PyTuple_GET_ITEM(types.ptr(), i);
            if (PyTuple_Check(type.ptr()) ? is_instance_of_any(value, type) : one(type)) {
                return true;
            }
        }
        return false;
    }
    return one(types);
}

bool is_classifier(py::handle value) {
    const Kinds &k = kinds();
    return has_method(value, k.s_fit) && has_method(value, k.s_predict);
}

py::object new_function_mapping() { return kinds().function_mapping(); }

// --- call capture -------------------------------------------------------------------------------

void capture_from_call(py::handle frame, py::handle parser_registry, py::handle func_stack,
                       py::handle scan_results, py::handle locals_snapshot) {
    const Kinds &k = kinds();
    py::object lineno = frame_utils::frame_lineno(frame);
    py::object parser = parser_registry::get(parser_registry, frame);
    if (!parser.is_none()) {
        py::object node = node_at(parser, lineno);
        if (!node.is_none() && astroid_utils::is_list_comprehension(node)) {
            return; // comprehension, generator-expression and lambda frames give no arguments
        }
    } else {
        parser = parser_registry::get_or_create(parser_registry, frame);
    }
    py::object node = node_at(parser, lineno);
    for (auto [name, value] : copy_mapping(locals_snapshot)) {
        if (PyUnicode_Check(name.ptr()) &&
            PyUnicode_CompareWithASCIIString(name.ptr(), "self") == 0) {
            continue;
        }
        if (PyType_Check(value.ptr())) {
            continue;
        }
        py::object parent = results::get_parent_or_existing_state(scan_results, value, func_stack);
        if (parent.is_none()) {
            continue;
        }
        // The object is known under this very function stack already: the copy would have the
        // parent's key, and the store keeps the stored state and merges the name only. Merging
        // here keeps the parent from becoming its own child.
        if (py::object(parent.attr(k.s_func_stack)).equal(func_stack)) {
            results::add_name(scan_results, parent, name);
            continue;
        }
        py::dict update;
        // Containers of the parent (its children, a model's validation lists) are not shared
        // with the copy: it starts with no children and its own lists.
        for (py::handle field : py::object(py::type::handle_of(parent).attr(k.s_model_fields))) {
            py::object current = py::getattr(parent, field, py::none());
            if (PyList_Check(current.ptr())) {
                update[field] = members(current);
            } else if (PyDict_Check(current.ptr())) {
                update[field] = copy_mapping(current);
            } else if (PyAnySet_Check(current.ptr()) && !PyFrozenSet_Check(current.ptr())) {
                update[field] = py::set(members(current));
            }
        }
        py::object mapping =
            k.function_mapping("function_arguments"_a = set_of(parent.attr(k.s_state_id)),
                               "function_name"_a = "Assign");
        update["state_id"] = k.uuid4();
        update["node"] = node;
        update["line_no"] = lineno;
        update["names"] = set_of(name);
        update["state_name"] = name;
        update["parent"] = set_of(parent);
        update["children"] = py::set();
        update["parent_func_mapping"] = mapping;
        update["func_stack"] = func_stack;
        py::object copy = parent.attr(k.s_model_copy)("update"_a = update);
        parent.attr(k.s_children).attr(k.s_add)(copy);
        results::add_result(scan_results, copy);
    }
}

// --- lineage linking ---------------------------------------------------------------------------

void link_state_to_parents(py::handle new_state, py::handle value, py::handle unfiltered_parents,
                           py::handle function_mapping, py::handle scan_results,
                           py::handle locals_snapshot, py::handle user_functions) {
    const Kinds &k = kinds();
    py::object new_stack = new_state.attr(k.s_func_stack);
    // The same object further in: the stored state whose stack text begins with the new
    // state's, the one with the fewest entries (the first of equals).
    const std::string prefix = stack_text(new_stack);
    py::object best_assign = py::none();
    Py_ssize_t best_size = 0;
    for (py::handle state : results::get_states_by_object_id(scan_results, identity(value))) {
        py::object stack = state.attr(k.s_func_stack);
        if (stack_text(stack).compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const Py_ssize_t size = stack_size(stack);
        if (best_assign.is_none() || size < best_size) {
            best_assign = py::reinterpret_borrow<py::object>(state);
            best_size = size;
        }
    }
    if (!best_assign.is_none()) {
        link(new_state, best_assign);
        function_mapping.attr(k.s_function_name) = py::str("Assign");
        record_argument(function_mapping, best_assign);
        return;
    }

    // The named inputs: the statement's variables that are locals of the frame and names of
    // stored states, each resolved to its object's state as seen from the new state's stack.
    std::vector<std::pair<py::object, py::object>> parents;
    for (auto [name, calls] : copy_mapping(unfiltered_parents)) {
        if (py::reinterpret_borrow<py::dict>(locals_snapshot).contains(name) &&
            results::has_state_named(scan_results, name)) {
            parents.emplace_back(py::reinterpret_borrow<py::object>(name),
                                 py::reinterpret_borrow<py::object>(calls));
        }
    }
    if (parents.empty()) {
        return;
    }
    py::dict parent_state_mapping; // state -> calls, in the order of first appearance
    for (const auto &[name, calls] : parents) {
        py::object held = py::reinterpret_borrow<py::dict>(locals_snapshot)[name];
        py::object state =
            results::get_best_state_by_id_and_func_stack(scan_results, identity(held), new_stack);
        if (!state.is_none()) {
            parent_state_mapping[state] = calls;
        }
    }
    for (py::handle state : members(parent_state_mapping)) {
        py::object function_name = function_mapping.attr(k.s_function_name);
        if (user_function_registry::contains(user_functions, function_name)) {
            // A call of a user function: the value comes from inside it, from the newest state
            // stored in that function.
            py::object inner = results::get_last_state_from_func_name(scan_results, function_name);
            if (!inner.is_none()) {
                link(new_state, inner);
                function_mapping.attr(k.s_function_name) = py::str("Assign");
                record_argument(function_mapping, inner);
            }
        } else {
            link(new_state, state);
            record_argument(function_mapping, state);
        }
    }
}

// --- return capture ------------------------------------------------------------------------------

py::object mapped_node_for_return(py::handle caller_frame, py::handle parser_registry,
                                  py::handle return_tuple_var) {
    const Kinds &k = kinds();
    py::object parser = parser_registry::get_or_create(parser_registry, caller_frame);
    py::object node = node_at(parser, frame_utils::frame_lineno(caller_frame));
    if (node.is_none()) {
        PyErr_SetObject(k.unable_error.ptr(), py::make_tuple(kNoSource, caller_frame).ptr());
        throw py::error_already_set();
    }
    if (astroid_utils::is_tuple_return(node)) {
        py::object queue = return_tuple_var.attr(k.s_get)();
        const bool empty = queue.is_none() || !bridge::truthy(queue);
        if (empty && py::isinstance(node, k.assign)) {
            queue = astroid_utils::split_tuple_return(node);
            return_tuple_var.attr(k.s_set)(queue);
        }
        if (!queue.is_none() && bridge::truthy(queue)) {
            node = queue.attr(k.s_popleft)();
        }
    }
    return node;
}

namespace {

// The source text of a Return node's value expression, or an empty object.
py::object returned_expression(py::handle node) {
    const Kinds &k = kinds();
    if (!py::isinstance(node, k.return_node)) {
        return py::object();
    }
    py::object expression = node.attr(k.s_value);
    if (expression.is_none()) {
        return py::object();
    }
    return expression.attr(k.s_as_string)();
}

void handle_anonymous_return(py::handle frame, py::handle return_value,
                             const ReturnCaptureConfig &config) {
    const Kinds &k = kinds();
    py::object parser = parser_registry::get_or_create(config.parser_registry, frame);
    py::object lineno = frame_utils::frame_lineno(frame);
    py::object node = node_at(parser, lineno);
    if (node.is_none()) {
        PyErr_SetObject(k.unable_error.ptr(), py::make_tuple(kNoSource, frame).ptr());
        throw py::error_already_set();
    }
    py::object stack = frame_stack_builder::create_func_stack(config.frame_stack_builder, frame);
    if (!results::get_state_by_id_and_func_stack(config.scan_results, identity(return_value), stack)
             .is_none()) {
        return; // captured in the returning function already, as a local
    }
    py::object state = config.state_factory.attr(k.s_create_state)(
        "lineno"_a = lineno, "value"_a = return_value, "func_stack"_a = stack);
    if (state.is_none()) {
        bridge::raise_value_error("Unable to create state from return value");
    }
    state.attr(k.s_node) = node;
    py::tuple info = astroid_utils::parse_node_info(node);
    py::object mapping = new_function_mapping();
    py::object expression = returned_expression(node);
    if (expression) {
        mapping.attr(k.s_function_name) = expression;
        state.attr(k.s_names).attr(k.s_add)(expression);
    }
    link_state_to_parents(state, return_value, info[0], mapping, config.scan_results,
                          copy_mapping(frame_utils::frame_locals(frame)),
                          config.user_function_registry);
    state.attr(k.s_parent_func_mapping) = mapping;
    results::add_result(config.scan_results, state);
}

} // namespace

void capture_from_return(py::handle caller_frame, py::handle called_frame, py::handle return_value,
                         py::handle function_mapping, const ReturnCaptureConfig &config) {
    const Kinds &k = kinds();
    if (caller_frame.is_none()) {
        return;
    }
    py::object stack =
        frame_stack_builder::create_func_stack(config.frame_stack_builder, caller_frame);
    if (!results::get_state_by_id_and_func_stack(config.scan_results, identity(return_value), stack)
             .is_none()) {
        return; // the caller's function knows the value already
    }
    py::object node =
        mapped_node_for_return(caller_frame, config.parser_registry, config.return_tuple_var);
    py::tuple info = astroid_utils::parse_node_info(node);
    py::object unfiltered_parents = info[0];
    py::object return_names = info[1];
    if (!bridge::truthy(unfiltered_parents) || !bridge::truthy(return_names)) {
        return;
    }
    // The call's name: the first name applied to the first variable that has any.
    for (py::handle calls :
         members(py::reinterpret_borrow<py::object>(unfiltered_parents).attr("values")())) {
        py::list names = members(calls);
        if (!names.empty()) {
            function_mapping.attr(k.s_function_name) = names[0];
            break;
        }
    }
    py::object lineno = frame_utils::frame_lineno(caller_frame);
    py::object state = config.state_factory.attr(k.s_create_state)(
        "lineno"_a = lineno, "value"_a = return_value, "func_stack"_a = stack);
    if (state.is_none()) {
        bridge::raise_value_error("Unable to create state from return value");
    }
    state.attr(k.s_node) = node;
    if (members(return_names).contains(py::str(kAnonReturn))) {
        py::object expression = returned_expression(node);
        if (expression) {
            state.attr(k.s_names).attr(k.s_add)(expression);
        }
    }
    state.attr(k.s_parent_func_mapping) = function_mapping;
    if (user_code_registry::is_user_code(config.user_code_registry, called_frame)) {
        handle_anonymous_return(called_frame, return_value, config);
    }
    link_state_to_parents(
        state, return_value, unfiltered_parents, function_mapping, config.scan_results,
        copy_mapping(frame_utils::frame_locals(caller_frame)), config.user_function_registry);
    results::add_result(config.scan_results, state);
}

// --- local-variable capture -------------------------------------------------------------------

void capture_local_variable_names(py::handle frame, py::handle locals_items, py::handle func_stack,
                                  const CaptureConfig &config) {
    const Kinds &k = kinds();
    py::object code_name = frame_utils::frame_code_name(frame);
    if (PyUnicode_Check(code_name.ptr()) &&
        PyUnicode_CompareWithASCIIString(code_name.ptr(), "<lambda>") == 0) {
        return;
    }
    py::object parser = parser_registry::get(config.parser_registry, frame);
    if (parser.is_none()) {
        return;
    }
    py::object node = node_at(parser, frame_utils::frame_lineno(frame));
    if (!node.is_none()) {
        if (astroid_utils::is_list_comprehension(node)) {
            return;
        }
        py::object loop = astroid_utils::find_enclosing_loop(node);
        if (!loop.is_none()) {
            loop_var_registry::update(config.loop_var_registry,
                                      astroid_utils::loop_iterated_variables(loop));
        }
    }
    std::vector<std::pair<py::object, py::object>> pairs = pairs_of(locals_items);
    py::list values;
    for (const auto &pair : pairs) {
        values.append(pair.second);
    }
    // One hold of the result's lock for the whole frame: most locals have no state.
    py::list states = results::best_states_of_values(config.scan_results, values, func_stack);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        py::object state = states[i];
        if (state.is_none()) {
            continue;
        }
        const py::object &name = pairs[i].first;
        results::add_name(config.scan_results, state, name);
        if (py::object(state.attr(k.s_state_name)).is_none()) {
            state.attr(k.s_state_name) = name;
        }
    }
}

void capture_unstructured_local_variables(py::handle frame, py::handle locals_items,
                                          py::handle func_stack, const CaptureConfig &config) {
    const Kinds &k = kinds();
    py::object parser = parser_registry::get(config.parser_registry, frame);
    if (parser.is_none()) {
        return;
    }
    py::object lineno = frame_utils::frame_lineno(frame);
    py::object scope =
        lineno.is_none() ? py::none() : mapping_get(parser.attr(k.s_scope_mappings), lineno);
    if (scope.is_none()) {
        return;
    }
    py::list candidates = ast_parser::scope_candidates(parser, scope);
    if (candidates.empty() || !PyLong_Check(lineno.ptr())) {
        return;
    }
    const long current = PyLong_AsLong(lineno.ptr());
    // The value search takes the first pair of a name, the snapshot for the linking the last.
    std::vector<std::pair<py::object, py::object>> pairs = pairs_of(locals_items);
    py::dict first_values;
    py::dict snapshot;
    for (const auto &[name, value] : pairs) {
        if (PyDict_SetDefault(first_values.ptr(), name.ptr(), value.ptr()) == nullptr) {
            throw py::error_already_set();
        }
        snapshot[name] = value;
    }
    // The candidates bound by now (bound only after the first line of their statement has
    // run), in the order they are handled.
    struct Candidate {
        py::object node, node_line, local_name, value;
    };
    std::vector<Candidate> bound;
    py::list values;
    for (py::handle entry : candidates) {
        py::handle node_line = PyTuple_GET_ITEM(entry.ptr(), 0);
        py::handle local_name = PyTuple_GET_ITEM(entry.ptr(), 1);
        const long first_line = PyLong_AsLong(node_line.ptr());
        if (first_line == -1 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        if (current <= first_line) {
            continue;
        }
        PyObject *value = PyDict_GetItemWithError(first_values.ptr(), local_name.ptr());
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            continue;
        }
        values.append(value);
        bound.push_back(
            Candidate{py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 2)),
                      py::reinterpret_borrow<py::object>(node_line),
                      py::reinterpret_borrow<py::object>(local_name),
                      py::reinterpret_borrow<py::object>(value)});
    }
    if (bound.empty()) {
        return;
    }
    // Whether the scan knows each object, asked in one hold of the result's lock; the objects
    // given a state below count as known for the candidates after them.
    std::vector<bool> known = results::have_states(config.scan_results, values);
    std::unordered_set<PyObject *> captured_now;
    for (std::size_t i = 0; i < bound.size(); ++i) {
        const Candidate &candidate = bound[i];
        if (known[i] || captured_now.count(candidate.value.ptr()) > 0) {
            continue;
        }
        py::object mapping = new_function_mapping();
        py::tuple info_pair = astroid_utils::parse_node_info(candidate.node);
        py::object state = k.unstructured_state(
            "names"_a = set_of(candidate.local_name), "state_name"_a = candidate.local_name,
            "line_no"_a = candidate.node_line, "value"_a = candidate.value,
            "func_stack"_a = func_stack, "node"_a = candidate.node,
            "parent_func_mapping"_a = mapping);
        link_state_to_parents(state, candidate.value, info_pair[0], mapping, config.scan_results,
                              snapshot, config.user_function_registry);
        py::object own_mapping = state.attr(k.s_parent_func_mapping);
        if (!own_mapping.is_none() &&
            bridge::compare(own_mapping.attr(k.s_function_name), py::str("Anonymous"), Py_EQ)) {
            py::object described = py::isinstance(candidate.node, k.assign)
                                       ? py::object(candidate.node.attr(k.s_value))
                                       : candidate.node;
            own_mapping.attr(k.s_function_name) = described.attr(k.s_as_string)();
        }
        results::add_result(config.scan_results, state);
        captured_now.insert(candidate.value.ptr());
    }
}

// --- the module ---------------------------------------------------------------------------------

namespace {

CaptureConfig capture_config_of(py::handle record) {
    return CaptureConfig{record.attr("scan_results"), record.attr("parser_registry"),
                         record.attr("user_function_registry"), record.attr("loop_var_registry"),
                         record.attr("types_to_capture")};
}

ReturnCaptureConfig return_config_of(py::handle record) {
    return ReturnCaptureConfig{
        record.attr("scan_results"),           record.attr("parser_registry"),
        record.attr("user_function_registry"), record.attr("user_code_registry"),
        record.attr("frame_stack_builder"),    record.attr("state_factory"),
        record.attr("return_tuple_var")};
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Capture of call arguments, returned values and local variables as "
                        "states, with their lineage.";
    bridge::import_names(m, "typing", {"Any", "Optional"});
    bridge::import_names(m, "collections", {"deque"});
    bridge::import_names(m, "contextvars", {"ContextVar"});
    bridge::import_names(m, "types", {"FrameType"});
    bridge::import_names(m, "astroid.nodes", {"Assign", "NodeNG"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.base_state_objects",
                         {"FunctionMapping", "State", "UnstructuredState"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner.state_factory",
                         {"StateFactory"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner.scan_results",
                         {"AbstractCodeScannerResult"});
    const std::string helpers = "tamrix_helmsy.engine.implementations.scanner.helpers";
    bridge::import_names(m, helpers + ".parser_registry", {"ParserRegistry"});
    bridge::import_names(m, helpers + ".user_code_registry", {"UserCodeRegistry"});
    bridge::import_names(m, helpers + ".user_function_registry", {"UserFunctionRegistry"});
    bridge::import_names(m, helpers + ".loop_var_registry", {"LoopVarRegistry"});
    bridge::import_names(m, helpers + ".frame_stack_builder", {"FrameStackBuilder"});
    bridge::import_module(helpers + ".astroid_utils");
    bridge::import_module("tamrix_helmsy.engine.implementations.scanner.scan_results");

    m.attr("MISSING") = bridge::builtin("object")();

    py::object error = ClassDef("UnableToGetSourceError")
                           .bases(py::make_tuple(py::handle(PyExc_Exception)))
                           .doc("Custom exception for when source code cannot be retrieved for a "
                                "given frame.")
                           .build(m);
    kinds();
    kinds_->unable_error = error;
    kinds_->missing = m.attr("MISSING");

    bridge::make_dataclass(
        m, ClassDef("CaptureConfig")
               .doc("What the local-variable capture needs at a line event: the scan result, "
                    "the parser, user-function and loop-variable registries and the types to "
                    "capture.")
               .field("scan_results", "AbstractCodeScannerResult")
               .field("parser_registry", "ParserRegistry")
               .field("user_function_registry", "UserFunctionRegistry")
               .field("loop_var_registry", "LoopVarRegistry")
               .field("types_to_capture", "tuple[type, ...]"));
    bridge::make_dataclass(
        m, ClassDef("ReturnCaptureConfig")
               .doc("What the return capture needs at a return event: the scan result, the "
                    "registries, the function-stack builder, the state factory and the queue of "
                    "pending tuple assignments.")
               .field("scan_results", "AbstractCodeScannerResult")
               .field("parser_registry", "ParserRegistry")
               .field("user_function_registry", "UserFunctionRegistry")
               .field("user_code_registry", "UserCodeRegistry")
               .field("frame_stack_builder", "FrameStackBuilder")
               .field("state_factory", "StateFactory")
               .field("return_tuple_var", "ContextVar[Optional[deque[Assign]]]"));
    bridge::make_dataclass(
        m, ClassDef("CallerCalledFrameConfig")
               .doc("The two frames of a return event: the frame receiving the value (or None) "
                    "and the frame returning it.")
               .field("caller_frame", "Optional[FrameType]")
               .field("called_frame", "FrameType"));

    using O = py::object;
    bridge::def(m, Function("capture_from_call",
                            "frame: FrameType, parser_registry: ParserRegistry, "
                            "func_stack: tuple[str, ...], scan_results: AbstractCodeScannerResult, "
                            "locals_snapshot: dict[str, Any]")
                       .returns("None")
                       .doc("Give the arguments of a called user function, whose objects the "
                            "caller's side knows, states of the called function linked to the "
                            "states they were passed from.")
                       .impl([](O frame, O parsers, O func_stack, O scan_results, O snapshot) {
                           capture_from_call(frame, parsers, func_stack, scan_results, snapshot);
                       }));
    bridge::def(m, Function("_get_mapped_node_for_return",
                            "caller_frame: FrameType, parser_registry: ParserRegistry, "
                            "return_tuple_var: ContextVar[Optional[deque[Assign]]]")
                       .returns("NodeNG")
                       .doc("The statement that receives a returned value: the caller's line, "
                            "one single assignment per return for a tuple assignment.")
                       .impl([](O caller_frame, O parsers, O var) {
                           return mapped_node_for_return(caller_frame, parsers, var);
                       }));
    bridge::def(m,
                Function("_handle_anonymous_return", "frame: FrameType, return_value: Any, "
                                                     "return_capture_config: ReturnCaptureConfig")
                    .returns("None")
                    .doc("Give a value returned by a user function a state in that function, "
                         "named after the returned expression.")
                    .impl([](O frame, O return_value, O config) {
                        handle_anonymous_return(frame, return_value, return_config_of(config));
                    }));
    bridge::def(
        m, Function("capture_from_return", "frames: CallerCalledFrameConfig, return_value: Any, "
                                           "function_mapping: FunctionMapping, "
                                           "return_capture_config: ReturnCaptureConfig")
               .returns("None")
               .doc("Record a value returned into user code as a state of the receiving "
                    "frame, named by the call that produced it and linked to its inputs.")
               .impl([](O frames, O return_value, O mapping, O config) {
                   capture_from_return(frames.attr("caller_frame"), frames.attr("called_frame"),
                                       return_value, mapping, return_config_of(config));
               }));
    bridge::def(m,
                Function("link_state_to_parents",
                         "new_state: State, value: Any, unfiltered_parents: dict[str, set[str]], "
                         "function_mapping: FunctionMapping, "
                         "scan_results: AbstractCodeScannerResult, "
                         "locals_snapshot: dict[str, Any], user_functions: UserFunctionRegistry")
                    .returns("None")
                    .doc("Link a new state to the states its value came from: the same object "
                         "further in, else the states of the variables its statement reads.")
                    .impl([](O new_state, O value, O parents, O mapping, O scan_results, O snapshot,
                             O user_functions) {
                        link_state_to_parents(new_state, value, parents, mapping, scan_results,
                                              snapshot, user_functions);
                    }));
    bridge::def(m, Function("capture_local_variable_names",
                            "frame: FrameType, locals_items: list[tuple[str, Any]], "
                            "func_stack: tuple[str, ...], capture_config: CaptureConfig")
                       .returns("None")
                       .doc("Name stored states after the local variables that hold their "
                            "objects, and record the variables of the loop around the line.")
                       .impl([](O frame, O items, O func_stack, O config) {
                           capture_local_variable_names(frame, items, func_stack,
                                                        capture_config_of(config));
                       }));
    bridge::def(m, Function("capture_unstructured_local_variables",
                            "frame: FrameType, locals_items: list[tuple[str, Any]], "
                            "func_stack: tuple[str, ...], capture_config: CaptureConfig")
                       .returns("None")
                       .doc("Make states for the marked local variables whose objects the scan "
                            "does not know yet, linked to the variables their statements read.")
                       .impl([](O frame, O items, O func_stack, O config) {
                           capture_unstructured_local_variables(frame, items, func_stack,
                                                                capture_config_of(config));
                       }));
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::capture_utils
