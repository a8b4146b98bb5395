// tamrix_helmsy.core.pipelines.fingerprint.fingerprint: fingerprints of data frame columns, their
// comparison within a margin, the guess of how a second frame relates to a first, and the
// fingerprint pipeline.
//
// A fingerprint is a fixed table of pandas reductions of one column (or of every group of it),
// chosen by the column's kind; two frames compare feature by feature, the first frame's value
// being the reference of every check. The shared columns are visited in the first frame's order,
// so results come in the same order in every run. Text dates (object or string dtype) are
// converted to times before any metric, and before they are grouped, so that a grouped column
// and a whole column of dates give the same kind of values. Missing values of every kind (NaN,
// NaT, pandas' NA) compare as missing: two of them agree, one of them agrees with nothing.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/distinct.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/pipelines/drift_pipelines_internal.hpp"

namespace tamrix_helmsy::core::pipelines::fingerprint::fingerprint {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kResultColumns[] = {"Description", "Passed",  "Feature", "Group",
                                          "Metric",      "Value 1", "Value 2"};
constexpr const char *kCompareFeatureDoc =
    "Does a feature compare within a margin?\n"
    "\n"
    "    :param d1: the first, reference frame.\n"
    "    :param d2: the second frame.\n"
    "    :param feature: the column compared.\n"
    "    :param margin: the similarity level every metric must reach (0.9: within 10%).\n"
    "    :param metrics: the names of the metrics compared; None or empty for all that apply.\n"
    "    :return: one Result per check.\n"
    "    ";
// The blanks that separate the pieces of the notebook view.
constexpr const char *kBreak = "\n        ";

py::object pandas() { return bridge::import_module("pandas"); }

bool text_dtype(py::handle column) {
    py::object dtype = column.attr("dtype");
    return bridge::compare(dtype, py::str("object"), Py_EQ) ||
           bridge::compare(dtype, py::str("string"), Py_EQ);
}

// A missing value of any kind: a float NaN, NaT or pandas' NA (and None).
bool missing(py::handle value) {
    if (value.is_none()) {
        return true;
    }
    if (PyFloat_Check(value.ptr())) {
        const double v = PyFloat_AS_DOUBLE(value.ptr());
        return v != v;
    }
    py::object pd = pandas();
    return value.is(pd.attr("NA")) || value.is(pd.attr("NaT"));
}

// An assertion error without a message, as a bare `assert` raises it.
[[noreturn]] void fail_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

bool is_similar(py::object x, py::object y, py::object margin) {
    if (missing(x) && missing(y)) {
        return true;
    }
    if (missing(x) || missing(y)) {
        return false;
    }
    py::object abs = bridge::builtin("abs");
    py::object size = abs(x);
    py::object delta = size - margin * size;
    return bridge::compare(x - delta, y, Py_LE) && bridge::compare(y, x + delta, Py_LE);
}

py::object similarity(py::object x, py::object y) {
    return py::int_(1) - bridge::builtin("abs")(x - y) / x;
}

// The first frame's columns that the second frame also has, in the first frame's order, each
// once.
py::list shared_columns(py::object d1, py::object d2) {
    py::set other(d2.attr("columns"));
    py::set taken;
    py::list shared;
    for (py::handle name : d1.attr("columns")) {
        if (other.contains(name) && !taken.contains(name)) {
            taken.add(name);
            shared.append(name);
        }
    }
    return shared;
}

// A text column of dates as times (a grouped one converted whole, then grouped again the same
// way).
py::object as_times(py::object feature) {
    py::object pd = pandas();
    if (py::isinstance(feature, pd.attr("Series"))) {
        return text_dtype(feature) ? pd.attr("to_datetime")(feature) : feature;
    }
    py::object column = feature.attr("obj");
    if (!text_dtype(column)) {
        return feature;
    }
    return pd.attr("to_datetime")(column).attr("groupby")(feature.attr("_grouper"));
}

// A per-group result of times (the minimum of every group of a date feature...).
bool times_per_group(py::handle value) {
    py::object pd = pandas();
    return py::isinstance(value, pd.attr("Series")) &&
           bridge::truthy(bridge::import_attr("pandas.api.types",
                                              "is_datetime64_any_dtype")(value.attr("dtype")));
}

// Per-group times as the whole column's are given: each time as its count of time units since
// the epoch, a missing time kept as NaT, so that the margin test can work on them.
py::object group_times_as_numbers(py::object values) {
    py::object pd = pandas();
    py::object numbers = values.attr("to_numpy")().attr("astype")("int");
    py::object absent = values.attr("isna")().attr("to_numpy")();
    py::list converted;
    for (std::size_t i = 0; i < py::len(numbers); ++i) {
        py::int_ at(i);
        converted.append(bridge::truthy(absent[at]) ? py::object(pd.attr("NaT"))
                                                    : py::object(numbers[at]));
    }
    return pd.attr("Series")(converted, "index"_a = values.attr("index"), "dtype"_a = "object",
                             "name"_a = values.attr("name"));
}

// The buffers of a column whose distinct values can be counted natively: NumPy numbers or
// times, or pandas' nullable numbers (values and mask), with what a count leaves out.
struct CountableColumn {
    std::unique_ptr<bridge::ArrayView> values;
    std::unique_ptr<bridge::ArrayView> mask;
    bool times = false;
    bool nan_missing = true;

    template <class T> kernels::distinct::Skipped<T> skipped() const {
        kernels::distinct::Skipped<T> out;
        if (mask) {
            out.mask = mask->span<std::uint8_t>();
        }
        out.nan = nan_missing;
        if constexpr (std::is_same_v<T, std::int64_t>) {
            out.has_sentinel = times; // NaT
            out.sentinel = std::numeric_limits<std::int64_t>::min();
        }
        return out;
    }
};

std::optional<CountableColumn> countable(py::object series) {
    py::object np = bridge::import_module("numpy");
    py::object dtype = series.attr("dtype");
    CountableColumn column;
    if (py::isinstance(dtype, np.attr("dtype"))) {
        const std::string kind = bridge::str(dtype.attr("kind"));
        if (kind == "M") {
            column.times = true;
            column.values = bridge::ArrayView::of(series.attr("to_numpy")().attr("view")("int64"));
        } else if (kind == "f" || kind == "i" || kind == "b") {
            column.values = bridge::ArrayView::of(series.attr("to_numpy")());
        }
    } else if (py::isinstance(series.attr("array"), bridge::import_attr("pandas.core.arrays.masked",
                                                                        "BaseMaskedArray"))) {
        // A NaN under no mask is a value of its own there, as pandas counts it.
        py::object array = series.attr("array");
        column.values = bridge::ArrayView::of(array.attr("_data"));
        column.mask = bridge::ArrayView::of(array.attr("_mask"));
        column.nan_missing = false;
        if (!column.mask || column.mask->kind() != bridge::ArrayView::Kind::Bool) {
            return std::nullopt;
        }
    }
    if (!column.values || column.values->kind() == bridge::ArrayView::Kind::Object) {
        return std::nullopt;
    }
    return column;
}

// Calls count(values span, skipped) typed by the column's element kind.
template <class F> auto typed(const CountableColumn &column, F &&count) {
    switch (column.values->kind()) {
    case bridge::ArrayView::Kind::Float64:
        return count(column.values->span<double>(), column.skipped<double>());
    case bridge::ArrayView::Kind::Int64:
        return count(column.values->span<std::int64_t>(), column.skipped<std::int64_t>());
    default:
        return count(column.values->span<std::uint8_t>(), column.skipped<std::uint8_t>());
    }
}

// `nunique` of a plain or grouped column of NumPy numbers or times, or of pandas' nullable
// numbers, counted natively over the column's buffers (missing entries left out as pandas leaves
// them out, per group as pandas groups the rows); nothing for any other column, which pandas
// counts itself.
std::optional<py::object> native_nunique(py::object feature) {
    py::object pd = pandas();
    const bool plain = py::isinstance(feature, pd.attr("Series"));
    if (!plain &&
        !(py::isinstance(feature, bridge::import_attr("pandas.core.groupby", "SeriesGroupBy")) &&
          bridge::truthy(feature.attr("as_index")))) {
        return std::nullopt;
    }
    std::optional<CountableColumn> column = countable(plain ? feature : feature.attr("obj"));
    if (!column) {
        return std::nullopt;
    }
    if (plain) {
        std::size_t count = 0;
        {
            py::gil_scoped_release nogil;
            kernels::parallel::Pool pool(kernels::parallel::default_threads());
            count = typed(*column, [&](auto values, auto skipped) {
                return kernels::distinct::count_distinct(values, skipped, &pool);
            });
        }
        return py::int_(count);
    }
    py::object grouper = feature.attr("_grouper");
    py::tuple info = grouper.attr("group_info");
    std::unique_ptr<bridge::ArrayView> ids = bridge::ArrayView::of(info[0]);
    const std::size_t ngroups = info[2].cast<std::size_t>();
    if (!ids || ids->kind() != bridge::ArrayView::Kind::Int64 ||
        ids->size() != column->values->size()) {
        return std::nullopt;
    }
    std::vector<std::int64_t> counts;
    {
        py::gil_scoped_release nogil;
        kernels::parallel::Pool pool(kernels::parallel::default_threads());
        counts = typed(*column, [&](auto values, auto skipped) {
            return kernels::distinct::count_distinct_per_group(values, ids->span<std::int64_t>(),
                                                               ngroups, skipped, &pool);
        });
    }
    py::object np = bridge::import_module("numpy");
    py::object out = np.attr("empty")(ngroups, "dtype"_a = "int64");
    auto target = bridge::ArrayView::of(out);
    std::copy(counts.begin(), counts.end(),
              const_cast<std::int64_t *>(target->span<std::int64_t>().data()));
    py::object result = pd.attr("Series")(out, "index"_a = grouper.attr("result_index"),
                                          "name"_a = feature.attr("obj").attr("name"));
    return feature.attr("_reindex_output")(result, "fill_value"_a = 0);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Dataset fingerprints, their comparison and the fingerprint pipeline";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "dataclasses", {"dataclass", "field"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(
        m, "typing",
        {"Any", "Callable", "Dict", "Iterable", "List", "Optional", "Set", "Tuple", "Union"});
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"Issue", "IssueAggregate"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    py::dict g = m.attr("__dict__");
    py::object field = m.attr("field");

    // 1. Vocabulary ---------------------------------------------------------------------------
    ClassDef("ValidationType")
        .bases("Enum")
        .doc("Describes the relationship between two tables")
        .attr("REPLICA", py::str("replica"))
        .attr("SAMPLE", py::str("sample"))
        .attr("PART", py::str("part"))
        .attr("PIVOT", py::str("pivot"))
        .build(m);
    ClassDef("FeatureType")
        .bases("Enum")
        .doc("The kind of a feature as its fingerprint sees it.")
        .attr("CONTINUOUS", py::int_(1))
        .attr("CATEGORICAL", py::int_(2))
        .attr("DATE", py::int_(3))
        .attr("ID", py::int_(4))
        .build(m);
    py::object kind = m.attr("FeatureType");
    py::set all_kinds;
    for (const char *name : {"CONTINUOUS", "CATEGORICAL", "DATE", "ID"}) {
        all_kinds.add(kind.attr(name));
    }
    m.attr("ALL") = all_kinds;
    py::set not_categorical;
    for (const char *name : {"CONTINUOUS", "DATE", "ID"}) {
        not_categorical.add(kind.attr(name));
    }
    m.attr("NOT_CATEGORICAL") = not_categorical;
    m.attr("Grouping") = bridge::eval_in(m, "Union[str, List[str], Callable]");

    bridge::make_dataclass(m, ClassDef("Metric")
                                  .doc("One metric a fingerprint can hold: its name, the feature "
                                       "kinds it applies to and how it is computed.")
                                  .field("name", "str")
                                  .field("types", "Set[FeatureType]")
                                  .field("method", "Callable"));
    bridge::make_dataclass(m, ClassDef("FingerPrint")
                                  .doc("Fingerprint for a given feature")
                                  .field("feature", "str")
                                  .field("type", "FeatureType")
                                  .field("metrics", "Dict[str, Any]")
                                  .field("group", "Optional[str]", py::none()));
    bridge::make_dataclass(
        m, ClassDef("Result")
               .doc("Result of comparing two fingerprints")
               .field("description", "str")
               .field("passed", "bool")
               .field("feature", "str")
               .field("group", "Optional[str]", py::none())
               .field("metric", "Optional[str]", py::none())
               .field("metric_value", "Optional[Any]", py::none())
               .field("metric_value_other", "Optional[Any]", py::none())
               .method(Function("to_dict", "self")
                           .returns("Dict[str, Any]")
                           .doc("Convert to dictionary for consumption into dataframe results")
                           .impl([](py::object self) {
                               py::dict out;
                               const char *fields[] = {
                                   "description", "passed",       "feature",           "group",
                                   "metric",      "metric_value", "metric_value_other"};
                               for (std::size_t i = 0; i < 7; ++i) {
                                   out[kResultColumns[i]] = self.attr(fields[i]);
                               }
                               return out;
                           })));
    bridge::make_dataclass(m, ClassDef("Match")
                                  .doc("How well does a dataset match to another?")
                                  .field("grouping", "str")
                                  .field("similarity", "float")
                                  .method(Function("to_dict", "self")
                                              .returns("Dict[str, Any]")
                                              .doc("The match as a table row.")
                                              .impl([](py::object self) {
                                                  py::dict out;
                                                  out["grouping"] = self.attr("grouping");
                                                  out["similarity"] = self.attr("similarity");
                                                  return out;
                                              })));

    py::object hidden = field("repr"_a = false);
    // The tables are derived, and never compared: frames have no single truth value.
    auto table_field = [&]() {
        return field("init"_a = false, "repr"_a = false, "compare"_a = false);
    };
    py::object counted = field("init"_a = false);
    bridge::make_dataclass(
        m,
        ClassDef("CompareResult")
            .doc("Result of comparing two datasets together")
            .field("type", "ValidationType")
            .field("results", "List[Result]", hidden)
            .field("matching", "List[Match]", field("default_factory"_a = bridge::builtin("list")))
            .field("results_df", "pd.DataFrame", table_field())
            .field("matching_df", "pd.DataFrame", table_field())
            .field("passed", "int", counted)
            .field("failed", "int", field("init"_a = false))
            .field("total", "int", field("init"_a = false))
            .method(
                Function("__post_init__", "self").doc("Count results").impl([](py::object self) {
                    py::object frame = pandas().attr("DataFrame");
                    py::list rows;
                    for (py::handle result : self.attr("results")) {
                        rows.append(result.attr("to_dict")());
                    }
                    // No result still makes the table of results, with its columns.
                    py::list columns;
                    for (const char *column : kResultColumns) {
                        columns.append(column);
                    }
                    self.attr("results_df") = py::len(rows) > 0 ? frame.attr("from_records")(rows)
                                                                : frame("columns"_a = columns);
                    py::list matches;
                    for (py::handle match : self.attr("matching")) {
                        matches.append(match.attr("to_dict")());
                    }
                    self.attr("matching_df") = frame.attr("from_records")(matches);
                    py::object counts = self.attr("results_df")["Passed"].attr("value_counts")();
                    py::int_ passed(counts.attr("get")(true, 0));
                    py::int_ failed(counts.attr("get")(false, 0));
                    self.attr("passed") = passed;
                    self.attr("failed") = failed;
                    self.attr("total") = passed + failed;
                }))
            .method(
                Function("_repr_html_", "self")
                    .returns("str")
                    .doc("Pretty print for notebooks")
                    .impl([](py::object self) {
                        // Column names and values come from the user's data: everything
                        // put into the page is escaped.
                        py::object escape = bridge::import_attr("html", "escape");
                        py::object type = self.attr("type");
                        py::object word = bridge::builtin("getattr")(type, "value", type);
                        auto table = [&](const char *name) {
                            return bridge::str(self.attr(name).attr("to_html")(
                                "max_rows"_a = 10, "show_dimensions"_a = true, "escape"_a = true));
                        };
                        std::string out = "<div>";
                        out += kBreak;
                        out += "<h4>Data is a <b>" + bridge::str(escape(py::str(word))) +
                               "</b> of the first dataset</h4>";
                        out += kBreak;
                        out += "<p>" + bridge::str(escape(py::str(self.attr("passed")))) +
                               " checks passed, " +
                               bridge::str(escape(py::str(self.attr("failed")))) + " failed.</p>";
                        out += kBreak;
                        out += table("results_df");
                        out += kBreak;
                        out += table("matching_df");
                        out += kBreak;
                        out += "</div>";
                        out += kBreak;
                        return out;
                    })));

    // 2. Fingerprints -------------------------------------------------------------------------
    bridge::def(m, Function("size", "s")
                       .returns("Union[int, pd.Series]")
                       .doc("Get the number of entries in a series or grouped series")
                       .impl([](py::object s) -> py::object {
                           if (py::isinstance(s, pandas().attr("Series"))) {
                               return s.attr("size");
                           }
                           return s.attr("size")();
                       }));

    // The table's methods: pandas' own reductions of the feature.
    py::object size_fn = m.attr("size");
    auto reduction = [&](const char *name, const char *method) {
        std::string pandas_method = method;
        return Function(name, "feature")
            .doc(std::string("pandas' ") + method + " of the feature.")
            .impl([pandas_method](py::object feature) {
                return feature.attr(pandas_method.c_str())();
            })
            .build(m, "");
    };
    py::object missing_fn = Function("missing", "feature")
                                .doc("The number of missing entries of the feature.")
                                .impl([size_fn](py::object feature) {
                                    return size_fn(feature) - feature.attr("count")();
                                })
                                .build(m, "");
    py::object metric = m.attr("Metric");
    py::set continuous;
    continuous.add(kind.attr("CONTINUOUS"));
    py::set continuous_dates;
    continuous_dates.add(kind.attr("CONTINUOUS"));
    continuous_dates.add(kind.attr("DATE"));
    py::object unique_fn = reduction("unique", "nunique");
    m.attr("FINGERPRINT_METRICS") = py::make_tuple(
        metric("count", all_kinds, size_fn),
        metric("min", not_categorical, reduction("min", "min")),
        metric("max", not_categorical, reduction("max", "max")),
        metric("mean", not_categorical, reduction("mean", "mean")),
        metric("median", not_categorical, reduction("median", "median")),
        metric("missing", all_kinds, missing_fn),
        metric("sum", continuous, reduction("sum", "sum")), metric("unique", all_kinds, unique_fn),
        metric("std", continuous_dates, reduction("std", "std")));

    bridge::def(
        m, Function("identify_featuretype", "feature: pd.Series")
               .returns("FeatureType")
               .doc("Determine the feature type of a series")
               .impl([g](py::object feature) -> py::object {
                   py::object kinds = g["FeatureType"];
                   // Times are dates: as a continuous kind they would be summed, which
                   // no time supports.
                   if (bridge::truthy(bridge::import_attr(
                           "pandas.api.types", "is_datetime64_any_dtype")(feature.attr("dtype")))) {
                       return kinds.attr("DATE");
                   }
                   if (!text_dtype(feature)) {
                       // Categories (of any values) have no minimum unless ordered.
                       return bridge::columns::kind_of(feature) == bridge::columns::Kind::Text
                                  ? kinds.attr("CATEGORICAL")
                                  : kinds.attr("CONTINUOUS");
                   }
                   // Only whether the first entries read as dates matters here: the
                   // parser's warnings about them are no news to the caller.
                   py::object warnings = bridge::import_module("warnings");
                   py::object guard = warnings.attr("catch_warnings")();
                   guard.attr("__enter__")();
                   try {
                       warnings.attr("simplefilter")("ignore");
                       py::object head = feature.attr("iloc")[py::slice(0, 50, 1)];
                       pandas().attr("to_datetime")(head);
                   } catch (py::error_already_set &error) {
                       guard.attr("__exit__")(py::none(), py::none(), py::none());
                       py::object parser_error =
                           bridge::import_attr("dateutil.parser", "ParserError");
                       if (error.matches(parser_error) || error.matches(PyExc_ValueError)) {
                           return kinds.attr("CATEGORICAL");
                       }
                       throw;
                   }
                   guard.attr("__exit__")(py::none(), py::none(), py::none());
                   return kinds.attr("DATE");
               }));

    bridge::def(
        m, Function("generate_feature_metrics",
                    "feature_type: FeatureType, feature: Union[pd.Series, SeriesGroupBy], "
                    "only_metrics: Optional[Iterable[str]] = None")
               .returns("Dict[str, Any]")
               .doc("Generate relevant metrics for this feature")
               .impl([g, unique_fn](py::object feature_type, py::object feature, py::object only) {
                   if (feature_type.is(g["FeatureType"].attr("DATE"))) {
                       feature = as_times(feature);
                   }
                   py::object selected =
                       bridge::truthy(only) ? py::object(py::set(only)) : py::object(py::none());
                   py::object timestamp = pandas().attr("Timestamp");
                   py::dict out;
                   for (py::handle entry : g["FINGERPRINT_METRICS"]) {
                       py::object name = entry.attr("name");
                       if (!selected.is_none() && !selected.contains(name)) {
                           continue;
                       }
                       if (!entry.attr("types").contains(feature_type)) {
                           continue;
                       }
                       py::object method = entry.attr("method");
                       std::optional<py::object> counted;
                       if (method.is(unique_fn)) {
                           counted = native_nunique(feature);
                       }
                       py::object value = counted ? *counted : method(feature);
                       if (py::isinstance(value, timestamp)) {
                           value = value.attr("to_numpy")().attr("astype")("int");
                       } else if (times_per_group(value)) {
                           value = group_times_as_numbers(value);
                       }
                       out[name] = value;
                   }
                   return out;
               }));

    bridge::def(m, Function("fingerprint_feature",
                            "feature: Union[pd.Series, SeriesGroupBy], feature_name: str, "
                            "feature_type: FeatureType, "
                            "only_metrics: Optional[Iterable[str]] = None")
                       .returns("FingerPrint")
                       .doc("Create a fingerprint of a feature")
                       .impl([g](py::object feature, py::object name, py::object feature_type,
                                 py::object only) {
                           py::object metrics =
                               g["generate_feature_metrics"](feature_type, feature, only);
                           return g["FingerPrint"]("feature"_a = name, "type"_a = feature_type,
                                                   "metrics"_a = metrics, "group"_a = py::none());
                       }));

    bridge::def(
        m, Function("create_fingerprints_per_group", "feature: str, feature_type: FeatureType, "
                                                     "all_feature_metrics: Dict[str, pd.Series]")
               .returns("Dict[str, FingerPrint]")
               .doc("One fingerprint per group of a grouped feature's metrics, keyed by "
                    "the text of the group label.")
               .impl([g](py::object feature, py::object feature_type, py::dict metrics) {
                   py::dict out;
                   for (auto item : metrics) {
                       py::object values = py::reinterpret_borrow<py::object>(item.second);
                       for (py::handle pair : values.attr("items")()) {
                           py::str key(pair[py::int_(0)]);
                           if (!out.contains(key)) {
                               out[key] =
                                   g["FingerPrint"]("feature"_a = feature, "type"_a = feature_type,
                                                    "metrics"_a = py::dict(), "group"_a = key);
                           }
                           out[key].attr("metrics")[item.first] = pair[py::int_(1)];
                       }
                   }
                   return out;
               }));

    // 3. Comparison ---------------------------------------------------------------------------
    bridge::def(m, Function("similarity", "x, y")
                       .returns("float")
                       .doc("How closely `y` matches `x`: 1 - |x - y| / x (1.0 when equal).")
                       .impl(&similarity));
    bridge::def(m, Function("is_similar", "x, y, margin: float")
                       .returns("bool")
                       .doc("Are <x> and <y> similar within <margin>?")
                       .impl(&is_similar));

    bridge::def(m, Function("compare_fingerprints", "f1: FingerPrint, f2: FingerPrint, "
                                                    "margin: float")
                       .returns("List[Result]")
                       .doc("Do these two fingerprints compare?")
                       .impl([g](py::object f1, py::object f2, py::object margin) {
                           py::list out;
                           py::object result = g["Result"];
                           if (!bridge::compare(f1.attr("type"), f2.attr("type"), Py_EQ)) {
                               out.append(result("Column types are different", false,
                                                 f1.attr("feature"),
                                                 "metric_value"_a = f1.attr("type"),
                                                 "metric_value_other"_a = f2.attr("type")));
                               return out;
                           }
                           py::object others = f2.attr("metrics");
                           for (auto item : py::reinterpret_borrow<py::dict>(f1.attr("metrics"))) {
                               py::object value = py::reinterpret_borrow<py::object>(item.second);
                               py::object other = others[item.first];
                               out.append(result("measure", is_similar(value, other, margin),
                                                 f1.attr("feature"), f1.attr("group"), item.first,
                                                 value, other));
                           }
                           return out;
                       }));

    // The column of `d2`, or None when it has none.
    auto column_of = [](py::object frame, py::object feature) -> py::object {
        try {
            return frame[feature];
        } catch (py::error_already_set &error) {
            if (!error.matches(PyExc_KeyError)) {
                throw;
            }
            return py::none();
        }
    };
    auto missing_feature = [g](py::object feature) {
        py::list out;
        out.append(g["Result"]("missing feature", false, feature));
        return out;
    };

    bridge::def(m,
                Function("compare_feature", "d1: pd.DataFrame, d2: pd.DataFrame, feature: str, "
                                            "margin: float, "
                                            "metrics: Optional[Iterable[str]] = None")
                    .returns("List[Result]")
                    .doc(kCompareFeatureDoc)
                    .impl([g, column_of, missing_feature](py::object d1, py::object d2,
                                                          py::object feature, py::object margin,
                                                          py::object metrics) -> py::object {
                        py::object second = column_of(d2, feature);
                        if (second.is_none()) {
                            return missing_feature(feature);
                        }
                        py::object first = d1[feature];
                        py::object type_1 = g["identify_featuretype"](first);
                        py::object type_2 = g["identify_featuretype"](second);
                        py::object f1 = g["fingerprint_feature"](first, "feature_name"_a = feature,
                                                                 "feature_type"_a = type_1,
                                                                 "only_metrics"_a = metrics);
                        py::object f2 = g["fingerprint_feature"](second, "feature_name"_a = feature,
                                                                 "feature_type"_a = type_2,
                                                                 "only_metrics"_a = metrics);
                        return g["compare_fingerprints"](f1, f2, margin);
                    }));

    bridge::def(
        m,
        Function("compare_grouped_feature",
                 "d1: pd.DataFrame, d2: pd.DataFrame, group_1, group_2, feature: str, "
                 "margin: float, metrics: Optional[Iterable[str]] = None")
            .returns("List[Result]")
            .doc("Compares a feature group by group: the groups both frames have, matched by "
                 "the text of their labels; one Result per check.")
            .impl([g, column_of, missing_feature](
                      py::object d1, py::object d2, py::object group_1, py::object group_2,
                      py::object feature, py::object margin, py::object metrics) -> py::object {
                py::object second = column_of(d2, feature);
                if (second.is_none()) {
                    return missing_feature(feature);
                }
                py::object type_1 = g["identify_featuretype"](d1[feature]);
                py::object type_2 = g["identify_featuretype"](second);
                auto per_group = [&](py::object grouped, py::object type) {
                    py::object metrics_of =
                        g["generate_feature_metrics"](type, grouped[feature], metrics);
                    return py::dict(g["create_fingerprints_per_group"](feature, type, metrics_of));
                };
                py::dict first = per_group(group_1, type_1);
                py::dict others = per_group(group_2, type_2);
                py::list out;
                for (auto item : others) {
                    if (first.contains(item.first)) {
                        out.attr("extend")(
                            g["compare_fingerprints"](first[item.first], item.second, margin));
                    }
                }
                return out;
            }));

    bridge::def(
        m,
        Function("compare_features",
                 "d1: pd.DataFrame, d2: pd.DataFrame, default_margin: float, "
                 "margin_per_field: Dict[str, float], features: Optional[List[str]] = None, "
                 "grouping: Optional[Grouping] = None, "
                 "metrics: Optional[Iterable[str]] = None")
            .returns("List[Result]")
            .doc("Do all the features compare within margin?")
            .impl([g](py::object d1, py::object d2, py::object default_margin,
                      py::object margin_per_field, py::object features, py::object grouping,
                      py::object metrics) {
                py::list shared = shared_columns(d1, d2);
                py::list chosen;
                if (features.is_none()) {
                    chosen = shared;
                } else {
                    py::set known(shared);
                    for (py::handle name : features) {
                        if (known.contains(name)) {
                            chosen.append(name);
                        }
                    }
                }
                py::object per_field =
                    margin_per_field.is_none() ? py::object(py::dict()) : margin_per_field;
                const bool grouped = bridge::truthy(grouping);
                // One grouping of each frame serves every feature.
                py::object group_1 = py::none();
                py::object group_2 = py::none();
                if (grouped && py::len(chosen) > 0) {
                    // Groups are the values that occur, whatever the grouping column's type.
                    group_1 = d1.attr("groupby")(grouping, "observed"_a = true);
                    group_2 = d2.attr("groupby")(grouping, "observed"_a = true);
                }
                py::list out;
                for (py::handle name : chosen) {
                    py::object feature = py::reinterpret_borrow<py::object>(name);
                    py::object margin = per_field.contains(feature) ? py::object(per_field[feature])
                                                                    : default_margin;
                    if (grouped) {
                        out.attr("extend")(g["compare_grouped_feature"](d1, d2, group_1, group_2,
                                                                        feature, margin, metrics));
                    } else {
                        out.attr("extend")(g["compare_feature"](d1, d2, feature, margin, metrics));
                    }
                }
                return out;
            }));

    bridge::def(m, Function("compare_avg_sum", "dataset_1: pd.DataFrame, dataset_2: pd.DataFrame, "
                                               "margin: float")
                       .returns("Tuple[int, int]")
                       .doc("Compare avg and sum for both datasets")
                       .impl([](py::object d1, py::object d2, py::object margin) {
                           py::object numeric =
                               bridge::import_attr("pandas.api.types", "is_numeric_dtype");
                           long sums = 0;
                           long avgs = 0;
                           for (py::handle name : shared_columns(d1, d2)) {
                               py::object a = d1[name];
                               py::object b = d2[name];
                               if (!bridge::truthy(numeric(a.attr("dtype"))) ||
                                   !bridge::truthy(numeric(b.attr("dtype")))) {
                                   continue;
                               }
                               if (is_similar(a.attr("sum")(), b.attr("sum")(), margin)) {
                                   ++sums;
                               }
                               if (is_similar(a.attr("mean")(), b.attr("mean")(), margin)) {
                                   ++avgs;
                               }
                           }
                           return py::make_tuple(sums, avgs);
                       }));

    // 4. Datasets -----------------------------------------------------------------------------
    bridge::def(
        m, Function("compare_datasets",
                    "dataset_1: pd.DataFrame, dataset_2: pd.DataFrame, margin: float = 0.9, "
                    "margin_per_field: Optional[Dict[str, float]] = None, "
                    "grouping: Optional[Grouping] = None, metrics: Optional[Iterable[str]] = None")
               .returns("CompareResult")
               .doc("Compares two frames as wholes: guesses from their shapes how the second "
                    "relates to the first (a replica, a sample, a part or a pivot of it), then "
                    "compares every shared feature's fingerprint within the margin.")
               .impl([g](py::object d1, py::object d2, py::object margin, py::object per_field,
                         py::object grouping, py::object metrics) {
                   py::tuple shape_1 = d1.attr("shape");
                   py::tuple shape_2 = d2.attr("shape");
                   const bool rows = is_similar(shape_1[0], shape_2[0], margin);
                   const bool cols = is_similar(shape_1[1], shape_2[1], margin);
                   if (!bridge::truthy(per_field)) {
                       per_field = py::dict();
                   }
                   py::object types = g["ValidationType"];
                   py::object type;
                   py::object chosen = metrics;
                   auto or_default = [&](std::initializer_list<const char *> names) {
                       if (bridge::truthy(metrics)) {
                           return metrics;
                       }
                       py::list defaults;
                       for (const char *name : names) {
                           defaults.append(name);
                       }
                       return py::object(defaults);
                   };
                   if (rows && cols) {
                       type = types.attr("REPLICA");
                   } else if (rows) {
                       type = types.attr("PART");
                       chosen = or_default({"mean", "sum"});
                   } else {
                       py::tuple counts = g["compare_avg_sum"](d1, d2, margin);
                       if (bridge::compare(counts[1], counts[0], Py_GT)) {
                           type = types.attr("SAMPLE");
                           chosen = or_default({"mean"});
                       } else {
                           type = types.attr("PIVOT");
                       }
                   }
                   py::object results = g["compare_features"](
                       d1, d2, margin, per_field, "grouping"_a = grouping, "metrics"_a = chosen);
                   return g["CompareResult"]("type"_a = type, "results"_a = results);
               }));

    bridge::def(
        m, Function("guess_table_relations",
                    "original: pd.DataFrame, other: pd.DataFrame, margin: float = 0.99, "
                    "features: Optional[Iterable[str]] = None, max_depth: int = 4")
               .returns("List[Match]")
               .doc("The groupings of up to max_depth columns of `original` whose estimated "
                    "number of groups (the product of the columns' distinct values, a missing "
                    "value counting as one) is within the margin of `other`'s row count.")
               .impl([g](py::object original, py::object other, py::object margin,
                         py::object features, py::object max_depth) {
                   // Candidates in the column order of `original`, so matches of one depth come
                   // in the same order in every run.
                   py::object wanted = bridge::truthy(features) ? py::object(py::set(features))
                                                                : py::object(py::none());
                   py::list candidates;
                   py::set taken;
                   for (py::handle name : original.attr("columns")) {
                       if ((wanted.is_none() || wanted.contains(name)) && !taken.contains(name)) {
                           taken.add(name);
                           candidates.append(name);
                       }
                   }
                   py::dict counts;
                   for (py::handle name : candidates) {
                       counts[name] = original[name].attr("nunique")("dropna"_a = false);
                   }
                   py::object rows = py::int_(py::len(other));
                   py::object combinations = bridge::import_attr("itertools", "combinations");
                   py::object sorted = bridge::builtin("sorted");
                   py::list matches;
                   const long depth = py::int_(max_depth).cast<long>();
                   for (long d = 1; d <= depth; ++d) {
                       // Combinations are made one at a time: never all of them in memory.
                       for (py::handle combination : combinations(candidates, d)) {
                           py::object estimate = py::int_(1);
                           for (py::handle name : combination) {
                               estimate = estimate * counts[name];
                           }
                           if (!is_similar(estimate, rows, margin)) {
                               continue;
                           }
                           py::object grouping = py::str(", ").attr("join")(sorted(combination));
                           matches.append(g["Match"]("grouping"_a = grouping,
                                                     "similarity"_a = similarity(estimate, rows)));
                       }
                   }
                   return matches;
               }));

    // 5. The pipeline -------------------------------------------------------------------------
    ClassDef("FingerprintStep")
        .bases("Step")
        .doc("Compares the pipeline's two frames and reports the segment \"all\", an issue per "
             "failed check and an aggregate issue per feature and metric.")
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([g](py::object self, py::object, py::object pipeline, py::dict) {
                        pipeline.attr("compare_result") = g["compare_datasets"](
                            pipeline.attr("df1"), pipeline.attr("df2"), pipeline.attr("margin"),
                            pipeline.attr("margin_per_field"), pipeline.attr("grouping"),
                            "metrics"_a = pipeline.attr("metrics"));
                        self.attr("add_segments")(pipeline);
                        self.attr("add_issues")(pipeline);
                    }))
        .method(Function("add_segments", "self, pipeline: Pipeline")
                    .returns("None")
                    .doc("Adds the global segment \"all\" from the store's entries (made when "
                         "missing).")
                    .impl([](py::object, py::object pipeline) {
                        py::object store = pipeline.attr("store");
                        drift_pipelines::prepare_all(store, py::none());
                        py::object builder =
                            bridge::import_attr("tamrix_helmsy.core.issues", "SegmentBuilder")();
                        builder.attr("reset")();
                        builder.attr("add_name")("all");
                        builder.attr("add_business_rule")(
                            store.attr("segment_business_rules")["all"]);
                        builder.attr("add_global_tag")(true);
                        builder.attr("add_mask")(store.attr("segment_masks")["all"]);
                        pipeline.attr("add_segment")(builder.attr("build")());
                    }))
        .method(
            Function("add_issues", "self, pipeline: Pipeline")
                .returns("None")
                .doc("Adds an aggregate issue per feature and metric, and an issue per failed "
                     "check named after the relation found.")
                .impl([g](py::object, py::object pipeline) {
                    py::object compared = pipeline.attr("compare_result");
                    if (!py::isinstance(compared, g["CompareResult"])) {
                        fail_assertion();
                    }
                    py::object margin = pipeline.attr("margin");
                    py::object per_field = pipeline.attr("margin_per_field");
                    if (per_field.is_none()) {
                        per_field = py::dict(); // no margin of its own for any feature
                    }
                    py::object relation =
                        py::str(compared.attr("type").attr("value")).attr("lower")();
                    py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
                    py::dict aggregates;
                    for (py::handle result : compared.attr("results")) {
                        py::object feature = result.attr("feature");
                        py::object metric_name = result.attr("metric");
                        py::tuple key = py::make_tuple(feature, metric_name);
                        py::object own =
                            per_field.contains(feature) ? py::object(per_field[feature]) : margin;
                        py::object description = result.attr("description");
                        py::object name = bridge::compare(description, py::str("measure"), Py_EQ)
                                              ? relation
                                              : description;
                        py::tuple interval = py::make_tuple(own, own);
                        if (!aggregates.contains(key)) {
                            py::set features;
                            features.add(feature);
                            py::object aggregate = g["IssueAggregate"](
                                "name"_a = name, "metric"_a = metric_name, "features"_a = features,
                                "issues_found"_a = 0, "threshold"_a = interval);
                            aggregates[key] = aggregate;
                            pipeline.attr("add_aggregate_issue")(aggregate);
                        }
                        py::object aggregate = aggregates[key];
                        if (bridge::truthy(result.attr("passed"))) {
                            aggregate.attr("add_issue_tested")();
                            continue;
                        }
                        py::object value = nan;
                        try {
                            value = bridge::builtin("float")(result.attr("metric_value"));
                        } catch (py::error_already_set &error) {
                            if (!error.matches(PyExc_TypeError) &&
                                !error.matches(PyExc_ValueError)) {
                                throw;
                            }
                        }
                        py::object issue =
                            g["Issue"]("name"_a = name, "metric"_a = metric_name,
                                       "feature"_a = feature, "segment"_a = "all",
                                       "threshold"_a = interval, "metric_value"_a = value);
                        aggregate.attr("add_issue_found")(issue);
                        pipeline.attr("add_issue")(issue);
                    }
                }))
        .build(m);

    auto pipeline_cls = std::make_shared<py::object>();
    *pipeline_cls =
        ClassDef("FingerprintPipeline")
            .bases("Pipeline")
            .doc("Compares a second frame with a first, reference frame by their features' "
                 "fingerprints within a margin; its one step reports the segment \"all\", the "
                 "failed checks as issues and an aggregate issue per feature and metric.")
            .method(Function("__init__",
                             "self, df1: pd.DataFrame, df2: pd.DataFrame, margin: float, "
                             "margin_per_field: Dict[str, float], grouping: Optional[Grouping], "
                             "metrics: Optional[Iterable[str]] = None")
                        .impl([g, pipeline_cls](py::object self, py::object df1, py::object df2,
                                                py::object margin, py::object per_field,
                                                py::object grouping, py::object metrics) {
                            self.attr("df1") = df1;
                            self.attr("df2") = df2;
                            self.attr("margin") = margin;
                            self.attr("margin_per_field") = per_field;
                            self.attr("grouping") = grouping;
                            self.attr("metrics") = metrics;
                            self.attr("compare_result") = py::none();
                            py::object frame = pandas().attr("DataFrame");
                            if (!py::isinstance(df1, frame) || !py::isinstance(df2, frame)) {
                                fail_assertion();
                            }
                            py::list steps;
                            steps.append(g["FingerprintStep"]());
                            bridge::super_attr(*pipeline_cls, self, "__init__")("steps"_a = steps);
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.fingerprint.fingerprint", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::fingerprint::fingerprint
