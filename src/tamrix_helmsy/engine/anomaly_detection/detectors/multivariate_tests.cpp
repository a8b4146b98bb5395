// tamrix_helmsy.engine.anomaly_detection.detectors.multivariate_tests: the tests that look at
// several columns together: correlated pairs of numeric columns, and outlier rows by robust
// Mahalanobis distance or by an isolation forest. Each answers one dictionary for the whole
// frame.
//
// The correlation test gives, for every pair, exactly the coefficient that SciPy's `pearsonr`
// or `spearmanr` gives on the two columns, but does each column's share of the work (ranking,
// centring, scaling) once, in the correlation kernel, and per pair only the dot product, with
// NumPy as SciPy takes it. Columns that the kernel does not read (other element types,
// infinities on the Pearson road, too few rows) and SciPy in array-API mode leave their pairs
// to SciPy itself.
#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/correlation.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/engine/anomaly_detection/detectors/columns_internal.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tamrix_helmsy::engine::anomaly_detection::detectors::multivariate_tests {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kModule =
    "tamrix_helmsy.engine.anomaly_detection.detectors.multivariate_tests";
constexpr const char *kConstantMessage =
    "An input array is constant; the correlation coefficient is not defined.";
constexpr const char *kNearConstantMessage =
    "An input array is nearly constant; the computed correlation coefficient may be inaccurate.";

// One relevant column on its way through the correlation test.
struct Column {
    py::object values;                           // what SciPy is handed for this column
    py::object array;                            // its NumPy form, when the kernel reads it
    std::unique_ptr<bridge::ArrayBuffer> buffer; // held while the kernel reads
    kernels::correlation::Strided strided;
    py::object prepared; // the column's share (float64, n values)
    kernels::correlation::Prepared flags;
    bool native = false;
};

// The column's NumPy form when the kernel reads its elements: float64, integers, flags.
bool readable(Column &column) {
    column.array = bridge::import_attr("numpy", "asarray")(column.values);
    column.buffer = bridge::ArrayBuffer::of(column.array);
    if (!column.buffer || column.buffer->ndim() != 1) {
        return false;
    }
    const char kind = column.buffer->kind();
    const bool ok = (kind == 'f' && column.buffer->itemsize() == 8) || kind == 'i' || kind == 'u' ||
                    kind == 'b';
    if (!ok) {
        return false;
    }
    column.strided = {column.buffer->data(), column.buffer->shape(0), column.buffer->stride(0),
                      kind, column.buffer->itemsize()};
    return true;
}

void warn(const char *category, const char *message) {
    py::object cls = bridge::import_attr("scipy.stats", category);
    bridge::import_attr("warnings", "warn")(cls(message), "stacklevel"_a = 2);
}

// Prepares every readable column for `pearson` or Spearman, on the pool, without the GIL.
void prepare_columns(std::vector<Column> &columns, std::size_t rows, bool pearson) {
    py::object empty = bridge::import_attr("numpy", "empty");
    // SciPy's threshold for a nearly constant column: eps ** 0.75, the host's power being the
    // C library's pow.
    const double eps = bridge::import_attr("numpy", "finfo")("float64").attr("eps").cast<double>();
    const double near = std::pow(eps, 0.75);
    std::vector<std::size_t> todo;
    std::vector<std::unique_ptr<bridge::ArrayBuffer>> outputs(columns.size());
    for (std::size_t k = 0; k < columns.size(); ++k) {
        if (!columns[k].native) {
            continue;
        }
        columns[k].prepared = empty(rows, "dtype"_a = "float64");
        outputs[k] = bridge::ArrayBuffer::of(columns[k].prepared, true);
        todo.push_back(k);
    }
    std::vector<char> exact(columns.size(), 1);
    {
        py::gil_scoped_release nogil;
        kernels::parallel::Pool pool(
            kernels::parallel::default_threads(static_cast<unsigned>(todo.size())));
        pool.run(todo.size(), [&](std::size_t t) {
            const std::size_t k = todo[t];
            Column &column = columns[k];
            std::span<double> out(reinterpret_cast<double *>(outputs[k]->data()), rows);
            std::vector<double> copy;
            std::span<const double> values;
            if (column.strided.kind == 'f' && column.strided.stride == sizeof(double)) {
                values = {reinterpret_cast<const double *>(column.strided.data), rows};
            } else {
                copy.resize(rows);
                exact[k] = kernels::correlation::to_float64(column.strided, copy);
                values = copy;
            }
            if (!exact[k]) {
                return;
            }
            if (pearson) {
                column.flags = kernels::correlation::pearson_prepare(values, out, near);
            } else {
                std::vector<std::pair<double, std::size_t>> order;
                column.flags = kernels::correlation::spearman_prepare(values, out, order);
            }
        });
    }
    for (std::size_t k : todo) {
        columns[k].buffer.reset();
        if (!exact[k] || !columns[k].flags.usable) {
            columns[k].native = false;
        }
    }
}

double as_double(py::handle value) {
    const double out = PyFloat_AsDouble(value.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return out;
}

// pearsonr of two prepared columns: its warnings, then its coefficient.
py::object pearson_pair(const Column &a, const Column &b, std::size_t rows) {
    const bool constant = a.flags.constant || b.flags.constant;
    if (constant) {
        warn("ConstantInputWarning", kConstantMessage);
    }
    if ((a.flags.near_constant || b.flags.near_constant) && !constant) {
        warn("NearConstantInputWarning", kNearConstantMessage);
    }
    double r = std::numeric_limits<double>::quiet_NaN();
    if (!constant && !a.flags.has_nan && !b.flags.has_nan) {
        const double dot =
            as_double(bridge::import_attr("numpy", "vecdot")(a.prepared, b.prepared));
        r = kernels::correlation::pearson_finish(dot, rows);
    }
    return bridge::import_attr("numpy", "float64")(r);
}

// spearmanr of two prepared columns: NaN (a plain float) for a constant column, with SciPy's
// warning, or a column with NaN; else np.corrcoef's finish of np.cov's product of the pair.
py::object spearman_pair(const Column &a, const Column &b, std::size_t rows, py::object &pair) {
    if (a.flags.constant || b.flags.constant) {
        warn("ConstantInputWarning", kConstantMessage);
        return py::float_(std::numeric_limits<double>::quiet_NaN());
    }
    if (a.flags.has_nan || b.flags.has_nan) {
        return py::float_(std::numeric_limits<double>::quiet_NaN());
    }
    if (!pair) {
        pair =
            bridge::import_attr("numpy", "empty")(py::make_tuple(2, rows), "dtype"_a = "float64");
    }
    {
        auto target = bridge::ArrayBuffer::of(pair, true);
        auto first = bridge::ArrayBuffer::of(a.prepared);
        auto second = bridge::ArrayBuffer::of(b.prepared);
        std::memcpy(target->data(), first->data(), rows * sizeof(double));
        std::memcpy(target->data() + rows * sizeof(double), second->data(), rows * sizeof(double));
    }
    // np.cov's product of the centred rows: dot(X, X.T.conj()).
    py::object product = bridge::import_attr("numpy", "dot")(pair, pair.attr("T").attr("conj")());
    const double c00 = as_double(product[py::make_tuple(0, 0)]);
    const double c10 = as_double(product[py::make_tuple(1, 0)]);
    const double c11 = as_double(product[py::make_tuple(1, 1)]);
    return bridge::import_attr("numpy", "float64")(
        kernels::correlation::spearman_finish(c00, c10, c11, rows));
}

bool scipy_array_api() {
    try {
        return bridge::truthy(bridge::import_attr("scipy._lib._array_api", "SCIPY_ARRAY_API"));
    } catch (py::error_already_set &) {
        return true; // an unknown SciPy: leave every pair to it
    }
}

py::dict correlation_run(py::object self, py::object data) {
    py::list labels = self.attr("get_relevant_columns")(data);
    py::object method = self.attr("method");
    py::dict result;
    result["test"] = "Correlation";
    result["method"] = method;
    py::list correlations;
    result["correlations"] = correlations;
    const bool pearson = bridge::compare(method, py::str("pearson"), Py_EQ);
    if (!pearson && !bridge::compare(method, py::str("spearman"), Py_EQ)) {
        bridge::raise_value_error("Invalid method. Choose either 'pearson' or 'spearman'.");
    }
    const std::size_t count = py::len(labels);
    if (count < 2) {
        return result;
    }
    const std::size_t rows = py::len(data);
    std::vector<Column> columns(count);
    const bool kernel_road = rows >= 2 && !scipy_array_api();
    for (std::size_t k = 0; k < count; ++k) {
        columns[k].values = library_values(py::object(data[labels[k]]));
        columns[k].native = kernel_road && readable(columns[k]);
    }
    if (kernel_road) {
        prepare_columns(columns, rows, pearson);
    }
    py::object library = bridge::import_attr("scipy.stats", pearson ? "pearsonr" : "spearmanr");
    py::object abs = bridge::builtin("abs");
    py::object threshold = self.attr("corr_threshold");
    py::object pair;
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            py::object coefficient;
            if (columns[i].native && columns[j].native) {
                coefficient = pearson ? pearson_pair(columns[i], columns[j], rows)
                                      : spearman_pair(columns[i], columns[j], rows, pair);
            } else {
                coefficient = bridge::unpack(library(columns[i].values, columns[j].values), 2)[0];
            }
            py::dict entry;
            entry["columns"] = py::make_tuple(labels[i], labels[j]);
            entry["correlation_value"] = coefficient;
            entry["warning"] = rich_compare(abs(coefficient), threshold, Py_GT);
            correlations.append(entry);
        }
    }
    return result;
}

py::dict mahalanobis_run(py::object self) {
    try {
        py::object np = bridge::import_module("numpy");
        py::object data = self.attr("data");
        py::object features = self.attr("features");
        py::object selected = data[features];
        py::object matrix = selected.attr("values");
        py::object cov = bridge::import_attr("sklearn.covariance", "MinCovDet")();
        cov.attr("fit")(matrix);
        py::object distances = cov.attr("mahalanobis")(matrix);
        py::object threshold = np.attr("percentile")(distances, 97.5);
        py::object positions =
            np.attr("where")(rich_compare(distances, threshold, Py_GT))[py::int_(0)];
        py::list indices(positions);
        py::list values;
        // A frame of NumPy numbers gives its rows in the frame's common type, as a row read by
        // position does; any other frame is read row by row.
        bool plain = bridge::truthy(selected.attr("columns").attr("is_unique"));
        for (py::handle dtype : selected.attr("dtypes")) {
            plain = plain && py::isinstance(dtype, np.attr("dtype")) &&
                    std::string("iuf").find(bridge::str(dtype.attr("kind"))) != std::string::npos;
        }
        if (plain) {
            values = selected.attr("iloc")[positions].attr("values").attr("tolist")();
        } else {
            for (py::handle position : indices) {
                values.append(data.attr("iloc")[position][features].attr("tolist")());
            }
        }
        py::dict inner;
        inner["outlier_count"] = py::int_(py::len(indices));
        inner["outlier_indices"] = indices;
        inner["outlier_values"] = values;
        py::dict result;
        result["mahalanobis"] = inner;
        return result;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        // The result stays empty, but the reason reaches the log: a frame with a text column
        // fails here by default.
        py::object error = e.value();
        bridge::import_attr("logging", "getLogger")(kModule).attr("warning")(
            "%s failed: %s: %s", py::type::of(self).attr("__name__"),
            py::type::of(error).attr("__name__"), error);
        return py::dict();
    }
}

py::dict isolation_forest_run(py::object self, py::object data) {
    py::list labels = self.attr("get_relevant_columns")(data);
    py::object selected = data[labels];
    py::object x = selected.attr("values");
    // The forest takes missing values as NaN; nullable columns would hand it pd.NA objects,
    // which it cannot read, so their matrix is read as float64 with NaN for pd.NA.
    if (bridge::str(x.attr("dtype").attr("kind")) == "O") {
        py::object numpy_dtype = bridge::import_attr("numpy", "dtype");
        for (py::handle dtype : selected.attr("dtypes")) {
            if (!py::isinstance(dtype, numpy_dtype)) {
                x = selected.attr("to_numpy")("dtype"_a = "float64",
                                              "na_value"_a = bridge::import_attr("numpy", "nan"));
                break;
            }
        }
    }
    py::object model = bridge::import_attr("sklearn.ensemble", "IsolationForest")(
        "n_estimators"_a = self.attr("n_estimators"),
        "contamination"_a = self.attr("contamination"));
    model.attr("fit")(x);
    // The forest predicts an outlier exactly where its decision score is negative, so one
    // scoring pass serves both.
    py::object scores = model.attr("decision_function")(x);
    py::object flags = rich_compare(scores, py::int_(0), Py_LT);
    py::list outliers = data.attr("index")[flags].attr("tolist")();
    py::dict result;
    result["test"] = "Isolation Forest";
    result["contamination"] = self.attr("contamination");
    result["n_estimators"] = self.attr("n_estimators");
    result["outliers"] = outliers;
    result["outlier_count"] = py::int_(py::len(outliers));
    result["anomaly_scores"] = scores.attr("tolist")();
    return result;
}

py::list numeric(py::object, py::object data) { return numeric_columns(data); }

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Column tests that look at several columns together";
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    m.attr("pd") = bridge::import_module("pandas");
    m.attr("np") = bridge::import_module("numpy");
    bridge::import_names(m, "tamrix_helmsy.engine.anomaly_detection.core.base_test", {"BaseTest"});
    constexpr const char *kNumericDoc =
        "The labels of the numeric columns of `data` (boolean columns included), in column order";

    ClassDef("CorrelationTest")
        .bases("BaseTest")
        .doc("Flags every pair of numeric columns whose Pearson or Spearman coefficient is above "
             "`corr_threshold` in absolute value")
        .method(Function("__init__", "self, corr_threshold: float = 0.9, method: str = 'spearman'")
                    .doc("A test with its threshold and method, \"pearson\" or \"spearman\" "
                         "(checked when the test runs)")
                    .impl([](py::object self, py::object threshold, py::object method) {
                        self.attr("corr_threshold") = threshold;
                        self.attr("method") = method;
                    }))
        .method(Function("get_relevant_columns", "self, data: pd.DataFrame")
                    .returns("list")
                    .doc(kNumericDoc)
                    .impl(&numeric))
        .method(Function("run_test", "self, data: pd.DataFrame")
                    .returns("dict")
                    .doc("Answer {\"test\", \"method\", \"correlations\"}: one entry per pair of "
                         "numeric columns with its columns, coefficient and warning flag")
                    .impl(&correlation_run))
        .build(m);

    ClassDef("MahalanobisTest")
        .doc("Reports the rows of a frame whose robust Mahalanobis distance over `features` lies "
             "above the 97.5th percentile of all rows' distances")
        .method(
            Function("__init__", "self, data: pd.DataFrame, features: Optional[List[str]] = None")
                .doc("A test bound to `data`; `features` None or empty means every column")
                .impl([](py::object self, py::object data, py::object features) {
                    self.attr("data") = data;
                    self.attr("features") =
                        bridge::truthy(features) ? features : data.attr("columns");
                }))
        .method(Function("run_test", "self")
                    .returns("Dict[str, Any]")
                    .doc("Answer {\"mahalanobis\": {outlier_count, outlier_indices (row "
                         "positions), outlier_values}}, or {} when the computation fails (the "
                         "error is logged)")
                    .impl(&mahalanobis_run))
        .build(m);

    ClassDef("IsolationForestTest")
        .bases("BaseTest")
        .doc("Reports the rows that an isolation forest fitted to the numeric columns predicts as "
             "outliers, with every row's anomaly score")
        .method(Function("__init__", "self, contamination='auto', n_estimators: int = 100")
                    .doc("A test whose settings go to scikit-learn's IsolationForest unchanged")
                    .impl([](py::object self, py::object contamination, py::object estimators) {
                        self.attr("contamination") = contamination;
                        self.attr("n_estimators") = estimators;
                    }))
        .method(Function("get_relevant_columns", "self, data: pd.DataFrame")
                    .returns("list")
                    .doc(kNumericDoc)
                    .impl(&numeric))
        .method(Function("run_test", "self, data: pd.DataFrame")
                    .returns("Dict[str, Any]")
                    .doc("Fit a new forest to the numeric columns of `data` and answer its "
                         "outlier rows (index labels), their count and every row's score")
                    .impl(&isolation_forest_run))
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors::multivariate_tests
