// tamrix_helmsy.core.algorithms.metric_decision_tree: the segments of a validation frame in
// which a model metric leaves its accepted range, over the array tree core.
//
// A node's score is the metric (or its privileged-minus-unprivileged difference) on the node's
// rows, with the predictions given or made once by the model. The node slices of predictions,
// protected values and labels come from class-level least-recently-used getters shared by all
// metric trees.
//
// The library's accuracy metrics (accuracy, true positive and true negative rate) read only
// whether each prediction equals its label and whether the label is the outcome they count;
// neither changes with the segment. Then the tree hands the core those two bits of each row as
// its histogram code, the core counts every candidate's sides in one native pass per feature,
// and the side scores are the metric's own ratios of those counts. A user's metric, a metric
// difference, a back-end handler or a replaced hook takes the metric call per side.
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/algorithms/array_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/scoring_tree_internal.hpp"

namespace tamrix_helmsy::core::algorithms::metric_decision_tree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kDoc =
    "Tree of the segments of the feature frame `x` in which `metric` (by default accuracy) of\n"
    "    the predictions against the first column of `y`, or its difference between the\n"
    "    privileged and the unprivileged rows with `use_metric_diff`, lies beyond `threshold`.\n"
    "    ";

constexpr const char *kAccuracy = "tamrix_helmsy.core.metrics.accuracy.metrics";
// The hooks whose library versions the counted scores stand for.
const char *const kHooks[] = {
    "score_split", "_score_masked_segment", "get_predictions", "get_protected",
    "get_target",  "get_y_masked",          "get_x_masked",    "split_histogram_codes"};

struct Own {
    std::vector<py::object> hooks; // in the order of kHooks
};

py::object numpy() { return bridge::import_module("numpy"); }

// The individual fairness metrics take the node's feature rows as the bias scan hands them: a
// frame whose text columns they encode, not a NumPy table of objects.
bool reads_frame(py::handle metric) {
    py::object bias = bridge::import_module("tamrix_helmsy.core.metrics.bias.metrics");
    return metric.is(bias.attr("individual_fairness")) ||
           metric.is(bias.attr("individual_fairness_cf"));
}

py::object score_masked_segment(py::object self, py::object node, py::object mask) {
    py::dict arguments;
    auto narrowed = [&mask](py::object values) {
        return mask.is_none() ? values : py::object(values[mask]);
    };
    py::object frame = bridge::builtin("getattr")(self, "_x_frame", py::none());
    if (!frame.is_none() && reads_frame(self.attr("metric"))) {
        py::object rows = frame.attr(
            "iloc")[numpy().attr("asarray")(node.attr("x_int_mask"), "dtype"_a = "int64")];
        arguments["data"] = mask.is_none() ? rows : py::object(rows.attr("iloc")[mask]);
    } else {
        arguments["data"] = narrowed(self.attr("get_x_masked")(node));
    }
    arguments["pred"] = narrowed(self.attr("get_predictions")(node));
    arguments["label"] = narrowed(self.attr("get_target")(node));
    if (!self.attr("protected").is_none()) {
        arguments["protected"] = narrowed(self.attr("get_protected")(node));
    }
    py::dict config = self.attr("config");
    for (const char *keyword : kBiasKeywords) {
        if (config.contains(keyword)) {
            arguments[keyword] = config[keyword];
        }
    }
    return metric_value(self.attr("metric"), bridge::truthy(self.attr("use_metric_diff")),
                        arguments);
}

py::object score_split(py::object self, py::object node, py::object feature,
                       py::object split_function, py::object value, py::object symbol) {
    py::object np = numpy();
    py::object left_mask = split_function(self.attr("get_x_masked_feature")(node, feature), value);
    py::object right_mask = np.attr("logical_not")(left_mask);
    py::object left_rows = np.attr("sum")(left_mask);
    py::object right_rows = np.attr("sum")(right_mask);
    py::int_ two(2);
    if (bridge::compare(left_rows, two, Py_LT) || bridge::compare(right_rows, two, Py_LT)) {
        return py::none();
    }
    py::object left = self.attr("_score_masked_segment")(node, left_mask);
    py::object right = self.attr("_score_masked_segment")(node, right_mask);
    if (debug_on(self)) {
        py::object logger = self.attr("logger");
        const std::string split =
            bridge::str(feature) + " " + bridge::str(symbol) + " " + bridge::str(value);
        logger.attr("debug")(split + " = " + bridge::str(left_rows) + " members not " + split +
                             " = " + bridge::str(right_rows) + " members");
        logger.attr("debug")("Score where " + split + " is " + bridge::str(left));
        logger.attr("debug")("Score where not (" + split + " is " + bridge::str(right));
    }
    return combine_sides(self, left, right, left_rows, right_rows);
}

// ---------------------------------------------------------------------------------------------
// Counted scores.

enum class Rate { Accuracy, Outcome };

// Which counted rate the tree's metric is, with the outcome keyword it counts; nothing for any
// other metric or when a back end handles the metric for arrays.
std::optional<std::pair<Rate, const char *>> counted_metric(py::handle self) {
    py::object module = bridge::import_module(kAccuracy);
    py::object metric = self.attr("metric");
    std::optional<std::pair<Rate, const char *>> found;
    if (metric.is(module.attr("accuracy"))) {
        found = std::make_pair(Rate::Accuracy, nullptr);
    } else if (metric.is(module.attr("true_pos_rate"))) {
        found = std::make_pair(Rate::Outcome, "positive_outcome_label");
    } else if (metric.is(module.attr("true_neg_rate"))) {
        found = std::make_pair(Rate::Outcome, "negative_outcome_label");
    } else {
        return std::nullopt;
    }
    py::object handler =
        module.attr("get_proxy_metric_handler")(metric.attr("__name__"), numpy().attr("ndarray"));
    if (!handler.is_none()) {
        return std::nullopt;
    }
    return found;
}

// `a == b` element by element, when it is a boolean array with one entry per row.
std::optional<py::object> row_equality(py::handle a, py::handle b, std::size_t rows) {
    PyObject *raw = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (raw == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object equal = py::reinterpret_steal<py::object>(raw);
    if (!py::isinstance(equal, numpy().attr("ndarray")) ||
        bridge::str(equal.attr("dtype").attr("kind")) != "b" ||
        py::int_(equal.attr("ndim")).cast<long>() != 1 || py::len(equal) != rows) {
        return std::nullopt;
    }
    return equal;
}

// The codes of the counted road, or None where the metric calls are needed.
py::object counted_codes(py::object self, const Own &own) {
    if (bridge::truthy(self.attr("use_metric_diff"))) {
        return py::none();
    }
    for (std::size_t i = 0; i < own.hooks.size(); ++i) {
        if (!array_tree::is_own_hook(self, kHooks[i], own.hooks[i])) {
            return py::none();
        }
    }
    const auto metric = counted_metric(self);
    if (!metric) {
        return py::none();
    }
    py::object np = numpy();
    const auto rows = self.attr("number_of_samples").cast<std::size_t>();
    py::object y = self.attr("y");
    if (self.attr("predictions").is_none() || py::len(y) != rows ||
        py::int_(y.attr("ndim")).cast<long>() != 2) {
        return py::none();
    }
    py::dict config = self.attr("config");
    py::object outcome = metric->second == nullptr ? py::object(py::none())
                                                   : py::object(config.attr("get")(metric->second));
    // The codes depend on nothing else; a tree works them out once.
    py::tuple inputs = py::make_tuple(self.attr("predictions"), y, self.attr("metric"), outcome);
    py::object known = bridge::builtin("getattr")(self, "_counted_codes", py::none());
    if (!known.is_none()) {
        py::tuple held(known[py::int_(0)]);
        bool same = true;
        for (std::size_t i = 0; i < py::len(inputs); ++i) {
            same = same && held[i].is(inputs[i]);
        }
        if (same) {
            return known[py::int_(1)];
        }
    }
    py::object predictions = np.attr("asarray")(self.attr("predictions"));
    py::object labels = y[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    // A prediction is compared with its label by the same element-wise equality on any slice.
    auto correct = row_equality(predictions, labels, rows);
    if (!correct) {
        return py::none();
    }
    py::object codes = correct->attr("astype")("int64");
    py::int_ classes(2);
    if (metric->first == Rate::Outcome) {
        auto is_outcome = row_equality(labels, outcome, rows);
        if (!is_outcome) {
            return py::none();
        }
        codes = codes + is_outcome->attr("astype")("int64") * py::int_(2);
        classes = py::int_(4);
    }
    py::tuple offered = py::make_tuple(codes, py::none(), classes);
    py::setattr(self, "_counted_codes", py::make_tuple(inputs, offered));
    return offered;
}

py::object split_histogram_codes(py::object self, const Own &own) {
    return debug_on(self) ? py::object(py::none()) : counted_codes(self, own);
}

// The metric of one side from its counts of the codes: correct predictions over the side's rows
// (accuracy) or over its rows holding the outcome; NaN without any.
py::object side_rate(bool accuracy, py::object counts, py::object rows) {
    auto count = [](py::object value) { return py::int_(value).cast<long long>(); };
    long long correct, total;
    if (accuracy) {
        correct = count(counts[py::int_(1)]);
        total = count(rows);
    } else {
        correct = count(counts[py::int_(3)]);
        total = count(counts[py::int_(2)]) + correct;
    }
    if (total == 0) {
        return py::float_(std::numeric_limits<double>::quiet_NaN());
    }
    return py::float_(static_cast<double>(correct) / static_cast<double>(total));
}

// The node's score: counted from the codes of its rows where the counted road serves, else the
// metric call on its rows.
py::object calculate_score(py::object self, py::object node, const Own &own) {
    py::object offered = counted_codes(self, own);
    if (offered.is_none()) {
        return self.attr("_score_masked_segment")(node);
    }
    py::object counts =
        node_counts(offered[py::int_(0)], node, "x_mask", "x_int_mask", offered[py::int_(2)]);
    return side_rate(counted_metric(self)->first == Rate::Accuracy, counts, counts.attr("sum")());
}

// The int64 cells of one of the histograms' arrays.
std::span<const std::int64_t> cells(const std::unique_ptr<bridge::ArrayBuffer> &buffer) {
    std::size_t n = 1;
    for (int axis = 0; axis < buffer->ndim(); ++axis) {
        n *= buffer->shape(axis);
    }
    return {reinterpret_cast<const std::int64_t *>(buffer->data()), n};
}

py::list score_split_histograms(py::object self, py::object, py::object, py::object,
                                py::object values, py::object histograms) {
    const auto metric = counted_metric(self);
    const bool accuracy = metric && metric->first == Rate::Accuracy;
    py::object np = numpy();
    auto read = [&](const char *name) {
        py::object array = np.attr("ascontiguousarray")(histograms.attr(name), "dtype"_a = "int64");
        return std::make_pair(array, bridge::ArrayBuffer::of(array));
    };
    auto [left_rows_array, left_rows_buffer] = read("left_rows");
    auto [right_rows_array, right_rows_buffer] = read("right_rows");
    auto [left_array, left_buffer] = read("left");
    auto [right_array, right_buffer] = read("right");
    const auto left_rows = cells(left_rows_buffer);
    const auto right_rows = cells(right_rows_buffer);
    const auto left = cells(left_buffer);
    const auto right = cells(right_buffer);
    const std::size_t classes = accuracy ? 2 : 4;
    // The metric of one side: correct predictions over its rows (accuracy) or over its rows
    // holding the outcome; NaN without any.
    auto rate = [&](std::span<const std::int64_t> counts, std::size_t k, std::int64_t rows) {
        const std::int64_t *c = counts.data() + k * classes;
        const std::int64_t correct = accuracy ? c[1] : c[3];
        const std::int64_t total = accuracy ? rows : c[2] + c[3];
        return py::float_(total == 0 ? std::numeric_limits<double>::quiet_NaN()
                                     : static_cast<double>(correct) / static_cast<double>(total));
    };
    py::list scores;
    for (std::size_t k = 0; k < py::len(values); ++k) {
        if (left_rows[k] < 2 || right_rows[k] < 2) {
            scores.append(py::none());
            continue;
        }
        scores.append(combine_sides(self, rate(left, k, left_rows[k]),
                                    rate(right, k, right_rows[k]), py::int_(left_rows[k]),
                                    py::int_(right_rows[k])));
    }
    return scores;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Metric decision tree over feature tables";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "functools", {"lru_cache"});
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Sequence"});
    bridge::import_names(m, kAccuracy, {"accuracy"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.abstract_decision_tree",
                         {"SplitHistograms", "TamrixBaseDecisionTree", "TreeNode"});
    m.attr("keyword_list") = py::list();
    for (const char *keyword : algorithms::kBiasKeywords) {
        m.attr("keyword_list").attr("append")(keyword);
    }

    // The node getters, each with a bounded cache of its own shared by all metric trees.
    auto cached = [&m](Function fn) {
        return bridge::lru_cache(fn.build(m, "TamrixMetricDecisionTree."), py::int_(32));
    };
    py::object get_predictions =
        cached(Function("get_predictions", "self, anode: TreeNode")
                   .returns("Optional[np.ndarray]")
                   .doc("The predictions of the node's rows, or None without predictions.")
                   .impl([](py::object self, py::object node) -> py::object {
                       py::object predictions = self.attr("predictions");
                       if (predictions.is_none()) {
                           return py::none();
                       }
                       return predictions[node.attr("x_int_mask")];
                   }));
    py::object get_protected = cached(Function("get_protected", "self, anode: TreeNode")
                                          .returns("np.ndarray")
                                          .doc("The protected values of the node's rows.")
                                          .impl([](py::object self, py::object node) {
                                              return py::object(numpy().attr("array")(
                                                  self.attr("protected"))[node.attr("x_int_mask")]);
                                          }));
    py::object get_target =
        cached(Function("get_target", "self, anode: TreeNode")
                   .returns("np.ndarray")
                   .doc("The labels of the node's rows: the first column of y.")
                   .impl([](py::object self, py::object node) {
                       return py::object(self.attr("get_y_masked")(
                           node)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)]);
                   }));

    auto own = std::make_shared<Own>();
    auto cls = std::make_shared<py::object>();
    *cls =
        ClassDef("TamrixMetricDecisionTree")
            .bases("TamrixBaseDecisionTree")
            .doc(kDoc)
            .method(
                Function("__init__",
                         "self, x: pd.DataFrame, y: pd.DataFrame, metric: Callable = accuracy, "
                         "model: Optional[Any] = None, predictions: Optional[List[Any]] = None, "
                         "protected: Optional[List[Any]] = None, "
                         "continuous: Optional[List[str]] = None, "
                         "categorical: Optional[List[str]] = None, maximize: bool = True, "
                         "threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1, "
                         "use_metric_diff: bool = False, find_most_granular: bool = False, "
                         "split_on_features: Optional[Sequence[str]] = None, **kwargs")
                    .impl([cls](py::object self, py::object x, py::object y, py::object metric,
                                py::object model, py::object predictions, py::object protected_,
                                py::object continuous, py::object categorical, py::object maximize,
                                py::object threshold, py::object min_samples, py::object max_depth,
                                py::object use_metric_diff, py::object granular,
                                py::object split_on, py::dict kwargs) {
                        init_array_core(*cls, self, x, y, continuous, categorical, threshold,
                                        min_samples, max_depth, maximize, granular, split_on,
                                        kwargs);
                        self.attr("protected") = protected_;
                        self.attr("metric") = metric;
                        self.attr("model") = model;
                        // Predictions are sliced by row positions, which a list cannot be.
                        if (py::isinstance<py::list>(predictions) ||
                            py::isinstance<py::tuple>(predictions)) {
                            predictions = numpy().attr("asarray")(predictions);
                        }
                        self.attr("predictions") = predictions;
                        self.attr("use_metric_diff") = use_metric_diff;
                        if (model.is_none() && predictions.is_none()) {
                            bridge::raise_value_error(
                                "No model or model predictions provided in the config.");
                        }
                        // The difference is taken between groups of protected values.
                        if (bridge::truthy(use_metric_diff) && protected_.is_none()) {
                            bridge::raise_value_error(
                                "use_metric_diff needs the protected values of the rows: pass "
                                "protected.");
                        }
                        if (predictions.is_none()) {
                            self.attr("predictions") = model.attr("predict")(x.attr("to_numpy")());
                        }
                    }))
            .attr("get_predictions", get_predictions)
            .attr("get_protected", get_protected)
            .attr("get_target", get_target)
            .method(Function("calculate_score", "self, anode: TreeNode")
                        .returns("float")
                        .doc("The metric on the node's rows.")
                        .impl([own](py::object self, py::object node) {
                            return calculate_score(self, node, *own);
                        }))
            .method(Function("score_split",
                             "self, anode: TreeNode, split_feature: str, "
                             "split_function: Callable[[np.ndarray, Any], np.ndarray], "
                             "split_value: Any, split_symbol: str")
                        .returns("Optional[float]")
                        .doc("The split's score: the metric on each side combined by the "
                             "side-size rule; None when a side has fewer than 2 rows.")
                        .impl(&score_split))
            .method(Function("_score_masked_segment",
                             "self, anode: TreeNode, masked_segment: Optional[np.ndarray] = "
                             "None")
                        .returns("float")
                        .doc("The metric on the node's rows, or on those the mask selects.")
                        .impl(&score_masked_segment))
            .method(Function("get_title", "self")
                        .returns("str")
                        .doc("The title of the tree's DOT picture.")
                        .impl([](py::object self) {
                            return py::str(bridge::str(self.attr("metric").attr("__name__")) +
                                           " metric RCA Decision Tree");
                        }))
            .method(Function("split_histogram_codes", "self")
                        .returns("Optional[Tuple[np.ndarray, None, int]]")
                        .doc("Each row's correctness (and whether its label is the counted "
                             "outcome) when the metric is one of the library's accuracy "
                             "metrics, else None.")
                        .impl([own](py::object self) { return split_histogram_codes(self, *own); }))
            .method(Function("score_split_histograms",
                             "self, anode: TreeNode, split_feature: str, split_symbol: str, "
                             "split_values: List[Any], histograms: SplitHistograms")
                        .returns("List[Optional[float]]")
                        .doc("The score of every split value from the code counts of its sides, "
                             "as score_split gives it.")
                        .impl(&score_split_histograms))
            .build(m);
    for (const char *hook : kHooks) {
        own->hooks.push_back(cls->attr(hook));
    }
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.algorithms.metric_decision_tree",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::metric_decision_tree
