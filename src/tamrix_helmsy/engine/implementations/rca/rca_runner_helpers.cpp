// tamrix_helmsy.engine.implementations.rca.rca_runner_helpers: where a root-cause walk goes
// after a node's tests (which edges, and on which contexts: the same one, or copies in which
// one dataset moved to a parent in the captured lineage), and the rewrite of a test
// configuration for the context it runs in.
//
// The functions call each other through the module's namespace, as Python functions do, so a
// caller that replaces one of them sees the others use it.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::implementations::rca::rca_runner_helpers {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
using O = py::object;

namespace {

constexpr const char *kUnknownLineage = "Unknown data lineage transition specified.";

bool equal(py::handle a, py::handle b) {
    return py::reinterpret_borrow<O>(a).equal(py::reinterpret_borrow<O>(b));
}

O member(py::handle m, const char *enumeration, const char *name) {
    return m.attr(enumeration).attr(name);
}

bool is_valid_transition(py::handle m, O agraph, O anedge, O current_node_has_issues) {
    O condition = agraph.attr("edges")[anedge][py::str("condition")];
    const bool issues = bridge::truthy(current_node_has_issues);
    if (equal(condition, member(m, "TransitionCondition", "either"))) {
        return true;
    }
    if (equal(condition, member(m, "TransitionCondition", "success"))) {
        return !issues;
    }
    if (equal(condition, member(m, "TransitionCondition", "failure"))) {
        return issues;
    }
    return false;
}

py::list candidate_transitions(py::handle m, O rca_graph, O node, O context, O issue_features,
                               O node_issues_stack) {
    bool issues = false;
    for (py::handle flag : node_issues_stack) {
        if (bridge::truthy(flag)) {
            issues = true;
            break;
        }
    }
    py::list pairs;
    O edges = rca_graph.attr("edges");
    py::list node_list;
    node_list.append(node);
    for (py::handle edge : edges(node_list)) {
        O data = edges[edge];
        py::list contexts;
        if (!bridge::truthy(data[py::str("switch_to_parent_context")])) {
            contexts.append(context);
        } else {
            O filter =
                bridge::truthy(data[py::str("feature_filter")]) ? issue_features : py::none();
            contexts = m.attr("get_valid_parent_contexts")(
                "rcacontext"_a = context, "feature_filter"_a = filter,
                "data_lineage_transition_options"_a = data[py::str("lineage_transition_option")],
                "maintain_base_comparison_linkage"_a =
                    data[py::str("maintain_base_comparison_linkage")]);
        }
        O target = py::str(edge[py::int_(1)]);
        for (py::handle candidate : contexts) {
            if (bridge::truthy(
                    m.attr("is_valid_transition")("agraph"_a = rca_graph, "anedge"_a = edge,
                                                  "current_node_has_issues"_a = issues))) {
                pairs.append(py::make_tuple(target, candidate));
            }
        }
    }
    return pairs;
}

py::list parent_contexts(py::handle m, O rcacontext, O feature_filter, O entrypoint, O option,
                         O linkage) {
    O resolved = entrypoint.is_none() ? O(rcacontext.attr("entrypoint")) : entrypoint;
    const char *field = nullptr;
    for (auto [name, context_field] :
         {std::pair{"BASE", "dataset"}, std::pair{"COMPARISON", "comparison_dataset"},
          std::pair{"COMPARISON_LABEL", "comparison_dataset_labels"},
          std::pair{"BASE_LABEL", "dataset_labels"}}) {
        if (equal(option, member(m, "LineageTransitionOption", name))) {
            field = context_field;
            break;
        }
    }
    if (field == nullptr) {
        bridge::raise(PyExc_NotImplementedError, kUnknownLineage);
    }
    O moving = rcacontext.attr(field);
    py::list made;
    if (moving.is_none()) {
        return made;
    }
    O required = bridge::builtin("set")(rcacontext.attr("base_features"));
    O parents = m.attr("get_valid_parent_datastates")("dataset"_a = moving,
                                                      "feature_filter"_a = feature_filter,
                                                      "required_base_features"_a = required);
    for (py::handle parent : parents) {
        py::dict update;
        update[field] = parent;
        update["entrypoint"] = resolved;
        update["child_context"] = rcacontext;
        update["parent_contexts"] = py::set();
        made.append(rcacontext.attr("model_copy")("update"_a = update));
    }
    O comparison = rcacontext.attr("comparison_dataset");
    if (!bridge::truthy(linkage) || comparison.is_none()) {
        return made;
    }
    O base_state = rcacontext.attr("dataset").attr("state");
    O comparison_state = comparison.attr("state");
    O nodes_in_path =
        base_state.attr("get_all_states_between")("parent_state"_a = comparison_state);
    if (equal(option, member(m, "LineageTransitionOption", "BASE"))) {
        py::list kept;
        for (py::handle context : made) {
            O state = context.attr("dataset").attr("state");
            if (nodes_in_path.contains(state) || equal(state, comparison_state)) {
                kept.append(context);
            }
        }
        return kept;
    }
    if (equal(option, member(m, "LineageTransitionOption", "COMPARISON"))) {
        // The comparison dataset climbs while the base dataset still descends from it: a new
        // comparison state that is the base state itself or one of its ancestors keeps the pair
        // linked.
        py::list kept;
        for (py::handle context : made) {
            O state = context.attr("comparison_dataset").attr("state");
            if (equal(state, base_state) ||
                bridge::truthy(base_state.attr("is_descendent")("candidate_state"_a = state))) {
                kept.append(context);
            }
        }
        return kept;
    }
    return made;
}

py::list parent_datastates(py::handle m, O dataset, O feature_filter, O required_base_features) {
    const bool requires_features = bridge::truthy(required_base_features);
    O from_state = m.attr("TamrixDataset").attr("from_scanned_state");
    py::list records;
    O data_state = m.attr("AbstractDataState");
    for (py::handle parent : dataset.attr("state").attr("parent")) {
        // A frame built from a random generator, a model's predictions or any other captured
        // value has that value among its parents; only data can take a dataset's place.
        if (!py::isinstance(parent, data_state)) {
            continue;
        }
        bool valid = true;
        O features;
        if (!feature_filter.is_none()) {
            features = bridge::builtin("list")(parent.attr("features"));
            valid = false;
            if (!requires_features) {
                O present = parent.attr("feature_present_in_datastate");
                for (py::handle name : feature_filter) {
                    if (bridge::truthy(present("afeature"_a = name))) {
                        valid = true;
                        break;
                    }
                }
            } else {
                valid = true;
                for (py::handle name : required_base_features) {
                    if (!features.contains(name)) {
                        valid = false;
                        break;
                    }
                }
            }
        }
        if (!valid) {
            continue;
        }
        O column_filter = py::none();
        if (!feature_filter.is_none()) {
            py::list names;
            for (py::handle name : feature_filter) {
                if (features.contains(name)) {
                    names.append(name);
                }
            }
            names.attr("sort")();
            column_filter = names;
        }
        records.append(from_state("astate"_a = parent, "is_base"_a = false,
                                  "column_filter"_a = column_filter));
    }
    return records;
}

void update_parameter_and_metadata(O test_config, O akey, O asubkey, O parameter_value,
                                   O metadata_value) {
    test_config.attr("parameters")[akey] = parameter_value;
    O metadata = test_config.attr("metadata");
    if (!metadata.contains("parameters")) {
        metadata[py::str("parameters")] = py::dict();
    }
    O parameters = metadata[py::str("parameters")];
    if (!parameters.contains(akey)) {
        parameters[akey] = py::dict();
    }
    parameters[akey][asubkey] = metadata_value;
}

O update_config_with_context(py::handle m, O test_config, O current_context) {
    O copy = test_config.attr("model_copy")("deep"_a = true);
    O parameters = copy.attr("parameters");
    O model = current_context.attr("model");
    if (!model.is_none()) {
        parameters[py::str("model")] = model.attr("state").attr("object_id");
    }
    O base_features = current_context.attr("base_features");
    if (parameters.contains("features") && bridge::truthy(base_features)) {
        parameters[py::str("features")] = base_features;
    }
    O update = m.attr("update_parameter_and_metadata");
    auto write = [&](const char *key, py::handle record) {
        update("test_config"_a = copy, "akey"_a = key, "asubkey"_a = "features",
               "parameter_value"_a = record.attr("state").attr("object_id"),
               "metadata_value"_a = record.attr("columns"));
    };
    write("dataset", current_context.attr("dataset"));
    O labels = current_context.attr("dataset_labels");
    if (!labels.is_none()) {
        write("dataset_label", labels);
    }
    O comparison = current_context.attr("comparison_dataset");
    if (!comparison.is_none()) {
        write("comparison_dataset", comparison);
        O comparison_labels = current_context.attr("comparison_dataset_labels");
        if (!comparison_labels.is_none()) {
            write("comparison_dataset_label", comparison_labels);
        }
    }
    return copy;
}

constexpr const char *kCandidatesDoc =
    "The (next node, context) pairs reachable from a node after its tests: edge by edge in graph "
    "order, each with the current context or its valid parent contexts";
constexpr const char *kParentContextsDoc =
    "Copies of the context in which the dataset the lineage option names moved to one of its "
    "valid parents";
constexpr const char *kParentStatesDoc =
    "The valid direct parents of a dataset's captured state, as dataset records";
constexpr const char *kUpdateConfigDoc =
    "A deep copy of the test configuration whose parameters name the context's datasets and "
    "model";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Transitions of a root-cause walk along the captured lineage";
    bridge::import_names(m, "typing", {"Any", "List", "Optional", "Set", "Tuple"});
    bridge::import_names(
        m, "tamrix_helmsy.engine.entities.rca_config",
        {"LineageTransitionOption", "TamrixDataset", "TamrixTestContext", "TransitionCondition"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.test_config", {"EntityTest"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.scanner", {"AbstractDataState"});
    bridge::import_module_as(m, "networkx", "nx");
    O module = m;

    bridge::def(m, Function("get_candidate_transitions",
                            "rca_graph: nx.DiGraph, node: str, context: TamrixTestContext, "
                            "issue_features: Set[str], node_issues_stack: List[bool]")
                       .returns("List[Tuple[str, TamrixTestContext]]")
                       .doc(kCandidatesDoc)
                       .impl([module](O graph, O node, O context, O features, O stack) {
                           return candidate_transitions(module, graph, node, context, features,
                                                        stack);
                       }));
    bridge::def(m,
                Function("is_valid_transition", "*, agraph: nx.DiGraph, anedge: Tuple[str, str], "
                                                "current_node_has_issues: bool")
                    .returns("bool")
                    .doc("Whether the edge's condition lets the walk follow it, given whether "
                         "the node's tests found issues")
                    .impl([module](O agraph, O anedge, O issues) {
                        return is_valid_transition(module, agraph, anedge, issues);
                    }));
    bridge::def(m, Function("get_valid_parent_contexts",
                            "*, rcacontext: TamrixTestContext, "
                            "feature_filter: Optional[Set[str]] = None, "
                            "entrypoint: Optional[str] = None, "
                            "data_lineage_transition_options: LineageTransitionOption = "
                            "LineageTransitionOption.BASE, "
                            "maintain_base_comparison_linkage: bool = False")
                       .returns("List[TamrixTestContext]")
                       .doc(kParentContextsDoc)
                       .impl([module](O context, O filter, O entrypoint, O option, O linkage) {
                           return parent_contexts(module, context, filter, entrypoint, option,
                                                  linkage);
                       }));
    bridge::def(m, Function("get_valid_parent_datastates",
                            "dataset: TamrixDataset, feature_filter: Optional[Set[str]] = None, "
                            "required_base_features: Optional[Set[str]] = None")
                       .returns("List[TamrixDataset]")
                       .doc(kParentStatesDoc)
                       .impl([module](O dataset, O filter, O required) {
                           return parent_datastates(module, dataset, filter, required);
                       }));
    bridge::def(m, Function("update_config_with_context",
                            "test_config: EntityTest, current_context: TamrixTestContext")
                       .returns("EntityTest")
                       .doc(kUpdateConfigDoc)
                       .impl([module](O test_config, O context) {
                           return update_config_with_context(module, test_config, context);
                       }));
    bridge::def(m, Function("update_parameter_and_metadata",
                            "test_config: EntityTest, akey: str, asubkey: str, "
                            "parameter_value: int, metadata_value: Any")
                       .returns("None")
                       .doc("Set one parameter of the test configuration and its metadata entry, "
                            "in place")
                       .impl(&update_parameter_and_metadata));
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.implementations.rca.rca_runner_helpers", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::engine::implementations::rca::rca_runner_helpers
