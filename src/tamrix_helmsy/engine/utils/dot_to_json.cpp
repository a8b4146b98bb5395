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

// --- the debug command ------------------------------------------------------------------------

constexpr const char *kOutputOption = "--output-dir";

// Writes `text` to `path` for this user alone: a link in its place is not followed, and a file
// that another user owns is not overwritten (the default folder is the shared temporary one).
// Refuses, before the script runs, a file name that is a link or another user's file.
void check_own_file(py::handle path) {
    py::object os = bridge::import_module("os");
    py::object stat;
    try {
        stat = os.attr("lstat")(path);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_FileNotFoundError)) {
            return;
        }
        throw;
    }
    const bool link = bridge::truthy(bridge::import_attr("stat", "S_ISLNK")(stat.attr("st_mode")));
    if (link || !py::object(stat.attr("st_uid")).equal(os.attr("geteuid")())) {
        bridge::raise(PyExc_PermissionError,
                      bridge::str(path) +
                          " is a link or belongs to another user; name another "
                          "folder with " +
                          kOutputOption + ".");
    }
}

void write_own_file(py::handle path, py::handle text) {
    py::object os = bridge::import_module("os");
    const int flags = py::cast<int>(os.attr("O_WRONLY")) | py::cast<int>(os.attr("O_CREAT")) |
                      py::cast<int>(os.attr("O_NOFOLLOW"));
    py::object fd = os.attr("open")(path, flags, 0600);
    try {
        py::object stat = os.attr("fstat")(fd);
        if (!py::object(stat.attr("st_uid")).equal(os.attr("geteuid")())) {
            bridge::raise(PyExc_PermissionError,
                          bridge::str(path) +
                              " belongs to another user; name another folder "
                              "with " +
                              kOutputOption + ".");
        }
        os.attr("ftruncate")(fd, 0);
        py::object data = text.attr("encode")("utf-8");
        os.attr("write")(fd, data);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

int dot_to_json_main(py::handle module) {
    py::object sys = bridge::import_module("sys");
    py::object os = bridge::import_module("os");
    py::list argv(sys.attr("argv"));
    py::list args;
    py::object folder = py::str("/tmp");
    const std::string option = kOutputOption;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string arg = bridge::str(argv[i]);
        if (i > 0 && arg == option && i + 1 < argv.size()) {
            folder = argv[++i];
        } else if (i > 0 && arg.rfind(option + "=", 0) == 0) {
            folder = py::str(arg.substr(option.size() + 1));
        } else {
            args.append(argv[i]);
        }
    }
    if (args.size() < 2) {
        const std::string command = args.empty() ? "tamrix-dot-to-json" : bridge::str(args[0]);
        py::object stderr_stream = sys.attr("stderr");
        stderr_stream.attr("write")("Usage: " + command + " script.py [" + option + " DIR]\n");
        stderr_stream.attr("flush")();
        return 1;
    }
    py::object path_module = os.attr("path");
    folder = path_module.attr("abspath")(folder);
    py::object dot_file = path_module.attr("join")(folder, "dot_to_json.dot");
    py::object json_file = path_module.attr("join")(folder, "dot_to_json.json");
    check_own_file(dot_file);
    check_own_file(json_file);
    py::object script = path_module.attr("abspath")(args[1]);
    os.attr("chdir")(path_module.attr("dirname")(script));
    py::object text =
        bridge::import_attr("pathlib", "Path")(script).attr("read_text")("encoding"_a = "utf-8");
    py::dict scan_globals;
    scan_globals["__file__"] = path_module.attr("normpath")(args[1]);
    py::object scanner = bridge::import_attr(
        "tamrix_helmsy.engine.implementations.scanner.code_scanner", "DebuggerCodeScanner")();
    py::object result = scanner.attr("scan_code")(text, "scan_globals"_a = scan_globals);
    py::object dot_text = result.attr("create_full_lineage_graph")("graph_format"_a = "dot");
    write_own_file(dot_file, dot_text);
    py::object graphs = bridge::import_attr("pydot", "graph_from_dot_data")(dot_text);
    if (!bridge::truthy(graphs)) {
        bridge::raise_value_error("The lineage in DOT form could not be read back: " +
                                  bridge::str(dot_file));
    }
    write_own_file(json_file, module.attr("generate_json_lineage")(graphs[py::int_(0)]));
    return 0;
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
    py::handle module = m;
    bridge::def(m, Function("main")
                       .returns("int")
                       .doc("The lineage debug command: scan the script named by the first "
                            "argument and write its lineage as dot_to_json.dot and "
                            "dot_to_json.json into /tmp (or the folder given with --output-dir); "
                            "returns the exit status.")
                       .impl([module]() { return dot_to_json_main(module); }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.utils.dot_to_json",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::utils::dot_to_json
