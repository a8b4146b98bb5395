// tamrix_helmsy.engine.utils.lineage_utils: the lineage of a set of captured states as one DOT
// graph (pydot), returned as DOT text or as the editor's JSON form.
//
// Every state is a filled circle inside nested clusters that follow its function stack. The
// call that produced a state is a diamond between its parents and it, or, once a cluster of a
// traced function of that name exists, one edge out of that cluster. Node names that carry call
// text are handed to pydot quoted: unquoted, pydot would read a ":" in them (`df.iloc[:100]`) as
// a port and cut the name there.
#include <string>
#include <unordered_set>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::utils::lineage_utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr const char *kStateColour = "#FFE18E";
constexpr const char *kAgentColour = "#088F8F";
constexpr const char *kUnstructuredColour = "#DAB1DA";
constexpr const char *kFunctionColour = "#46A0FF";
constexpr const char *kClusterColour = "#50E6FF";

py::object state_class(const char *name) {
    return bridge::import_attr("tamrix_helmsy.engine.entities.scanner.base_state_objects", name);
}

// A DOT quoted identifier of `text`; pydot keeps a quoted name whole.
std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string node_name_of(py::handle state) {
    return "node_" + bridge::str(state.attr("state_id").attr("hex"));
}

py::object function_node(const std::string &name, py::object label) {
    return bridge::import_attr("pydot", "Node")(
        quoted(name), "style"_a = "filled", "fillcolor"_a = kFunctionColour, "shape"_a = "diamond",
        "label"_a = label, "fontsize"_a = 12);
}

bool nonempty_text(py::handle value) { return !value.is_none() && bridge::truthy(value); }

py::object state_get_name(py::object state) {
    py::object own = state.attr("state_name");
    if (nonempty_text(own)) {
        return own;
    }
    py::object parents = state.attr("parent");
    if (py::len(parents) > 0) {
        py::object names = state.attr("names");
        for (py::handle parent : parents) {
            py::object name = parent.attr("state_name");
            if (nonempty_text(name) && names.contains(name)) {
                return name;
            }
        }
        if (py::len(names) > 0) {
            return py::reinterpret_borrow<py::object>(*py::iter(names));
        }
        for (py::handle parent : parents) {
            py::object name = parent.attr("state_name");
            if (nonempty_text(name)) {
                return name;
            }
        }
    }
    if (py::isinstance(state, state_class("AbstractDataState"))) {
        return py::str("AnonymousDFState");
    }
    if (py::isinstance(state, state_class("AbstractAgentState"))) {
        return py::str("AnonymousAgentState");
    }
    if (py::isinstance(state, state_class("UnstructuredState"))) {
        return py::str("AnonymousUnstructuredState");
    }
    return py::str("AnonymousState");
}

py::object state_to_node(py::object state, py::object shape, py::object style, py::object fillcolor,
                         py::object fontsize) {
    if (py::isinstance(state, state_class("AbstractAgentState"))) {
        fillcolor = py::str(kAgentColour);
    } else if (py::isinstance(state, state_class("UnstructuredState"))) {
        fillcolor = py::str(kUnstructuredColour);
    }
    return bridge::import_attr("pydot", "Node")(node_name_of(state), "style"_a = style,
                                                "fillcolor"_a = fillcolor, "shape"_a = shape,
                                                "fontsize"_a = fontsize);
}

py::set state_get_parent_func_nodes(py::object state, py::object restricted_parent_subset) {
    py::set pairs;
    py::object mapping = state.attr("parent_func_mapping");
    if (mapping.is_none()) {
        return pairs;
    }
    py::object function_name = mapping.attr("function_name");
    py::object function = function_node(
        bridge::str(function_name) + "," + bridge::str(mapping.attr("function_id")), function_name);
    py::object edge_cls = bridge::import_attr("pydot", "Edge");
    for (py::handle parent : state.attr("parent")) {
        if (!restricted_parent_subset.is_none() && !restricted_parent_subset.contains(parent)) {
            continue;
        }
        pairs.add(
            py::make_tuple(function, edge_cls(node_name_of(parent), function.attr("get_name")())));
    }
    return pairs;
}

void add_edge_to_lineage(py::object dot_lineage, py::object edge_to_add) {
    py::object source = edge_to_add.attr("get_source")();
    py::object destination = edge_to_add.attr("get_destination")();
    // The graph keeps its edges by their (source, destination) pair: asking for the pair keeps
    // a lineage of many states linear, where walking the whole edge list for every new edge
    // does not.
    py::object stored = py::getattr(dot_lineage, "obj_dict", py::none());
    if (PyDict_Check(stored.ptr())) {
        PyObject *edges = PyDict_GetItemString(stored.ptr(), "edges"); // borrowed
        if (edges != nullptr && PyDict_Check(edges)) {
            py::object key = py::make_tuple(source, destination);
            PyObject *same = PyDict_GetItemWithError(edges, key.ptr());
            if (same == nullptr && PyErr_Occurred()) {
                throw py::error_already_set();
            }
            if (same != nullptr && PyObject_IsTrue(same) == 1) {
                return;
            }
            dot_lineage.attr("add_edge")(edge_to_add);
            return;
        }
    }
    for (py::handle edge : dot_lineage.attr("get_edge_list")()) {
        if (edge.attr("get_source")().equal(source) &&
            edge.attr("get_destination")().equal(destination)) {
            return;
        }
    }
    dot_lineage.attr("add_edge")(edge_to_add);
}

// The label of a cluster: the stack entry without its last comma-separated field.
std::string cluster_label(const std::string &entry) {
    const auto comma = entry.rfind(',');
    return comma == std::string::npos ? entry : entry.substr(0, comma);
}

void add_func_cluster(py::object graph, py::object func_name) {
    const std::string entry = bridge::str(func_name);
    graph.attr("add_subgraph")(bridge::import_attr("pydot", "Subgraph")(
        "cluster_" + entry, "graph_type"_a = "digraph", "label"_a = cluster_label(entry),
        "bgcolor"_a = kClusterColour));
}

py::object find_subgraph(py::object graph, py::object graph_name) {
    for (py::handle subgraph : graph.attr("get_subgraph_list")()) {
        if (subgraph.attr("get_name")().equal(graph_name)) {
            return py::reinterpret_borrow<py::object>(subgraph);
        }
        py::object found = find_subgraph(py::reinterpret_borrow<py::object>(subgraph), graph_name);
        if (!found.is_none()) {
            return found;
        }
    }
    return py::none();
}

std::string format_func_name(py::object node) {
    const std::string text = bridge::str(node.attr("as_string")());
    const auto paren = text.find('(');
    return paren == std::string::npos ? text : text.substr(0, paren);
}

py::object create_lineage_graph_from_nodes(py::object states_in_lineage,
                                           py::object lineage_format) {
    py::object pydot = bridge::import_module("pydot");
    py::object edge_cls = pydot.attr("Edge");
    py::object assign_cls = bridge::import_attr("astroid.nodes", "Assign");
    py::object dot_lineage =
        pydot.attr("Dot")("full-lineage", "graph_type"_a = "digraph", "compound"_a = "true");
    std::vector<std::string> graph_list;
    py::dict df_counter;
    // Function nodes drawn so far, anywhere in the graph: one call whose results sit in two
    // clusters is drawn once, and both results are linked to that one diamond.
    std::unordered_set<std::string> drawn_functions;

    for (py::handle item : states_in_lineage) {
        py::object state = py::reinterpret_borrow<py::object>(item);
        py::tuple stack(state.attr("func_stack"));
        py::object name = state_get_name(state);
        py::object count_key = py::make_tuple(stack, name);
        const long seen =
            df_counter.contains(count_key) ? py::cast<long>(df_counter[count_key]) : 0;
        df_counter[count_key] = py::int_(seen + 1);
        const std::string label =
            bridge::str(name) + std::string(static_cast<std::size_t>(seen), '`');

        py::object func_graph = dot_lineage;
        if (stack.size() > 1) {
            for (py::handle entry : stack) {
                const std::string text = bridge::str(entry);
                if (text == "main") {
                    continue;
                }
                const std::string cluster = "cluster_" + text;
                if (py::len(func_graph.attr("get_subgraph")(cluster)) == 0) {
                    add_func_cluster(func_graph, py::reinterpret_borrow<py::object>(entry));
                    graph_list.push_back(cluster);
                }
                func_graph = func_graph.attr("get_subgraph")(cluster)[py::int_(0)];
            }
        }

        py::object state_node = state_to_node(state, py::str("circle"), py::str("filled"),
                                              py::str(kStateColour), py::int_(12));
        state_node.attr("set_label")(label);
        func_graph.attr("add_node")(state_node);

        py::set pairs = state_get_parent_func_nodes(state, states_in_lineage);
        py::object syntax_node = state.attr("node");
        if (py::len(pairs) == 0 && !syntax_node.is_none()) {
            py::object source = py::isinstance(syntax_node, assign_cls)
                                    ? py::object(syntax_node.attr("value"))
                                    : syntax_node;
            const std::string call = format_func_name(source);
            py::object diamond =
                function_node(call + "," + bridge::str(state.attr("state_id")), py::str(call));
            func_graph.attr("add_node")(diamond);
            add_edge_to_lineage(dot_lineage, edge_cls(diamond, state_node));
        }
        for (py::handle pair : pairs) {
            py::object function = pair[py::int_(0)];
            py::object parent_edge = pair[py::int_(1)];
            const std::string wanted = "cluster_" + bridge::str(function.attr("get")("label"));
            const std::string *chosen = nullptr;
            for (const std::string &cluster : graph_list) {
                if (cluster_label(cluster) == wanted) {
                    chosen = &cluster;
                    break;
                }
            }
            if (chosen != nullptr) {
                py::object cluster = find_subgraph(dot_lineage, py::str(*chosen));
                py::list held = cluster.attr("get_node_list")();
                py::list circles;
                for (py::handle node : held) {
                    if (node.attr("get")("shape").equal(py::str("circle"))) {
                        circles.append(node);
                    }
                }
                py::list candidates = circles.empty() ? held : circles;
                // A cluster that holds only clusters has no node to leave from: the call is
                // drawn as a diamond instead.
                if (!candidates.empty()) {
                    add_edge_to_lineage(func_graph,
                                        edge_cls(candidates[candidates.size() - 1], state_node,
                                                 "ltail"_a = cluster.attr("get_name")()));
                    continue;
                }
            }
            const std::string function_name = bridge::str(function.attr("get_name")());
            if (drawn_functions.insert(function_name).second) {
                func_graph.attr("add_node")(function);
            }
            add_edge_to_lineage(dot_lineage, parent_edge);
            add_edge_to_lineage(dot_lineage, edge_cls(function, state_node));
        }
    }

    const std::string format = bridge::str(lineage_format);
    if (format == "dot") {
        return dot_lineage.attr("to_string")();
    }
    if (format == "json") {
        return bridge::import_attr("tamrix_helmsy.engine.utils.dot_to_json",
                                   "generate_json_lineage")(dot_lineage);
    }
    bridge::raise_value_error("Invalid format: " + format);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Lineage graphs of captured states in DOT and JSON form.";
    bridge::import_names(m, "typing", {"Any", "Optional"});
    bridge::import_module_as(m, "pydot");

    bridge::def(m, Function("create_lineage_graph_from_nodes",
                            "states_in_lineage: set, lineage_format: str = 'dot'")
                       .returns("str")
                       .doc("The lineage graph of the given states as DOT text (\"dot\") or as "
                            "the editor's JSON document (\"json\").")
                       .impl(&create_lineage_graph_from_nodes));
    bridge::def(m, Function("state_get_name", "state: Any")
                       .returns("str")
                       .doc("The display name of a state in the lineage graph.")
                       .impl(&state_get_name));
    bridge::def(m, Function("state_to_node",
                            "state: Any, shape: str = 'circle', style: str = 'filled', "
                            "fillcolor: str = '#FFE18E', fontsize: int = 12")
                       .returns("pydot.Node")
                       .doc("The graph node of a state; agent and unstructured states get their "
                            "kind's colour.")
                       .impl(&state_to_node));
    bridge::def(m, Function("state_get_parent_func_nodes",
                            "state: Any, restricted_parent_subset: Optional[set] = None")
                       .returns("set")
                       .doc("(function node, parent-to-call edge) pairs of the call that produced "
                            "the state, one per parent admitted by the subset.")
                       .impl(&state_get_parent_func_nodes));
    bridge::def(m, Function("add_edge_to_lineage", "dot_lineage: Any, edge_to_add: Any")
                       .returns("None")
                       .doc("Add the edge unless the graph's own edges already join the same "
                            "two ends.")
                       .impl(&add_edge_to_lineage));
    bridge::def(m, Function("add_func_cluster", "graph: Any, func_name: str")
                       .returns("None")
                       .doc("Add the cluster of one function-stack entry to `graph`.")
                       .impl(&add_func_cluster));
    bridge::def(m, Function("find_subgraph", "graph: Any, graph_name: str")
                       .returns("Any")
                       .doc("The subgraph of that name at any depth below `graph`, or None.")
                       .impl(&find_subgraph));
    bridge::def(m, Function("format_func_name", "node: Any")
                       .returns("str")
                       .doc("The call text of a syntax node: its source up to the first '('.")
                       .impl(&format_func_name));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils.lineage_utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::utils::lineage_utils
