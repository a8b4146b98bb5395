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
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/histogram.hpp"
#include "tamrix_helmsy/core/algorithms/array_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/scoring_tree_internal.hpp"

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

// The hooks whose library versions the counted scores stand for.
const char *const kHooks[] = {"score_split", "get_x_masked_feature", "get_y_masked_feature",
                              "split_histogram_codes"};

struct Own {
    std::vector<py::object> hooks; // in the order of kHooks
};

using bridge::numpy;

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

py::object bucket_codes_of(py::object self);

// Each row's bucket where the counted road serves, else None; worked out once per tree for the
// same measure and options.
py::object counted_codes(py::object self, const Own &own) {
    for (std::size_t i = 0; i < own.hooks.size(); ++i) {
        if (!array_tree::is_own_hook(self, kHooks[i], own.hooks[i])) {
            return py::none();
        }
    }
    py::dict kwargs = self.attr("kwargs");
    // The same options are the same objects: the codes need not be worked out again.
    py::tuple inputs =
        py::make_tuple(self.attr("measure"), kwargs, kwargs.attr("get")("breakpoints"),
                       kwargs.attr("get")("is_categorical"));
    py::object known = bridge::builtin("getattr")(self, "_bucket_codes", py::none());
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
    py::object offered = bucket_codes_of(self);
    py::setattr(self, "_bucket_codes", py::make_tuple(inputs, offered));
    return offered;
}

py::object split_histogram_codes(py::object self, const Own &own) {
    return debug_on(self) ? py::object(py::none()) : counted_codes(self, own);
}

py::object bucket_codes_of(py::object self) {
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

// The library measure between the rows of two share tables, expected shares first: NumPy's
// element-wise operations and its sums along rows are those of the measure's own call on each
// pair of rows (each row is summed as the one-dimensional call sums it), so every value is the
// call's, bit for bit.
py::object measure_rows(bool psi, py::object expected, py::object actual) {
    py::object np = numpy();
    if (psi) {
        // An empty bucket counts as a share of 0.0001 on either side.
        auto floor = [&](py::object shares) {
            return np.attr("where")(shares.attr("__eq__")(0), 0.0001, shares);
        };
        py::object e = floor(expected);
        py::object a = floor(actual);
        py::object terms = (e - a) * np.attr("log")(np.attr("true_divide")(e, a));
        return terms.attr("sum")("axis"_a = 1);
    }
    return bridge::import_attr("scipy.spatial.distance", "jensenshannon")(expected, actual,
                                                                          "axis"_a = 1);
}

// The node's score: from the bucket counts of its rows where the counted road serves, else the
// measure call on its values.
py::object calculate_score(py::object self, py::object node, const Own &own) {
    py::object offered = counted_codes(self, own);
    if (offered.is_none()) {
        py::object feature = self.attr("score_feature");
        return measured(self.attr("measure"), self.attr("get_x_masked_feature")(node, feature),
                        self.attr("get_y_masked_feature")(node, feature), self.attr("kwargs"));
    }
    py::object np = numpy();
    py::object classes = offered[py::int_(2)];
    py::object base = node_counts(offered[py::int_(0)], node, "x_mask", "x_int_mask", classes);
    py::object comparison =
        node_counts(offered[py::int_(1)], node, "y_mask", "y_int_mask", classes);
    py::object base_rows = base.attr("sum")();
    py::object comparison_rows = comparison.attr("sum")();
    // An empty sample has no shares, and the measure no value.
    if (bridge::compare(base_rows, py::int_(0), Py_EQ) ||
        bridge::compare(comparison_rows, py::int_(0), Py_EQ)) {
        return py::none();
    }
    const auto buckets = classes.cast<py::ssize_t>() - 1;
    auto shares = [&](py::object counts, py::object rows) {
        py::object within = counts[py::slice(0, buckets, 1)].attr("reshape")(1, -1);
        return np.attr("true_divide")(within, rows);
    };
    const bool psi = py::object(self.attr("measure")).is(bridge::import_attr(kMeasures, "psi"));
    return measure_rows(psi, shares(base, base_rows),
                        shares(comparison, comparison_rows))[py::int_(0)];
}

py::list score_split_histograms(py::object self, py::object, py::object, py::object,
                                py::object values, py::object histograms) {
    py::object np = numpy();
    const bool psi = py::object(self.attr("measure")).is(bridge::import_attr(kMeasures, "psi"));
    const std::size_t count = py::len(values);
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    const auto buckets =
        py::int_(histograms.attr("left").attr("shape")[py::int_(1)]).cast<py::ssize_t>() - 1;
    py::object within = py::make_tuple(all_rows, py::slice(0, buckets, 1));
    py::object left_rows = histograms.attr("left_rows");
    py::object right_rows = histograms.attr("right_rows");
    py::object scored =
        np.attr("logical_and")(left_rows.attr("__ge__")(2), right_rows.attr("__ge__")(2));
    // One side's scores: the measure where both of its samples hold values, else None (the
    // binning gives an empty sample no shares, and the measure then no value).
    auto side = [&](const char *base_counts, py::object base_rows, const char *counts,
                    const char *rows) {
        py::object comparison_rows = histograms.attr(rows);
        py::object valid = np.attr("logical_and")(
            scored,
            np.attr("logical_and")(base_rows.attr("__gt__")(0), comparison_rows.attr("__gt__")(0)));
        std::vector<py::object> out(count, py::none());
        py::object chosen = np.attr("flatnonzero")(valid);
        if (py::len(chosen) > 0) {
            auto shares = [&](const char *name, py::object rows_of) {
                py::object cells = histograms.attr(name)[within][chosen];
                py::object denominators = rows_of[chosen].attr("reshape")(-1, 1);
                return np.attr("true_divide")(cells, denominators);
            };
            py::object measured_rows =
                measure_rows(psi, shares(counts, comparison_rows), shares(base_counts, base_rows));
            for (std::size_t i = 0; i < py::len(chosen); ++i) {
                out[py::int_(chosen[py::int_(i)]).cast<std::size_t>()] = measured_rows[py::int_(i)];
            }
        }
        return out;
    };
    const std::vector<py::object> left = side("left", left_rows, "y_left", "y_left_rows");
    const std::vector<py::object> right = side("right", right_rows, "y_right", "y_right_rows");
    py::list scores;
    for (std::size_t k = 0; k < count; ++k) {
        py::int_ at(k);
        if (!bridge::truthy(scored[at])) {
            scores.append(py::none());
            continue;
        }
        scores.append(combine_sides(self, left[k], right[k], left_rows[at], right_rows[at]));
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
                        init_array_core(*cls, self, x, y, continuous, categorical, threshold,
                                        min_samples, max_depth, maximize, granular, split_on,
                                        kwargs);
                        self.attr("score_feature") = score_feature;
                        self.attr("measure") = measure;
                        self.attr("disjoint_mask") = py::bool_(true);
                        self.attr("kwargs") = kwargs;
                    }))
            .method(Function("is_split_feature", "self, acolumn: str")
                        .returns("bool")
                        .doc("Whether the feature is split on: one of split_on_features other "
                             "than the score feature.")
                        .impl([cls](py::object self, py::object column) {
                            return split_feature_unless(*cls, self, column, {"score_feature"});
                        }))
            .method(Function("calculate_score", "self, anode: TreeNode")
                        .returns("Any")
                        .doc("The measure between the node's base and comparison values of the "
                             "score feature.")
                        .impl([own](py::object self, py::object node) {
                            return calculate_score(self, node, *own);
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
    for (const char *hook : kHooks) {
        own->hooks.push_back(cls->attr(hook));
    }
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.algorithms.drift_decision_tree",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::drift_decision_tree
