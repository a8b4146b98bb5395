// tamrix_helmsy.engine.anomaly_detection.detectors.feature_anomaly_detector: detectors that flag
// whole rows over all numeric columns (an isolation forest, or the Mahalanobis distance from the
// column means) and report the flagged rows column by column.
//
// The models read the numeric columns as one float64 matrix, with NaN where a pandas nullable
// column holds pd.NA; the reported values stay the user's own (pd.NA included).
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors::feature_anomaly_detector {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.anomaly_detection.detectors.feature_anomaly_detector";

py::object numeric_part(py::object data) {
    py::list include;
    include.append(bridge::numpy().attr("number"));
    return data.attr("select_dtypes")("include"_a = include);
}

bool empty_frame(py::handle numeric) { return bridge::truthy(numeric.attr("empty")); }

py::object matrix(py::handle numeric) {
    return numeric.attr("to_numpy")("dtype"_a = "float64",
                                    "na_value"_a = bridge::numpy().attr("nan"));
}

// One entry per numeric column: the shared outlier rows and this column's values at them.
py::dict per_column(py::handle outlier_rows, py::list indices) {
    py::dict result;
    for (py::handle label : outlier_rows.attr("columns")) {
        py::list values = outlier_rows[label].attr("tolist")();
        py::dict entry;
        entry["outlier_count"] = py::int_(py::len(values));
        entry["outlier_indices"] = indices;
        entry["outlier_values"] = values;
        result[label] = entry;
    }
    return result;
}

void construct_forest(py::object self, py::object params, py::object test_type,
                      py::object multiplier) {
    if (params.is_none()) {
        py::dict fresh;
        fresh["contamination"] = 0.1;
        params = fresh;
    }
    self.attr("isolation_forest_params") = params;
    self.attr("test_type") = test_type;
    self.attr("iqr_multiplier") = multiplier;
}

py::object forest_run(py::object self, py::object data) {
    py::object numeric = numeric_part(data);
    if (empty_frame(numeric)) {
        return py::dict();
    }
    py::object model = bridge::call(bridge::import_attr("sklearn.ensemble", "IsolationForest"),
                                    py::tuple(), self.attr("isolation_forest_params"));
    py::object x = matrix(numeric);
    model.attr("fit")(x);
    py::object flags = model.attr("predict")(x).attr("__eq__")(-1);
    py::list indices = numeric.attr("index")[flags].attr("tolist")();
    return per_column(numeric.attr("loc")[flags], indices);
}

void construct_mahalanobis(py::object self, py::object threshold, py::object test_type,
                           py::object mad_threshold) {
    self.attr("threshold") = threshold;
    self.attr("test_type") = test_type;
    self.attr("mad_threshold") = mad_threshold;
}

py::object validate_numeric(py::object, py::object data) { return numeric_part(data); }

py::object mahalanobis_distance(py::object, py::object data, py::object mean_vals,
                                py::object inv_cov) {
    py::object np = bridge::numpy();
    py::object diff = matrix(data.attr("__sub__")(mean_vals));
    py::object left = np.attr("dot")(diff, inv_cov);
    return np.attr("sqrt")(np.attr("einsum")("ij,ij->i", left, diff));
}

py::object mahalanobis_run(py::object self, py::object data) {
    py::object np = bridge::numpy();
    py::object numeric = self.attr("_validate_numeric_features")(data);
    if (empty_frame(numeric)) {
        return py::dict();
    }
    py::object mean_vals = numeric.attr("mean")("axis"_a = 0);
    py::object cov = np.attr("cov")(matrix(numeric), "rowvar"_a = false);
    py::object inv_cov;
    try {
        inv_cov = np.attr("linalg").attr("inv")(cov);
    } catch (py::error_already_set &error) {
        if (error.matches(np.attr("linalg").attr("LinAlgError"))) {
            return py::dict();
        }
        throw;
    }
    py::object distances = self.attr("_compute_mahalanobis_distance")(numeric, mean_vals, inv_cov);
    py::object positions =
        np.attr("where")(distances.attr("__gt__")(self.attr("threshold")))[py::int_(0)];
    py::list indices = positions.attr("tolist")();
    return per_column(numeric.attr("iloc")[positions], indices);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Detectors that flag whole rows over every numeric column";
    bridge::import_names(m, "typing", {"Any", "Dict", "Optional"});
    m.attr("pd") = bridge::import_module("pandas");
    m.attr("np") = bridge::import_module("numpy");
    constexpr const char *kResult =
        "One entry per numeric column: {outlier_count, outlier_indices, outlier_values}";

    ClassDef("IsolationForestFeatureDetector")
        .doc("Flags the rows that an isolation forest fitted to all numeric columns predicts as "
             "outliers and reports them column by column")
        .method(Function("__init__", "self, isolation_forest_params: Optional[Dict[str, Any]] = "
                                     "None, test_type: str = 'IQR', iqr_multiplier: float = 1.5")
                    .doc("A detector whose `isolation_forest_params` (default {\"contamination\": "
                         "0.1}) go to scikit-learn's IsolationForest; `test_type` (the type of "
                         "test to perform on the identified anomalies) and `iqr_multiplier` "
                         "(the multiplier for IQR-based thresholding) are kept")
                    .impl(&construct_forest))
        .method(Function("run_test", "self, data: pd.DataFrame")
                    .returns("Dict[str, Any]")
                    .doc(std::string(kResult) + "; the indices are index labels, in frame order")
                    .impl(&forest_run))
        .build(m);

    ClassDef("MahalanobisFeatureDetector")
        .doc("Flags the rows whose Mahalanobis distance from the column means is above "
             "`threshold` and reports them column by column")
        .method(Function("__init__", "self, threshold: float = 0.05, test_type: str = 'MAD', "
                                     "mad_threshold: float = 3.0")
                    .doc("A detector comparing each row's distance itself with `threshold`; "
                         "`test_type` and `mad_threshold` are kept")
                    .impl(&construct_mahalanobis))
        .method(Function("_validate_numeric_features", "self, data: pd.DataFrame")
                    .returns("pd.DataFrame")
                    .doc("The numeric columns of `data` (NumPy's number kinds), in frame order")
                    .impl(&validate_numeric))
        .method(Function("_compute_mahalanobis_distance",
                         "self, data: pd.DataFrame, mean_vals: pd.Series, "
                         "inv_cov_matrix: np.ndarray")
                    .returns("np.ndarray")
                    .doc("Every row's Mahalanobis distance from `mean_vals`, computed at once")
                    .impl(&mahalanobis_distance))
        .method(Function("run_test", "self, data: pd.DataFrame")
                    .returns("Dict[str, Any]")
                    .doc(std::string(kResult) +
                         "; the indices are row positions, ascending; {} when the covariance "
                         "cannot be inverted")
                    .impl(&mahalanobis_run))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors::feature_anomaly_detector
