// tamrix_helmsy.engine.rca.data_diff.detailed_comparison_logic: decides, for every step of a
// model's lineage chains, which statistical changes between a captured frame and its parent are
// significant. A difference triggers only when it is strictly beyond its threshold (a p-value
// strictly below it); equal values and NaN never trigger.
#include <cmath>
#include <limits>
#include <string>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/rca/data_diff/data_differential_internal.hpp"

namespace tamrix_helmsy::engine::rca::data_diff::detailed_comparison_logic {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

py::object pd() { return bridge::pandas(); }
py::object stats(const char *name) { return bridge::import_attr("scipy.stats", name); }
py::object nan() { return py::float_(kNaN); }

py::list one(py::handle item) {
    py::list out;
    out.append(item);
    return out;
}

py::object numeric_columns(py::handle df) {
    return df.attr("select_dtypes")("include"_a = one(bridge::numpy().attr("number")))
        .attr("columns");
}

int flag(py::handle p_value, double alpha) {
    double p = double(py::float_(py::reinterpret_borrow<py::object>(p_value)));
    return p < alpha ? 1 : 0;
}

// The normal-approximation p-value of a difference with the given standard error.
py::object z_p_value(py::handle diff, double se) {
    double z = double(py::float_(py::reinterpret_borrow<py::object>(diff))) / se;
    return std::isnan(z) ? nan() : data_differential::two_sided_p(py::float_(z));
}

const char *const kColumns[] = {
    "feature",          "mean_child", "mean_parent", "mean_diff", "mean_p_value",
    "mean_significant", "var_child",  "var_parent",  "var_diff",  "var_p_value",
    "var_significant",  "skew_child", "skew_parent", "skew_diff", "skew_p_value",
    "skew_significant", "kurt_child", "kurt_parent", "kurt_diff", "kurt_p_value",
    "kurt_significant"};

py::dict short_row(py::handle col) {
    py::dict row;
    row["feature"] = col;
    for (std::size_t i = 1; i < 21; ++i) {
        std::string name = kColumns[i];
        bool is_flag = name.size() > 12 && name.substr(name.size() - 12) == "_significant";
        row[kColumns[i]] = is_flag ? py::object(py::int_(0)) : nan();
    }
    return row;
}

// The column without its missing values. A nullable (masked) column becomes floats, with the same
// values: SciPy's tests would otherwise turn it into integers and fail on their own NaN marks.
py::object present(py::object column) {
    py::object kept = column.attr("dropna")();
    if (bridge::truthy(pd().attr("api").attr("types").attr("is_extension_array_dtype")(kept))) {
        return kept.attr("astype")("float64");
    }
    return kept;
}

py::object diff_moments_significance(py::object, py::object df_child, py::object df_parent,
                                     py::object exclude_col, py::object alpha_value) {
    py::object frame = pd().attr("DataFrame");
    if (!py::hasattr(df_child, "columns")) {
        df_child = frame(df_child);
    }
    if (!py::hasattr(df_parent, "columns")) {
        df_parent = frame(df_parent);
    }
    if (bridge::truthy(exclude_col) && df_child.attr("columns").contains(exclude_col)) {
        df_child = df_child.attr("drop")("columns"_a = one(exclude_col));
    }
    if (bridge::truthy(exclude_col) && df_parent.attr("columns").contains(exclude_col)) {
        df_parent = df_parent.attr("drop")("columns"_a = one(exclude_col));
    }
    py::object labels = py::set(numeric_columns(df_child))
                            .attr("intersection")(py::set(numeric_columns(df_parent)));
    double alpha = py::float_(alpha_value);
    py::object ttest = stats("ttest_ind"), bartlett = stats("bartlett");
    py::object skew = stats("skew"), kurtosis = stats("kurtosis");
    py::list rows;
    for (py::handle col : bridge::builtin("sorted")(labels)) {
        py::object child_vals = present(df_child[col]);
        py::object parent_vals = present(df_parent[col]);
        std::size_t n_c = py::len(child_vals), n_p = py::len(parent_vals);
        if (n_c < 2 || n_p < 2) {
            rows.append(short_row(col));
            continue;
        }
        py::dict row;
        row["feature"] = col;
        py::object mean_c = child_vals.attr("mean")(), mean_p = parent_vals.attr("mean")();
        py::object mean_p_val = ttest(child_vals, parent_vals, "equal_var"_a = false,
                                      "nan_policy"_a = "omit")[py::int_(1)];
        row["mean_child"] = mean_c;
        row["mean_parent"] = mean_p;
        row["mean_diff"] = mean_c - mean_p;
        row["mean_p_value"] = mean_p_val;
        row["mean_significant"] = py::int_(flag(mean_p_val, alpha));

        py::object var_c = child_vals.attr("var")("ddof"_a = 1);
        py::object var_p = parent_vals.attr("var")("ddof"_a = 1);
        py::object var_p_val = bartlett(child_vals, parent_vals)[py::int_(1)];
        row["var_child"] = var_c;
        row["var_parent"] = var_p;
        row["var_diff"] = var_c - var_p;
        row["var_p_value"] = var_p_val;
        row["var_significant"] = py::int_(flag(var_p_val, alpha));

        py::object skew_c = skew(child_vals, "bias"_a = false);
        py::object skew_p = skew(parent_vals, "bias"_a = false);
        py::object skew_diff = skew_c - skew_p;
        py::object skew_p_val = z_p_value(skew_diff, std::sqrt(6.0 / n_c + 6.0 / n_p));
        row["skew_child"] = skew_c;
        row["skew_parent"] = skew_p;
        row["skew_diff"] = skew_diff;
        row["skew_p_value"] = skew_p_val;
        row["skew_significant"] = py::int_(flag(skew_p_val, alpha));

        py::object kurt_c = kurtosis(child_vals, "fisher"_a = true, "bias"_a = false);
        py::object kurt_p = kurtosis(parent_vals, "fisher"_a = true, "bias"_a = false);
        py::object kurt_diff = kurt_c - kurt_p;
        py::object kurt_p_val = z_p_value(kurt_diff, std::sqrt(24.0 / n_c + 24.0 / n_p));
        row["kurt_child"] = kurt_c;
        row["kurt_parent"] = kurt_p;
        row["kurt_diff"] = kurt_diff;
        row["kurt_p_value"] = kurt_p_val;
        row["kurt_significant"] = py::int_(flag(kurt_p_val, alpha));
        rows.append(row);
    }
    return frame(rows);
}

py::tuple nothing() { return py::make_tuple(false, py::list()); }

py::list records(py::handle df) { return df.attr("to_dict")("orient"_a = "records"); }

py::object flagged(py::handle df, const char *column) { return df[column].attr("__eq__")(1); }

py::tuple evaluate_moments(py::object, py::object diff_df) {
    if (bridge::truthy(diff_df.attr("empty"))) {
        return nothing();
    }
    py::object reset = diff_df.attr("reset_index")();
    py::object mean_flag = flagged(reset, "mean_significant");
    py::object skew_flag = flagged(reset, "skew_significant");
    py::object kurt_flag = flagged(reset, "kurt_significant");
    py::object triggered = mean_flag.attr("any")();
    if (!bridge::truthy(triggered)) {
        triggered = skew_flag.attr("any")();
    }
    if (!bridge::truthy(triggered)) {
        triggered = kurt_flag.attr("any")();
    }
    py::object rows = reset[mean_flag | skew_flag | kurt_flag];
    return py::make_tuple(triggered, records(rows));
}

py::tuple evaluate_mi(py::object, py::object diff_series, py::object threshold) {
    if (bridge::truthy(diff_series.attr("empty"))) {
        return nothing();
    }
    py::object mask = diff_series.attr("abs")().attr("__gt__")(threshold);
    py::list details;
    for (py::handle label : diff_series.attr("index")[mask]) {
        py::dict item;
        item["feature"] = label;
        item["mi_diff"] = diff_series.attr("loc")[label];
        details.append(item);
    }
    return py::make_tuple(mask.attr("any")(), details);
}

py::tuple evaluate_corr(py::object, py::object diff_df, py::object threshold) {
    if (bridge::truthy(diff_df.attr("empty"))) {
        return nothing();
    }
    py::list rows(diff_df.attr("index")), columns(diff_df.attr("columns"));
    py::object notna = pd().attr("notna");
    py::list details;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = i + 1; j < columns.size(); ++j) {
            py::object value = diff_df.attr("loc")[py::make_tuple(rows[i], columns[j])];
            if (bridge::truthy(notna(value)) &&
                bridge::compare(bridge::builtin("abs")(value), threshold, Py_GT)) {
                py::dict item;
                item["feature_pair"] = py::make_tuple(rows[i], columns[j]);
                item["corr_diff"] = value;
                details.append(item);
            }
        }
    }
    return py::make_tuple(!details.empty(), details);
}

py::tuple evaluate_cv(py::object, py::object cv_df) {
    if (bridge::truthy(cv_df.attr("empty")) || !cv_df.attr("columns").contains("significant_10")) {
        return nothing();
    }
    py::object mask = flagged(cv_df, "significant_10");
    return py::make_tuple(mask.attr("any")(), records(cv_df[mask]));
}

py::tuple evaluate_target_corr(py::object, py::object df, py::object threshold) {
    if (bridge::truthy(df.attr("empty")) || !df.attr("columns").contains("p_value")) {
        return nothing();
    }
    py::object mask = df["p_value"].attr("__lt__")(threshold);
    return py::make_tuple(mask.attr("any")(), records(df[mask]));
}

py::object value_of(py::handle state) {
    if (py::hasattr(state, "value")) {
        return state.attr("value");
    }
    return pd().attr("DataFrame")();
}

py::dict metadata(py::handle state) {
    py::dict out;
    if (py::hasattr(state, "state_id")) {
        out["uuid"] = py::str(state.attr("state_id"));
    }
    if (py::hasattr(state, "line_no")) {
        out["line_no"] = state.attr("line_no");
    }
    if (py::hasattr(state, "state_name")) {
        out["state_name"] = state.attr("state_name");
    }
    return out;
}

struct Thresholds {
    py::object moments, corr, mi, target_corr;
};

// One metric's decision pair and its message, or an empty message when it is not evaluated.
std::pair<py::tuple, const char *> decide(py::handle self, const std::string &name, py::handle diff,
                                          py::handle child, py::handle parent,
                                          const Thresholds &t) {
    py::object frame = pd().attr("DataFrame"), series = pd().attr("Series");
    bool is_frame = py::isinstance(diff, frame);
    bool is_float = py::isinstance<py::float_>(diff);
    if (name == "moments" && is_frame) {
        py::object table = self.attr("diff_moments_significance")(
            value_of(child), value_of(parent), "exclude_col"_a = "target", "alpha"_a = t.moments);
        return {py::tuple(self.attr("evaluate_moments")(table)),
                "Significant difference in moments"};
    }
    if (name == "mi" && py::isinstance(diff, series)) {
        return {py::tuple(self.attr("evaluate_mi")(diff, t.mi)), "Significant difference in MI"};
    }
    if (name == "corr" && is_frame) {
        return {py::tuple(self.attr("evaluate_corr")(diff, t.corr)),
                "Significant difference in correlation"};
    }
    if ((name == "corr_det" || name == "corr_avg") && is_float) {
        py::object triggered = bridge::builtin("abs")(diff).attr("__gt__")(t.corr);
        py::list details;
        if (bridge::truthy(triggered)) {
            py::dict item;
            item[py::str(name)] = diff;
            details.append(item);
        }
        return {py::make_tuple(triggered, details),
                name == "corr_det" ? "Significant difference in correlation determinant"
                                   : "Significant average difference in correlation"};
    }
    if (name == "cv" && is_frame) {
        return {py::tuple(self.attr("evaluate_cv")(diff)), "Significant difference in CV"};
    }
    if (name == "target_corr" && is_frame) {
        return {py::tuple(self.attr("evaluate_target_corr")(diff, t.target_corr)),
                "Significant change in target-feature correlation"};
    }
    return {py::make_tuple(false, py::list()), ""};
}

py::dict make_decisions(py::object self, py::object moments_threshold, py::object corr_threshold,
                        py::object mi_threshold, py::object target_corr_threshold) {
    Thresholds t{moments_threshold, corr_threshold, mi_threshold, target_corr_threshold};
    py::dict decisions;
    for (auto chain : py::dict(self.attr("chain_results"))) {
        py::dict steps;
        for (auto step : py::reinterpret_borrow<py::dict>(chain.second)) {
            py::handle record = step.second;
            if (record.contains("info")) {
                py::dict info;
                info["info"] = record["info"];
                steps[step.first] = info;
                continue;
            }
            py::object child = record.attr("get")("child_state");
            py::object parent = record.attr("get")("parent_state");
            py::object diffs = record.attr("get")("diffs", py::dict());
            py::dict metrics;
            for (py::handle item : diffs.attr("items")()) {
                py::object name = item[py::int_(0)], diff = item[py::int_(1)];
                std::string text = py::isinstance<py::str>(name) ? std::string(py::str(name)) : "";
                auto [pair, message] = decide(self, text, diff, child, parent, t);
                py::object triggered = pair[0], details = pair[1];
                py::dict decision;
                decision["triggered"] = triggered;
                if (*message == '\0') {
                    decision["message"] = py::str("Metric {} not evaluated").format(name);
                } else {
                    decision["message"] = py::str(bridge::truthy(triggered) ? message : "OK");
                }
                decision["triggered_features"] = details;
                bool hit = bridge::truthy(triggered);
                decision["child_metadata"] = hit ? metadata(child) : py::dict();
                decision["parent_metadata"] = hit ? metadata(parent) : py::dict();
                metrics[name] = decision;
            }
            py::dict entry;
            entry["decisions"] = metrics;
            steps[step.first] = entry;
        }
        decisions[chain.first] = steps;
    }
    return decisions;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Decisions on the significant changes along a model's lineage chains.";
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    bridge::import_module_as(m, "pandas", "pd");
    m.attr("logger") = bridge::import_attr("logging", "getLogger")(
        "tamrix_helmsy.engine.rca.data_diff.detailed_comparison_logic");

    ClassDef("DetailedComparisonLogic")
        .doc("Interprets the chain results of ChainDifferential with hypothesis tests and "
             "thresholds; make_decisions gives per chain and step a decision for each metric.")
        .method(Function("__init__", "self, chain_results: Dict[str, Dict[int, Any]]")
                    .returns("None")
                    .doc("Keep the chain results (not copied).")
                    .impl([](py::object self, py::object chain_results) {
                        self.attr("chain_results") = chain_results;
                    }))
        .method(Function("diff_moments_significance",
                         "self, df_child: pd.DataFrame, df_parent: pd.DataFrame, "
                         "exclude_col: Optional[str] = 'target', alpha: float = 0.1")
                    .returns("pd.DataFrame")
                    .doc("Per numeric feature of both frames: mean (Welch), variance (Bartlett), "
                         "skewness and kurtosis (z-tests) of child against parent, with "
                         "0/1 significance flags at alpha.")
                    .impl(&diff_moments_significance))
        .method(Function("evaluate_moments", "self, diff_df: pd.DataFrame")
                    .returns("Tuple[bool, List[Dict[str, Any]]]")
                    .doc("Triggered when a mean, skewness or kurtosis test is significant; the "
                         "details are those rows.")
                    .impl(&evaluate_moments))
        .method(Function("evaluate_mi", "self, diff_series: pd.Series, threshold: float")
                    .returns("Tuple[bool, List[Dict[str, Any]]]")
                    .doc("Triggered by features whose MI difference exceeds the threshold in "
                         "absolute value.")
                    .impl(&evaluate_mi))
        .method(Function("evaluate_corr", "self, diff_df: pd.DataFrame, threshold: float")
                    .returns("Tuple[bool, List[Dict[str, Any]]]")
                    .doc("Triggered by feature pairs whose correlation difference exceeds the "
                         "threshold in absolute value.")
                    .impl(&evaluate_corr))
        .method(Function("evaluate_cv", "self, cv_df: pd.DataFrame")
                    .returns("Tuple[bool, List[Dict[str, Any]]]")
                    .doc("Triggered by rows flagged significant_10.")
                    .impl(&evaluate_cv))
        .method(Function("evaluate_target_corr", "self, df: pd.DataFrame, threshold: float")
                    .returns("Tuple[bool, List[Dict[str, Any]]]")
                    .doc("Triggered by features whose target-correlation p-value is below the "
                         "threshold.")
                    .impl(&evaluate_target_corr))
        .method(Function("make_decisions", "self, moments_threshold: float = 0.1, "
                                           "corr_threshold: float = 0.1, "
                                           "mi_threshold: float = 0.05, "
                                           "target_corr_threshold: float = 0.05")
                    .returns("Dict[str, Dict[int, Dict[str, Any]]]")
                    .doc("Per chain and step: the closing info, or per metric the triggered "
                         "flag, message, triggering features and the states' metadata.")
                    .impl(&make_decisions))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.rca.data_diff.detailed_comparison_logic", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::engine::rca::data_diff::detailed_comparison_logic
