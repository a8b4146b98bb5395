// tamrix_helmsy.core.metrics.timeseries.metrics: the time-series profile family.
//
// Nine profiles describe one univariate series, or a pair of series: decomposition,
// autocorrelation, distribution, stationarity, outliers, drift, and the residuals, over-fitting
// and seasonality strength of a model's predictions. Each profile looks up a handler for the
// exact type of its `dataset` at every call (nothing registers one by default; back ends and
// user code may) and otherwise converts its series inputs with `_to_series` and computes with
// statsmodels, SciPy and pandas. statsmodels costs about a second to import, so it is imported
// at the first call that needs it.
//
// A profile reports what it could not compute in its result: the empty-input results are fixed,
// and an error during the computation is logged on the root logger with its traceback and gives
// the profile's failure result. Conversion errors (an unsupported input type) reach the caller.
#include <functional>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"

namespace tamrix_helmsy::core::metrics::timeseries::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;
using bridge::NamedArgs;

namespace {

const family::FamilyNames kFamily{"TimeseriesMetric",
                                  "TIMESERIES_METRICS_REGISTRY",
                                  "__TIMESERIES_METRIC_HANDLER_REGISTRY",
                                  "proxy_timeseries_metric",
                                  "register_timeseries_metric",
                                  "timeseries_metric",
                                  nullptr,
                                  "reset_metric_registry",
                                  "TIMESERIES_METRICS",
                                  nullptr,
                                  "wrapped_register"};

constexpr const char *kEmptySeries = "Empty series";

py::object np_attr(const char *name) { return bridge::import_attr("numpy", name); }

py::dict entries(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict d;
    for (const auto &[key, value] : items) {
        d[key] = value;
    }
    return d;
}

// The series that `_to_series` makes of one input: a list or an array becomes a new series, a
// frame gives its first column, a series stays itself; missing values are dropped.
py::object to_series(py::object data) {
    py::object pd = bridge::import_module("pandas");
    py::object series;
    if (py::isinstance<py::list>(data) || py::isinstance(data, np_attr("ndarray"))) {
        series = pd.attr("Series")(data);
    } else if (py::isinstance(data, pd.attr("DataFrame"))) {
        py::object columns = data.attr("columns");
        series = data[columns[py::int_(0)]];
    } else if (py::isinstance(data, pd.attr("Series"))) {
        series = data;
    } else {
        bridge::raise_type_error("Unsupported data type: " + bridge::str(py::type::of(data)) +
                                 ". Supported types are list, numpy.ndarray, and pandas.Series.");
    }
    return series.attr("dropna")();
}

// One error record on the root logger, with the error's traceback, as `logging.exception`
// writes it inside an `except` block.
void log_error(const std::string &prefix, py::error_already_set &error) {
    py::object root = bridge::import_attr("logging", "getLogger")();
    py::object trace = error.trace() ? py::object(error.trace()) : py::object(py::none());
    root.attr("error")(prefix + bridge::str(error.value()),
                       "exc_info"_a = py::make_tuple(error.type(), error.value(), trace));
}

// The computation of a profile: an ordinary error is logged under `prefix` and turned into the
// profile's failure result, which receives the error's text.
py::object guarded(const std::string &prefix, const std::function<py::object()> &body,
                   const std::function<py::object(py::str)> &failure) {
    try {
        return body();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        log_error(prefix, error);
        return failure(py::str(error.value()));
    }
}

// Population variance of the seasonal component over that of the series; the integer 0 when
// the series does not vary.
py::object variance_ratio(py::object seasonal, py::object series) {
    py::object var = np_attr("var");
    py::object seasonal_var = var(seasonal);
    py::object total_var = var(series);
    if (bridge::compare(total_var, py::int_(0), Py_GT)) {
        return seasonal_var.attr("__truediv__")(total_var);
    }
    return py::int_(0);
}

py::object stl_fit(py::object series, py::object period) {
    py::object stl = bridge::import_attr("statsmodels.tsa.seasonal", "STL");
    return stl(series, "period"_a = period).attr("fit")();
}

// 100 × Σ|residual| / Σ|actual|; NumPy's sums skip missing residuals. A zero denominator gives
// infinity (or NaN) by the floating-point rules, without a warning.
py::object wmape(py::object residuals, py::object actual) {
    py::object np = bridge::import_module("numpy");
    py::object numerator = np.attr("sum")(np.attr("abs")(residuals)).attr("__mul__")(100.0);
    py::object denominator = np.attr("sum")(np.attr("abs")(actual));
    py::object quiet = np.attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
    quiet.attr("__enter__")();
    py::object result;
    try {
        result = np.attr("true_divide")(numerator, denominator);
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    // A 0-d array from true_divide reads as the scalar the plain division gives.
    return result[py::tuple()];
}

// The lags, from 1, whose value is strictly above the threshold (NaN never is).
py::list peaks(py::list values, py::object threshold) {
    py::list found;
    for (std::size_t lag = 1; lag < py::len(values); ++lag) {
        if (bridge::compare(values[lag], threshold, Py_GT)) {
            found.append(py::int_(lag));
        }
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// The profiles' own bodies, run when no handler serves the type of `dataset`.

py::object stl_decomposition(NamedArgs a) {
    py::object series = to_series(a["dataset"]);
    if (py::len(series) == 0) {
        return entries({{"trend", py::list()},
                        {"seasonal", py::list()},
                        {"residual", py::list()},
                        {"seasonality_ratio", py::none()},
                        {"message", py::str(kEmptySeries)}});
    }
    py::object period = a["period"];
    return guarded(
        "Error in STL Decomposition: ",
        [&]() -> py::object {
            py::object result = stl_fit(series, period);
            py::object ratio = variance_ratio(result.attr("seasonal"), series);
            return entries({{"trend", result.attr("trend").attr("tolist")()},
                            {"seasonal", result.attr("seasonal").attr("tolist")()},
                            {"residual", result.attr("resid").attr("tolist")()},
                            {"seasonality_ratio", ratio}});
        },
        [](py::str error) -> py::object {
            return entries({{"trend", py::list()},
                            {"seasonal", py::list()},
                            {"residual", py::list()},
                            {"seasonality_ratio", py::none()},
                            {"error", error}});
        });
}

py::dict acf_result(py::list acf, py::list pacf, py::list acf_peaks, py::list pacf_peaks) {
    return entries({{"acf_values", acf},
                    {"pacf_values", pacf},
                    {"acf_peaks", acf_peaks},
                    {"pacf_peaks", pacf_peaks},
                    {"num_of_acf_peaks", py::int_(py::len(acf_peaks))},
                    {"num_of_pacf_peaks", py::int_(py::len(pacf_peaks))}});
}

py::object acf_pacf_analysis(NamedArgs a) {
    py::object series = to_series(a["dataset"]);
    if (py::len(series) == 0) {
        return acf_result(py::list(), py::list(), py::list(), py::list());
    }
    py::object nlags = a["nlags"];
    py::object threshold = a["threshold"];
    return guarded(
        "Error in ACF/PACF analysis: ",
        [&]() -> py::object {
            py::list acf =
                bridge::import_attr("statsmodels.tsa.stattools", "acf")(series, "nlags"_a = nlags)
                    .attr("tolist")();
            py::list pacf =
                bridge::import_attr("statsmodels.tsa.stattools", "pacf")(series, "nlags"_a = nlags)
                    .attr("tolist")();
            return acf_result(acf, pacf, peaks(acf, threshold), peaks(pacf, threshold));
        },
        [](py::str error) -> py::object {
            py::dict result = acf_result(py::list(), py::list(), py::list(), py::list());
            result["error"] = error;
            return result;
        });
}

py::object statistical_distribution(NamedArgs a) {
    py::object series = to_series(a["dataset"]);
    if (py::len(series) == 0) {
        return entries({{"mean", py::none()},
                        {"variance", py::none()},
                        {"skew", py::none()},
                        {"error", py::str(kEmptySeries)}});
    }
    return guarded(
        "Error in statistical distribution profiling: ",
        [&]() -> py::object {
            py::object mean = series.attr("mean")();
            py::object variance = series.attr("var")();
            py::object skew = series.attr("skew")();
            return entries({{"mean", mean}, {"variance", variance}, {"skew", skew}});
        },
        [](py::str error) -> py::object {
            return entries({{"mean", py::none()},
                            {"variance", py::none()},
                            {"skew", py::none()},
                            {"error", error}});
        });
}

py::dict stationarity_result(py::object adf_stat, py::object adf_p, py::object kpss_stat,
                             py::object kpss_p) {
    return entries({{"adf_stat", adf_stat},
                    {"adf_pvalue", adf_p},
                    {"kpss_stat", kpss_stat},
                    {"kpss_pvalue", kpss_p}});
}

py::object stationarity_checks(NamedArgs a) {
    py::object series = to_series(a["dataset"]);
    py::object none = py::none();
    if (py::len(series) == 0) {
        py::dict result = stationarity_result(none, none, none, none);
        result["error"] = kEmptySeries;
        return result;
    }
    return guarded(
        "Error in stationarity checks: ",
        [&]() -> py::object {
            auto adf = bridge::unpack(bridge::import_attr("statsmodels.tsa.stattools", "adfuller")(
                                          series, "autolag"_a = "AIC", "result_object"_a = false),
                                      6);
            auto kpss = bridge::unpack(bridge::import_attr("statsmodels.tsa.stattools",
                                                           "kpss")(series, "regression"_a = "c"),
                                       4);
            return stationarity_result(adf[0], adf[1], kpss[0], kpss[1]);
        },
        [none](py::str error) -> py::object {
            py::dict result = stationarity_result(none, none, none, none);
            result["error"] = error;
            return result;
        });
}

py::dict outliers_result(py::object series, py::object mask) {
    py::list labels = series.attr("index")[mask].attr("tolist")();
    return entries({{"num_of_outliers", py::int_(py::len(labels))}, {"outliers", labels}});
}

py::object value_consistency(NamedArgs a) {
    py::object series = to_series(a["dataset"]);
    if (py::len(series) == 0) {
        return entries({{"outliers", py::list()},
                        {"num_of_outliers", py::none()},
                        {"error", py::str(kEmptySeries)}});
    }
    py::object method = a["method"];
    py::object z_threshold = a["z_threshold"];
    return guarded(
        "Error in value consistency check: ",
        [&]() -> py::object {
            py::object lowered = method.attr("lower")();
            if (lowered.equal(py::str("zscore"))) {
                py::object mean = series.attr("mean")();
                py::object std = series.attr("std")();
                if (bridge::compare(std, py::int_(0), Py_EQ)) {
                    return entries(
                        {{"outliers", py::list()}, {"message", py::str("No variability in data")}});
                }
                py::object zscores =
                    series.attr("__sub__")(mean).attr("__truediv__")(std).attr("abs")();
                return outliers_result(series, zscores.attr("__gt__")(z_threshold));
            }
            if (lowered.equal(py::str("iqr"))) {
                py::object q1 = series.attr("quantile")(0.25);
                py::object q3 = series.attr("quantile")(0.75);
                py::object iqr = q3 - q1;
                py::object spread = iqr * py::float_(1.5);
                py::object lower = q1 - spread;
                py::object upper = q3 + spread;
                py::object mask =
                    series.attr("__lt__")(lower).attr("__or__")(series.attr("__gt__")(upper));
                return outliers_result(series, mask);
            }
            return entries({{"outliers", py::list()},
                            {"message", py::str("Invalid method specified: ") + py::str(method)}});
        },
        [](py::str error) -> py::object {
            return entries(
                {{"num_of_outliers", py::none()}, {"outliers", py::list()}, {"error", error}});
        });
}

py::dict drift_result(py::object ks_stat, py::object ks_p, py::object t_stat, py::object t_p) {
    return entries(
        {{"ks_stat", ks_stat}, {"ks_pvalue", ks_p}, {"t_stat", t_stat}, {"t_pvalue", t_p}});
}

py::object statistical_drift(NamedArgs a) {
    py::object first = to_series(a["dataset"]);
    py::object second = to_series(a["comparison_dataset"]);
    py::object none = py::none();
    if (py::len(first) == 0 || py::len(second) == 0) {
        py::dict result;
        result["message"] = "One or both datasets are empty.";
        for (auto item : drift_result(none, none, none, none)) {
            result[item.first] = item.second;
        }
        return result;
    }
    return guarded(
        "Error in statistical drift check: ",
        [&]() -> py::object {
            auto ks =
                bridge::unpack(bridge::import_attr("scipy.stats", "ks_2samp")(first, second), 2);
            auto t = bridge::unpack(bridge::import_attr("scipy.stats", "ttest_ind")(
                                        first, second, "equal_var"_a = false),
                                    2);
            return drift_result(ks[0], ks[1], t[0], t[1]);
        },
        [none](py::str error) -> py::object {
            py::dict result = drift_result(none, none, none, none);
            result["error"] = error;
            return result;
        });
}

py::dict residual_result(py::object shapiro, py::object ljungbox, py::object adf,
                         py::object error_rate) {
    return entries({{"shapiro_pvalue", shapiro},
                    {"ljungbox_pvalue", ljungbox},
                    {"adf_pvalue", adf},
                    {"wMAPE", error_rate}});
}

// Errors of the tests are caught as in the other profiles: one series too short for a test
// must not end a whole scan.
py::object residual_diagnostics(NamedArgs a) {
    py::object actual = to_series(a["dataset"]);
    py::object residuals = to_series(a["predictions"]).attr("__sub__")(actual);
    py::object none = py::none();
    if (py::len(residuals) == 0 || py::len(actual) == 0) {
        py::dict result;
        result["error"] = "Empty residuals or original data";
        for (auto item : residual_result(none, none, none, none)) {
            result[item.first] = item.second;
        }
        return result;
    }
    py::object lags = a["lags"];
    return guarded(
        "Error in residual diagnostics: ",
        [&]() -> py::object {
            py::object shapiro =
                bridge::unpack(bridge::import_attr("scipy.stats", "shapiro")(residuals), 2)[1];
            py::list lag_list;
            lag_list.append(lags);
            py::object table = bridge::import_attr(
                "statsmodels.stats.diagnostic", "acorr_ljungbox")(residuals, "lags"_a = lag_list);
            py::object ljungbox = table["lb_pvalue"].attr("iloc")[py::int_(-1)];
            auto adf =
                bridge::unpack(bridge::import_attr("statsmodels.tsa.stattools", "adfuller")(
                                   residuals, "autolag"_a = "AIC", "result_object"_a = false),
                               6);
            return residual_result(shapiro, ljungbox, adf[1], wmape(residuals, actual));
        },
        [none](py::str error) -> py::object {
            py::dict result = residual_result(none, none, none, none);
            result["error"] = error;
            return result;
        });
}

py::object model_overfitting(NamedArgs a) {
    py::object train = to_series(a["dataset"]);
    py::object test = to_series(a["comparison_dataset"]);
    py::object train_residuals = to_series(a["predictions"]).attr("__sub__")(train);
    py::object test_residuals =
        to_series(a["comparison_dataset_predictions"]).attr("__sub__")(test);
    for (const py::object &series : {train_residuals, test_residuals, train, test}) {
        if (py::len(series) == 0) {
            return entries(
                {{"message", py::str("Empty data provided for model overfitting check")}});
        }
    }
    return guarded(
        "Error in model overfitting check: ",
        [&]() -> py::object {
            py::object train_error = wmape(train_residuals, train);
            py::object test_error = wmape(test_residuals, test);
            return entries({{"wMAPE_train", train_error}, {"wMAPE_test", test_error}});
        },
        [](py::str error) -> py::object {
            return entries(
                {{"wMAPE_train", py::none()}, {"wMAPE_test", py::none()}, {"error", error}});
        });
}

py::object seasonality_strength(NamedArgs a) {
    py::object series = to_series(a["dataset"]);
    if (py::len(series) == 0) {
        return entries({{"error", py::str(kEmptySeries)}, {"stvr", py::none()}});
    }
    py::object period = a["period"];
    return guarded(
        "Error in seasonality strength check: ",
        [&]() -> py::object {
            py::object result = stl_fit(series, period);
            return entries({{"stvr", variance_ratio(result.attr("seasonal"), series)}});
        },
        [](py::str error) -> py::object {
            return entries({{"stvr", py::none()}, {"error", error}});
        });
}

struct Profile {
    const char *name;
    const char *params;
    const char *doc;
    std::vector<std::string> handler_args; // the named parameters a handler receives
    py::object (*body)(NamedArgs);
};

constexpr const char *kOverfittingDoc =
    "Compare train/test errors to detect overfitting or underfitting.\n"
    "\n"
    "    Args:\n"
    "        dataset: The train dataset.\n"
    "        predictions: The model's predictions for the train dataset.\n"
    "        comparison_dataset: The test dataset.\n"
    "        comparison_dataset_predictions: The model's predictions for the test dataset.\n"
    "        date_col: The name of the time column, handed to a registered handler.\n"
    "\n"
    "    Returns:\n"
    "    ";

const std::vector<Profile> &profiles() {
    static const std::vector<Profile> table = {
        {"regularity_stl_decomposition_profile",
         "dataset: Union[List[float], np.ndarray, pd.Series], period: int = 7, "
         "date_col: Optional[str] = None, **kwargs",
         "Decompose a univariate time series into trend, seasonality, and residuals using STL.",
         {"dataset", "period", "date_col"},
         &stl_decomposition},
        {"regularity_acf_pacf_analysis_profile",
         "dataset: T, nlags: int = 10, threshold: float = 0.8, date_col: Optional[str] = None, "
         "**kwargs",
         "Analyze ACF and PACF to detect periodicities and autocorrelations.",
         {"dataset", "nlags", "threshold", "date_col"},
         &acf_pacf_analysis},
        {"regularity_statistical_distribution_profile",
         "dataset: T, date_col: Optional[str] = None, **kwargs",
         "Profile the statistical properties of the series (mean, variance, skewness).",
         {"dataset", "date_col"},
         &statistical_distribution},
        {"regularity_stationarity_checks_profile",
         "dataset: T, date_col: Optional[str] = None, **kwargs",
         "Assess stationarity using ADF and KPSS tests.",
         {"dataset", "date_col"},
         &stationarity_checks},
        {"anomalies_value_consistency_profile",
         "dataset: T, date_col: Optional[str] = None, method: str = 'zscore', "
         "z_threshold: float = 3.0, **kwargs",
         "Detect outliers via Z-score or IQR.",
         {"dataset", "date_col", "method", "z_threshold"},
         &value_consistency},
        {"anomalies_statistical_drift_profile",
         "dataset: T, comparison_dataset: T, date_col: Optional[str] = None, **kwargs",
         "Detect distribution shifts between two datasets using KS or Welch\u2019s t-test.",
         {"dataset", "comparison_dataset", "date_col"},
         &statistical_drift},
        {"rca_residual_diagnostics_profile",
         "dataset: T, predictions: T, date_col: Optional[str] = None, lags: int = 10, **kwargs",
         "Evaluate residuals for patterns: normality, autocorrelation, stationarity, wMAPE.",
         {"dataset", "predictions", "date_col", "lags"},
         &residual_diagnostics},
        {"rca_model_overfitting_check_profile",
         "dataset: T, predictions: T, comparison_dataset: T, comparison_dataset_predictions: T, "
         "date_col: Optional[str] = None, **kwargs",
         kOverfittingDoc,
         {"dataset", "predictions", "comparison_dataset", "comparison_dataset_predictions",
          "date_col"},
         &model_overfitting},
        {"rca_seasonality_strength_check_profile",
         "dataset: Union[List[float], np.ndarray, pd.Series], date_col: Optional[str] = None, "
         "period: int = 7, **kwargs",
         "Quantify the strength of seasonality using seasonal-to-total variance ratio (STVR).",
         {"dataset", "date_col", "period"},
         &seasonality_strength},
    };
    return table;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Time series profiles";
    family::define_family(m, kFamily);
    // Every profile makes its own handler lookup; the family has no dispatch decorator.
    py::delattr(m, "with_handler");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "typing", {"TypeVar", "Union"});
    m.attr("T") = bridge::eval_in(m, "TypeVar('T')");

    bridge::def(m, Function("_to_series", "data: Union[List[float], np.ndarray, pd.Series]")
                       .returns("pd.Series")
                       .doc("The input as a pandas Series without missing values: a list or an "
                            "array as a new series, a frame's first column, a series itself.")
                       .impl([](py::object data) { return to_series(data); }));

    py::object lookup = m.attr("get_proxy_metric_handler");
    for (const Profile &profile : profiles()) {
        const std::string name = profile.name;
        const std::vector<std::string> handler_args = profile.handler_args;
        auto body = profile.body;
        py::object raw = Function(name, profile.params)
                             .returns("Dict[str, Any]")
                             .doc(profile.doc)
                             .impl([lookup, name, handler_args, body](NamedArgs a) -> py::object {
                                 py::object dataset = a["dataset"];
                                 py::object handler = lookup(py::str(name), py::type::of(dataset));
                                 if (!handler.is_none()) {
                                     py::dict kwargs;
                                     for (const std::string &arg : handler_args) {
                                         kwargs[arg.c_str()] = a[arg];
                                     }
                                     for (auto item : py::dict(a["kwargs"])) {
                                         kwargs[item.first] = item.second;
                                     }
                                     return bridge::call(handler, py::tuple(), kwargs);
                                 }
                                 return body(a);
                             })
                             .build(m);
        m.attr(name.c_str()) = m.attr(kFamily.decorator)(raw);
    }
    family::finish_family(m, kFamily);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.timeseries.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::timeseries::metrics
