// tamrix_helmsy.core.algorithms.drift_decision_tree: the segments of a base frame in which one
// feature drifts against a comparison frame, over the array tree core.
//
// A node's score is a drift measure between its base and its comparison values of the score
// feature; a split's score combines its two sides by the side-size rule. Every measure call
// gets the tree's further keywords (`breakpoints`, `is_categorical`, ...).
//
// The library's binned measures (psi, Jensen-Shannon) over fixed `breakpoints` read only the
// bucket counts of the two samples, and a row's bucket never changes: the tree then hands the
// core each row's bucket as its histogram code, and the core counts every candidate's sides in
// one native pass per feature. The measure still runs on the bucket shares through the same
// call that its binning wrapper makes, so the scores are those of the measure call itself. Any
// other measure, option or replaced hook takes the measure call per side.
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/histogram.hpp"
#include "tamrix_helmsy/core/algorithms/array_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/split_scores_internal.hpp"

namespace tamrix_helmsy::core::algorithms::drift_decision_tree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kDoc =
    "Tree of the segments of the base frame `x` in which `score_feature` drifts against the\n"
    "    comparison frame `y`: a segment's score is `measure` (by default psi) between the\n"
    "    feature's base values and comparison values in the segment.\n"
    "    ";

constexpr const char *kMeasures = "tamrix_helmsy.core.measures.drift_measures";

struct Own {
    py::object score_split;
};

py::object numpy() { return bridge::import_module("numpy"); }

bool debug_on(py::handle tree) {
    return bridge::truthy(
        tree.attr("logger").attr("isEnabledFor")(bridge::import_attr("logging", "DEBUG")));
}

py::object measured(py::handle measure, py::object first, py::object second, py::handle kwargs) {
    return bridge::call(measure, py::make_tuple(first, second), kwargs).attr("value");
}

py::object score_split(py::object self, py::object node, py::object feature,
                       py::object split_function, py::object value, py::object symbol) {
    py::object np = numpy();
    py::object score_feature = self.attr("score_feature");
    py::object base = self.attr("get_x_masked_feature")(node, score_feature);
    py::object comparison = self.attr("get_y_masked_feature")(node, score_feature);
    py::object left_base = split_function(self.attr("get_x_masked_feature")(node, feature), value);
    py::object right_base = np.attr("logical_not")(left_base);
    py::object left_comparison =
        split_function(self.attr("get_y_masked_feature")(node, feature), value);
    py::object right_comparison = np.attr("logical_not")(left_comparison);
    py::object left_rows = np.attr("sum")(left_base);
    py::object right_rows = np.attr("sum")(right_base);
    py::int_ two(2);
    if (bridge::compare(left_rows, two, Py_LT) || bridge::compare(right_rows, two, Py_LT)) {
        return py::none();
    }
    py::object measure = self.attr("measure");
    py::object kwargs = self.attr("kwargs");
    // The comparison sample comes first in a side's score.
    py::object left = measured(measure, comparison[left_comparison], base[left_base], kwargs);
    py::object right = measured(measure, comparison[right_comparison], base[right_base], kwargs);
    py::object logger = self.attr("logger");
    if (debug_on(self)) {
        const std::string split =
            bridge::str(feature) + " " + bridge::str(symbol) + " " + bridge::str(value);
        const std::string scored = "Score for feature " + bridge::str(score_feature);
        logger.attr("debug")(split + " = " + bridge::str(left_rows) + " members not " + split +
                             " = " + bridge::str(right_rows) + " members");
        logger.attr("debug")(scored + " where " + split + " is " + bridge::str(left));
        logger.attr("debug")(scored + " where not (" + split + " is " + bridge::str(right));
    }
    return combine_sides(self, left, right, left_rows, right_rows);
}

// ---------------------------------------------------------------------------------------------
// Bucket codes.

// The row's bucket among the `edges` as np.histogram places it (half-open buckets, the last
// closed), or the bucket count for a row in none (NaN, outside the edges).
template <class T>
void bucket_codes(std::span<const T> values, std::span<const double> edges,
                  std::span<std::int64_t> out) {
    const auto buckets = static_cast<std::int32_t>(edges.size() - 1);
    std::vector<std::int32_t> placed(values.size());
    kernels::histogram::digitize<T>(values, edges, placed, buckets + 1);
    const double last = edges.back();
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::int32_t bucket = placed[i] - 1;
        if (bucket >= buckets) {
            bucket = static_cast<double>(values[i]) == last ? buckets - 1 : buckets;
        } else if (bucket < 0) {
            bucket = buckets;
        }
        out[i] = bucket;
    }
}

// The values of a score column as the histogram reads them, or nothing when only NumPy's own
// histogram of those values is sure to place them (generic values that are not plain numbers).
py::object numeric_column(py::object tree, const char *table, std::size_t index) {
    py::object np = numpy();
    py::object column = np.attr("ascontiguousarray")(array_tree::table_column(tree, table, index));
    const std::string kind = bridge::str(column.attr("dtype").attr("kind"));
    const std::size_t item = column.attr("dtype").attr("itemsize").cast<std::size_t>();
    if ((kind == "f" || kind == "i") && item == 8) {
        return column;
    }
    if (kind != "O") {
        return py::none();
    }
    // Generic values (a text column elsewhere in the frame makes the whole table generic):
    // Python floats (not NaN) and ints within 2^53 compare with the edges as their doubles.
    auto view = bridge::ArrayView::of(column);
    if (!view) {
        return py::none();
    }
    py::object array = np.attr("empty")(view->size(), "float64");
    auto out = bridge::ArrayBuffer::of(array, true);
    auto *numbers = reinterpret_cast<double *>(out->data());
    for (std::size_t i = 0; i < view->size(); ++i) {
        PyObject *value = view->object_at(i).ptr();
        if (PyFloat_CheckExact(value) && !std::isnan(PyFloat_AS_DOUBLE(value))) {
            numbers[i] = PyFloat_AS_DOUBLE(value);
        } else if (PyLong_CheckExact(value)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
            constexpr long long exact = 1LL << 53;
            if (overflow != 0 || v < -exact || v > exact) {
                PyErr_Clear();
                return py::none();
            }
            numbers[i] = static_cast<double>(v);
        } else {
            return py::none();
        }
    }
    return array;
}

py::object codes_of(py::object column, std::span<const double> edges) {
    auto view = bridge::ArrayView::of(column);
    py::object codes = numpy().attr("empty")(view->size(), "int64");
    auto out = bridge::ArrayBuffer::of(codes, true);
    std::span<std::int64_t> target(reinterpret_cast<std::int64_t *>(out->data()), view->size());
    {
        py::gil_scoped_release nogil;
        if (view->kind() == bridge::ArrayView::Kind::Float64) {
            bucket_codes<double>(view->span<double>(), edges, target);
        } else {
            bucket_codes<std::int64_t>(view->span<std::int64_t>(), edges, target);
        }
    }
    return codes;
}

// The buckets of the measure's binning when every call bins by the same fixed edges: the edges
// as float64, or None.
py::object fixed_edges(py::object self) {
    py::object measures = bridge::import_module(kMeasures);
    py::object measure = self.attr("measure");
    if (!measure.is(measures.attr("psi")) && !measure.is(measures.attr("jensen_shannon"))) {
        return py::none();
    }
    py::dict kwargs = self.attr("kwargs");
    if (kwargs.contains("expected_dist") || kwargs.contains("new_dist") ||
        bridge::truthy(kwargs.attr("get")("is_categorical")) ||
        kwargs.attr("get")("breakpoints").is_none()) {
        return py::none();
    }
    py::object handlers = bridge::import_module("tamrix_helmsy.core.calculation_handlers");
    py::object calculator = handlers.attr("get_histogram_calculator")(numpy().attr("ndarray"));
    if (!calculator.is(handlers.attr("default_histogram_handler"))) {
        return py::none();
    }
    py::object np = numpy();
    py::object edges = np.attr("asarray")(kwargs["breakpoints"]);
    const std::string kind = bridge::str(edges.attr("dtype").attr("kind"));
    if (py::int_(edges.attr("ndim")).cast<long>() != 1 || py::len(edges) < 2 ||
        std::string("iuf").find(kind) == std::string::npos) {
        return py::none();
    }
    py::object as_float = np.attr("ascontiguousarray")(edges, "dtype"_a = "float64");
    // Whole-number edges must read back as the same numbers.
    if (kind != "f" && !bridge::truthy(np.attr("array_equal")(as_float, edges))) {
        return py::none();
    }
    auto view = bridge::ArrayView::of(as_float);
    std::span<const double> e = view->span<double>();
    for (std::size_t i = 0; i + 1 < e.size(); ++i) {
        if (!(e[i] <= e[i + 1])) {
            return py::none();
        }
    }
    return as_float;
}

py::object split_histogram_codes(py::object self, const Own &own) {
    if (debug_on(self) || !array_tree::is_own_hook(self, "score_split", own.score_split)) {
        return py::none();
    }
    py::object edges = fixed_edges(self);
    if (edges.is_none()) {
        return py::none();
    }
    py::object feature = self.attr("score_feature");
    auto column = [&](const char *table, const char *columns) {
        const auto index = self.attr(columns).attr("index")(feature).cast<std::size_t>();
        return numeric_column(self, table, index);
    };
    py::object x_column = column("x", "x_columns");
    py::object y_column = column("y", "y_columns");
    if (x_column.is_none() || y_column.is_none()) {
        return py::none();
    }
    auto view = bridge::ArrayView::of(edges);
    std::span<const double> e = view->span<double>();
    return py::make_tuple(codes_of(x_column, e), codes_of(y_column, e), py::int_(e.size()));
}

// The bucket shares of one sample from its bucket counts: an empty list for an empty sample,
// as the binning gives.
py::object shares(py::object counts, py::object rows, std::size_t buckets) {
    if (rows.cast<long long>() == 0) {
        return py::list();
    }
    py::object within = counts[py::slice(0, static_cast<py::ssize_t>(buckets), 1)];
    return numpy().attr("true_divide")(within, rows.attr("item")());
}

py::list score_split_histograms(py::object self, py::object node, py::object feature,
                                py::object symbol, py::object values, py::object histograms) {
    (void)node;
    (void)feature;
    (void)symbol;
    // The measure as its binning wrapper calls it, on bucket shares.
    py::object inner = self.attr("measure").attr("__wrapped__");
    py::object kwargs = self.attr("kwargs");
    const std::size_t buckets =
        py::int_(histograms.attr("left").attr("shape")[py::int_(1)]).cast<std::size_t>() - 1;
    py::list scores;
    py::int_ two(2);
    for (std::size_t k = 0; k < py::len(values); ++k) {
        py::int_ at(k);
        py::object left_rows = histograms.attr("left_rows")[at];
        py::object right_rows = histograms.attr("right_rows")[at];
        if (bridge::compare(left_rows, two, Py_LT) || bridge::compare(right_rows, two, Py_LT)) {
            scores.append(py::none());
            continue;
        }
        auto side = [&](const char *base_counts, py::object base_rows, const char *counts,
                        const char *rows) {
            py::object base = shares(histograms.attr(base_counts)[at], base_rows, buckets);
            py::object comparison =
                shares(histograms.attr(counts)[at], histograms.attr(rows)[at], buckets);
            return measured(inner, comparison, base, kwargs);
        };
        py::object left = side("left", left_rows, "y_left", "y_left_rows");
        py::object right = side("right", right_rows, "y_right", "y_right_rows");
        scores.append(combine_sides(self, left, right, left_rows, right_rows));
    }
    return scores;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Drift decision tree over feature tables";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Sequence"});
    bridge::import_names(m, kMeasures, {"psi"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.abstract_decision_tree",
                         {"SplitHistograms", "TamrixBaseDecisionTree", "TreeNode"});

    auto own = std::make_shared<Own>();
    auto cls = std::make_shared<py::object>();
    *cls =
        ClassDef("TamrixDriftDecisionTree")
            .bases("TamrixBaseDecisionTree")
            .doc(kDoc)
            .method(
                Function("__init__",
                         "self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, "
                         "measure: Callable[[List[float], List[float]], Any] = psi, "
                         "continuous: Optional[List[str]] = None, "
                         "categorical: Optional[List[str]] = None, maximize: bool = True, "
                         "threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1, "
                         "find_most_granular: bool = False, "
                         "split_on_features: Optional[Sequence[str]] = None, **kwargs")
                    .impl([cls](py::object self, py::object x, py::object y,
                                py::object score_feature, py::object measure, py::object continuous,
                                py::object categorical, py::object maximize, py::object threshold,
                                py::object min_samples, py::object max_depth, py::object granular,
                                py::object split_on, py::dict kwargs) {
                        py::dict arguments("x"_a = x, "y"_a = y, "continuous"_a = continuous,
                                           "categorical"_a = categorical, "threshold"_a = threshold,
                                           "min_samples"_a = min_samples, "max_depth"_a = max_depth,
                                           "maximize"_a = maximize,
                                           "find_most_granular"_a = granular,
                                           "split_on_features"_a = split_on);
                        for (auto item : kwargs) {
                            arguments[item.first] = item.second;
                        }
                        bridge::call(bridge::super_attr(*cls, self, "__init__"), py::tuple(),
                                     arguments);
                        self.attr("score_feature") = score_feature;
                        self.attr("measure") = measure;
                        self.attr("disjoint_mask") = py::bool_(true);
                        self.attr("kwargs") = kwargs;
                    }))
            .method(Function("is_split_feature", "self, acolumn: str")
                        .returns("bool")
                        .doc("Whether the feature is split on: one of split_on_features other "
                             "than the score feature.")
                        .impl([cls](py::object self, py::object column) -> py::object {
                            py::object answer =
                                bridge::super_attr(*cls, self, "is_split_feature")(column);
                            if (!bridge::truthy(answer)) {
                                return answer;
                            }
                            return py::bool_(!column.equal(self.attr("score_feature")));
                        }))
            .method(Function("calculate_score", "self, anode: TreeNode")
                        .returns("Any")
                        .doc("The measure between the node's base and comparison values of the "
                             "score feature.")
                        .impl([](py::object self, py::object node) {
                            py::object feature = self.attr("score_feature");
                            return measured(self.attr("measure"),
                                            self.attr("get_x_masked_feature")(node, feature),
                                            self.attr("get_y_masked_feature")(node, feature),
                                            self.attr("kwargs"));
                        }))
            .method(Function("score_split",
                             "self, anode: TreeNode, split_feature: str, "
                             "split_function: Callable[[np.ndarray, Any], np.ndarray], "
                             "split_value: Any, split_symbol: str")
                        .returns("Any")
                        .doc("The split's score: the measure on each side (comparison values "
                             "first) combined by the side-size rule; None when a side has fewer "
                             "than 2 base rows.")
                        .impl(&score_split))
            .method(Function("get_title", "self")
                        .returns("str")
                        .doc("The title of the tree's DOT picture.")
                        .impl([](py::object self) {
                            return py::str("Feature [" + bridge::str(self.attr("score_feature")) +
                                           "] Drift RCA Decision Tree");
                        }))
            .method(Function("split_histogram_codes", "self")
                        .returns("Optional[Tuple[np.ndarray, np.ndarray, int]]")
                        .doc("Each row's bucket of the score feature when the measure is one of "
                             "the library's binned measures over fixed breakpoints, else None.")
                        .impl([own](py::object self) { return split_histogram_codes(self, *own); }))
            .method(Function("score_split_histograms",
                             "self, anode: TreeNode, split_feature: str, split_symbol: str, "
                             "split_values: List[Any], histograms: SplitHistograms")
                        .returns("List[Any]")
                        .doc("The score of every split value from the bucket counts of its "
                             "sides, as score_split gives it.")
                        .impl(&score_split_histograms))
            .build(m);
    own->score_split = cls->attr("score_split");
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.algorithms.drift_decision_tree",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::drift_decision_tree
