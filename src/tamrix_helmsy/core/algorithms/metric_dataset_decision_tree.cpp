// tamrix_helmsy.core.algorithms.metric_dataset_decision_tree: the segments of a dataset's
// validation rows in which a model metric crosses a threshold, searched over condition strings
// so that every dataset back end serves.
//
// The model predicts the validation rows once, at construction, and the predictions go to the
// dataset's prediction cache (under a column of the tree's own, `prediction_<uuid4>`); every
// node and side is then scored from that cache by its condition. A back end that registers a
// "predictions" calculation handler for its frames predicts through it, and may score the
// dataset's own predictions when no model is given.
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/algorithms/dataset_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/scoring_tree_internal.hpp"

namespace tamrix_helmsy::core::algorithms::metric_dataset_decision_tree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kDoc =
    "Dataset tree of the segments of the validation rows of `x` in which `metric` (by default\n"
    "    accuracy) of the model's predictions, or its difference between the privileged and the\n"
    "    unprivileged rows with `use_metric_diff`, lies beyond `threshold`.\n"
    "    ";

bool is_bias_dataset(py::handle dataset) {
    return py::isinstance(
        dataset, bridge::import_attr("tamrix_helmsy.core.datasets.bias_dataset", "BiasDataset"));
}

// The metric (or its privileged-minus-unprivileged difference) of data, predictions, labels
// and protected values, every argument by keyword.
py::object evaluate(py::object self, py::object data, py::object predictions, py::object labels,
                    py::object protected_values) {
    py::dict arguments("data"_a = data, "pred"_a = predictions, "label"_a = labels,
                       "protected"_a = protected_values);
    for (const char *name : kBiasKeywords) {
        arguments[name] = self.attr(name);
    }
    return metric_value(self.attr("metric"), bridge::truthy(self.attr("use_metric_diff")),
                        arguments);
}

// The data and predictions of the validation rows `rows` of the features: through the back
// end's handler when one is registered, else the features and the model's predictions.
std::pair<py::object, py::object> predict(py::object self, py::object features, py::object target,
                                          py::object excluded) {
    py::object handler = self.attr("handler");
    if (!handler.is_none()) {
        py::object pair =
            handler(self.attr("model"), features, "prediction_label"_a = self.attr("pred_label"),
                    "target_label"_a = target, "exclude_labels"_a = excluded);
        return {pair[py::int_(0)], pair[py::int_(1)]};
    }
    return {features, self.attr("model").attr("predict")(features)};
}

py::object score_from_cache(py::object self, py::object cache, py::object condition) {
    py::object data;
    if (!self.attr("handler").is_none()) {
        data = cache.attr("get_data")(condition);
    } else {
        // By position: the back ends name this parameter differently.
        data = self.attr("x").attr("get_metric_calculation_params")(condition)[py::int_(0)];
    }
    return evaluate(self, data, cache.attr("get_predicted")(condition),
                    cache.attr("get_target")(condition), cache.attr("get_protected")(condition));
}

py::object score_condition(py::object self, py::object condition) {
    py::object known = self.attr("_split_scores");
    if (bridge::truthy(known.attr("__contains__")(condition))) {
        return known[condition];
    }
    py::object x = self.attr("x");
    py::object cache = x.attr("get_predictions_cache")();
    if (!cache.is_none()) {
        return self.attr("score_from_cache")(cache, condition);
    }
    py::object protected_values = py::none();
    if (is_bias_dataset(x)) {
        protected_values = x.attr("get_protected_metric_calculation_params")(condition);
    }
    py::object params = x.attr("get_metric_calculation_params")(condition);
    py::object target = params[py::int_(2)];
    auto [data, predictions] = predict(self, params[py::int_(0)], target, params[py::int_(3)]);
    return evaluate(self, data, predictions, target, protected_values);
}

// Scores (and, where the cache holds exactly the validation rows, row counts) of both sides of
// every candidate split at the nodes, from one pass of the prediction cache when the back end's
// cache offers it (Spark's: `_level_split_scores`, one grouped aggregation for all the nodes, or
// `_condition_scores`, one aggregation per batch of sides, in place of a job per side). The
// values are those that the sides' own scoring and counting give. `level` holds (node, splits)
// pairs of nodes selecting disjoint rows, `splits` (feature, symbol, values) triples; a node
// whose sides were all scored before is skipped.
void prefetch_level_splits(py::object self, py::object level) {
    if (bridge::truthy(self.attr("use_metric_diff")) || self.attr("handler").is_none()) {
        return;
    }
    py::object x = self.attr("x");
    py::object cache = x.attr("get_predictions_cache")();
    if (cache.is_none() || !py::hasattr(cache, "_condition_scores")) {
        return;
    }
    py::object known_scores = self.attr("_split_scores");
    // Per node not scored before: its mask, its splits and their clauses; every side's condition.
    py::list nodes, clauses, conditions;
    for (py::handle pair : level) {
        py::object parent_mask = pair[py::int_(0)].attr("x_mask");
        const std::string parent = parent_mask.is_none() ? std::string() : bridge::str(parent_mask);
        py::list node_clauses, node_conditions;
        bool known = true;
        for (py::handle split : pair[py::int_(1)]) {
            py::object feature = split[py::int_(0)];
            py::object symbol = split[py::int_(1)];
            py::list texts;
            for (py::handle value : split[py::int_(2)]) {
                const std::string side = dataset_tree::condition_clause(feature, symbol, value);
                texts.append(py::str(side));
                py::str left(dataset_tree::join_conditions(parent, side));
                known = known && bridge::truthy(known_scores.attr("__contains__")(left));
                node_conditions.append(left);
                node_conditions.append(
                    py::str(dataset_tree::join_conditions(parent, "not " + side)));
            }
            node_clauses.append(texts);
        }
        if (known) {
            continue;
        }
        nodes.append(py::make_tuple(py::str(parent), pair[py::int_(1)]));
        clauses.append(node_clauses);
        for (py::handle condition : node_conditions) {
            conditions.append(condition);
        }
    }
    if (py::len(conditions) == 0) {
        return;
    }
    py::dict arguments("pred"_a = cache.attr("get_predicted")(""),
                       "label"_a = cache.attr("get_target")(""));
    for (const char *name : kBiasKeywords) {
        arguments[name] = self.attr(name);
    }
    py::object metric = self.attr("metric").attr("__name__");
    // (left count, left score, right score) per side pair, in the conditions' order.
    py::list counts, scores;
    py::object grouped = py::none();
    if (py::hasattr(cache, "_level_split_scores")) {
        grouped = cache.attr("_level_split_scores")(metric, nodes, clauses, arguments);
    }
    if (!grouped.is_none()) {
        for (py::handle per_node : grouped) {
            for (py::handle per_split : per_node) {
                py::object lefts = per_split[py::int_(1)];
                py::object rights = per_split[py::int_(2)];
                py::object split_counts = per_split[py::int_(0)];
                for (std::size_t i = 0; i < py::len(lefts); ++i) {
                    counts.append(split_counts[py::int_(i)]);
                    counts.append(py::none());
                    scores.append(lefts[py::int_(i)]);
                    scores.append(rights[py::int_(i)]);
                }
            }
        }
    } else {
        py::object found = cache.attr("_condition_scores")(metric, conditions, arguments);
        if (found.is_none()) {
            return;
        }
        counts = found[py::int_(0)];
        scores = found[py::int_(1)];
    }
    for (std::size_t i = 0; i < py::len(conditions); ++i) {
        known_scores[conditions[py::int_(i)]] = scores[py::int_(i)];
    }
    // The cache's rows stand for the dataset's validation rows only when they are as many (a
    // precalculated model's join may repeat rows).
    if (self.attr("_counts_match").is_none()) {
        py::object cached_rows = cache.attr("get_data")("").attr("count")();
        self.attr("_counts_match") = py::bool_(bridge::compare(
            cached_rows, x.attr("filter_count")("", self.attr("dataset_segment")), Py_EQ));
    }
    if (bridge::truthy(self.attr("_counts_match"))) {
        py::object known_counts = self.attr("_split_counts");
        for (std::size_t i = 0; i < py::len(conditions); i += 2) {
            known_counts[conditions[py::int_(i)]] = counts[py::int_(i)];
        }
    }
}

void prefetch_node_splits(py::object self, py::object node, py::object splits) {
    py::list level;
    level.append(py::make_tuple(node, splits));
    prefetch_level_splits(self, level);
}

void prefetch_split_scores(py::object self, py::object node, py::object feature, py::object symbol,
                           py::object values) {
    py::list splits;
    splits.append(py::make_tuple(feature, symbol, values));
    prefetch_node_splits(self, node, splits);
}

void prepare_predictions(py::object self, py::object x, py::object model) {
    if (bridge::compare(x.attr("number_of_validation_samples"), py::int_(0), Py_EQ)) {
        bridge::raise_value_error("The dataset has no validation data.");
    }
    py::object params = x.attr("get_metric_calculation_params")();
    py::object features = params[py::int_(0)];
    py::object own_predictions = params[py::int_(1)];
    py::object target = params[py::int_(2)];
    py::object excluded = params[py::int_(3)];
    py::object features_type = py::type::of(x.attr("features_validation"));
    py::object handler =
        bridge::import_attr("tamrix_helmsy.core.calculation_handlers",
                            "get_calculation_handler")("predictions", features_type);
    self.attr("handler") = handler;
    self.attr("pred_label") =
        py::str("prediction_" + bridge::str(bridge::import_attr("uuid", "uuid4")()));
    // Nothing is cached for a tree that would have nothing to score.
    if (model.is_none()) {
        if (handler.is_none()) {
            bridge::raise_value_error(
                "No model was given to predict the validation rows, and no prediction handler "
                "is registered for " +
                bridge::str(features_type.attr("__name__")) + " data.");
        }
        if (!bridge::truthy(x.attr("has_predictions"))) {
            bridge::raise_value_error("No model was given and the dataset has no predictions.");
        }
    }
    py::object data;
    if (!handler.is_none()) {
        if (!model.is_none()) {
            auto [predicted, label] = predict(self, features, target, excluded);
            data = predicted;
            self.attr("pred_label") = label;
        } else {
            data = features;
            self.attr("pred_label") = own_predictions;
        }
    } else {
        data = features.attr("copy")();
        data[x.attr("target_name")] = target;
        data[self.attr("pred_label")] = model.attr("predict")(x.attr("features_validation"));
        if (is_bias_dataset(x)) {
            data[x.attr("protected_name")] = self.attr("protected");
        }
    }
    self.attr("pred_data") = data;
    x.attr("cache_predictions")(data, self.attr("pred_label"), py::str(""));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Metric decision tree over datasets";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Callable", "Optional", "Sequence", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset",
                         {"AbstractDataset", "DatasetSegment", "PredictionCache"});
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.models.model", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy.metrics", {"accuracy"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree",
                         {"SplitMode", "TamrixBaseDecisionTree", "TreeNode"});

    py::object validation = m.attr("DatasetSegment").attr("VALIDATION");
    py::object percentiles = m.attr("SplitMode").attr("PERCENTILES");
    auto cls = std::make_shared<py::object>();
    const std::vector<Function> scored =
        dataset_tree::condition_scored_methods(false, "metric of the validation rows");
    *cls =
        ClassDef("TamrixMetricDecisionTree")
            .bases("TamrixBaseDecisionTree")
            .doc(kDoc)
            .method(
                Function("__init__",
                         "self, x: AbstractDataset, model: Optional[Model], "
                         "metric: Callable = accuracy, maximize: bool = True, "
                         "threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1, "
                         "use_metric_diff: bool = False, find_most_granular: bool = False, "
                         "split_on_features: Optional[Sequence[str]] = None, "
                         "bias_params: Optional[BiasParams] = None, **kwargs")
                    .impl([cls, validation, percentiles](
                              py::object self, py::object x, py::object model, py::object metric,
                              py::object maximize, py::object threshold, py::object min_samples,
                              py::object max_depth, py::object use_metric_diff, py::object granular,
                              py::object split_on, py::object bias_params, py::dict kwargs) {
                        py::dict fixed(
                            "x"_a = x, "threshold"_a = threshold, "min_samples"_a = min_samples,
                            "max_depth"_a = max_depth, "maximize"_a = maximize,
                            "find_most_granular"_a = granular, "split_on_features"_a = split_on,
                            "dataset_segment"_a = validation, "cont_split_mode"_a = percentiles);
                        bridge::call_with_keywords(bridge::super_attr(*cls, self, "__init__"),
                                                   fixed, kwargs);
                        self.attr("x") = x;
                        self.attr("_split_scores") = py::dict();
                        self.attr("_split_counts") = py::dict();
                        self.attr("_counts_match") = py::none();
                        self.attr("metric") = metric;
                        self.attr("model") = model;
                        self.attr("use_metric_diff") = use_metric_diff;
                        self.attr("bias_params") = bias_params;
                        for (const char *name : kBiasKeywords) {
                            self.attr(name) = bias_params.is_none()
                                                  ? py::object(py::none())
                                                  : py::object(bias_params.attr(name));
                        }
                        self.attr("protected") =
                            is_bias_dataset(x)
                                ? py::object(x.attr("get_protected_metric_calculation_params")())
                                : py::object(py::none());
                        prepare_predictions(self, x, model);
                    }))
            .method(scored[0])
            .method(scored[1])
            .method(Function("score_from_cache",
                             "self, predictions_cache: PredictionCache, condition: str = ''")
                        .returns("float")
                        .doc("The metric of the cached predictions of the rows that meet the "
                             "condition.")
                        .impl(&score_from_cache))
            .method(Function("score_condition", "self, condition: str")
                        .returns("float")
                        .doc("The metric of the validation rows that meet the condition.")
                        .impl(&score_condition))
            .method(Function("prefetch_split_scores",
                             "self, anode: TreeNode, split_feature: str, split_symbol: str, "
                             "split_values: Sequence[Any]")
                        .returns("None")
                        .doc("Score both sides of every candidate split of the feature at the "
                             "node in one pass where the back end's prediction cache can.")
                        .impl(&prefetch_split_scores))
            .method(
                Function("prefetch_node_splits",
                         "self, anode: TreeNode, splits: Sequence[Tuple[str, str, Sequence[Any]]]")
                    .returns("None")
                    .doc("Score both sides of every candidate split of every (feature, symbol, "
                         "values) triple at the node in one pass where the back end's "
                         "prediction cache can.")
                    .impl(&prefetch_node_splits))
            .method(Function("prefetch_level_splits",
                             "self, level: Sequence[Tuple[TreeNode, Sequence[Tuple[str, str, "
                             "Sequence[Any]]]]]")
                        .returns("None")
                        .doc("Score both sides of every candidate split of every (node, splits) "
                             "pair of one depth of the tree in one pass where the back end's "
                             "prediction cache can; splits are (feature, symbol, values) "
                             "triples.")
                        .impl(&prefetch_level_splits))
            .method(Function("get_title", "self")
                        .returns("str")
                        .doc("The title of the tree's DOT picture.")
                        .impl([](py::object self) {
                            return py::str(bridge::str(self.attr("metric").attr("__name__")) +
                                           " metric RCA Decision Tree");
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.algorithms.metric_dataset_decision_tree", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::algorithms::metric_dataset_decision_tree
