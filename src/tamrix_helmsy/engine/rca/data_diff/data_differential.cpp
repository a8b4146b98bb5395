// tamrix_helmsy.engine.rca.data_diff.data_differential: the statistics that compare a captured
// frame (the child) with the frame one step up its lineage (the parent): moments, mutual
// information with the label, the correlation structure, the coefficient of variation and the
// correlation of each feature with the target. Every difference is the child's value minus the
// parent's; too little data gives empty tables or NaN, never an error.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/rca/data_diff/data_differential_internal.hpp"

namespace tamrix_helmsy::engine::rca::data_diff::data_differential {

using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

py::object FrameMemo::find(py::handle frame, const char *kind, py::handle argument) const {
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(frame.ptr())),
                                   py::str(kind), py::reinterpret_borrow<py::object>(argument));
    if (!values_.contains(key)) {
        return py::object();
    }
    return values_[key][py::int_(1)];
}

void FrameMemo::keep(py::handle frame, const char *kind, py::handle argument, py::handle value) {
    py::tuple key = py::make_tuple(py::int_(reinterpret_cast<std::uintptr_t>(frame.ptr())),
                                   py::str(kind), py::reinterpret_borrow<py::object>(argument));
    values_[key] = py::make_tuple(py::reinterpret_borrow<py::object>(frame),
                                  py::reinterpret_borrow<py::object>(value));
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char *const kMoments[] = {"mean", "var", "skew", "kurt"};

py::object np() { return bridge::numpy(); }
py::object pd() { return bridge::pandas(); }
py::object nan() { return py::float_(kNaN); }

py::object stats(const char *name) { return bridge::import_attr("scipy.stats", name); }

// The memo's value, or `compute`'s, kept for the rest of the walk.
template <class F>
py::object memoized(FrameMemo *memo, py::handle frame, const char *kind, py::handle argument,
                    F &&compute) {
    if (memo != nullptr) {
        py::object found = memo->find(frame, kind, argument);
        if (found) {
            return found;
        }
    }
    py::object value = compute();
    if (memo != nullptr) {
        memo->keep(frame, kind, argument, value);
    }
    return value;
}

bool empty(py::handle df) { return bridge::truthy(df.attr("empty")); }

py::object numeric_columns(py::handle df) {
    py::list include;
    include.append(np().attr("number"));
    return df.attr("select_dtypes")("include"_a = include).attr("columns");
}

// The numeric column labels without `exclude_col` (when it is a non-empty name among them).
py::list numeric_labels(py::handle df, py::handle exclude_col) {
    py::list labels = py::list(numeric_columns(df));
    if (bridge::truthy(exclude_col) && labels.contains(exclude_col)) {
        labels.attr("remove")(exclude_col);
    }
    return labels;
}

py::list one(py::handle item) {
    py::list out;
    out.append(item);
    return out;
}

double as_double(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)); }

// The column's values without missing ones, as a NumPy array; masked (nullable) columns become
// floats, so every statistic sees plain numbers.
py::object present_values(py::handle column) {
    py::object kept = column.attr("dropna")();
    if (bridge::truthy(pd().attr("api").attr("types").attr("is_extension_array_dtype")(kept))) {
        return kept.attr("to_numpy")("dtype"_a = "float64");
    }
    return kept.attr("to_numpy")();
}

py::object compute_moments(py::handle df, py::handle exclude_col) {
    if (empty(df)) {
        return pd().attr("DataFrame")();
    }
    py::object mean = np().attr("mean"), var = np().attr("var");
    py::object skew = stats("skew"), kurtosis = stats("kurtosis");
    py::list rows;
    for (py::handle label : numeric_labels(df, exclude_col)) {
        py::object arr = present_values(df[label]);
        std::size_t n = py::len(arr);
        py::object m = nan(), v = nan(), s = nan(), k = nan();
        if (n > 1) {
            m = mean(arr);
            v = var(arr, "ddof"_a = 1);
            s = skew(arr, "bias"_a = false);
            k = kurtosis(arr, "fisher"_a = false, "bias"_a = false);
        } else if (n == 1) {
            m = arr[py::int_(0)];
        }
        rows.append(py::make_tuple(label, m, v, s, k));
    }
    py::list columns;
    for (const char *name : {"feature", "mean", "var", "skew", "kurt"}) {
        columns.append(name);
    }
    return pd().attr("DataFrame")(rows, "columns"_a = columns).attr("set_index")("feature");
}

bool is_bool_dtype(py::handle column) {
    return bridge::truthy(pd().attr("api").attr("types").attr("is_bool_dtype")(column));
}

bool is_numeric_dtype(py::handle column) {
    return bridge::truthy(pd().attr("api").attr("types").attr("is_numeric_dtype")(column));
}

// Mutual information of each numeric or boolean column with the label, over the rows where the
// label and all those columns are present. Text, dates and categories have no estimate (NaN),
// and a text label is coded by category, so a captured frame as users build it never ends the
// walk in the estimator.
py::object compute_mi(py::handle df, py::handle label_col, py::handle discrete_features) {
    py::object series = pd().attr("Series");
    py::object columns = df.attr("columns");
    if (empty(df) || !columns.contains(label_col)) {
        return series(py::list(), "dtype"_a = "float64", "name"_a = "MI");
    }
    py::object X = df.attr("drop")("columns"_a = one(label_col), "errors"_a = "ignore");
    if (empty(X)) {
        return series(py::list(), "dtype"_a = "float64", "name"_a = "MI");
    }
    py::object y = df[label_col];
    py::list usable, positions;
    py::list labels = py::list(X.attr("columns"));
    py::list dtypes = py::list(X.attr("dtypes"));
    for (std::size_t position = 0; position < labels.size(); ++position) {
        py::handle dtype = dtypes[position];
        if (is_numeric_dtype(dtype) || is_bool_dtype(dtype)) {
            usable.append(labels[position]);
            positions.append(position);
        }
    }
    py::object result = series(np().attr("nan"), "index"_a = X.attr("columns"),
                               "dtype"_a = "float64", "name"_a = "MI");
    if (usable.empty()) {
        return result;
    }
    py::object features =
        X.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), positions)]
            .attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np().attr("nan"));
    bool regression = is_numeric_dtype(y);
    py::object target;
    py::object present = ~np().attr("isnan")(features).attr("any")("axis"_a = 1);
    if (regression) {
        target = y.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np().attr("nan"));
        present = present & ~np().attr("isnan")(target);
    } else {
        target = y.attr("astype")("category").attr("cat").attr("codes").attr("to_numpy")();
        present = present & target.attr("__ge__")(0);
    }
    // The estimator compares each row with its three nearest neighbours.
    if (bridge::compare(present.attr("sum")(), py::int_(4), Py_LT)) {
        return result;
    }
    py::object discrete = py::reinterpret_borrow<py::object>(discrete_features);
    if (!py::isinstance<py::bool_>(discrete) && !py::isinstance<py::str>(discrete)) {
        // A per-column list or mask follows the columns that reach the estimator.
        py::object all = np().attr("asarray")(discrete);
        if (bridge::compare(all.attr("dtype").attr("kind"), py::str("b"), Py_EQ)) {
            discrete = all[np().attr("asarray")(positions)];
        }
    }
    const char *estimator = regression ? "mutual_info_regression" : "mutual_info_classif";
    py::object values = bridge::import_attr("sklearn.feature_selection", estimator)(
        features[present], target[present], "discrete_features"_a = discrete, "random_state"_a = 0);
    result.attr("loc")[usable] = values;
    return result;
}

py::object compute_corr(py::handle df, py::handle exclude_col) {
    if (empty(df)) {
        return pd().attr("DataFrame")();
    }
    py::object labels = numeric_columns(df);
    if (bridge::truthy(exclude_col) && labels.contains(exclude_col)) {
        labels = labels.attr("drop")(exclude_col);
    }
    return df[labels].attr("corr")();
}

py::object reindexed(py::handle matrix, py::handle labels) {
    return matrix.attr("reindex")("index"_a = labels, "columns"_a = labels);
}

// Per numeric column of one frame: (count, mean, standard deviation) of its present values.
py::dict compute_cv_columns(py::handle df) {
    py::dict out;
    for (py::handle label : numeric_columns(df)) {
        py::object kept = df[label].attr("dropna")();
        std::size_t n = py::len(kept);
        if (n < 2) {
            out[label] = py::make_tuple(n, nan(), nan());
            continue;
        }
        out[label] = py::make_tuple(n, kept.attr("mean")(), kept.attr("std")("ddof"_a = 1));
    }
    return out;
}

py::object without(py::handle df, py::handle column) {
    if (bridge::truthy(column) && df.attr("columns").contains(column)) {
        return df.attr("drop")("columns"_a = one(column));
    }
    return py::reinterpret_borrow<py::object>(df);
}

// The coefficient of variation: standard deviation over the signed mean, NaN for a zero mean.
double coefficient(py::handle column_stats) {
    double mean = as_double(column_stats[py::int_(1)]);
    double std = as_double(column_stats[py::int_(2)]);
    return mean != 0.0 ? std / mean : kNaN;
}

} // namespace

py::object two_sided_p(py::handle z) {
    return py::float_(2.0) * stats("norm").attr("sf")(bridge::builtin("abs")(z));
}

py::object calc_moments(py::handle df, py::handle exclude_col, FrameMemo *memo) {
    return memoized(memo, df, "moments", exclude_col,
                    [&] { return compute_moments(df, exclude_col); });
}

py::object calc_mi(py::handle df, py::handle label_col, py::handle discrete_features,
                   FrameMemo *memo) {
    return memoized(memo, df, "mi", label_col,
                    [&] { return compute_mi(df, label_col, discrete_features); });
}

py::object calc_corr_matrix(py::handle df, py::handle exclude_col, FrameMemo *memo) {
    return memoized(memo, df, "corr", exclude_col, [&] { return compute_corr(df, exclude_col); });
}

py::object calc_corr_det_val(py::handle df, py::handle exclude_col, FrameMemo *memo) {
    return memoized(memo, df, "corr_det", exclude_col, [&]() -> py::object {
        py::object matrix = calc_corr_matrix(df, exclude_col, memo);
        if (empty(matrix)) {
            return nan();
        }
        return np().attr("linalg").attr("det")(matrix.attr("to_numpy")());
    });
}

py::object diff_moments(py::handle child, py::handle parent, py::handle exclude_col,
                        FrameMemo *memo) {
    py::object child_m = calc_moments(child, exclude_col, memo);
    py::object parent_m = calc_moments(parent, exclude_col, memo);
    py::object child_rows = child_m.attr("to_dict")("index");
    py::object parent_rows = parent_m.attr("to_dict")("index");
    py::object notna = pd().attr("notna");
    py::list rows;
    for (py::handle feature : child_m.attr("index").attr("union")(parent_m.attr("index"))) {
        for (const char *moment : kMoments) {
            py::object c = child_rows.contains(feature) ? child_rows[feature][moment] : nan();
            py::object p = parent_rows.contains(feature) ? parent_rows[feature][moment] : nan();
            py::object diff = nan();
            if (bridge::truthy(notna(c)) && bridge::truthy(notna(p))) {
                diff = c - p;
            }
            rows.append(py::make_tuple(feature, moment, diff));
        }
    }
    py::list columns, index;
    for (const char *name : {"feature", "moment", "diff"}) {
        columns.append(name);
    }
    index.append("feature");
    index.append("moment");
    return pd().attr("DataFrame")(rows, "columns"_a = columns).attr("set_index")(index);
}

py::object diff_mi(py::handle child, py::handle parent, py::handle label_col, FrameMemo *memo) {
    py::str automatic("auto");
    py::object mi_child = calc_mi(child, label_col, automatic, memo).attr("fillna")(0);
    py::object mi_parent = calc_mi(parent, label_col, automatic, memo).attr("fillna")(0);
    py::object features = mi_child.attr("index").attr("union")(mi_parent.attr("index"));
    py::object diff =
        mi_child.attr("reindex")(features, "fill_value"_a = 0).attr("astype")("float64") -
        mi_parent.attr("reindex")(features, "fill_value"_a = 0).attr("astype")("float64");
    diff.attr("name") = "mi_diff";
    return diff;
}

py::object diff_corr_matrix(py::handle child, py::handle parent, py::handle exclude_col,
                            FrameMemo *memo) {
    py::object c_child = calc_corr_matrix(child, exclude_col, memo);
    py::object c_parent = calc_corr_matrix(parent, exclude_col, memo);
    py::object labels = c_child.attr("index").attr("union")(c_parent.attr("index"));
    return reindexed(c_child, labels) - reindexed(c_parent, labels);
}

py::object diff_corr_det(py::handle child, py::handle parent, py::handle exclude_col,
                         FrameMemo *memo) {
    py::object child_det = calc_corr_det_val(child, exclude_col, memo);
    py::object parent_det = calc_corr_det_val(parent, exclude_col, memo);
    return bridge::builtin("abs")(child_det - parent_det);
}

// The mean absolute difference over the off-diagonal pairs that both sides correlate: a column
// that appears, goes or is constant leaves its pairs out instead of making the mean NaN. NaN only
// when no pair is left.
py::object corr_avg_distance(py::handle child, py::handle parent, py::handle exclude_col,
                             FrameMemo *memo) {
    py::object c_child = calc_corr_matrix(child, exclude_col, memo);
    py::object c_parent = calc_corr_matrix(parent, exclude_col, memo);
    if (empty(c_child) || py::len(c_child) < 2 || empty(c_parent) || py::len(c_parent) < 2) {
        return py::float_(0.0);
    }
    py::object labels = c_child.attr("index").attr("union")(c_parent.attr("index"));
    py::object diff = np().attr("abs")(
        (reindexed(c_child, labels) - reindexed(c_parent, labels)).attr("to_numpy")());
    py::object mask = ~np().attr("eye")(py::len(labels), "dtype"_a = bridge::builtin("bool"));
    py::object cells = diff[mask];
    cells = cells[~np().attr("isnan")(cells)];
    if (py::len(cells) == 0) {
        return nan();
    }
    return np().attr("mean")(cells);
}

py::object diff_cv(py::handle child, py::handle parent, py::handle exclude_col, py::handle alpha,
                   FrameMemo *memo) {
    if (empty(child) || empty(parent)) {
        return pd().attr("DataFrame")();
    }
    py::object child_df = without(child, exclude_col);
    py::object parent_df = without(parent, exclude_col);
    py::object labels = py::set(numeric_columns(child_df))
                            .attr("intersection")(py::set(numeric_columns(parent_df)));
    py::object child_stats =
        memoized(memo, child, "cv", py::none(), [&] { return compute_cv_columns(child); });
    py::object parent_stats =
        memoized(memo, parent, "cv", py::none(), [&] { return compute_cv_columns(parent); });
    double level = as_double(alpha);
    py::list rows;
    for (py::handle label : bridge::builtin("sorted")(labels)) {
        py::object c = child_stats[label], p = parent_stats[label];
        std::size_t n_child = py::cast<std::size_t>(c[py::int_(0)]);
        std::size_t n_parent = py::cast<std::size_t>(p[py::int_(0)]);
        if (n_child < 2 || n_parent < 2) {
            continue;
        }
        double cv_child = coefficient(c), cv_parent = coefficient(p);
        py::object z = nan(), p_value = nan(), cv_diff = nan();
        int significant = 0;
        if (!(std::isnan(cv_child) || std::isnan(cv_parent) || cv_child <= 0 || cv_parent <= 0)) {
            cv_diff = py::float_(cv_child - cv_parent);
            double se = std::sqrt(1.0 / ((double(n_child) - 1) * 2.0) +
                                  1.0 / ((double(n_parent) - 1) * 2.0));
            z = py::float_((std::log(cv_child) - std::log(cv_parent)) / se);
            p_value = two_sided_p(z);
            significant = as_double(p_value) < level ? 1 : 0;
        }
        py::dict row;
        row["feature"] = label;
        row["cv_parent"] = py::float_(cv_parent);
        row["cv_child"] = py::float_(cv_child);
        row["cv_diff"] = cv_diff;
        row["z_stat"] = z;
        row["p_value"] = p_value;
        row["significant_10"] = py::int_(significant);
        rows.append(row);
    }
    return pd().attr("DataFrame")(rows);
}

py::object diff_target_corr_fisher(py::handle child, py::handle parent, py::handle target) {
    py::object frame = pd().attr("DataFrame");
    if (!child.attr("columns").contains(target) || !parent.attr("columns").contains(target)) {
        return frame();
    }
    py::object child_feats = numeric_columns(child).attr("difference")(one(target));
    py::object parent_feats = numeric_columns(parent).attr("difference")(one(target));
    py::list rows;
    for (py::handle feature : child_feats.attr("intersection")(parent_feats)) {
        py::list pair;
        pair.append(target);
        pair.append(feature);
        py::object child_data = child[pair].attr("dropna")();
        py::object parent_data = parent[pair].attr("dropna")();
        std::size_t n_child = py::len(child_data), n_parent = py::len(parent_data);
        if (n_child < 4 || n_parent < 4) {
            continue;
        }
        py::object child_corr = child_data[target].attr("corr")(child_data[feature]);
        py::object parent_corr = parent_data[target].attr("corr")(parent_data[feature]);
        double rc = as_double(child_corr), rp = as_double(parent_corr);
        if (std::fabs(rc) >= 1 || std::fabs(rp) >= 1) {
            continue;
        }
        double z_diff = 0.5 * std::log((1 + rc) / (1 - rc)) - 0.5 * std::log((1 + rp) / (1 - rp));
        double se = std::sqrt(1.0 / (double(n_child) - 3) + 1.0 / (double(n_parent) - 3));
        double z = z_diff / se;
        py::dict row;
        row["feature"] = feature;
        row["child_corr"] = child_corr;
        row["parent_corr"] = parent_corr;
        row["z_diff"] = py::float_(z_diff);
        row["z_stat"] = py::float_(z);
        row["p_value"] = std::isnan(z) ? nan() : two_sided_p(py::float_(z));
        row["n_child"] = py::int_(n_child);
        row["n_parent"] = py::int_(n_parent);
        rows.append(row);
    }
    if (rows.empty()) {
        return frame();
    }
    return frame(rows).attr("set_index")("feature");
}

namespace {

constexpr const char *kClassDoc =
    "Computes raw metrics and differences between two states (child and parent): statistical "
    "moments, mutual information (MI), correlation-based metrics (matrix differences, "
    "determinant, average difference), the coefficient-of-variation difference with a "
    "significance test, and target-feature correlation differences with Fisher's z-test.";

constexpr const char *kCvDoc =
    "Compare the coefficient of variation of every numeric column shared by child and parent "
    "with a z-test on the difference of their logarithms.\n\n"
    "Returns a DataFrame with the columns feature, cv_parent, cv_child, cv_diff, z_stat, "
    "p_value and significant_10; significant_10 is 1 where p_value is below alpha, else 0.";

constexpr const char *kTargetCorrDoc =
    "Compute the difference in target-feature correlations between child and parent using "
    "Fisher's z-transformation, with a z statistic and p-value per feature.";

constexpr const char *kAvgDoc =
    "The mean absolute difference of the off-diagonal correlations that both frames define; 0.0 "
    "when either frame has fewer than two numeric columns, NaN when no pair is shared.";

Function avg_distance(const char *name) {
    return Function(name, "df_child: pd.DataFrame, df_parent: pd.DataFrame, "
                          "exclude_col: Optional[str] = None")
        .returns("float")
        .doc(kAvgDoc)
        .impl([](py::object child, py::object parent, py::object exclude) {
            return corr_avg_distance(child, parent, exclude, nullptr);
        });
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Statistics comparing a captured frame with its parent frame.";
    bridge::import_names(m, "typing", {"List", "Optional", "Union"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "scipy.stats", {"kurtosis", "norm", "skew"});
    bridge::import_names(m, "sklearn.feature_selection",
                         {"mutual_info_classif", "mutual_info_regression"});

    ClassDef("DataDifferential")
        .doc(kClassDoc)
        .staticmethod(
            Function("calc_moments", "df: pd.DataFrame, exclude_col: Optional[str] = None")
                .returns("pd.DataFrame")
                .doc("Mean, variance, skewness and (Pearson) kurtosis of every numeric "
                     "column, indexed by feature.")
                .impl([](py::object df, py::object exclude) {
                    return calc_moments(df, exclude, nullptr);
                }))
        .staticmethod(Function("diff_moments", "df_child: pd.DataFrame, df_parent: pd.DataFrame, "
                                               "exclude_col: Optional[str] = None")
                          .returns("pd.DataFrame")
                          .doc("Child minus parent of each moment, indexed by (feature, moment).")
                          .impl([](py::object child, py::object parent, py::object exclude) {
                              return diff_moments(child, parent, exclude, nullptr);
                          }))
        .staticmethod(Function("calc_mi", "df: pd.DataFrame, label_col: str = 'target', "
                                          "discrete_features: Union[bool, str, List[bool]] = "
                                          "'auto'")
                          .returns("pd.Series")
                          .doc("Mutual information of each column with the label column (series "
                               "\"MI\"); NaN for columns that are neither numeric nor boolean.")
                          .impl([](py::object df, py::object label, py::object discrete) {
                              return calc_mi(df, label, discrete, nullptr);
                          }))
        .staticmethod(Function("diff_mi", "df_child: pd.DataFrame, df_parent: pd.DataFrame, "
                                          "label_col: str = 'target'")
                          .returns("pd.Series")
                          .doc("Child minus parent mutual information per feature (series "
                               "\"mi_diff\"); a side without the feature counts as 0.")
                          .impl([](py::object child, py::object parent, py::object label) {
                              return diff_mi(child, parent, label, nullptr);
                          }))
        .staticmethod(
            Function("calc_corr_matrix", "df: pd.DataFrame, exclude_col: Optional[str] = None")
                .returns("pd.DataFrame")
                .doc("Pearson correlations between the numeric columns.")
                .impl([](py::object df, py::object exclude) {
                    return calc_corr_matrix(df, exclude, nullptr);
                }))
        .staticmethod(Function("diff_corr_matrix", "df_child: pd.DataFrame, "
                                                   "df_parent: pd.DataFrame, "
                                                   "exclude_col: Optional[str] = None")
                          .returns("pd.DataFrame")
                          .doc("Child minus parent correlation matrix over the union of both "
                               "frames' numeric columns.")
                          .impl([](py::object child, py::object parent, py::object exclude) {
                              return diff_corr_matrix(child, parent, exclude, nullptr);
                          }))
        .staticmethod(
            Function("calc_corr_det_val", "df: pd.DataFrame, exclude_col: Optional[str] = None")
                .returns("float")
                .doc("Determinant of the correlation matrix; NaN when it is empty.")
                .impl([](py::object df, py::object exclude) {
                    return calc_corr_det_val(df, exclude, nullptr);
                }))
        .staticmethod(Function("diff_corr_det", "df_child: pd.DataFrame, "
                                                "df_parent: pd.DataFrame, "
                                                "exclude_col: Optional[str] = None")
                          .returns("float")
                          .doc("Absolute difference of the two correlation determinants.")
                          .impl([](py::object child, py::object parent, py::object exclude) {
                              return diff_corr_det(child, parent, exclude, nullptr);
                          }))
        .staticmethod(avg_distance("compute_corr_avg_distance"))
        .staticmethod(avg_distance("calc_corr_avg_distance"))
        .staticmethod(avg_distance("diff_corr_avg_distance"))
        .staticmethod(Function("diff_cv", "df_child: pd.DataFrame, df_parent: pd.DataFrame, "
                                          "exclude_col: Optional[str] = None, alpha: float = 0.1")
                          .returns("pd.DataFrame")
                          .doc(kCvDoc)
                          .impl([](py::object child, py::object parent, py::object exclude,
                                   py::object alpha) {
                              return diff_cv(child, parent, exclude, alpha, nullptr);
                          }))
        .staticmethod(Function("diff_target_corr_fisher", "df_child: pd.DataFrame, "
                                                          "df_parent: pd.DataFrame, "
                                                          "target: str = 'target'")
                          .returns("pd.DataFrame")
                          .doc(kTargetCorrDoc)
                          .impl([](py::object child, py::object parent, py::object target) {
                              return diff_target_corr_fisher(child, parent, target);
                          }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.rca.data_diff.data_differential", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::rca::data_diff::data_differential
