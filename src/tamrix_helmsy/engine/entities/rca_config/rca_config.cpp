// tamrix_helmsy.engine.entities.rca_config.rca_config: root-cause configurations: the tests to
// run at each node of a directed graph of test nodes, the graph's edges with their transition
// options, and the pool entries pairing a failing test with its configuration.
//
// Every configuration is brought into normal form and checked when it is built: edges become
// (source, target, options) triples, nodes without an outgoing edge get an edge to the terminal
// node "T", and cycles, bad self loops, unknown entry points and unknown test nodes are refused.
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::entities::rca_config::rca_config {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr int kMinEdgeComponents = 2;
constexpr const char *kTerminal = "T";

// networkx warns when two of its back ends register the same name; the warning says nothing
// to our users, so it is silenced for this one import and the filters are restored after.
py::object import_networkx() {
    py::object catcher = bridge::import_attr("warnings", "catch_warnings")();
    catcher.attr("__enter__")();
    py::object nx;
    try {
        bridge::import_attr("warnings", "filterwarnings")(
            "ignore", "message"_a = "networkx backend defined more than once: nx-loopback");
        nx = bridge::import_module("networkx");
    } catch (...) {
        catcher.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    catcher.attr("__exit__")(py::none(), py::none(), py::none());
    return nx;
}

bool is_text(py::handle value) { return py::isinstance<py::str>(value); }

bool is_sequence(py::handle value) {
    return py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value);
}

[[noreturn]] void invalid_edge(py::handle edge) {
    bridge::raise_value_error("Invalid edge " + bridge::repr(edge) +
                              ". A valid edge must be a tuple with at least " +
                              std::to_string(kMinEdgeComponents) + " members.");
}

// Edge form: a graph is a list of edges, an edge a list or tuple whose first two members are
// node labels (text). Anything else gets the edge-form message instead of a raw error from the
// member count or the graph library: a text edge would otherwise count its characters.
void check_edge_form(py::handle graph) {
    if (!is_sequence(graph)) {
        invalid_edge(graph);
    }
    for (py::handle edge : graph) {
        if (!is_sequence(edge) || py::len(edge) < kMinEdgeComponents ||
            !is_text(edge[py::int_(0)]) || !is_text(edge[py::int_(1)])) {
            invalid_edge(edge);
        }
    }
}

py::object pair_graph(py::handle nx, py::handle graph) {
    py::list pairs;
    for (py::handle edge : graph) {
        pairs.append(py::make_tuple(edge[py::int_(0)], edge[py::int_(1)]));
    }
    return nx.attr("DiGraph")(pairs);
}

// The graph view with each edge's options dumped in native form; null options stand for the
// default options when `null_as_default`, and carry no attributes otherwise.
py::object attributed_graph(py::handle nx, py::handle graph, py::handle options_cls,
                            bool null_as_default) {
    py::list triples;
    for (py::handle edge : graph) {
        py::object options = edge[py::int_(2)];
        py::object attributes;
        if (!options.is_none()) {
            attributes = options.attr("model_dump")();
        } else if (null_as_default) {
            attributes = options_cls().attr("model_dump")();
        } else {
            attributes = py::dict();
        }
        triples.append(py::make_tuple(edge[py::int_(0)], edge[py::int_(1)], attributes));
    }
    return nx.attr("DiGraph")(triples);
}

constexpr const char *kApplyOverridesDoc =
    "Copy the failing test's parameters into the node tests' parameters as config_overrides "
    "directs, in place";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Root-cause configuration records and their validation";
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "pydantic", {"BaseModel", "field_validator", "model_validator"});
    bridge::import_names(m, "tamrix_helmsy.engine.utils.semver_pydantic",
                         {"TamrixSemanticVersion"});
    py::object nx = import_networkx();
    m.attr("nx") = nx;
    m.attr("MIN_EDGE_COMPONENTS") = py::int_(kMinEdgeComponents);
    py::object classmethod = bridge::builtin("classmethod");

    ClassDef("TransitionCondition")
        .bases("str, Enum")
        .doc("When an edge of the root-cause graph may be followed")
        .attr("success", py::str("success"))
        .attr("failure", py::str("failure"))
        .attr("either", py::str("either"))
        .build(m);

    ClassDef("LineageTransitionOption")
        .bases("str, Enum")
        .doc("The lineage along which parent contexts are formed")
        .attr("COMPARISON", py::str("COMPARISON"))
        .attr("BASE", py::str("BASE"))
        .attr("COMPARISON_LABEL", py::str("COMPARISON_LABEL"))
        .attr("BASE_LABEL", py::str("BASE_LABEL"))
        .build(m);

    py::object options_cls =
        ClassDef("TamrixRCATransitionOptions")
            .bases("BaseModel")
            .doc("The options of one edge of the root-cause graph")
            .field("condition", "TransitionCondition",
                   bridge::eval_in(m, "TransitionCondition.either"))
            .field("switch_to_parent_context", "bool", py::bool_(false))
            .field("lineage_transition_option", "LineageTransitionOption",
                   bridge::eval_in(m, "LineageTransitionOption.BASE"))
            .field("maintain_base_comparison_linkage", "bool", py::bool_(false))
            .field("feature_filter", "bool", py::bool_(false))
            .build(m);

    ClassDef("TamrixTests")
        .bases("BaseModel")
        .doc("The tests to run at each node of a root-cause graph, with their parameters")
        .field("nodes", "Dict[str, List[str]]")
        .field("config", "Dict[str, Dict[str, Dict[str, Any]]]")
        .field("config_overrides", "Optional[Dict[str, Dict[str, Dict[str, str]]]]", py::none())
        .build(m);

    py::object failure = m.attr("TransitionCondition").attr("failure");
    py::object success = m.attr("TransitionCondition").attr("success");
    bridge::def(
        m, Function("process_edge", "anedge")
               .doc("The normal form (source, target, options or None) of one edge")
               .impl([options_cls, failure, success](py::object anedge) -> py::tuple {
                   py::object source = anedge[py::int_(0)];
                   py::object target = anedge[py::int_(1)];
                   if (py::len(anedge) == kMinEdgeComponents) {
                       return py::make_tuple(source, target, options_cls());
                   }
                   py::object third = anedge[py::int_(2)];
                   if (py::isinstance<py::bool_>(third)) {
                       return py::make_tuple(
                           source, target,
                           options_cls("condition"_a = third.cast<bool>() ? failure : success));
                   }
                   if (third.is_none() || py::isinstance(third, options_cls)) {
                       return py::make_tuple(source, target, third);
                   }
                   return py::make_tuple(source, target, options_cls.attr("model_validate")(third));
               }));
    py::object process_edge = m.attr("process_edge");

    ClassDef("TamrixRCA")
        .bases("BaseModel")
        .doc("The edges of a root-cause graph and its default entry point")
        .field("graph", "List[Tuple[str, str, Optional[TamrixRCATransitionOptions]]]")
        .field("default_entrypoint", "str")
        .decorated(Function("validate_graph_no_cycles", "cls, value")
                       .doc("Refuse a graph with a cycle through two or more nodes")
                       .impl([nx](py::object, py::object value) {
                           py::object cycles = nx.attr("simple_cycles")(pair_graph(nx, value));
                           for (py::handle cycle : cycles) {
                               if (py::len(cycle) >= 2) {
                                   bridge::raise_value_error(
                                       "Found one cycle for the nodes \"" +
                                       bridge::repr(bridge::builtin("list")(cycle)) +
                                       "\". The RCA graph cannot contain cycles.");
                               }
                           }
                           return value;
                       }),
                   {classmethod})
        // Declared before validate_graph_edges: "before" checks run last-declared first, so this
        // one sees the completed edge list.
        .decorated(Function("validate_graph_not_empty", "cls, value")
                       .doc("Refuse an empty graph")
                       .impl([](py::object, py::object value) {
                           if (is_sequence(value) && py::len(value) == 0) {
                               bridge::raise_value_error("Empty DAG for RCA graph.");
                           }
                           return value;
                       }),
                   {classmethod, bridge::eval_in(m, "field_validator('graph', mode='before')")})
        .decorated(
            Function("validate_graph_edges", "cls, value")
                .doc("Check the edge form and cycles, bring every edge into normal form and end "
                     "every path at the terminal node T")
                .impl([process_edge](py::object cls, py::object value) {
                    check_edge_form(value);
                    cls.attr("validate_graph_no_cycles")(value);
                    py::list edges;
                    for (py::handle edge : value) {
                        edges.append(process_edge(edge));
                    }
                    py::set sources;
                    for (py::handle edge : edges) {
                        if (bridge::str(edge[py::int_(0)]) == kTerminal) {
                            bridge::raise_value_error("The terminal node \"T\" canot be used as a "
                                                      "non-terminal node.");
                        }
                        sources.add(edge[py::int_(0)]);
                    }
                    // Labels in order of first appearance, so the added edges follow the graph.
                    py::dict dead_ends;
                    for (py::handle edge : edges) {
                        for (int i = 0; i < 2; ++i) {
                            py::object label = edge[py::int_(i)];
                            if (!sources.contains(label) && bridge::str(label) != kTerminal) {
                                dead_ends[label] = py::none();
                            }
                        }
                    }
                    for (auto item : dead_ends) {
                        edges.append(py::make_tuple(item.first, kTerminal, py::none()));
                    }
                    return edges;
                }),
            {classmethod, bridge::eval_in(m, "field_validator('graph', mode='before')")})
        .decorated(
            Function("validate_graph_invalid_self_cycles", "cls, value")
                .doc("Refuse a self loop that does not switch to the parent context")
                .impl([nx, options_cls](py::object, py::object value) {
                    py::object graph = attributed_graph(nx, value, options_cls, false);
                    for (py::handle loop : nx.attr("selfloop_edges")(graph, "data"_a = true)) {
                        py::object data = loop[py::int_(2)];
                        if (!data.attr("get")("switch_to_parent_context", false)
                                 .is(py::bool_(true))) {
                            bridge::raise_value_error(
                                "Self loops with no context switch " +
                                bridge::repr(py::make_tuple(loop[py::int_(0)], loop[py::int_(1)])) +
                                " are not allowed.");
                        }
                    }
                    return value;
                }),
            {classmethod, bridge::eval_in(m, "field_validator('graph')")})
        .decorated(Function("check_entry_point_exists", "self")
                       .doc("Refuse a default entry point that is not the source of an edge")
                       .impl([](py::object self) {
                           py::object entry = self.attr("default_entrypoint");
                           for (py::handle edge : self.attr("graph")) {
                               if (py::object(edge[py::int_(0)]).equal(entry)) {
                                   return self;
                               }
                           }
                           bridge::raise_value_error("Unknown default entry point \"" +
                                                     bridge::str(entry) + "\" for RCA graph.");
                       }),
                   {bridge::eval_in(m, "model_validator(mode='after')")})
        .build(m);

    ClassDef("RCAConfig")
        .bases("BaseModel")
        .doc("One root-cause configuration: the tests per node and the graph between the nodes")
        .field("tests", "TamrixTests")
        .field("rca", "TamrixRCA")
        .decorated(
            Function("_check_rca_config", "self")
                .doc("Check the test nodes against the graph")
                .impl([](py::object self) {
                    py::object nodes = self.attr("tests").attr("nodes");
                    for (auto item : py::reinterpret_borrow<py::dict>(nodes)) {
                        const std::string label = bridge::str(item.first);
                        if (label == kTerminal) {
                            bridge::raise_value_error("The label \"T\" is reserved and cannot be "
                                                      "used as a test node label.");
                        }
                        if (py::len(item.second) == 0) {
                            bridge::raise_value_error("The label \"" + label +
                                                      "\" has no tests associated with it.");
                        }
                        for (py::handle test : item.second) {
                            if (bridge::str(test.attr("strip")()).empty()) {
                                bridge::raise_value_error("Empty string test found for node \"" +
                                                          label + "\"");
                            }
                        }
                    }
                    for (py::handle edge : self.attr("rca").attr("graph")) {
                        py::object source = edge[py::int_(0)];
                        if (!nodes.contains(source) && bridge::str(source) != kTerminal) {
                            bridge::raise_value_error("Unable to find node \"" +
                                                      bridge::str(source) + "\" in test nodes.");
                        }
                    }
                    return self;
                }),
            {bridge::eval_in(m, "model_validator(mode='after')")})
        .method(Function("apply_test_overrides", "self, test_parameters: Dict[str, Any]")
                    .returns("None")
                    .doc(kApplyOverridesDoc)
                    .impl([](py::object self, py::object test_parameters) {
                        py::object tests = self.attr("tests");
                        py::object overrides = tests.attr("config_overrides");
                        if (overrides.is_none()) {
                            return;
                        }
                        py::object config = tests.attr("config");
                        py::object deepcopy = bridge::import_attr("copy", "deepcopy");
                        for (auto node : py::reinterpret_borrow<py::dict>(overrides)) {
                            if (!config.contains(node.first)) {
                                continue;
                            }
                            py::object node_config = config[node.first];
                            for (auto test : py::reinterpret_borrow<py::dict>(node.second)) {
                                if (!node_config.contains(test.first)) {
                                    continue;
                                }
                                py::object params = node_config[test.first];
                                for (auto pair : py::reinterpret_borrow<py::dict>(test.second)) {
                                    if (test_parameters.contains(pair.second)) {
                                        params[pair.first] = deepcopy(
                                            test_parameters[py::reinterpret_borrow<py::object>(
                                                pair.second)]);
                                    }
                                }
                            }
                        }
                    }))
        .property(Function("rca_networkx_graph", "self")
                      .doc("The graph as a networkx DiGraph whose edge data are the edge options")
                      .impl([nx, options_cls](py::object self) {
                          return attributed_graph(nx, self.attr("rca").attr("graph"), options_cls,
                                                  true);
                      }))
        .build(m);

    ClassDef("RCARecommenderConfig")
        .bases("BaseModel")
        .doc("A pool entry: the root-cause configuration to run when the named test fails")
        .field("test_name", "str")
        .field("test_version", "TamrixSemanticVersion")
        .field("rca_config", "RCAConfig")
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.rca_config.rca_config", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::rca_config::rca_config
