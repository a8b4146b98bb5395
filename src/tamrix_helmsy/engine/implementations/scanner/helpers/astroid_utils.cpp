// tamrix_helmsy.engine.implementations.scanner.helpers.astroid_utils: what the scanner reads out
// of astroid syntax trees of the user's source.
//
// - Inference: the values a name may hold (`NodeInfo` records), where a name was defined, and
//   the outermost node around a node within its scope.
// - Statement parsers: which names a statement assigns and through which call each of its names
//   flows; the lineage between captured values is drawn from them.
// - The scope index that the parser extends its capture targets with.
// - The default capture targets: the qualified names astroid infers for the registered data and
//   agent types.
// - Loops, comprehensions and tuple returns, asked on trace events. The loop variables of a loop
//   are computed in one walk and kept per loop node: the tracer asks for them on every line
//   event inside a loop.
#include "tamrix_helmsy/engine/implementations/scanner/helpers/astroid_utils_internal.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::scanner::helpers::astroid_utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.implementations.scanner.helpers.astroid_utils";
constexpr const char *kAnonReturn = "anon_return";
constexpr const char *kAgentQname = "pydantic_ai.agent.Agent";

// astroid's classes and markers, looked up once (leaked: they outlive interpreter shutdown).
struct Astroid {
    py::object Name, AssignName, Call, Attribute, Expr, Subscript, Slice, Assign, AnnAssign, Return,
        While, If, For, AsyncFor, FunctionDef, Tuple, ListComp, GeneratorExp, SetComp, DictComp,
        Lambda, NodeNG, LocalsDictNodeNG, Instance, Uninferable, AstroidError;
    py::tuple names;        // (Name, AssignName)
    py::tuple named;        // nodes whose written name is their identifier
    py::tuple attributes;   // nodes whose written name is their attribute name
    py::tuple loops;        // (For, AsyncFor, While)
    py::tuple for_loops;    // (For, AsyncFor)
    py::tuple stop_climb;   // (While, If, For)
    py::tuple chain;        // the classes a producer chain climbs through
    py::tuple comprehended; // values that make an assignment a comprehension
    bridge::Name s_parent{"parent"}, s_scope{"scope"}, s_name{"name"}, s_lineno{"lineno"},
        s_nodes_of_class{"nodes_of_class"}, s_as_string{"as_string"}, s_body{"body"},
        s_target{"target"}, s_value{"value"}, s_targets{"targets"}, s_elts{"elts"};
};

const Astroid &ast() {
    static Astroid *cached = [] {
        auto *a = new Astroid();
        py::object nodes = bridge::import_module("astroid.nodes");
        a->Name = nodes.attr("Name");
        a->AssignName = nodes.attr("AssignName");
        a->Call = nodes.attr("Call");
        a->Attribute = nodes.attr("Attribute");
        a->Expr = nodes.attr("Expr");
        a->Subscript = nodes.attr("Subscript");
        a->Slice = nodes.attr("Slice");
        a->Assign = nodes.attr("Assign");
        a->AnnAssign = nodes.attr("AnnAssign");
        a->Return = nodes.attr("Return");
        a->While = nodes.attr("While");
        a->If = nodes.attr("If");
        a->For = nodes.attr("For");
        a->AsyncFor = nodes.attr("AsyncFor");
        a->FunctionDef = nodes.attr("FunctionDef");
        a->Tuple = nodes.attr("Tuple");
        a->ListComp = nodes.attr("ListComp");
        a->GeneratorExp = nodes.attr("GeneratorExp");
        a->SetComp = nodes.attr("SetComp");
        a->DictComp = nodes.attr("DictComp");
        a->Lambda = nodes.attr("Lambda");
        a->NodeNG = nodes.attr("NodeNG");
        a->LocalsDictNodeNG = nodes.attr("LocalsDictNodeNG");
        a->Instance = bridge::import_attr("astroid", "Instance");
        a->Uninferable = bridge::import_attr("astroid", "Uninferable");
        a->AstroidError = bridge::import_attr("astroid.exceptions", "AstroidError");
        a->names = py::make_tuple(a->Name, a->AssignName);
        a->named = py::make_tuple(a->Name, a->AssignName, nodes.attr("DelName"));
        a->attributes =
            py::make_tuple(a->Attribute, nodes.attr("AssignAttr"), nodes.attr("DelAttr"));
        a->loops = py::make_tuple(a->For, a->AsyncFor, a->While);
        a->for_loops = py::make_tuple(a->For, a->AsyncFor);
        a->stop_climb = py::make_tuple(a->While, a->If, a->For);
        a->chain = py::make_tuple(a->Call, a->Attribute, a->Expr, a->Subscript, a->Slice);
        a->comprehended =
            py::make_tuple(a->ListComp, a->GeneratorExp, a->SetComp, a->DictComp, a->Lambda);
        return a;
    }();
    return *cached;
}

py::object parent_of(py::handle node) { return node.attr(ast().s_parent); }

py::object scope_of(py::handle node) { return node.attr(ast().s_scope)(); }

// Every Name and AssignName node of the subtree, the root included, in pre-order.
py::object name_nodes(py::handle node) { return node.attr(ast().s_nodes_of_class)(ast().names); }

// The module's logger (the only messages of this module are debug lines).
py::object logger() {
    static PyObject *cached = bridge::import_attr("logging", "getLogger")(kModule).release().ptr();
    return py::reinterpret_borrow<py::object>(cached);
}

} // namespace

// astroid's repr_name would give literal and container nodes their type's name ("tuple",
// "int"), which no statement assigns: the written name is a name's identifier, an attribute's
// name, and the empty text for any other node.
py::object written_name(py::handle node) {
    const Astroid &a = ast();
    if (py::isinstance(node, a.named)) {
        return node.attr(a.s_name);
    }
    if (py::isinstance(node, a.attributes)) {
        return node.attr("attrname");
    }
    return py::str("");
}

// --- inference ----------------------------------------------------------------------------------

py::object get_outermost_node(py::handle anode) {
    const Astroid &a = ast();
    py::object scope = scope_of(anode);
    py::object current = py::reinterpret_borrow<py::object>(anode);
    while (true) {
        py::object parent = parent_of(current);
        if (parent.is_none() || parent.is(scope) || py::isinstance(parent, a.stop_climb)) {
            return current;
        }
        current = std::move(parent);
    }
}

py::object get_name_origin(py::handle aname) {
    py::tuple found = aname.attr("lookup")(aname.attr(ast().s_name));
    py::object definitions = found[1];
    const Py_ssize_t n = py::len(definitions);
    if (n == 0) {
        return py::none();
    }
    return get_outermost_node(definitions[py::int_(n - 1)]);
}

py::object node_info_class() {
    static PyObject *cached = bridge::import_attr(kModule, "NodeInfo").release().ptr();
    return py::reinterpret_borrow<py::object>(cached);
}

py::object make_node_info(py::handle local_name, py::handle pytype, py::handle qname,
                          py::handle node) {
    return node_info_class()("local_name"_a = local_name, "pytype"_a = pytype, "qname"_a = qname,
                             "node"_a = node);
}

py::list node_info_records(py::handle anode) {
    const Astroid &a = ast();
    py::list records;
    py::object inferred = anode.attr("inferred")();
    if (py::len(inferred) == 0) {
        return records;
    }
    py::object origin =
        py::isinstance(anode, a.Name) ? get_name_origin(anode) : get_outermost_node(anode);
    py::object local_name = written_name(anode);
    for (py::handle value : inferred) {
        py::object pytype = py::isinstance(value, a.Instance) ? value.attr("pytype")() : py::none();
        py::object qname = scope_of(value).attr("qname")();
        if (!PyUnicode_Check(qname.ptr())) {
            qname = py::none();
        }
        records.append(make_node_info(local_name, pytype, qname, origin));
    }
    return records;
}

// Inference of any node of the user's source. Any astroid error, not only the inference error,
// means only that nothing is known of the node: one unusual node of the user's source must not
// fail the whole analysis.
py::list get_node_info(py::handle anode) {
    try {
        return node_info_records(anode);
    } catch (py::error_already_set &error) {
        if (!error.matches(ast().AstroidError)) {
            throw;
        }
        logger().attr("debug")("Inference failed for node %r", anode);
        return py::list();
    }
}

py::str format_func_name(py::handle node) {
    py::str text = node.attr(ast().s_as_string)();
    const Py_ssize_t size = PyUnicode_GetLength(text.ptr());
    const Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '(', 0, size, 1);
    if (at == -2) {
        throw py::error_already_set();
    }
    if (at < 0) {
        return text;
    }
    return py::reinterpret_steal<py::str>(PyUnicode_Substring(text.ptr(), 0, at));
}

// --- statement parsers --------------------------------------------------------------------------

void add_producer(py::dict &parent_info, py::handle name, py::handle producer) {
    PyObject *found = PyDict_GetItemWithError(parent_info.ptr(), name.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        py::set fresh;
        fresh.add(producer);
        parent_info[name] = fresh;
        return;
    }
    if (PySet_Add(found, producer.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object get_chained_parent_node(py::handle node, py::handle stop_node) {
    const Astroid &a = ast();
    py::object current = py::reinterpret_borrow<py::object>(node);
    while (true) {
        py::object parent = parent_of(current);
        if (parent.is_none() || parent.is(stop_node) || !py::isinstance(parent, a.chain)) {
            return current;
        }
        current = std::move(parent);
    }
}

// Every name of `value` with the producer its chain up to `stop_node` gives.
void add_chained_producers(py::dict &parent_info, py::handle value, py::handle stop_node) {
    for (py::handle name_node : name_nodes(value)) {
        add_producer(parent_info, name_node.attr(ast().s_name),
                     format_func_name(get_chained_parent_node(name_node, stop_node)));
    }
}

// Every name of `walked` with one and the same producer.
void add_common_producer(py::dict &parent_info, py::handle walked, py::handle producer) {
    for (py::handle name_node : name_nodes(walked)) {
        add_producer(parent_info, name_node.attr(ast().s_name), producer);
    }
}

py::tuple parse_assign(py::handle node) {
    const Astroid &a = ast();
    py::dict parent_info;
    py::list assign_names;
    for (py::handle target : node.attr(a.s_targets)) {
        if (py::isinstance(target, a.Tuple)) {
            for (py::handle element : target.attr(a.s_elts)) {
                assign_names.append(written_name(element));
            }
        } else {
            assign_names.append(written_name(target));
        }
    }
    add_chained_producers(parent_info, node.attr(a.s_value), node);
    return py::make_tuple(parent_info, assign_names);
}

py::tuple parse_annotated_assign(py::handle node) {
    const Astroid &a = ast();
    py::dict parent_info;
    py::list assign_names;
    assign_names.append(written_name(node.attr(a.s_target)));
    py::object value = node.attr(a.s_value);
    if (!value.is_none()) {
        add_chained_producers(parent_info, value, node);
    }
    return py::make_tuple(parent_info, assign_names);
}

py::tuple parse_call(py::handle node) {
    py::dict parent_info;
    py::list assign_names;
    py::str producer = format_func_name(node);
    for (py::handle name_node : name_nodes(node)) {
        if (py::len(assign_names) == 0) {
            assign_names.append(written_name(name_node));
        }
        add_producer(parent_info, name_node.attr(ast().s_name), producer);
    }
    return py::make_tuple(parent_info, assign_names);
}

py::tuple parse_return(py::handle node) {
    py::dict parent_info;
    py::list assign_names;
    assign_names.append(kAnonReturn);
    py::object value = node.attr(ast().s_value);
    if (!value.is_none()) {
        add_common_producer(parent_info, value, format_func_name(value));
    }
    return py::make_tuple(parent_info, assign_names);
}

py::tuple parse_anon_node(py::handle node) {
    py::dict parent_info;
    py::list assign_names;
    assign_names.append(kAnonReturn);
    add_common_producer(parent_info, node, format_func_name(node));
    return py::make_tuple(parent_info, assign_names);
}

// --- scope index --------------------------------------------------------------------------------

py::tuple get_scope_info(py::handle ascope) {
    const Astroid &a = ast();
    py::object locals = ascope.attr("locals");
    py::dict scope_lookup;
    py::dict outer_node_lookup;
    for (py::handle name_node : name_nodes(ascope)) {
        py::object origin =
            py::isinstance(name_node, a.Name) ? get_name_origin(name_node) : parent_of(name_node);
        py::object outer = get_outermost_node(name_node);
        scope_lookup[py::make_tuple(name_node.attr(a.s_name), name_node, origin)] = outer;
        if (outer_node_lookup.contains(outer)) {
            continue;
        }
        py::list inside;
        for (py::handle inner : name_nodes(outer)) {
            if (locals.contains(inner.attr(a.s_name))) {
                inside.append(inner);
            }
        }
        outer_node_lookup[outer] = inside;
    }
    return py::make_tuple(scope_lookup, outer_node_lookup);
}

// --- capture targets ----------------------------------------------------------------------------

py::object get_qname_from_object(py::object obj) {
    py::object cls = PyType_Check(obj.ptr()) ? obj : py::object(obj.attr("__class__"));
    py::object path =
        bridge::import_attr("pathlib", "Path")(bridge::import_attr("inspect", "getfile")(cls));
    py::object module_name = obj.attr("__module__");
    py::object text;
    {
        py::object file = bridge::builtin("open")(path);
        try {
            text = file.attr("read")();
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
    }
    py::object tree = bridge::import_attr("astroid", "parse")(text, "module_name"_a = module_name,
                                                              "path"_a = path.attr("as_uri")());
    py::object values = tree.attr("igetattr")(cls.attr("__qualname__"));
    py::object first = bridge::builtin("next")(values);
    py::object instance = first.attr("instantiate_class")();
    if (!py::hasattr(instance, "pytype")) {
        return py::none();
    }
    py::object pytype = instance.attr("pytype")();
    if (bridge::compare(pytype, ast().Uninferable, Py_EQ)) {
        return py::none();
    }
    return pytype;
}

// The defaults of the capture targets. A registered type that astroid cannot resolve (a class
// without a source file, such as one defined in C, or one whose inference yields nothing) is
// left out with a debug line: one such type must not fail every parser of a fresh installation.
py::set get_default_qnames(bridge::Module &m) {
    py::object states = bridge::import_module("tamrix_helmsy.engine.entities.scanner");
    py::list types = states.attr("AgentStateFactory").attr("registered_types")();
    for (py::handle data_type :
         py::list(states.attr("DataStateFactory").attr("registered_types")())) {
        types.append(data_type);
    }
    py::set qnames;
    for (py::handle registered : types) {
        py::object qname;
        try {
            qname = m.attr("get_qname_from_object")(registered);
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_Exception)) {
                throw;
            }
            logger().attr("debug")("Capture type %r left out: astroid cannot resolve it (%r)",
                                   registered, error.value());
            continue;
        }
        if (!qname.is_none()) {
            qnames.add(qname);
        }
    }
    qnames.add(py::str(kAgentQname));
    return qnames;
}

// --- loops, comprehensions, tuple returns -------------------------------------------------------

// The (name, line) pairs a loop header binds: every AssignName of a for loop's target.
void add_header_variables(py::set &pairs, py::handle loop_node) {
    const Astroid &a = ast();
    if (!py::isinstance(loop_node, a.for_loops) || !py::hasattr(loop_node, "target")) {
        return;
    }
    py::object target = loop_node.attr(a.s_target);
    for (py::handle assigned : target.attr(a.s_nodes_of_class)(a.AssignName)) {
        py::object lineno = assigned.attr(a.s_lineno);
        if (!lineno.is_none()) {
            pairs.add(py::make_tuple(assigned.attr(a.s_name), lineno));
        }
    }
}

// One walk over the loop's body: the loops nested at any depth below its statements (inside
// their else blocks and nested definitions too) are exactly the loops that the per-loop
// recursion reaches, each of them once.
py::frozenset compute_loop_variables(py::handle loop_node) {
    const Astroid &a = ast();
    py::set pairs;
    add_header_variables(pairs, loop_node);
    py::object body = py::getattr(loop_node, a.s_body, py::none());
    if (!body.is_none()) {
        for (py::handle statement : body) {
            for (py::handle nested : statement.attr(a.s_nodes_of_class)(a.loops)) {
                add_header_variables(pairs, nested);
            }
        }
    }
    return py::frozenset(pairs);
}

NodeMemo &loop_variables_memo() {
    static auto *memo = new NodeMemo();
    return *memo;
}

bool is_list_comprehension(py::handle node) {
    const Astroid &a = ast();
    if (!py::isinstance(node, a.Assign) && !py::isinstance(node, a.AnnAssign)) {
        return false;
    }
    py::object value = node.attr(a.s_value);
    return !value.is_none() && py::isinstance(value, a.comprehended);
}

bool is_tuple_return(py::handle node) {
    const Astroid &a = ast();
    if (!py::isinstance(node, a.Assign)) {
        return false;
    }
    py::object target = node.attr(a.s_targets)[py::int_(0)];
    if (!py::isinstance(target, a.Tuple)) {
        return false;
    }
    py::object value = node.attr(a.s_value);
    if (!py::isinstance(value, a.Tuple)) {
        return false;
    }
    return py::len(target.attr(a.s_elts)) == py::len(value.attr(a.s_elts));
}

void split_into(py::object &queue, py::handle node) {
    const Astroid &a = ast();
    py::object target = node.attr(a.s_targets)[py::int_(0)];
    py::object value = node.attr(a.s_value);
    if (!py::isinstance(target, a.Tuple) || !py::isinstance(value, a.Tuple)) {
        return;
    }
    py::object target_elts = target.attr(a.s_elts);
    py::object value_elts = value.attr(a.s_elts);
    const Py_ssize_t n = py::len(target_elts);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object target_element = target_elts[py::int_(i)];
        py::object value_element = value_elts[py::int_(i)];
        py::object assign = a.Assign("lineno"_a = target_element.attr(a.s_lineno),
                                     "col_offset"_a = target_element.attr("col_offset"),
                                     "parent"_a = parent_of(node),
                                     "end_lineno"_a = value_element.attr("end_lineno"),
                                     "end_col_offset"_a = value_element.attr("end_col_offset"));
        py::list targets;
        targets.append(target_element);
        assign.attr("postinit")("targets"_a = targets, "value"_a = value_element,
                                "type_annotation"_a = py::none());
        if (is_tuple_return(assign)) {
            split_into(queue, assign);
        } else {
            queue.attr("append")(assign);
        }
    }
}

// --- the memo of values per node ----------------------------------------------------------------

py::object NodeMemo::find(py::handle node) const {
    auto it = entries_.find(node.ptr());
    if (it == entries_.end() || PyWeakref_GET_OBJECT(it->second.ref.ptr()) != node.ptr()) {
        return py::object();
    }
    return it->second.value;
}

void NodeMemo::store(py::handle node, py::object value) {
    PyObject *ref = PyWeakref_NewRef(node.ptr(), nullptr);
    if (ref == nullptr) {
        throw py::error_already_set();
    }
    // Nothing below runs Python code: the map is never seen half-changed by another thread.
    entries_[node.ptr()] = Entry{py::reinterpret_steal<py::object>(ref), std::move(value)};
    if (entries_.size() < sweep_at_) {
        return;
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = PyWeakref_GET_OBJECT(it->second.ref.ptr()) == Py_None ? entries_.erase(it)
                                                                   : std::next(it);
    }
    sweep_at_ = std::max<std::size_t>(1024, 2 * entries_.size());
}

// --- entry points shared with the tracer's modules ----------------------------------------------

py::list find_all_enclosing_loops(py::handle node) {
    const Astroid &a = ast();
    py::list found;
    py::object current = py::reinterpret_borrow<py::object>(node);
    while (!current.is_none() && !py::isinstance(current, a.FunctionDef)) {
        if (py::isinstance(current, a.loops)) {
            found.append(current);
        }
        current = parent_of(current);
    }
    return found;
}

py::object find_enclosing_loop(py::handle node) {
    const Astroid &a = ast();
    py::object current = py::reinterpret_borrow<py::object>(node);
    while (!current.is_none()) {
        if (py::isinstance(current, a.loops)) {
            return current;
        }
        current = parent_of(current);
    }
    return py::none();
}

py::set loop_iterated_variables(py::handle loop_node) {
    NodeMemo &memo = loop_variables_memo();
    py::object known = memo.find(loop_node);
    if (!known) {
        known = compute_loop_variables(loop_node);
        memo.store(loop_node, known);
    }
    return py::set(known);
}

py::object split_tuple_return(py::handle node) {
    py::object queue = bridge::import_attr("collections", "deque")();
    split_into(queue, node);
    return queue;
}

py::object parse_node_info(py::handle node) {
    static PyObject *module = bridge::import_module(kModule).release().ptr();
    py::object table = py::reinterpret_borrow<py::object>(module).attr("_NODE_PARSERS");
    PyObject *parser = PyDict_GetItemWithError(table.ptr(), (PyObject *)Py_TYPE(node.ptr()));
    if (parser == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return parse_anon_node(node);
    }
    return py::reinterpret_borrow<py::object>(parser)(node);
}

// --- the module ---------------------------------------------------------------------------------

void init(bridge::Module &m) {
    m.attr("__doc__") = "Inference, statement parsers and structural questions over astroid "
                        "syntax trees of the user's source.";
    bridge::import_names(m, "typing", {"Any", "Optional", "Union"});
    bridge::import_names(m, "collections", {"deque"});
    bridge::import_names(m, "pydantic", {"BaseModel", "ConfigDict"});
    bridge::import_names(m, "astroid", {"nodes"});
    bridge::import_names(m, "astroid.nodes",
                         {"AnnAssign", "Assign", "AssignName", "Attribute", "Call", "Expr",
                          "LocalsDictNodeNG", "Name", "NodeNG", "Return", "Slice", "Subscript"});
    const Astroid &a = ast();
    m.attr("logger") = logger();
    m.attr("AssignOrAssignName") = bridge::eval_in(m, "Union[AssignName, Name]");

    ClassDef("NodeInfo")
        .bases("BaseModel")
        .doc("One inferred value of a name node of the user's source: the name as written, the "
             "qualified type of an inferred instance, the qualified name of the scope that "
             "defines the value, and the origin node of its definition.")
        .attr("model_config",
              bridge::eval_in(m, "ConfigDict(arbitrary_types_allowed=True, frozen=True)"))
        .field("local_name", "str")
        .field("pytype", "Optional[str]")
        .field("qname", "Optional[str]")
        .field("node", "Optional[NodeNG]")
        .build(m);

    // Inference.
    bridge::def(m, Function("get_node_info", "anode: NodeNG")
                       .returns("list[NodeInfo]")
                       .doc("The values `anode` may hold, one NodeInfo per inferred value; empty "
                            "when inference yields nothing or fails.")
                       .impl([](py::object anode) { return get_node_info(anode); }));
    bridge::def(m, Function("get_name_origin", "aname: Name")
                       .returns("Optional[NodeNG]")
                       .doc("The outermost node around the most recent definition of the name, "
                            "or None when no definition is found.")
                       .impl([](py::object aname) { return get_name_origin(aname); }));
    bridge::def(m, Function("get_outermost_node", "anode: NodeNG")
                       .returns("NodeNG")
                       .doc("The outermost node enclosing `anode` below its scope, stopping below "
                            "an enclosing while, if or for statement.")
                       .impl([](py::object anode) { return get_outermost_node(anode); }));
    bridge::def(m, Function("format_func_name", "node: NodeNG")
                       .returns("str")
                       .doc("The producer name of a node: its source text up to the first '('.")
                       .impl([](py::object node) { return format_func_name(node); }));

    // Statement parsers.
    m.attr("ANON_RETURN") = py::str(kAnonReturn);
    m.attr("TYPES_TO_CHAIN") = a.chain;
    bridge::def(m, Function("_get_chained_parent_node", "node: NodeNG, stop_node: NodeNG")
                       .returns("NodeNG")
                       .doc("The top of the chain of calls, attribute accesses, subscripts and "
                            "slices that directly contain `node`, below `stop_node`.")
                       .impl([](py::object node, py::object stop_node) {
                           return get_chained_parent_node(node, stop_node);
                       }));
    const char *kPairType = "tuple[dict[str, set[str]], list[str]]";
    py::object assign_parser =
        bridge::def(m, Function("parse_assign", "node: Assign")
                           .returns(kPairType)
                           .doc("The producers of the names in an assignment's value and the "
                                "names it assigns.")
                           .impl([](py::object node) { return parse_assign(node); }));
    py::object annotated_parser = bridge::def(
        m, Function("parse_annotated_assign", "node: AnnAssign")
               .returns(kPairType)
               .doc("The producers of the names in an annotated assignment's value and the name "
                    "it assigns.")
               .impl([](py::object node) { return parse_annotated_assign(node); }));
    py::object call_parser = bridge::def(
        m, Function("parse_call", "node: Call")
               .returns(kPairType)
               .doc("Every name of a call with the call as producer; the first name met is the "
                    "one the call changes.")
               .impl([](py::object node) { return parse_call(node); }));
    py::object return_parser = bridge::def(
        m, Function("parse_return", "node: Return")
               .returns(kPairType)
               .doc("Every name of the returned value with the value as producer; assigned "
                    "names are the anonymous-return marker.")
               .impl([](py::object node) { return parse_return(node); }));
    bridge::def(m, Function("parse_anon_node", "node: NodeNG")
                       .returns(kPairType)
                       .doc("Every name of the node with the node as producer; assigned names are "
                            "the anonymous-return marker.")
                       .impl([](py::object node) { return parse_anon_node(node); }));
    py::dict parsers;
    parsers[a.Assign] = assign_parser;
    parsers[a.AnnAssign] = annotated_parser;
    parsers[a.Call] = call_parser;
    parsers[a.Return] = return_parser;
    m.attr("_NODE_PARSERS") = parsers;
    bridge::def(m, Function("parse_node_info", "node: NodeNG")
                       .returns(kPairType)
                       .doc("Parse a statement with the parser of its exact node class: the map "
                            "from each of its names to their producers, and the names it assigns.")
                       .impl([](py::object node) { return parse_node_info(node); }));

    // Scope index.
    bridge::def(m, Function("get_scope_info", "ascope: LocalsDictNodeNG")
                       .returns("tuple[dict, dict]")
                       .doc("Index the names of a scope: (name, name node, origin) to the name's "
                            "outermost node, and each outermost node to the names inside it that "
                            "the scope defines.")
                       .impl([](py::object ascope) { return get_scope_info(ascope); }));

    // Capture targets.
    bridge::def(m, Function("get_qname_from_object", "obj: Any")
                       .returns("Optional[str]")
                       .doc("The qualified type name astroid infers for instances of the "
                            "object's class, or None.")
                       .impl([](py::object obj) { return get_qname_from_object(obj); }));
    bridge::def(m, Function("get_default_qnames", "")
                       .returns("set[str]")
                       .doc("The default capture targets: the qualified names of the registered "
                            "agent and data types, and the pydantic-ai agent.")
                       .impl([m]() mutable { return get_default_qnames(m); }));

    // Loops, comprehensions and tuple returns.
    bridge::def(m, Function("find_enclosing_loop_astroid", "node: Optional[NodeNG]")
                       .returns("Optional[NodeNG]")
                       .doc("The nearest for, async for or while statement at or above `node`.")
                       .impl([](py::object node) { return find_enclosing_loop(node); }));
    bridge::def(m, Function("find_all_enclosing_loop_astroid", "node: Optional[NodeNG]")
                       .returns("list[NodeNG]")
                       .doc("The loops at or above `node` up to its function definition, "
                            "innermost first.")
                       .impl([](py::object node) { return find_all_enclosing_loops(node); }));
    bridge::def(m,
                Function("get_loop_iterated_variables", "loop_node: NodeNG")
                    .returns("set[tuple[str, int]]")
                    .doc("The (name, line) pairs bound by the loop's header and by the headers "
                         "of the loops nested in its body.")
                    .impl([](py::object loop_node) { return loop_iterated_variables(loop_node); }));
    bridge::def(m, Function("is_list_comprehension", "node: NodeNG")
                       .returns("bool")
                       .doc("Whether the node assigns a comprehension, a generator expression or "
                            "a lambda.")
                       .impl([](py::object node) { return is_list_comprehension(node); }));
    bridge::def(m, Function("is_tuple_return", "node: NodeNG")
                       .returns("bool")
                       .doc("Whether the node assigns a tuple of values to a tuple of targets of "
                            "the same length.")
                       .impl([](py::object node) { return is_tuple_return(node); }));
    bridge::def(m, Function("split_tuple_return", "node: Assign")
                       .returns("deque[Assign]")
                       .doc("One single-target assignment per position of a tuple assignment, "
                            "nested tuples flattened, in target order.")
                       .impl([](py::object node) { return split_tuple_return(node); }));
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::implementations::scanner::helpers::astroid_utils
