// tamrix_helmsy.engine.anomaly_detection.detectors.univariate_tests: the column tests that look
// at one column at a time: outlier ranges (IQR, MAD, z-score, median-MAD), types and
// completeness, date ranges and signs. Each answers one record per relevant column, in column
// order, with the statistics as pandas, NumPy and SciPy return them.
//
// The data firewall builds these tests by class name with keyword parameters, so the class and
// parameter names below are its configuration's vocabulary.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/engine/anomaly_detection/detectors/columns_internal.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors::univariate_tests {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

// The `BaseTest` constructor with a fixed test kind.
void init_base(py::handle self, const char *test_type) {
    bridge::import_attr("tamrix_helmsy.engine.anomaly_detection.core.base_test", "BaseTest")
        .attr("__init__")(self, "test_type"_a = test_type);
}

// outlier_indices, outlier_values and outlier_count of the rows that `mask` flags. The values
// are taken by position from the mask: on an index with repeated labels a look-up by label
// would bring rows that were not flagged and no longer pair with the labels.
void add_outliers(py::dict &record, py::handle column, py::handle mask) {
    py::object flags = row_flags(mask);
    py::list labels = column.attr("index")[flags].attr("tolist")();
    record["outlier_indices"] = labels;
    record["outlier_values"] = column[flags].attr("tolist")();
    record["outlier_count"] = py::int_(py::len(labels));
}

// (column < lower) | (column > upper): a value on a bound is inside, a missing one never out.
py::object outside(py::handle column, py::handle lower, py::handle upper) {
    return rich_compare(column, lower, Py_LT) | rich_compare(column, upper, Py_GT);
}

// Runs `record_of(column)` for every relevant column, in order.
template <class F> py::dict per_column(py::handle self, py::handle data, F &&record_of) {
    py::list columns = self.attr("get_relevant_columns")(data);
    py::dict results;
    for (py::handle label : columns) {
        results[label] = record_of(py::object(data[label]));
    }
    return results;
}

// pandas' quantile refuses boolean columns (NumPy cannot subtract booleans while it
// interpolates); they are read as the numbers 0 and 1, missing entries left out.
py::object quartile_values(py::handle column) {
    py::object dtype = column.attr("dtype");
    const std::string name = bridge::str(dtype);
    if (name == "bool") {
        return column.attr("astype")("float64");
    }
    if (name == "boolean") {
        return column.attr("astype")("Float64");
    }
    return py::reinterpret_borrow<py::object>(column);
}

py::dict iqr_record(py::handle self, py::object column) {
    py::object numbers = quartile_values(column);
    py::object q1 = numbers.attr("quantile")(0.25);
    py::object q3 = numbers.attr("quantile")(0.75);
    py::object iqr = q3 - q1;
    py::object lower = q1 - py::float_(1.5) * iqr;
    py::object upper = q3 + py::float_(1.5) * iqr;
    py::dict record = keyed({{"test", self.attr("_test_name")},
                             {"q1", q1},
                             {"q3", q3},
                             {"iqr", iqr},
                             {"lower_bound", lower},
                             {"upper_bound", upper}});
    add_outliers(record, column, outside(column, lower, upper));
    return record;
}

py::dict mad_record(py::handle self, py::object column) {
    py::object np = bridge::import_module("numpy");
    py::object median = column.attr("median")();
    // NumPy's median does not skip missing values: one NaN makes the MAD NaN.
    py::object mad = np.attr("median")(np.attr("abs")(column - median));
    py::object threshold = self.attr("threshold");
    py::object upper = median + threshold * mad;
    py::object lower = median - threshold * mad;
    py::dict record = keyed({{"test", self.attr("_test_name")},
                             {"median", median},
                             {"mad", mad},
                             {"lower_bound", lower},
                             {"upper_bound", upper}});
    add_outliers(record, column, outside(column, lower, upper));
    return record;
}

// Every row's value as a float, NaN for a missing one (a nullable column's pd.NA included).
py::object float_list(py::handle values) {
    if (py::isinstance(values.attr("dtype"), bridge::import_attr("numpy", "dtype"))) {
        return values.attr("tolist")();
    }
    return values
        .attr("to_numpy")("dtype"_a = "float64", "na_value"_a = bridge::import_attr("numpy", "nan"))
        .attr("tolist")();
}

py::dict z_score_record(py::handle self, py::object column) {
    py::object np = bridge::import_module("numpy");
    py::object mean = column.attr("mean")();
    py::object std = column.attr("std")();
    py::object z_scores = (column - mean) / std;
    py::object magnitude = np.attr("abs")(z_scores);
    py::object cdf = bridge::import_attr("scipy.stats", "norm").attr("cdf");
    py::object p_values = py::int_(2) * (py::int_(1) - cdf(magnitude));
    py::object threshold = self.attr("threshold");
    py::dict record = keyed({{"test", self.attr("_test_name")},
                             {"mean", mean},
                             {"std", std},
                             {"threshold", threshold},
                             {"lower_bound", mean - threshold * std},
                             {"upper_bound", mean + threshold * std}});
    add_outliers(record, column, rich_compare(magnitude, threshold, Py_GT));
    record["z_scores"] = float_list(z_scores);
    record["p_values"] = p_values.attr("tolist")();
    return record;
}

py::dict median_mad_record(py::handle self, py::object column) {
    py::object median = column.attr("median")();
    py::object mad = bridge::import_attr("scipy.stats", "median_abs_deviation")(
        library_values(column), "scale"_a = "normal");
    return keyed({{"test", self.attr("_test_name")},
                  {"test_type", self.attr("test_type")},
                  {"median", median},
                  {"mad", mad},
                  {"pattern_detected", py::bool_(true)},
                  {"lower_bound", median - mad},
                  {"upper_bound", median + mad},
                  {"occurence", py::float_(1.0)}});
}

// A class's name for the records: its __name__ when it is a class, its text otherwise.
py::object type_name(py::handle type) {
    if (PyType_Check(type.ptr())) {
        return type.attr("__name__");
    }
    return py::str(type);
}

py::dict type_check_record(py::object column) {
    py::object non_null = column.attr("dropna")();
    const std::size_t count = py::len(non_null);
    py::object primary;
    py::list unique_types;
    py::object is_mixed = py::bool_(false);
    py::object mixed_percentage = py::int_(0);
    if (count > 0) {
        py::object first_type = py::type::of(non_null.attr("iloc")[py::int_(0)]);
        // One mapping of the values to their classes serves the mode, the distinct classes and
        // the comparison with the first value's class (`apply(type)` maps as `map(type)` does).
        py::object types = non_null.attr("map")(bridge::builtin("type"));
        try {
            primary = types.attr("mode")()[py::int_(0)].attr("__name__");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_TypeError)) {
                throw;
            }
            primary = py::str(first_type);
        }
        for (py::handle type : types.attr("unique")()) {
            unique_types.append(type_name(type));
        }
        is_mixed = py::bool_(py::len(unique_types) > 1);
        py::object differing = rich_compare(types, first_type, Py_NE).attr("sum")();
        mixed_percentage = differing / py::int_(count);
    } else {
        primary = py::str("NoneType");
        unique_types.append("NoneType");
    }
    py::object inferred =
        bridge::import_attr("pandas.api.types", "infer_dtype")(column, "skipna"_a = true);
    const std::string inferred_name = bridge::str(inferred);
    if (inferred_name == "mixed" || inferred_name == "mixed-integer") {
        is_mixed = py::bool_(true);
    }
    return keyed({{"primary_type", primary},
                  {"is_mixed_type", is_mixed},
                  {"unique_types", unique_types},
                  {"mixed_percentage", mixed_percentage},
                  {"inferred_type", inferred}});
}

// The frequency table of the classes of the non-null values, most frequent first. Every value
// of a NumPy column of numbers, flags, dates or durations boxes to the same class, so one value
// tells the class and the count is the column's length.
py::object type_frequencies(py::object non_null) {
    py::object dtype = non_null.attr("dtype");
    if (py::isinstance(dtype, bridge::import_attr("numpy", "dtype")) &&
        std::string("biufcmM").find(bridge::str(dtype.attr("kind"))) != std::string::npos) {
        py::object type = non_null.attr("iloc")[py::slice(0, 1, 1)]
                              .attr("apply")(bridge::builtin("type"))
                              .attr("iloc")[py::int_(0)];
        py::object counts = bridge::import_attr("numpy", "array")(
            py::make_tuple(py::int_(py::len(non_null))), "dtype"_a = "int64");
        py::list index;
        index.append(type);
        return bridge::import_attr("pandas", "Series")(counts, "index"_a = index,
                                                       "name"_a = "count");
    }
    return non_null.attr("apply")(bridge::builtin("type")).attr("value_counts")();
}

py::dict dominant_type_record(py::handle self, py::object column) {
    py::object non_null = column.attr("dropna")();
    const std::size_t total = py::len(non_null);
    py::object name = py::str("NoneType");
    py::object count = py::int_(0);
    py::object percentage = py::float_(0.0);
    py::object detected = py::bool_(false);
    // A column without any value has no dominant type; it is reported as the type check
    // reports it rather than failing the whole run.
    if (total > 0) {
        py::object counts = type_frequencies(non_null);
        name = counts.attr("idxmax")().attr("__name__");
        count = counts.attr("max")();
        percentage = count / py::int_(total) * py::int_(100);
        detected = rich_compare(percentage,
                                py::object(self.attr("mostly_threshold")) * py::int_(100), Py_GE);
    }
    return keyed({{"test", self.attr("_test_name")},
                  {"test_type", py::str("regularity")},
                  {"dominant_type", name},
                  {"dominant_type_count", count},
                  {"dominant_type_percentage", percentage},
                  {"total_values", py::int_(total)},
                  {"pattern_detected", detected},
                  {"occurence", percentage}});
}

py::dict missing_values_record(py::handle self, py::object column) {
    py::object missing = column.attr("isnull")().attr("sum")();
    py::object none_missing = rich_compare(missing, py::int_(0), Py_EQ);
    return keyed({{"test", self.attr("_test_name")},
                  {"test_type", self.attr("test_type")},
                  {"missing_count", missing},
                  {"total_count", py::int_(py::len(column))},
                  {"no_missing_values", none_missing},
                  {"pattern_detected", none_missing},
                  {"occurence", py::float_(bridge::truthy(none_missing) ? 1.0 : 0.0)}});
}

py::dict date_range_record(py::handle self, py::object column) {
    py::object to_datetime = bridge::import_attr("pandas", "to_datetime");
    py::object timedelta = bridge::import_attr("pandas", "Timedelta");
    py::object days = self.attr("date_range_threshold_days");
    py::object median = column.attr("median")();
    py::object lower = to_datetime(median) - timedelta("days"_a = days);
    py::object upper = to_datetime(median) + timedelta("days"_a = days);
    py::dict record = keyed({{"test", self.attr("_test_name")},
                             {"median_date", median},
                             {"lower_bound", lower},
                             {"upper_bound", upper}});
    add_outliers(record, column, outside(column, lower, upper));
    return record;
}

py::dict positive_value_record(py::handle self, py::object column) {
    py::object positive = rich_compare(column, py::int_(0), Py_GT).attr("sum")();
    py::object share = positive / py::int_(py::len(column));
    py::object detected = rich_compare(share, self.attr("pattern_threshold"), Py_GE);
    return keyed({{"test", self.attr("_test_name")},
                  {"test_type", self.attr("test_type")},
                  {"percentage_positive", share},
                  {"pattern_detected", detected},
                  {"lower_bound", bridge::truthy(detected) ? py::object(py::int_(0)) : py::none()},
                  {"upper_bound", py::none()},
                  {"occurence", share}});
}

py::list all_columns(py::object, py::object data) { return data.attr("columns").attr("tolist")(); }

py::list numeric(py::object, py::object data) { return numeric_columns(data); }

// A test class with the three operations of the contract; `record` makes one column's record.
template <class Record>
void define_test(bridge::Module &m, const char *name, const char *doc, Function constructor,
                 py::list (*relevant)(py::object, py::object), const char *relevant_doc,
                 const char *run_returns, Record record) {
    ClassDef(name)
        .bases("BaseTest")
        .doc(doc)
        .method(constructor)
        .method(Function("get_relevant_columns", "self, data: pd.DataFrame")
                    .returns("List[str]")
                    .doc(relevant_doc)
                    .impl(relevant))
        .method(Function("run_test", "self, data: pd.DataFrame")
                    .returns(run_returns)
                    .doc("Run the test on every relevant column of `data`; answers one record "
                         "per column, keyed by the column's label")
                    .impl([record](py::object self, py::object data) {
                        return per_column(self, data,
                                          [&](py::object column) { return record(self, column); });
                    }))
        .build(m);
}

constexpr const char *kNumericDoc =
    "The labels of the numeric columns of `data` (boolean columns included), in column order";
constexpr const char *kAllDoc = "The labels of every column of `data`, in column order";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Column tests that look at one column at a time";
    bridge::import_names(m, "typing", {"Any", "Dict", "List"});
    m.attr("pd") = bridge::import_module("pandas");
    m.attr("np") = bridge::import_module("numpy");
    bridge::import_names(m, "tamrix_helmsy.engine.anomaly_detection.core.base_test", {"BaseTest"});

    // The outlier tests take a test kind and ignore it: their records are anomaly results
    // without a "test_type" key, and their objects keep no kind.
    define_test(
        m, "IQRTest", "Flags, per numeric column, the values outside Q1 - 1.5 IQR and Q3 + 1.5 IQR",
        Function("__init__", "self, test_type='anomaly'")
            .doc("A test with the fixed factor 1.5; `test_type` is accepted and unused")
            .impl([](py::object self, py::object) { self.attr("_test_name") = "IQR Test"; }),
        &numeric, kNumericDoc, "dict",
        [](py::handle self, py::object column) { return iqr_record(self, column); });
    define_test(
        m, "MADTest",
        "Flags, per numeric column, the values farther from the median than `threshold` times "
        "the raw median absolute deviation",
        Function("__init__", "self, test_type='anomaly', threshold: float = 3.0")
            .doc("A test flagging beyond `threshold` MADs; `test_type` is accepted and unused")
            .impl([](py::object self, py::object, py::object threshold) {
                self.attr("_test_name") = "MAD Test";
                self.attr("threshold") = threshold;
            }),
        &numeric, kNumericDoc, "dict",
        [](py::handle self, py::object column) { return mad_record(self, column); });
    define_test(
        m, "ZScoreTest",
        "Flags, per numeric column, the values whose absolute z-score is above `threshold`, and "
        "reports every row's z-score and two-sided normal p-value",
        Function("__init__", "self, test_type='anomaly', threshold: float = 3.0")
            .doc("A test flagging beyond `threshold` standard deviations; `test_type` is "
                 "accepted and unused")
            .impl([](py::object self, py::object, py::object threshold) {
                self.attr("_test_name") = "Z-Score";
                self.attr("threshold") = threshold;
            }),
        &numeric, kNumericDoc, "Dict[str, Any]",
        [](py::handle self, py::object column) { return z_score_record(self, column); });
    define_test(m, "MedianMADTest",
                "Proposes, per numeric column, the range median +/- MAD (scaled to the normal "
                "distribution) as a regular pattern",
                Function("__init__", "self")
                    .doc("A regularity test without parameters")
                    .impl([](py::object self) {
                        init_base(self, "regularity");
                        self.attr("_test_name") = "Median MAD";
                    }),
                &numeric, kNumericDoc, "Dict[str, Any]",
                [](py::handle self, py::object column) { return median_mad_record(self, column); });
    define_test(
        m, "TypeCheckTest",
        "Reports, per text-like column (object or categorical), the value types it holds and "
        "whether it mixes them",
        Function("__init__", "self")
            .doc("An anomaly test without parameters")
            .impl([](py::object self) {
                init_base(self, "anomaly");
                self.attr("_test_name") = "Type Check Mixed";
            }),
        [](py::object, py::object data) {
            py::object categorical = bridge::import_attr("pandas", "CategoricalDtype");
            py::list out;
            for (py::handle label : data.attr("columns")) {
                py::object dtype = py::object(data[label]).attr("dtype");
                if (bridge::compare(dtype, py::str("object"), Py_EQ) ||
                    py::isinstance(dtype, categorical)) {
                    out.append(label);
                }
            }
            return out;
        },
        "The labels of the object and categorical columns of `data`, in column order",
        "Dict[str, Any]", [](py::handle, py::object column) { return type_check_record(column); });
    define_test(
        m, "DominantTypeTest",
        "Reports, per column, the most frequent type of the non-null values and its share; the "
        "pattern holds when the share reaches `mostly_threshold`",
        Function("__init__", "self, mostly_threshold: float = 0.8")
            .doc("A regularity test; `mostly_threshold` is the share (0.8 for 80 per cent) that "
                 "the dominant type must reach")
            .impl([](py::object self, py::object threshold) {
                init_base(self, "regularity");
                self.attr("_test_name") = "Dominant Type Test";
                self.attr("mostly_threshold") = threshold;
            }),
        &all_columns, kAllDoc, "Dict[str, Any]",
        [](py::handle self, py::object column) { return dominant_type_record(self, column); });
    define_test(m, "MissingValuesTest",
                "Reports, per column, how many entries are null; the pattern holds when none is",
                Function("__init__", "self")
                    .doc("A regularity test without parameters")
                    .impl([](py::object self) {
                        init_base(self, "regularity");
                        self.attr("_test_name") = "Missing Values Test";
                    }),
                &all_columns, kAllDoc, "Dict[str, Any]", [](py::handle self, py::object column) {
                    return missing_values_record(self, column);
                });
    define_test(
        m, "DateRangeTest",
        "Flags, per datetime column, the dates more than `date_range_threshold_years` years "
        "(of 365 days) before or after the column's median date",
        Function("__init__", "self, test_type='anomaly', date_range_threshold_years: int = 30")
            .doc("An anomaly test whatever `test_type` says; the accepted range reaches "
                 "`date_range_threshold_years` x 365 days either side of the median")
            .impl([](py::object self, py::object, py::object years) {
                init_base(self, "anomaly");
                self.attr("date_range_threshold_days") = years * py::int_(365);
                self.attr("_test_name") = "Date Range";
            }),
        [](py::object, py::object data) {
            return columns_where(
                data, bridge::import_attr("pandas.api.types", "is_datetime64_any_dtype"));
        },
        "The labels of the datetime columns of `data` (naive or zone-aware), in column order",
        "Dict[str, Any]",
        [](py::handle self, py::object column) { return date_range_record(self, column); });
    define_test(
        m, "PositiveValueTest",
        "Reports, per numeric column, the share of values above zero; the pattern holds when "
        "it reaches `pattern_threshold`, with 0 as the suggested lower bound",
        Function("__init__", "self, pattern_threshold: float = 0.95")
            .doc("A regularity test; `pattern_threshold` must lie between 0 and 1")
            .impl([](py::object self, py::object threshold) {
                init_base(self, "regularity");
                self.attr("_test_name") = "Positive Value";
                // 0 <= threshold <= 1, the upper end tested only when the lower one holds.
                if (!bridge::compare(py::int_(0), threshold, Py_LE) ||
                    !bridge::compare(threshold, py::int_(1), Py_LE)) {
                    bridge::raise_value_error("pattern_threshold must be between 0 and 1");
                }
                self.attr("pattern_threshold") = threshold;
            }),
        &numeric, kNumericDoc, "Dict[str, Any]",
        [](py::handle self, py::object column) { return positive_value_record(self, column); });
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.anomaly_detection.detectors.univariate_tests", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors::univariate_tests
