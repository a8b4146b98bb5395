// tamrix_helmsy.engine.utils.dot_to_json: an in-memory DOT graph as the JSON document of
// objects and edges that the editor draws (the form Graphviz writes), without Graphviz.
//
// Subgraphs and nodes share one numbering in pre-order (the graph itself is number 0 and not
// listed); edges have their own. Edge endpoints are resolved through one index of node names
// built per conversion.
#include <algorithm>
#include <string>
#include <utility>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::utils::dot_to_json {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

py::object counter_or_new(py::object counter) {
    return counter.is_none() ? bridge::import_attr("itertools", "count")() : counter;
}

py::object next_of(py::handle counter) { return bridge::builtin("next")(counter); }

void set_node_gvids(py::object level, py::object counter) {
    counter = counter_or_new(counter);
    if (!bridge::truthy(level.attr("get")("_gvid"))) {
        level.attr("set")("_gvid", next_of(counter));
    }
    for (py::handle subgraph : level.attr("get_subgraph_list")()) {
        subgraph.attr("set")("_gvid", next_of(counter));
        set_node_gvids(py::reinterpret_borrow<py::object>(subgraph), counter);
    }
    for (py::handle node : level.attr("get_node_list")()) {
        node.attr("set")("_gvid", next_of(counter));
    }
}

void set_edge_gvids(py::object level, py::object counter) {
    counter = counter_or_new(counter);
    for (py::handle subgraph : level.attr("get_subgraph_list")()) {
        set_edge_gvids(py::reinterpret_borrow<py::object>(subgraph), counter);
    }
    for (py::handle edge : level.attr("get_edge_list")()) {
        edge.attr("set")("_gvid", next_of(counter));
    }
}

py::object unquote(py::object text) {
    if (PyUnicode_Check(text.ptr())) {
        const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
        if (length >= 1 && PyUnicode_ReadChar(text.ptr(), 0) == '"' &&
            PyUnicode_ReadChar(text.ptr(), length - 1) == '"') {
            return py::reinterpret_steal<py::object>(
                PyUnicode_Substring(text.ptr(), 1, std::max<Py_ssize_t>(1, length - 1)));
        }
    }
    return text;
}

py::dict unquoted_attrs(py::object node_attrs) {
    py::dict out;
    for (auto [key, value] : py::dict(node_attrs)) {
        out[unquote(py::reinterpret_borrow<py::object>(key))] =
            unquote(py::reinterpret_borrow<py::object>(value));
    }
    return out;
}

py::object get_node_name(py::object node) { return unquote(node.attr("get_name")()); }

// Every node of `level` and below under its name as reported; a name met twice is refused.
void enumerate_node_names(py::handle level, py::dict &nodes_by_name) {
    for (py::handle node : level.attr("get_node_list")()) {
        py::object name = node.attr("get_name")();
        if (nodes_by_name.contains(name)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
        nodes_by_name[name] = node;
    }
    for (py::handle subgraph : level.attr("get_subgraph_list")()) {
        enumerate_node_names(subgraph, nodes_by_name);
    }
}

py::dict make_node(py::handle node) {
    py::dict entry = unquoted_attrs(node.attr("get_attributes")());
    entry["name"] = get_node_name(py::reinterpret_borrow<py::object>(node));
    return entry;
}

py::object gvid_of_endpoint(const py::dict &nodes_by_name, py::object endpoint) {
    PyObject *node = PyObject_GetItem(nodes_by_name.ptr(), endpoint.ptr()); // KeyError if absent
    if (node == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(node).attr("get")("_gvid");
}

py::tuple generate_nodes_and_edges(py::object level, py::dict nodes_by_name) {
    py::list nodes;
    py::list edges;
    py::list direct_child_nodes;
    for (py::handle subgraph : level.attr("get_subgraph_list")()) {
        py::dict entry = make_node(subgraph);
        nodes.append(entry);
        direct_child_nodes.append(entry);
        py::tuple inner =
            generate_nodes_and_edges(py::reinterpret_borrow<py::object>(subgraph), nodes_by_name);
        py::list children;
        for (py::handle child : py::reinterpret_borrow<py::list>(inner[2])) {
            children.append(child["_gvid"]);
        }
        entry["nodes"] = children;
        for (py::handle item : py::reinterpret_borrow<py::list>(inner[0])) {
            nodes.append(item);
        }
        for (py::handle item : py::reinterpret_borrow<py::list>(inner[1])) {
            edges.append(item);
        }
    }
    for (py::handle node : level.attr("get_node_list")()) {
        py::dict entry = make_node(node);
        nodes.append(entry);
        direct_child_nodes.append(entry);
    }
    for (py::handle edge : level.attr("get_edge_list")()) {
        py::dict entry = unquoted_attrs(edge.attr("get_attributes")());
        entry["tail"] = gvid_of_endpoint(nodes_by_name, edge.attr("get_source")());
        entry["head"] = gvid_of_endpoint(nodes_by_name, edge.attr("get_destination")());
        edges.append(entry);
    }
    return py::make_tuple(nodes, edges, direct_child_nodes);
}

py::object generate_json_lineage(py::object dot_lineage, py::object indent) {
    set_node_gvids(dot_lineage, py::none());
    set_edge_gvids(dot_lineage, py::none());
    py::dict nodes_by_name;
    enumerate_node_names(dot_lineage, nodes_by_name);
    py::tuple collected = generate_nodes_and_edges(dot_lineage, nodes_by_name);
    py::dict document;
    document["objects"] = collected[0];
    document["edges"] = collected[1];
    return bridge::import_attr("json", "dumps")(document, "indent"_a = indent);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Conversion of a DOT lineage graph into its JSON objects-and-edges form.";
    bridge::import_names(m, "typing", {"Any", "NewType", "Optional"});
    bridge::import_names(m, "typing_extensions", {"NotRequired", "TypedDict"});
    bridge::import_module_as(m, "pydot");
    m.attr("NodeName") = bridge::eval_in(m, "NewType('NodeName', str)");

    ClassDef("NodeDict")
        .bases("TypedDict")
        .doc("An object entry: a subgraph or node, with its number and name.")
        .field("name", "NodeName")
        .field("_gvid", "int")
        .field("nodes", "NotRequired[Optional[list[int]]]")
        .build(m);
    ClassDef("EdgeDict")
        .bases("TypedDict")
        .doc("An edge entry: its number and the numbers of its two ends.")
        .field("_gvid", "int")
        .field("head", "int")
        .field("tail", "int")
        .build(m);

    bridge::def(m, Function("unquote", "text: Any")
                       .returns("Any")
                       .doc("Text without one pair of enclosing double quotes; any other value "
                            "unchanged.")
                       .impl(&unquote));
    bridge::def(m, Function("unquoted_attrs", "node_attrs: dict")
                       .returns("dict")
                       .doc("A new attribute map with every key and value unquoted.")
                       .impl(&unquoted_attrs));
    bridge::def(m, Function("get_node_name", "node: Any")
                       .returns("NodeName")
                       .doc("The element's name without DOT quoting.")
                       .impl(&get_node_name));
    bridge::def(m, Function("set_node_gvids", "dot_lineage: Any, gvid_counter: Any = None")
                       .returns("None")
                       .doc("Number the graph, its subgraphs and its nodes in pre-order.")
                       .impl(&set_node_gvids));
    bridge::def(m, Function("set_edge_gvids", "dot_lineage: Any, gvid_counter: Any = None")
                       .returns("None")
                       .doc("Number the edges, those of the innermost subgraphs first.")
                       .impl(&set_edge_gvids));
    bridge::def(m,
                Function("_generate_nodes_and_edges", "dot_lineage: Any, all_nodes_by_name: dict")
                    .returns("tuple")
                    .doc("The object entries, edge entries and direct children of a level.")
                    .impl(&generate_nodes_and_edges));
    bridge::def(m,
                Function("generate_json_lineage", "dot_lineage: Any, indent: Optional[int] = None")
                    .returns("str")
                    .doc("The graph as JSON text with the keys \"objects\" and \"edges\"; the "
                         "graph's elements get their `_gvid` numbers stored on them.")
                    .impl(&generate_json_lineage));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils.dot_to_json",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::utils::dot_to_json
