// tamrix_helmsy.engine.entities.rca_config.rca_config: root-cause configurations: the tests to
// run at each node of a directed graph of test nodes, the graph's edges with their transition
// options, and the pool entries pairing a failing test with its configuration; and the records
// a root-cause analysis runs its tests on: captured datasets and models, and the test context
// that groups them.
//
// Every configuration is brought into normal form and checked when it is built: edges become
// (source, target, options) triples, nodes without an outgoing edge get an edge to the terminal
// node "T", and cycles, bad self loops, unknown entry points and unknown test nodes are refused.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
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

// --- records of captured values ----------------------------------------------------------------

py::object hash_sum(py::handle a, py::handle b) {
    return py::int_(py::hash(a)) + py::int_(py::hash(b));
}

// A dataset record hashes by its object and base flag only, so every record of one captured
// object lands in the same bucket whatever columns it was given.
py::object dataset_hash(py::object self) {
    return hash_sum(self.attr("object_id"), self.attr("base"));
}

py::object dataset_from_state(py::object cls, py::object astate, py::object is_base,
                              py::object column_filter) {
    py::object list = bridge::builtin("list");
    py::list features = list(astate.attr("features"));
    py::object name = py::str(",").attr("join")(astate.attr("names"));
    py::list columns;
    if (column_filter.is_none()) {
        columns = list(features);
    } else {
        py::set wanted(column_filter);
        py::set seen;
        for (py::handle feature : features) {
            if (wanted.contains(feature) && !seen.contains(feature)) {
                seen.add(feature);
                columns.append(feature);
            }
        }
        columns.attr("sort")();
    }
    const bool base = is_base.is_none() ? false : bridge::truthy(is_base);
    return cls("name"_a = name, "object_id"_a = astate.attr("object_id"), "state"_a = astate,
               "uri"_a = py::none(), "base"_a = base, "columns"_a = columns);
}

py::object model_from_state(py::object cls, py::object astate) {
    py::object name = py::str("AnonymousModel");
    for (py::handle first : astate.attr("names")) {
        name = py::reinterpret_borrow<py::object>(first);
        break;
    }
    return cls("name"_a = name, "state"_a = astate, "object_id"_a = astate.attr("object_id"),
               "uri"_a = py::none(), "trained"_a = false);
}

py::object get_datastate(py::handle dataset_cls, py::object object_id, py::object scan_results) {
    if (object_id.is_none()) {
        return py::none();
    }
    py::object state = scan_results.attr("get_dataframe_state_by_object_id")(object_id);
    if (state.is_none()) {
        return py::none();
    }
    return dataset_cls.attr("from_scanned_state")(state);
}

// Contexts compare through their parent sets, so a cycle of parent links would compare
// forever. A pair already being compared further up this thread's stack is taken as equal: if
// nothing else differs, the two cyclic structures are alike.
thread_local std::set<std::pair<PyObject *, PyObject *>> comparing_contexts;

class ComparingPair {
public:
    ComparingPair(PyObject *a, PyObject *b) : key_(a, b) {
        fresh_ = comparing_contexts.insert(key_).second;
    }
    ~ComparingPair() {
        if (fresh_) {
            comparing_contexts.erase(key_);
        }
    }
    bool fresh() const { return fresh_; }

private:
    std::pair<PyObject *, PyObject *> key_;
    bool fresh_;
};

constexpr const char *kContextFields[] = {
    "dataset", "dataset_labels",  "comparison_dataset", "comparison_dataset_labels",
    "model",   "parent_contexts", "entrypoint"};
constexpr std::size_t kContextDataFields = 5;

bool context_equal(py::handle cls, py::object self, py::object other) {
    if (self.is(other)) {
        return true;
    }
    if (!py::isinstance(other, cls)) {
        return false;
    }
    ComparingPair guard(self.ptr(), other.ptr());
    if (!guard.fresh()) {
        return true;
    }
    for (const char *field : kContextFields) {
        if (!self.attr(field).equal(other.attr(field))) {
            return false;
        }
    }
    return true;
}

py::object context_hash(py::object self) {
    py::object total = py::int_(0);
    for (std::size_t i = 0; i < kContextDataFields; ++i) {
        total = total + py::int_(py::hash(self.attr(kContextFields[i])));
    }
    return total;
}

py::object name_or_none(py::handle record) {
    return record.is_none() ? py::str("None") : py::str(record.attr("name"));
}

py::object record_or_none(py::handle record) {
    return record.is_none() ? py::str("None") : py::str(record);
}

py::object context_text(py::object self) {
    py::list parts;
    parts.append(py::str("Base Dataset = ") + name_or_none(self.attr("dataset")) +
                 py::str(", Base Label Dataset = ") + record_or_none(self.attr("dataset_labels")));
    parts.append(py::str("Comparison Dataset = ") + name_or_none(self.attr("comparison_dataset")) +
                 py::str(", Comparison Label Dataset = ") +
                 record_or_none(self.attr("comparison_dataset_labels")));
    parts.append(py::str("Model = ") + name_or_none(self.attr("model")));
    return py::str(", ").attr("join")(parts);
}

py::object context_from_test(py::handle m, py::object test_config, py::object scan_results) {
    py::object dataset_cls = m.attr("TamrixDataset");
    py::object parameters = test_config.attr("parameters");
    py::object get = parameters.attr("get");
    py::object model_state = py::none();
    py::object model_id = get("model");
    if (bridge::truthy(model_id)) {
        model_state = scan_results.attr("get_model_state_by_object_id")(model_id);
    }
    py::dict fields;
    for (auto [field, parameter] :
         {std::pair{"dataset", "dataset"}, std::pair{"dataset_labels", "dataset_label"},
          std::pair{"comparison_dataset", "comparison_dataset"},
          std::pair{"comparison_dataset_labels", "comparison_dataset_label"}}) {
        fields[field] = get_datastate(dataset_cls, get(parameter), scan_results);
    }
    fields["model"] = model_state.is_none()
                          ? py::none()
                          : m.attr("TamrixModel").attr("from_scanned_state")(model_state);
    py::object context = bridge::call(m.attr("TamrixTestContext"), py::tuple(), fields);
    py::list features;
    if (bridge::truthy(test_config.attr("requires_dataset_features"))) {
        // A recommended test leaves "features" null until the user picks columns: null means
        // every feature of the base dataset, as a missing entry does.
        py::object chosen = get("features");
        features = bridge::builtin("list")(
            chosen.is_none() ? context.attr("dataset").attr("state").attr("features") : chosen);
        context.attr("dataset").attr("columns") = features;
        py::object comparison = context.attr("comparison_dataset");
        if (!comparison.is_none()) {
            comparison.attr("columns") = features;
        }
    }
    context.attr("base_features") = features;
    return context;
}

py::object model_test_contexts(py::handle m, py::object cls, py::object astate) {
    py::object model = cls.attr("from_scanned_state")(astate);
    py::object dataset = m.attr("TamrixDataset").attr("from_scanned_state");
    py::object context_cls = m.attr("TamrixTestContext");
    py::object validation = astate.attr("validation_dataset");
    py::object training = astate.attr("training_dataset");
    py::object labels = astate.attr("training_labels");
    py::list contexts;
    if (!bridge::truthy(training) || !bridge::truthy(labels)) {
        return contexts;
    }
    if (bridge::truthy(validation)) {
        py::list data = bridge::builtin("list")(validation);
        py::list data_labels = bridge::builtin("list")(astate.attr("validation_labels"));
        const std::size_t n = std::min(data.size(), data_labels.size());
        for (std::size_t i = 0; i < n; ++i) {
            contexts.append(context_cls(
                "dataset"_a = dataset(training), "dataset_labels"_a = dataset(labels),
                "comparison_dataset"_a = dataset(data[i]),
                "comparison_dataset_labels"_a = dataset(data_labels[i]), "model"_a = model));
        }
        return contexts;
    }
    contexts.append(context_cls("dataset"_a = dataset(training),
                                "dataset_labels"_a = dataset(labels), "model"_a = model));
    return contexts;
}

constexpr const char *kDatasetDoc =
    "A captured dataset named for a root-cause analysis: its variable names, the captured state, "
    "the base flag and the columns its tests use";
constexpr const char *kDatasetFromStateDoc =
    "The record of a captured data state: all its features as columns, or the sorted features "
    "that `column_filter` also names";
constexpr const char *kModelContextsDoc =
    "The test contexts pairing the model's training data with each of its validation data";
constexpr const char *kContextDoc =
    "The datasets and model one test runs on during a root-cause analysis, with the links to the "
    "contexts formed from its lineage parents";
constexpr const char *kFromTestDoc =
    "The context of a configured test, its datasets and model taken from the scan result by the "
    "object ids in the test's parameters";

constexpr const char *kApplyOverridesDoc =
    "Copy the failing test's parameters into the node tests' parameters as config_overrides "
    "directs, in place";

} // namespace

// The records a root-cause analysis runs its tests on, over the states of a code scan.
static void init_context_records(bridge::Module &m) {
    bridge::import_names(m, "typing", {"Set"});
    bridge::import_names(m, "pydantic", {"ConfigDict", "Field"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner",
                         {"AbstractDataState", "ModelState"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.test_config", {"EntityTest"});
    bridge::import_names(m, "tamrix_helmsy.engine.interfaces.scanner",
                         {"AbstractCodeScannerResult"});
    py::object classmethod = bridge::builtin("classmethod");
    py::object config = bridge::eval_in(m, "ConfigDict(arbitrary_types_allowed=True)");
    py::object module = m;

    ClassDef("TamrixDataset")
        .bases("BaseModel")
        .doc(kDatasetDoc)
        .attr("model_config", config)
        .field("name", "str")
        .field("object_id", "Optional[int]", py::none())
        .field("state", "AbstractDataState", bridge::eval_in(m, "Field(repr=False)"))
        .field("uri", "Optional[str]", py::none())
        .field("base", "bool")
        .field("config", "Dict[Any, Any]", bridge::eval_in(m, "Field(default_factory=dict)"))
        .field("columns", "List[str]", bridge::eval_in(m, "Field(default_factory=list)"))
        .method(Function("__hash__", "self").returns("int").impl(&dataset_hash))
        .classmethod(Function("from_scanned_state",
                              "cls, astate: AbstractDataState, is_base: Optional[bool] = None, "
                              "column_filter: Optional[List[str]] = None")
                         .returns("'TamrixDataset'")
                         .doc(kDatasetFromStateDoc)
                         .impl(&dataset_from_state))
        .build(m);

    ClassDef("TamrixModel")
        .bases("BaseModel")
        .doc("A captured model named for a root-cause analysis")
        .attr("model_config", config)
        .field("name", "str")
        .field("state", "ModelState", bridge::eval_in(m, "Field(repr=False)"))
        .field("object_id", "Optional[int]", py::none())
        .field("uri", "Optional[str]", py::none())
        .field("trained", "bool")
        // The object id is the hash; a record without one cannot be hashed.
        .method(Function("__hash__", "self").returns("int").impl([](py::object self) {
            return self.attr("object_id");
        }))
        .classmethod(Function("from_scanned_state", "cls, astate: ModelState")
                         .returns("'TamrixModel'")
                         .doc("The record of a captured model, named after its first variable "
                              "name or \"AnonymousModel\"")
                         .impl(&model_from_state))
        .classmethod(Function("get_test_contexts", "cls, astate: ModelState")
                         .returns("'List[TamrixTestContext]'")
                         .doc(kModelContextsDoc)
                         .impl([module](py::object cls, py::object astate) {
                             return model_test_contexts(module, cls, astate);
                         }))
        .build(m);

    bridge::def(m, Function("get_datastate",
                            "object_id: Optional[Any], scan_results: AbstractCodeScannerResult")
                       .returns("Optional[TamrixDataset]")
                       .doc("The dataset record of the captured data state with this object id, "
                            "or None")
                       .impl([module](py::object object_id, py::object scan_results) {
                           return get_datastate(module.attr("TamrixDataset"), object_id,
                                                scan_results);
                       }));

    auto context_cls = std::make_shared<py::object>();
    *context_cls =
        ClassDef("TamrixTestContext")
            .bases("BaseModel")
            .doc(kContextDoc)
            .attr("model_config", config)
            .field("dataset", "TamrixDataset")
            .field("dataset_labels", "Optional[TamrixDataset]", py::none())
            .field("comparison_dataset", "Optional[TamrixDataset]", py::none())
            .field("comparison_dataset_labels", "Optional[TamrixDataset]", py::none())
            .field("model", "Optional[TamrixModel]", py::none())
            .field("entrypoint", "Optional[str]", py::none())
            // The lineage links stay out of the printed form: they lead back to this context.
            .field("parent_contexts", "Set['TamrixTestContext']",
                   bridge::eval_in(m, "Field(default_factory=set, repr=False)"))
            .field("child_context", "Optional['TamrixTestContext']",
                   bridge::eval_in(m, "Field(default=None, repr=False)"))
            .field("base_features", "List[str]", bridge::eval_in(m, "Field(default_factory=list)"))
            .method(Function("__hash__", "self").returns("int").impl(&context_hash))
            .method(Function("__eq__", "self, other")
                        .returns("bool")
                        .impl([context_cls](py::object self, py::object other) {
                            return context_equal(*context_cls, self, other);
                        }))
            .method(Function("__str__", "self")
                        .returns("str")
                        .doc("The datasets and the model of the context, by name")
                        .impl(&context_text))
            .staticmethod(
                Function("from_test",
                         "test_config: EntityTest, scan_results: AbstractCodeScannerResult")
                    .returns("'TamrixTestContext'")
                    .doc(kFromTestDoc)
                    .impl([module](py::object test_config, py::object scan_results) {
                        return context_from_test(module, test_config, scan_results);
                    }))
            .build(m);
    context_cls->attr("model_rebuild")();
}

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

    init_context_records(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.entities.rca_config.rca_config", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::entities::rca_config::rca_config
