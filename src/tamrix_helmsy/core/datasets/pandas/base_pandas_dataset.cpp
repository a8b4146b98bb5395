// tamrix_helmsy.core.datasets.pandas.base_pandas_dataset: the pandas implementation of the
// tabular dataset contract shared by the simple and bias pandas datasets, and `query_eval`, the
// reader of the condition mini-language.
#include <Python.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bridge/columns_internal.hpp"
#include "bridge/docs.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/histogram.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/datasets/pandas/constructor_internal.hpp"
#include "tamrix_helmsy/core/datasets/pandas/record_ids_internal.hpp"

namespace tamrix_helmsy::core::datasets::pandas::base_pandas_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr long kFeatureCap = 100000;
// A numeric column with at most this many distinct whole numbers gets one bin per value.
constexpr long kEncodingLimit = 100;

[[noreturn]] void raise_index_error() {
    bridge::raise(PyExc_IndexError, "list index out of range");
}

// Raises `type(message)` with the error being handled as its context, as a `raise` inside an
// `except` block would.
[[noreturn]] void raise_in_context(py::error_already_set &handled, PyObject *type,
                                   const std::string &message) {
    py::object context = handled.value();
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetContext(exc.ptr(), context.release().ptr());
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

// A token of a condition: its text as written (quotes included) and whether it was quoted.
struct Token {
    std::string text;
    bool quoted = false;
};

// Splits a condition into tokens at whitespace. A quoted text (double or single quotes) or a
// backquoted name is one token even when it holds blanks; inside it a backslash escapes the next
// character.
std::vector<Token> tokenize(const std::string &text) {
    std::vector<Token> tokens;
    size_t i = 0;
    const size_t n = text.size();
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (i < n) {
        while (i < n && is_space(text[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        Token token;
        while (i < n && !is_space(text[i])) {
            char c = text[i];
            if (c == '"' || c == '`' || c == '\'') {
                // A quoted stretch: up to the matching unescaped quote.
                token.quoted = true;
                token.text += c;
                ++i;
                while (i < n && text[i] != c) {
                    if (text[i] == '\\' && i + 1 < n) {
                        token.text += text[i++];
                    }
                    token.text += text[i++];
                }
                if (i < n) {
                    token.text += text[i++];
                }
            } else {
                token.text += c;
                ++i;
            }
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// The text between a quoted token's first and last character, with escapes resolved.
std::string unquote(const std::string &token) {
    std::string inner = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string();
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) {
            ++i;
        }
        out += inner[i];
    }
    return out;
}

// A number written without a point: an integer, or a float in exponent form (1e-05) or an
// infinity as the interpreter writes them; any other word fails as an integer.
py::object integer_or_float(const std::string &word) {
    try {
        return bridge::builtin("int")(py::str(word));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) {
            throw;
        }
        try {
            return bridge::builtin("float")(py::str(word));
        } catch (py::error_already_set &) {
            error.restore();
            throw py::error_already_set();
        }
    }
}

py::object query_eval_impl(py::object df, py::object aquery) {
    py::object np = bridge::import_module("numpy");
    const std::string text = aquery.cast<std::string>();
    // Clauses are joined by the whole word "and" standing outside quotes.
    std::vector<std::vector<Token>> clauses(1);
    for (Token &token : tokenize(text)) {
        if (!token.quoted && token.text == "and") {
            clauses.emplace_back();
        } else {
            clauses.back().push_back(std::move(token));
        }
    }
    py::object combined = py::none();
    for (const auto &tokens : clauses) {
        const bool negated = tokens.size() != 3;
        const size_t first = negated ? 1 : 0;
        if (tokens.size() < first + 3) {
            raise_index_error();
        }
        const std::string &column_token = tokens[first].text;
        const std::string &op = tokens[first + 1].text;
        const std::string &value_token = tokens[first + 2].text;
        std::string column = column_token.size() >= 2 ? unquote(column_token) : std::string();
        py::object value;
        if (!value_token.empty() && (value_token[0] == '"' || value_token[0] == '\'')) {
            // The trees write texts between single quotes, escaped as here.
            value = py::str(unquote(value_token));
        } else if (value_token == "True" || value_token == "False") {
            value = py::bool_(value_token == "True");
        } else if (value_token.find('.') != std::string::npos) {
            value = bridge::builtin("float")(py::str(value_token));
        } else {
            value = integer_or_float(value_token);
        }
        int cmp = -1;
        if (op == "==") {
            cmp = Py_EQ;
        } else if (op == "<") {
            cmp = Py_LT;
        } else if (op == "<=") {
            cmp = Py_LE;
        } else if (op == ">") {
            cmp = Py_GT;
        } else if (op == ">=") {
            cmp = Py_GE;
        } else if (op == "!=") {
            cmp = Py_NE;
        } else {
            bridge::raise_value_error("Unknown operator \"" + op + "\"");
        }
        py::object values = df[py::str(column)].attr("values");
        PyObject *raw = PyObject_RichCompare(values.ptr(), value.ptr(), cmp);
        if (raw == nullptr) {
            throw py::error_already_set();
        }
        py::object mask = py::reinterpret_steal<py::object>(raw);
        if (negated) {
            mask = np.attr("logical_not")(mask);
        }
        combined = combined.is_none() ? mask : np.attr("logical_and")(combined, mask);
    }
    return combined;
}

py::tuple as_tuple(py::handle seq) { return py::tuple(py::reinterpret_borrow<py::object>(seq)); }

bool contains(py::handle seq, py::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// Whether a scalar is a missing value (None, NaN, NaT, NA); containers never are.
bool is_missing(py::handle value) {
    py::object result = bridge::import_attr("pandas", "isna")(value);
    if (PyBool_Check(result.ptr()) ||
        py::isinstance(result, bridge::import_attr("numpy", "bool_"))) {
        return py::bool_(result).cast<bool>();
    }
    return false;
}

} // namespace

// The record id of each row of `frame`: "name=value" per id column joined by "|", from the
// rows that a row-wise pass sees (values in the frame's common type).
py::object record_ids(py::object frame, py::object ids) {
    py::list names;
    for (auto name : ids) {
        names.append(name);
    }
    if (py::len(frame) == 0) {
        return py::list();
    }
    py::object format = bridge::builtin("format");
    py::object fn = bridge::native([names, format](py::object row) {
        std::string text;
        bool first = true;
        for (auto name : names) {
            if (!first) {
                text += "|";
            }
            first = false;
            text += bridge::str(format(name, "")) + "=" + bridge::str(format(row[name], ""));
        }
        return py::str(text);
    });
    return frame.attr("apply")(fn, "axis"_a = 1);
}

namespace {

void check_id_names(py::object ids, py::object valid) {
    for (auto name : ids) {
        if (!contains(valid, name)) {
            bridge::raise_value_error(bridge::str(name) + " is not a valid id feature.");
        }
    }
}

py::object features_and_target(py::object self) {
    py::list parts;
    parts.append(self.attr("all_features"));
    parts.append(self.attr("target"));
    return bridge::import_attr("pandas", "concat")(parts, "axis"_a = 1);
}

py::list two_lists(py::list labels, py::list counts) {
    py::list result;
    result.append(labels);
    result.append(counts);
    return result;
}

// The histogram of one column as the frame library counts it: `column` has the types that
// `convert_dtypes` gives. Text, dates and categories count value by value; numbers go into
// equal-width bins (as many as distinct values for a few whole numbers), with infinite values
// in bins of their own, below and above the finite ones.
py::object pandas_histogram(py::object column, py::object bins, py::object str_index) {
    py::object np = bridge::import_module("numpy");
    py::object dtype = column.attr("dtype");
    py::object values = column.attr("dropna")();
    py::object is_numeric = bridge::import_attr("pandas.api.types", "is_numeric_dtype");
    py::list labels;
    py::list counts;
    auto emit = [&](py::object table, bool encoded) {
        py::object flag = py::bool_(encoded);
        for (auto item : table.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            labels.append(str_index(pair[0], flag));
            counts.append(py::int_(pair[1]));
        }
    };
    if (bridge::str(dtype.attr("name")) == "object" || !py::bool_(is_numeric(dtype))) {
        emit(values.attr("value_counts")("sort"_a = false), true);
        return two_lists(labels, counts);
    }
    py::object as_float = values.attr("to_numpy")("dtype"_a = "float64");
    py::object neg_inf = np.attr("isneginf")(as_float);
    py::object pos_inf = np.attr("isposinf")(as_float);
    const long n_neg = np.attr("count_nonzero")(neg_inf).cast<long>();
    const long n_pos = np.attr("count_nonzero")(pos_inf).cast<long>();
    if (n_neg != 0 || n_pos != 0) {
        values = values[np.attr("logical_not")(np.attr("logical_or")(neg_inf, pos_inf))];
    }
    if (n_neg != 0) {
        labels.append(py::str("-inf"));
        counts.append(py::int_(n_neg));
    }
    py::object distinct = values.attr("unique")();
    const long value_count = static_cast<long>(py::len(distinct));
    if (value_count > 0) {
        bool encoded = value_count <= kEncodingLimit;
        if (encoded) {
            py::object isnan = np.attr("isnan");
            py::object to_int = bridge::builtin("int");
            for (auto v : distinct) {
                py::object value = py::reinterpret_borrow<py::object>(v);
                if (py::bool_(isnan(value))) {
                    continue;
                }
                if (!value.equal(to_int(value))) {
                    encoded = false;
                    break;
                }
            }
        }
        py::object bin_count = encoded ? py::object(py::int_(value_count)) : bins;
        emit(values.attr("value_counts")("bins"_a = bin_count, "sort"_a = false), encoded);
    }
    if (n_pos != 0) {
        labels.append(py::str("inf"));
        counts.append(py::int_(n_pos));
    }
    return two_lists(labels, counts);
}

// The values of a numeric column as float64, the type the frame library bins them in; None
// for a column that is counted value by value or needs the library's own conversion first.
py::object numeric_values(py::object column) {
    py::object np = bridge::import_module("numpy");
    py::object dtype = column.attr("dtype");
    const std::string kind = bridge::str(dtype.attr("kind"));
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
        return py::none();
    }
    if (py::isinstance(dtype, np.attr("dtype"))) {
        return np.attr("ascontiguousarray")(column.attr("to_numpy")(), "dtype"_a = "float64");
    }
    // The nullable numbers and booleans: missing entries become NaN, which is never counted.
    return np.attr("ascontiguousarray")(
        column.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = np.attr("nan")));
}

// A held C-contiguous float64 buffer of a NumPy array; released on destruction.
class DoubleBuffer {
public:
    explicit DoubleBuffer(py::handle array) {
        if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            throw py::error_already_set();
        }
        if (view_.ndim != 1 || view_.itemsize != sizeof(double) || view_.format == nullptr ||
            std::string(view_.format) != "d") {
            PyBuffer_Release(&view_);
            bridge::raise_type_error("expected a one-dimensional float64 array");
        }
    }
    DoubleBuffer(const DoubleBuffer &) = delete;
    DoubleBuffer &operator=(const DoubleBuffer &) = delete;
    ~DoubleBuffer() { PyBuffer_Release(&view_); }
    std::span<const double> values() const {
        return {static_cast<const double *>(view_.buf), static_cast<std::size_t>(view_.shape[0])};
    }

private:
    Py_buffer view_{};
};

// One numeric column on its way through the kernels.
struct NumericColumn {
    std::size_t slot = 0;
    std::shared_ptr<DoubleBuffer> buffer;
    std::span<const double> values;
    kernels::histogram::ColumnSummary summary;
    bool encoded = false;
    py::object categories = py::none();
    std::vector<double> edges;
    std::vector<std::int64_t> counts;
};

// The histograms of several columns, each a [labels, counts] pair or the exception that
// stopped it. Numeric columns take one pass to learn their range and distinct values and one to
// count them, in native code without the GIL and several columns at a time; the bins and their
// labels come from the frame library's own cut of the column's range, so they are the ones its
// value counts give. `converted` columns already have the types of `convert_dtypes`; the others
// are converted one by one where the frame library's own counting is used.
std::vector<py::object> column_histograms(const std::vector<py::object> &columns, bool converted,
                                          py::object bins, py::object str_index) {
    std::vector<py::object> results(columns.size());
    std::vector<NumericColumn> numeric;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        try {
            py::object values = numeric_values(columns[i]);
            if (values.is_none()) {
                py::object column = converted ? columns[i] : columns[i].attr("convert_dtypes")();
                results[i] = pandas_histogram(column, bins, str_index);
                continue;
            }
            NumericColumn entry;
            entry.slot = i;
            entry.buffer = std::make_shared<DoubleBuffer>(values);
            entry.values = entry.buffer->values();
            numeric.push_back(std::move(entry));
        } catch (py::error_already_set &e) {
            results[i] = e.value();
        }
    }
    // One thread pool for both passes, columns spread over its threads.
    kernels::parallel::Pool pool(kernels::parallel::default_threads(8));
    {
        py::gil_scoped_release release;
        pool.run(numeric.size(), [&](std::size_t k) {
            numeric[k].summary = kernels::histogram::summarize(
                numeric[k].values, static_cast<std::size_t>(kEncodingLimit));
        });
    }
    py::object np = bridge::import_module("numpy");
    py::object cut = bridge::import_attr("pandas", "cut");
    for (NumericColumn &entry : numeric) {
        const auto &summary = entry.summary;
        if (summary.finite == 0) {
            continue;
        }
        entry.encoded =
            summary.distinct <= static_cast<std::size_t>(kEncodingLimit) && summary.integral;
        py::object bin_count = entry.encoded ? py::object(py::int_(summary.distinct)) : bins;
        try {
            // The range alone decides the bins: cut it as the value counts cut the column.
            py::object range =
                np.attr("array")(py::make_tuple(summary.min, summary.max), "dtype"_a = "float64");
            py::tuple made = cut(range, bin_count, "include_lowest"_a = true, "retbins"_a = true);
            entry.categories = made[0].attr("categories");
            for (py::handle edge : made[1].attr("tolist")()) {
                entry.edges.push_back(edge.cast<double>());
            }
        } catch (py::error_already_set &e) {
            results[entry.slot] = e.value();
        }
    }
    {
        py::gil_scoped_release release;
        pool.run(numeric.size(), [&](std::size_t k) {
            if (!numeric[k].edges.empty()) {
                numeric[k].counts =
                    kernels::histogram::right_closed_counts(numeric[k].values, numeric[k].edges);
            }
        });
    }
    for (NumericColumn &entry : numeric) {
        if (results[entry.slot]) {
            continue;
        }
        py::list labels;
        py::list counts;
        if (entry.summary.neg_inf != 0) {
            labels.append(py::str("-inf"));
            counts.append(py::int_(entry.summary.neg_inf));
        }
        if (!entry.categories.is_none()) {
            py::object flag = py::bool_(entry.encoded);
            std::size_t k = 0;
            for (auto interval : entry.categories) {
                labels.append(str_index(interval, flag));
                counts.append(py::int_(entry.counts[k++]));
            }
        }
        if (entry.summary.pos_inf != 0) {
            labels.append(py::str("inf"));
            counts.append(py::int_(entry.summary.pos_inf));
        }
        results[entry.slot] = two_lists(labels, counts);
        entry.buffer.reset();
    }
    return results;
}

// The histogram of one column, read as the `to_dataframe` road would read it: straight from the
// stored columns when the class keeps one of the library's own `to_dataframe` readers (converting
// that column only gives the same types), through the instance's frame otherwise.
py::object histogram_impl(py::object self, py::object feature_name, py::object bins,
                          py::object str_index, bool stored) {
    py::object column;
    if (stored) {
        column = self.attr("_stored_column")(feature_name);
    } else {
        py::object df = self.attr("to_dataframe")();
        py::list columns = df.attr("columns").attr("tolist")();
        if (columns.contains(feature_name)) {
            py::object all_rows = py::slice(py::none(), py::none(), py::none());
            column = df.attr("iloc")[py::make_tuple(all_rows, columns.attr("index")(feature_name))];
        }
    }
    if (!column || column.is_none()) {
        bridge::raise_value_error("No feature, protected feature, prediction or target " +
                                  bridge::str(feature_name) + " in dataset.");
    }
    py::object result = column_histograms({column}, !stored, bins, str_index)[0];
    if (py::isinstance(result, bridge::builtin("BaseException"))) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(result.ptr())), result.ptr());
        throw py::error_already_set();
    }
    return result;
}

// The number of distinct values among the present ones, as a set of the present entries of
// `np.array(values)` counts them. Text without missing entries (`text_only`) is first reduced
// to its distinct texts by a set of the texts themselves; for a list, those are then counted as
// NumPy's own strings, since `np.array` makes such a list one array of them and each text
// converts on its own as it would among all. A NumPy array of numbers is first reduced by the
// frame library's hash table, which tells numbers apart as Python does (-0.0 equal to 0.0).
// Anything else is counted entry by entry.
py::object distinct_count(py::object values, bool text_only, py::object missing_mask, py::object np,
                          py::object pd) {
    py::object set = bridge::builtin("set");
    if (text_only) {
        py::object distinct = set(values);
        if (PyList_Check(values.ptr())) {
            distinct = set(np.attr("array")(bridge::builtin("list")(distinct)));
        }
        return py::int_(py::len(distinct));
    }
    py::object present_rows = np.attr("logical_not")(missing_mask);
    if (py::isinstance(values, np.attr("ndarray"))) {
        const std::string kind = bridge::str(values.attr("dtype").attr("kind"));
        if (kind == "f" || kind == "i" || kind == "u" || kind == "b") {
            return py::int_(py::len(set(pd.attr("unique")(values[present_rows]))));
        }
    }
    return py::int_(py::len(set(np.attr("array")(values)[present_rows])));
}

py::object feature_profile_impl(py::object self, py::object feature, py::object values,
                                py::object atype, py::object condition, py::object feature_type,
                                py::object profile_cls) {
    py::object np = bridge::import_module("numpy");
    py::object pd = bridge::import_module("pandas");
    py::object num_samples = self.attr("number_of_samples");
    py::object minimum = np.attr("nan");
    py::object maximum = np.attr("nan");
    py::object distinct = num_samples;
    // A list is read as the object array the missing-value test makes of it anyway.
    py::object entries =
        PyList_Check(values.ptr()) ? np.attr("array")(values, "dtype"_a = "object") : values;
    const bool text_only = py::isinstance(entries, np.attr("ndarray")) &&
                           bridge::str(entries.attr("dtype").attr("kind")) == "O" &&
                           bridge::str(bridge::import_attr("pandas.api.types", "infer_dtype")(
                               entries, "skipna"_a = false)) == "string";
    // Text only has no missing entry.
    py::object missing_mask = text_only ? np.attr("zeros")(py::len(entries), "dtype"_a = "bool")
                                        : pd.attr("isnull")(entries);
    if (!atype.is(feature_type.attr("Continuous"))) {
        distinct = distinct_count(values, text_only, missing_mask, np, pd);
    }
    // Columns without any value (an empty group or dataset, or only missing entries) have no
    // range: minimum and maximum stay NaN.
    const bool ranged =
        atype.is(feature_type.attr("Continuous")) || atype.is(feature_type.attr("Date"));
    py::object present =
        ranged ? py::object(np.attr("array")(values)[np.attr("logical_not")(missing_mask)])
               : py::object(py::none());
    const bool any_present = ranged && py::len(present) > 0;
    if (atype.is(feature_type.attr("Continuous"))) {
        if (any_present) {
            minimum = np.attr("nanmin")(present);
            maximum = np.attr("nanmax")(present);
        }
    } else if (atype.is(feature_type.attr("Date"))) {
        if (any_present) {
            py::object epoch = pd.attr("Timestamp")("1970-01-01");
            minimum = (np.attr("min")(present) - epoch).attr("value");
            maximum = (np.attr("max")(present) - epoch).attr("value");
        }
    }
    py::object missing = py::int_(np.attr("count_nonzero")(missing_mask));
    py::object percentage;
    if (num_samples.cast<long>() == 0) {
        // A dataset without rows has nothing missing out of nothing.
        percentage = missing.cast<long>() == 0 ? py::object(py::float_(0.0)) : np.attr("nan");
    } else {
        percentage = bridge::import_attr("operator", "truediv")(missing, num_samples);
    }
    return profile_cls("feature"_a = feature, "condition"_a = condition, "type"_a = atype,
                       "minimum"_a = minimum, "maximum"_a = maximum, "distinct_values"_a = distinct,
                       "missing_values"_a = missing, "missing_values_percentage"_a = percentage);
}

// The frame with the column types `convert_dtypes` gives it. A column of 64-bit floats with a
// value that is no whole number becomes Float64 with its NaN entries as the mask: the frame
// library would find that same mask value by value, the larger part of converting a numeric
// frame. Every other column, and the choice between Int64 and Float64, is the library's own.
py::object converted_frame(py::object frame) {
    py::object np = bridge::import_module("numpy");
    py::object pd = bridge::import_module("pandas");
    py::object float64 = np.attr("dtype")("float64");
    py::object floating_array = bridge::import_attr("pandas.arrays", "FloatingArray");
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    py::object prepared = py::none();
    py::list dtypes = frame.attr("dtypes").attr("tolist")();
    for (std::size_t i = 0; i < dtypes.size(); ++i) {
        if (!py::object(dtypes[i]).equal(float64)) {
            continue;
        }
        py::object values =
            frame.attr("iloc")[py::make_tuple(all_rows, py::int_(i))].attr("to_numpy")();
        // The library's own test for whole numbers: those columns become Int64.
        py::object kept = values[pd.attr("notna")(values)];
        if (bridge::truthy(
                kept.attr("astype")(bridge::builtin("int")).attr("__eq__")(kept).attr("all")())) {
            continue;
        }
        if (prepared.is_none()) {
            prepared = frame.attr("copy")("deep"_a = false);
        }
        prepared.attr("isetitem")(py::int_(i), floating_array(values, np.attr("isnan")(values)));
    }
    return (prepared.is_none() ? frame : prepared).attr("convert_dtypes")();
}

py::object data_profile_impl(py::object self, py::object group_by, py::object feature_type,
                             py::object data_profile_cls) {
    py::object name = self.attr("name");
    py::object profile = data_profile_cls("name"_a = name.is_none() ? py::str("") : name,
                                          "hash"_a = self.attr("overall_checksum"));
    py::object frame = self.attr("_all_data");
    py::list columns = frame.attr("columns").attr("tolist")();
    std::vector<std::pair<py::object, py::object>> groups; // (rows or None, value)
    if (group_by.is_none()) {
        groups.emplace_back(frame, py::none());
    } else {
        py::object column = frame[group_by];
        bool missing_seen = false;
        for (auto v : column.attr("unique")()) {
            py::object value = py::reinterpret_borrow<py::object>(v);
            if (is_missing(value)) {
                // Missing values never compare equal, so their group is taken by the null test;
                // every kind of missing value belongs to the first such group.
                if (missing_seen) {
                    continue;
                }
                missing_seen = true;
                groups.emplace_back(py::none(), value);
            } else {
                groups.emplace_back(py::none(), value);
            }
        }
    }
    py::object list = bridge::builtin("list");
    py::object format = bridge::builtin("format");
    py::object target_name = self.attr("_target_name");
    py::object prediction_name = self.attr("_prediction_name");
    py::object categorical = feature_type.attr("Categorical");
    py::object continuous = feature_type.attr("Continuous");
    for (auto &[rows, value] : groups) {
        py::object condition = py::none();
        py::object subset = rows;
        if (!group_by.is_none()) {
            py::object column = frame[group_by];
            subset = is_missing(value) ? py::object(frame[column.attr("isna")()])
                                       : py::object(frame[column.attr("__eq__")(value)]);
            std::string text = "\"" + bridge::str(group_by) + "\" = ";
            if (py::isinstance<py::str>(value)) {
                text += "\"" + bridge::str(value) + "\"";
            } else {
                text += bridge::str(format(value, ""));
            }
            condition = py::str(text);
        }
        for (auto col : columns) {
            py::object c = py::reinterpret_borrow<py::object>(col);
            py::object kind;
            if (c.equal(target_name)) {
                kind = py::bool_(self.attr("_target_categorical")) ? categorical : continuous;
            } else if (c.equal(prediction_name)) {
                kind = py::bool_(self.attr("_prediction_categorical")) ? categorical : continuous;
            } else if (py::bool_(self.attr("is_categorical_feature")(c))) {
                kind = categorical;
            } else if (py::bool_(self.attr("is_continuous_feature")(c))) {
                kind = continuous;
            } else if (py::bool_(self.attr("is_id_feature")(c))) {
                kind = feature_type.attr("ID");
            } else {
                kind = feature_type.attr("Date");
            }
            // A column of plain NumPy numbers is handed over as its array: the list of its
            // values would only be turned back into that array, value by value.
            py::object column = subset[c];
            py::object dtype = column.attr("dtype");
            const std::string dtype_kind = bridge::str(dtype.attr("kind"));
            const bool numpy_dtype = py::isinstance(dtype, bridge::import_attr("numpy", "dtype"));
            const bool plain_numbers = numpy_dtype && (dtype_kind == "f" || dtype_kind == "i" ||
                                                       dtype_kind == "u" || dtype_kind == "b");
            // The values of an object column are its entries themselves: its own list of them
            // is the same list, built without a step through the column per entry.
            py::object values = plain_numbers ? column.attr("to_numpy")()
                                : numpy_dtype && dtype_kind == "O"
                                    ? py::object(column.attr("tolist")())
                                    : list(column);
            py::object result =
                self.attr("get_feature_profile")(c, values, kind, "condition"_a = condition);
            profile.attr("add_feature_profile")(result);
        }
    }
    return profile;
}

// The distinct values of a selection in ascending order, missing values last (they have no
// place in the order of the other values).
py::list sorted_distinct(py::object selection) {
    py::list present;
    py::list missing;
    for (auto v : selection.attr("unique")()) {
        if (is_missing(v)) {
            missing.append(v);
        } else {
            present.append(v);
        }
    }
    py::list result = bridge::builtin("sorted")(present);
    for (auto v : missing) {
        result.append(v);
    }
    return result;
}

// `found`, the deviation of `values`, unless it left the range of doubles while the values are
// finite numbers (their squares beyond it): then the deviation of the values scaled by a power of
// two, which is exact, scaled back.
py::object finite_std(py::object values, py::object found) {
    if (!PyFloat_Check(found.ptr()) || std::isfinite(PyFloat_AsDouble(found.ptr()))) {
        return found;
    }
    py::object np = bridge::import_module("numpy");
    py::object numbers =
        np.attr("asarray")(bridge::columns::computable(values), "dtype"_a = "float64");
    py::object magnitude = np.attr("abs")(numbers);
    py::object largest = np.attr("nanmax")(magnitude);
    const double top = py::float_(largest).cast<double>();
    if (!std::isfinite(top) || top == 0.0) {
        return found;
    }
    int exponent = 0;
    std::frexp(top, &exponent);
    py::object scaled = np.attr("std")(values.attr("__mul__")(std::ldexp(1.0, -exponent)));
    return np.attr("ldexp")(scaled, exponent);
}

// A new frame or series over the same data (the stored object stays private to the dataset).
py::object shallow(py::object values) { return values.attr("copy")("deep"_a = false); }

// The validation features without the id and date columns, over the stored data.
py::object validation_features_view(py::object self) {
    py::object stored = self.attr("_x_valid");
    py::list positions = self.attr("_non_date_id_indices");
    const std::size_t kept = py::len(positions);
    if (kept == py::len(stored.attr("columns"))) {
        return shallow(stored);
    }
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    if (kept == 0) {
        return stored.attr("iloc")[py::make_tuple(all_rows, positions)];
    }
    // Joining the columns side by side keeps each column's data; selecting them by position
    // would copy every kept column.
    py::list columns;
    for (auto position : positions) {
        columns.append(stored.attr("iloc")[py::make_tuple(all_rows, position)]);
    }
    return bridge::import_attr("pandas", "concat")(columns, "axis"_a = 1, "copy"_a = false);
}

// The rows of a boolean array, numbered from 0 (one copy of the selected rows only).
py::object selected_rows(py::object values, py::object rows) {
    py::object selected = values[rows];
    selected.attr("index") = bridge::import_attr("pandas", "RangeIndex")(py::len(selected));
    return selected;
}

} // namespace

void init(bridge::Module &m) {
    bridge::import_names(m, "abc", {"abstractmethod"});
    bridge::import_names(m, "functools", {"lru_cache"});
    bridge::import_names(m, "numbers", {"Number"});
    bridge::import_names(m, "typing",
                         {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple"});
    bridge::import_module_as(m, "uuid");
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset",
                         {"AbstractDataset", "DatasetSegment"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.backend", {"DataBackend"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.dataprofile",
                         {"DataProfile", "FeatureDataProfile", "FeatureType"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils",
                         {"Cache", "str_index", "ensure_mutual_exclusion"});

    bridge::def(m, Function("query_eval", "df: pd.DataFrame, aquery: str")
                       .doc("The boolean row mask of `df` that meets the condition `aquery` "
                            "(clauses joined by 'and'), or None for the empty condition.")
                       .returns("Optional[np.ndarray]")
                       .impl(&query_eval_impl));

    py::object pd = m.attr("pd");
    py::object np = m.attr("np");
    py::object segment_cls = m.attr("DatasetSegment");
    py::object ALL = segment_cls.attr("ALL");
    py::object TRAINING = segment_cls.attr("TRAINING");
    py::object VALIDATION = segment_cls.attr("VALIDATION");
    py::object TESTING = segment_cls.attr("TESTING");
    py::object cache_cls = m.attr("Cache");
    py::object exclusion = m.attr("ensure_mutual_exclusion");
    py::object pandas_backend = m.attr("DataBackend").attr("PANDAS");
    py::object memo = bridge::eval_in(m, "lru_cache(maxsize=128)");
    py::object abstract = m.attr("abstractmethod");

    ClassDef cls("BasePandasDatasetMixin");
    cls.doc("Implementation of the Simple dataset class using pandas and numpy");

    cls.decorated(Function("__init__", kFrameDatasetParams).impl([=](py::args a) {
        py::object self = a[0];
        py::object x_train = a[1], y_train = a[2], prediction_train = a[3];
        py::object x_valid = a[4], y_valid = a[5], prediction_valid = a[6];
        py::object x_test = a[7], y_test = a[8], prediction_test = a[9];
        py::object feature_names = a[10];
        py::object categorical = a[11], continuous = a[12];
        py::object dates = a[13], ids = a[14];
        py::object history = a[15], target_name = a[16], prediction_name = a[17];
        py::object name = a[18], target_categorical = a[19];
        py::object prediction_categorical = a[20];
        py::object list = bridge::builtin("list");
        py::object set = bridge::builtin("set");

        if (feature_names.is_none()) {
            bridge::raise_value_error("No feature names specified.");
        }
        py::object tname = target_name.is_none() ? py::str("target") : target_name;
        self.attr("_target_name") = tname;
        self.attr("_prediction_name") = prediction_name;

        if (categorical.is_none())
            categorical = list();
        if (continuous.is_none())
            continuous = list();
        // The id and date roles lose names in place when a feature changes role, so
        // they are kept as lists (the caller's own list object when one was given).
        if (dates.is_none()) {
            dates = list();
        } else if (!py::isinstance<py::list>(dates)) {
            dates = list(dates);
        }
        if (ids.is_none()) {
            ids = list();
        } else if (!py::isinstance<py::list>(ids)) {
            ids = list(ids);
        }
        self.attr("_history") = history.is_none() ? list() : history;

        py::object frame = pd.attr("DataFrame");
        py::object series = pd.attr("Series");
        // An empty frame with the feature names as columns, built as one block.
        auto empty_frame = [&]() {
            py::object names = list(feature_names);
            py::object block =
                np.attr("empty")(py::make_tuple(0, py::len(names)), "dtype"_a = "object");
            return frame(block, "columns"_a = names);
        };
        if (x_train.is_none())
            x_train = empty_frame();
        if (x_valid.is_none())
            x_valid = empty_frame();
        if (x_test.is_none())
            x_test = empty_frame();
        auto empty_target = [&]() {
            return series("name"_a = tname, "dtype"_a = np.attr("int64"));
        };
        if (y_train.is_none())
            y_train = empty_target();
        if (y_valid.is_none())
            y_valid = empty_target();
        if (y_test.is_none())
            y_test = empty_target();
        auto empty_prediction = [&](py::object target) {
            return series("name"_a = prediction_name, "dtype"_a = target.attr("dtype"));
        };
        if (prediction_train.is_none())
            prediction_train = empty_prediction(y_train);
        if (prediction_valid.is_none())
            prediction_valid = empty_prediction(y_valid);
        if (prediction_test.is_none())
            prediction_test = empty_prediction(y_test);

        const std::pair<py::object *, const char *> roles[] = {
            {&categorical, "Categorical feature \""},
            {&continuous, "Continuous feature \""},
            {&dates, "Date feature \""},
            {&ids, "ID feature\" "},
        };
        py::object known = set(feature_names); // one hash lookup per role name
        for (const auto &[role, prefix] : roles) {
            for (auto item : set(*role)) {
                if (!contains(known, item)) {
                    bridge::raise_value_error(prefix + bridge::str(item) +
                                              "\" not present in features.");
                }
            }
        }
        py::object overlap = list(set(categorical).attr("intersection")(set(continuous)));
        if (py::len(overlap) != 0) {
            bridge::raise_value_error("Features " + bridge::str(overlap) +
                                      " are  both categorical and continuous.");
        }
        py::object id_or_date = set(ids).attr("union")(set(dates));
        // A set difference, kept in the caller's order (first occurrence) so that the roles of
        // one frame read alike in every run, whatever the interpreter's string hashing.
        auto without_ids_or_dates = [&](py::object names) {
            py::list kept;
            for (auto name : bridge::builtin("dict").attr("fromkeys")(names)) {
                if (!id_or_date.contains(name)) {
                    kept.append(name);
                }
            }
            return kept;
        };
        categorical = without_ids_or_dates(categorical);
        continuous = without_ids_or_dates(continuous);

        const long columns = py::len(x_train.attr("columns"));
        if (columns > kFeatureCap) {
            bridge::builtin("print")("The training dataset has " + std::to_string(columns) +
                                     " features");
            py::object cap = py::slice(py::none(), py::int_(kFeatureCap), py::none());
            py::object all_rows = py::slice(py::none(), py::none(), py::none());
            py::tuple key = py::make_tuple(all_rows, cap);
            x_train = x_train.attr("iloc")[key];
            x_valid = x_valid.attr("iloc")[key];
            x_test = x_test.attr("iloc")[key];
            feature_names = feature_names[cap];
            py::object kept = set(feature_names);
            py::object sorted = bridge::builtin("sorted");
            categorical = sorted(kept.attr("intersection")(categorical));
            continuous = sorted(kept.attr("intersection")(continuous));
            ids = sorted(kept.attr("intersection")(ids));
            dates = sorted(kept.attr("intersection")(dates));
            bridge::builtin("print")("The training dataset has more than " +
                                     std::to_string(kFeatureCap) +
                                     " features. We included only the first " +
                                     std::to_string(kFeatureCap) + " features in the dataset");
        }

        // Rows numbered from 0 without copying them: the splits are read, never written in
        // place, and the combined frames below are the copies that the dataset keeps.
        py::object range_index = pd.attr("RangeIndex");
        auto renumber = [range_index](py::object obj) {
            return obj.attr("set_axis")(range_index(py::len(obj)), "axis"_a = 0, "copy"_a = false);
        };
        self.attr("_x_train") = renumber(x_train);
        self.attr("_x_valid") = renumber(x_valid);
        self.attr("_x_test") = renumber(x_test);
        self.attr("_y_train") = renumber(y_train);
        self.attr("_y_valid") = renumber(y_valid);
        self.attr("_y_test") = renumber(y_test);
        self.attr("_prediction_train") = renumber(prediction_train);
        self.attr("_prediction_valid") = renumber(prediction_valid);
        self.attr("_prediction_test") = renumber(prediction_test);

        self.attr("_feature_names") = feature_names;
        self.attr("_categorical_features") = categorical;
        self.attr("_continuous_features") = continuous;
        self.attr("_date_features") = dates;
        self.attr("_id_features") = ids;
        self.attr("_target_categorical") = target_categorical;
        self.attr("_prediction_categorical") = prediction_categorical;
        self.attr("_name") = name;
        self.attr("_id") = py::str(bridge::import_attr("uuid", "uuid4")());

        py::object unassigned = set(feature_names)
                                    .attr("difference")(categorical)
                                    .attr("difference")(continuous)
                                    .attr("difference")(dates)
                                    .attr("difference")(ids);
        if (py::len(unassigned) != 0) {
            bridge::raise_value_error("Category of features " + bridge::str(unassigned) +
                                      "  are not specified.");
        }
        const size_t n_names = py::len(feature_names);
        const size_t t = py::len(self.attr("_x_train").attr("columns"));
        const size_t v = py::len(self.attr("_x_valid").attr("columns"));
        const size_t s = py::len(self.attr("_x_test").attr("columns"));
        if (n_names != t) {
            bridge::raise_value_error("Expecting " + std::to_string(t) +
                                      " feature names  but you provided " +
                                      std::to_string(n_names) + ".");
        }
        if (t != v) {
            bridge::raise_value_error("Expecting " + std::to_string(t) +
                                      " features in validation data but you provided " +
                                      std::to_string(v) + ".");
        }
        if (t != s) {
            bridge::raise_value_error("Expecting " + std::to_string(t) +
                                      " features in test data but you provided " +
                                      std::to_string(s) + ".");
        }

        py::list date_idx, id_idx, other_idx;
        size_t i = 0;
        py::object date_set = set(dates);
        py::object id_set = set(ids);
        for (auto feature : feature_names) {
            const bool is_date = contains(date_set, feature);
            const bool is_id = contains(id_set, feature);
            if (is_date)
                date_idx.append(i);
            if (is_id)
                id_idx.append(i);
            if (!is_date && !is_id)
                other_idx.append(i);
            ++i;
        }
        self.attr("_date_indices") = date_idx;
        self.attr("_id_indices") = id_idx;
        self.attr("_non_date_id_indices") = other_idx;

        py::object concat = pd.attr("concat");
        // Splits without rows carry no values, so they must not decide the column
        // types of the combined data (an untyped empty split would turn every column
        // into objects); they still contribute their column labels. The stacked rows are
        // numbered afresh as they are joined, so they are copied once.
        auto stack = [&](const char *a1, const char *a2, const char *a3) {
            py::list all_parts, filled;
            for (const char *name : {a1, a2, a3}) {
                py::object part = self.attr(name);
                all_parts.append(part);
                if (py::len(part) != 0) {
                    filled.append(part);
                }
            }
            if (py::len(filled) == 0 || py::len(filled) == 3) {
                return concat(all_parts, "ignore_index"_a = true);
            }
            py::object stacked = concat(filled, "ignore_index"_a = true);
            if (py::isinstance(stacked, frame)) {
                py::object labels = pd.attr("Index")(py::list());
                for (auto part : all_parts) {
                    labels = labels.attr("append")(
                        part.attr("columns").attr("difference")(labels, "sort"_a = false));
                }
                if (!py::bool_(stacked.attr("columns").attr("equals")(labels))) {
                    stacked = stacked.attr("reindex")("columns"_a = labels);
                }
            }
            return stacked;
        };
        // Side by side, the feature columns stay where they are: the target and prediction
        // columns are added to a shallow copy of the features (a concatenation would copy every
        // column, or merge them into new blocks). Names that would meet another column, and
        // parts of another length, are joined by concatenation, which keeps and aligns them.
        auto side_by_side = [&](py::list parts) -> py::object {
            py::object joined = parts[0].attr("copy")("deep"_a = false);
            py::object labels = joined.attr("columns");
            py::list added;
            for (std::size_t i = 1; i < py::len(parts); ++i) {
                py::object name = parts[i].attr("name");
                if (name.is_none() || labels.contains(name) || added.contains(name) ||
                    py::len(parts[i]) != py::len(joined)) {
                    return concat(parts, "axis"_a = 1);
                }
                added.append(name);
            }
            for (std::size_t i = 1; i < py::len(parts); ++i) {
                bridge::set_item(joined, parts[i].attr("name"), parts[i]);
            }
            return joined;
        };
        // Each split becomes the rows of the combined data it makes, where it has rows and
        // the combined columns have its types: one copy of the data serves both.
        auto rows_of_stack = [&](py::object stacked, std::array<const char *, 3> names) {
            long start = 0;
            for (const char *name : names) {
                py::object part = self.attr(name);
                const long count = static_cast<long>(py::len(part));
                const bool frame_part = py::isinstance(part, frame);
                bool same_types = false;
                if (frame_part) {
                    same_types =
                        py::bool_(part.attr("dtypes").attr("equals")(stacked.attr("dtypes")));
                } else {
                    same_types = py::object(part.attr("dtype")).equal(stacked.attr("dtype")) &&
                                 py::object(part.attr("name")).equal(stacked.attr("name"));
                }
                if (count != 0 && same_types) {
                    self.attr(name) = renumber(stacked.attr(
                        "iloc")[py::slice(py::int_(start), py::int_(start + count), py::none())]);
                }
                start += count;
            }
        };
        self.attr("_all_features") = stack("_x_train", "_x_valid", "_x_test");
        self.attr("_all_target") = stack("_y_train", "_y_valid", "_y_test");
        self.attr("_all_prediction") =
            stack("_prediction_train", "_prediction_valid", "_prediction_test");
        rows_of_stack(self.attr("_all_features"), {"_x_train", "_x_valid", "_x_test"});
        rows_of_stack(self.attr("_all_target"), {"_y_train", "_y_valid", "_y_test"});
        rows_of_stack(self.attr("_all_prediction"),
                      {"_prediction_train", "_prediction_valid", "_prediction_test"});
        const bool with_predictions = !prediction_name.is_none();
        auto joined = [&](const char *features, const char *target, const char *prediction) {
            py::list parts;
            parts.append(self.attr(features));
            parts.append(self.attr(target));
            if (with_predictions) {
                parts.append(self.attr(prediction));
            }
            return side_by_side(parts);
        };
        self.attr("_all_data") = joined("_all_features", "_all_target", "_all_prediction");
        self.attr("_all_training") = joined("_x_train", "_y_train", "_prediction_train");
        self.attr("_all_validation") = joined("_x_valid", "_y_valid", "_prediction_valid");
        self.attr("_all_testing") = joined("_x_test", "_y_test", "_prediction_test");

        self.attr("_overall_checksum") = py::str("");
        self.attr("_checksum") = py::dict();
        py::dict eval_cache;
        for (auto member : segment_cls) {
            eval_cache[member] = cache_cls();
        }
        self.attr("_eval_cache") = eval_cache;
    }),
                  {abstract});

    // Identity, checksums and counts.
    auto field = [](std::string name) {
        return [name](py::object self) { return self.attr(name.c_str()); };
    };
    auto prop = [&](const char *name, const char *returns, auto getter) {
        Function fn(name, "self");
        if (returns[0] != '\0') {
            fn.returns(returns);
        }
        cls.property(fn.impl(getter));
    };
    prop("data_backend", "DataBackend", [pandas_backend](py::object) { return pandas_backend; });
    prop("overall_checksum", "str", field("_overall_checksum"));
    prop("checksum", "Dict[str, str]", field("_checksum"));
    prop("history", "List[Tuple[str, str, dict]]", field("_history"));
    prop("id", "str", field("_id"));
    prop("name", "str", field("_name"));
    auto count = [](const char *name) {
        return [name](py::object self) { return py::len(self.attr(name)); };
    };
    auto rows = [](const char *name) {
        return [name](py::object self) { return py::len(self.attr(name).attr("index")); };
    };
    prop("number_of_features", "int", count("_feature_names"));
    prop("number_of_id_features", "int", count("_id_features"));
    prop("number_of_date_features", "int", count("_date_features"));
    prop("number_of_samples", "int", [](py::object self) {
        return py::len(self.attr("_x_train").attr("index")) +
               py::len(self.attr("_x_valid").attr("index")) +
               py::len(self.attr("_x_test").attr("index"));
    });
    prop("number_of_training_samples", "int", rows("_x_train"));
    prop("number_of_validation_samples", "int", rows("_x_valid"));
    prop("number_of_testing_samples", "int", rows("_x_test"));

    // Column groups: the columns at a list of positions of a source frame, new on every access.
    // When the positions are every column in order (no identifier or date features), the new
    // frame shares the source's data instead of copying it.
    auto columns_at = [](std::string source, std::string positions) {
        return [source, positions](py::object self) {
            py::object frame = self.attr(source.c_str());
            py::list wanted = self.attr(positions.c_str());
            bool every_column = py::len(wanted) == py::len(frame.attr("columns"));
            for (std::size_t i = 0; every_column && i < py::len(wanted); ++i) {
                every_column = py::int_(wanted[i]).cast<std::size_t>() == i;
            }
            if (every_column) {
                return frame.attr("copy")("deep"_a = false);
            }
            py::object all_rows = py::slice(py::none(), py::none(), py::none());
            return py::object(frame.attr("iloc")[py::make_tuple(all_rows, wanted)]);
        };
    };
    prop("all_features", "pd.DataFrame", field("_all_features"));
    prop("features", "pd.DataFrame", columns_at("_all_features", "_non_date_id_indices"));
    prop("id_features", "pd.DataFrame", columns_at("_all_features", "_id_indices"));
    prop("date_features", "pd.DataFrame", columns_at("_all_features", "_date_indices"));
    const std::pair<const char *, const char *> splits[] = {
        {"training", "train"}, {"validation", "valid"}, {"testing", "test"}};
    for (const auto &[split, suffix] : splits) {
        const std::string frame = std::string("_x_") + suffix;
        const std::string s = split;
        prop(("features_" + s).c_str(), "pd.DataFrame", columns_at(frame, "_non_date_id_indices"));
        prop(("id_features_" + s).c_str(), "pd.DataFrame", columns_at(frame, "_id_indices"));
        prop(("date_features_" + s).c_str(), "pd.DataFrame", columns_at(frame, "_date_indices"));
        prop(("target_" + s).c_str(), "pd.Series", field(std::string("_y_") + suffix));
    }
    prop("target", "pd.Series", field("_all_target"));
    prop("prediction", "pd.Series", field("_all_prediction"));
    prop("prediction_training", "pd.Series", field("_prediction_train"));
    prop("prediction_validation", "pd.Series", field("_prediction_valid"));
    prop("prediction_testing", "pd.Series", field("_prediction_test"));

    // Feature roles. A setter checks and computes everything before it changes any field, so a
    // refused or failing assignment leaves the dataset as it was.
    auto role_setter = [exclusion](const char *own, const char *other) {
        return [exclusion, own, other](py::object self, py::object value) {
            py::object set = bridge::builtin("set");
            py::object list = bridge::builtin("list");
            py::object given = set(value);
            py::object restricted = self.attr("get_restricted_features")();
            py::object allowed = set(self.attr("_feature_names")).attr("union")(restricted);
            py::object unknown = given.attr("difference")(allowed);
            if (py::len(unknown) != 0) {
                bridge::raise_value_error("Feature(s) " + bridge::str(unknown) +
                                          " not in dataset features.");
            }
            py::object chosen = given.attr("difference")(restricted);
            py::object ids = self.attr("_id_features");
            py::object dates = self.attr("_date_features");
            py::object id_set = set(ids);
            py::object date_set = set(dates);
            py::list rest;
            for (auto feature : self.attr("_feature_names")) {
                if (!contains(chosen, feature) && !contains(id_set, feature) &&
                    !contains(date_set, feature)) {
                    rest.append(feature);
                }
            }
            py::object new_own = list(chosen);
            // The id and date roles must be able to give up names in place.
            for (py::object role : {ids, dates}) {
                for (auto feature : new_own) {
                    if (contains(role, feature) && !py::hasattr(role, "remove")) {
                        bridge::raise_type_error("The id and date roles of this dataset cannot "
                                                 "be changed in place");
                    }
                }
            }
            self.attr(own) = new_own;
            self.attr(other) = rest;
            exclusion(new_own, py::make_tuple(ids, dates));
        };
    };
    auto tuple_of = [](const char *name) {
        return [name](py::object self) { return as_tuple(self.attr(name)); };
    };
    cls.property(Function("categorical_features", "self")
                     .returns("Tuple[str, ...]")
                     .impl(tuple_of("_categorical_features")),
                 Function("categorical_features", "self, value: Sequence[str]")
                     .impl(role_setter("_categorical_features", "_continuous_features")));
    cls.property(Function("continuous_features", "self")
                     .returns("Tuple[str, ...]")
                     .impl(tuple_of("_continuous_features")),
                 Function("continuous_features", "self, value: Sequence[str]")
                     .impl(role_setter("_continuous_features", "_categorical_features")));
    prop("all_feature_names", "Tuple[str, ...]", tuple_of("_feature_names"));
    prop("feature_names", "Tuple[str, ...]", [](py::object self) {
        py::list names;
        py::object ids = bridge::builtin("set")(self.attr("_id_features"));
        py::object dates = bridge::builtin("set")(self.attr("_date_features"));
        for (auto feature : self.attr("_feature_names")) {
            if (!contains(ids, feature) && !contains(dates, feature)) {
                names.append(feature);
            }
        }
        return py::tuple(names);
    });
    auto names_at = [np](const char *positions) {
        return [np, positions](py::object self) {
            py::object names = np.attr("array")(self.attr("_feature_names"));
            py::object picked = names[np.attr("array")(self.attr(positions), "dtype"_a = "intp")];
            return as_tuple(picked);
        };
    };
    prop("id_feature_names", "Tuple[str, ...]", names_at("_id_indices"));
    prop("date_feature_names", "Tuple[str, ...]", names_at("_date_indices"));
    prop("target_categorical", "bool",
         [](py::object self) { return self.attr("is_target_categorical")(); });
    prop("prediction_categorical", "bool", [](py::object self) {
        if (py::bool_(self.attr("has_predictions"))) {
            return py::object(self.attr("_prediction_categorical"));
        }
        return py::object(self.attr("target_categorical"));
    });
    prop("target_name", "str", field("_target_name"));
    prop("prediction_name", "Optional[str]", field("_prediction_name"));
    prop("has_predictions", "bool",
         [](py::object self) { return !self.attr("_prediction_name").is_none(); });

    // Feature access by split; a condition is evaluated on the split's own frame.
    auto feature_reader = [](const char *frame, py::object segment) {
        return [frame, segment](py::object self, py::object name, py::object mask) {
            try {
                if (mask.equal(py::str(""))) {
                    return py::object(self.attr(frame)[name]);
                }
                // The condition is evaluated first: its own errors come before the name's.
                py::object rows = self.attr("get_eval")(segment, mask);
                return py::object(self.attr(frame)[name][rows]);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_KeyError)) {
                    throw;
                }
                raise_in_context(e, PyExc_ValueError, "Unknown feature " + bridge::str(name));
            }
        };
    };
    const std::string feature_params = "self, name: str, mask=''";
    cls.method(Function("feature", feature_params)
                   .returns("pd.Series")
                   .impl(feature_reader("_all_features", ALL)));
    cls.method(Function("feature_training", feature_params)
                   .returns("pd.Series")
                   .impl(feature_reader("_x_train", TRAINING)));
    cls.decorated(Function("feature_validation", feature_params)
                      .returns("pd.Series")
                      .impl(feature_reader("_x_valid", VALIDATION)),
                  {memo});
    cls.method(Function("feature_testing", feature_params)
                   .returns("pd.Series")
                   .impl(feature_reader("_x_test", TESTING)));

    // Predicates.
    cls.method(Function("is_target_categorical", "self").returns("bool").impl([](py::object self) {
        return self.attr("_target_categorical");
    }));
    cls.method(Function("is_numerical", "self, afeature: str")
                   .returns("bool")
                   .impl([](py::object self, py::object feature) {
                       py::object dtype = self.attr("_all_data")[feature].attr("dtype");
                       return bridge::import_attr("pandas.api.types", "is_numeric_dtype")(dtype);
                   }));
    auto member_of = [](const char *role) {
        return [role](py::object self, py::object feature) {
            return contains(self.attr(role), feature);
        };
    };
    cls.method(Function("is_categorical_feature", "self, afeature: str")
                   .returns("bool")
                   .impl(member_of("_categorical_features")));
    cls.method(Function("is_continuous_feature", "self, afeature: str")
                   .returns("bool")
                   .impl(member_of("_continuous_features")));
    cls.method(Function("is_target_continuous", "self").returns("bool").impl([](py::object self) {
        return !py::bool_(self.attr("_target_categorical"));
    }));
    cls.method(Function("is_id_feature", "self, afeature: str")
                   .returns("bool")
                   .impl(member_of("_id_features")));
    cls.method(Function("is_date_feature", "self, afeature: str")
                   .returns("bool")
                   .impl(member_of("_date_features")));
    cls.method(
        Function("get_restricted_features", "self")
            .returns("Tuple[str, ...]")
            .impl([](py::object self) { return py::make_tuple(self.attr("_target_name")); }));
    cls.method(Function("get_dataset_history", "self")
                   .doc("The dataset's history (as the `history` property).")
                   .impl([](py::object self) { return self.attr("history"); }));
    cls.method(
        Function("get_dataset_checksum", "self")
            .doc("The checksum of each stored part of the dataset (as the `checksum` property).")
            .impl(field("_checksum")));
    cls.method(
        Function("to_dataframe", "self")
            .doc("All rows of the dataset as one data frame: features, target and predictions.")
            .returns("pd.DataFrame")
            .impl([](py::object self) { return converted_frame(self.attr("_all_data")); }));
    // One column of the frame `to_dataframe` gives, before its conversion, or None; only asked
    // when the class reads its frame with a library reader (see `reads_stored_columns`).
    cls.method(Function("_stored_column", "self, name").impl([](py::object self, py::object name) {
        py::object df = self.attr("_all_data");
        py::list labels = df.attr("columns").attr("tolist")();
        if (!labels.contains(name)) {
            return py::object(py::none());
        }
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        return py::object(df.attr("iloc")[py::make_tuple(all_rows, labels.attr("index")(name))]);
    }));

    const std::string same_three =
        "self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask=''";
    py::object feature_type = m.attr("FeatureType");
    py::object profile_cls = m.attr("FeatureDataProfile");
    py::object data_profile_cls = m.attr("DataProfile");
    py::object str_index = m.attr("str_index");
    cls.method(Function("get_feature_profile",
                        "self, afeature: str, feature_vals: List[Any], atype: FeatureType, "
                        "condition: Optional[str] = None")
                   .impl([=](py::object self, py::object feature, py::object values,
                             py::object atype, py::object condition) {
                       return feature_profile_impl(self, feature, values, atype, condition,
                                                   feature_type, profile_cls);
                   }));
    cls.method(Function("generate_data_profile", "self, group_by: Optional[str] = None")
                   .returns("DataProfile")
                   .impl([=](py::object self, py::object group_by) {
                       return data_profile_impl(self, group_by, feature_type, data_profile_cls);
                   }));
    auto mixin = std::make_shared<py::object>();
    cls.method(Function("histogram", "self, feature_name: str, bins: int = 15")
                   .impl([=](py::object self, py::object feature_name, py::object bins) {
                       return histogram_impl(self, feature_name, bins, str_index,
                                             reads_stored_columns(self));
                   }));

    // Condition evaluation with the per-split caches.
    cls.method(Function("get_eval", "self, segment: DatasetSegment, condition: str")
                   .doc("The boolean row mask of `condition` over the split `segment`, computed "
                        "once and cached.")
                   .impl([=](py::object self, py::object segment, py::object condition) {
                       py::object cache = self.attr("_eval_cache")[segment];
                       if (contains(cache, condition)) {
                           return py::object(cache[condition]);
                       }
                       const char *frame = "_x_test";
                       if (segment.equal(ALL)) {
                           frame = "_all_data";
                       } else if (segment.equal(TRAINING)) {
                           frame = "_x_train";
                       } else if (segment.equal(VALIDATION)) {
                           frame = "_x_valid";
                       }
                       py::object result = self.attr(frame).attr("eval")(condition);
                       cache[condition] = result;
                       return result;
                   }));
    cls.decorated(
        Function("get_segment_data", same_three)
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                const bool masked = !mask.equal(py::str(""));
                py::object rows = py::none();
                if (masked) {
                    rows = self.attr("get_eval")(segment, mask);
                }
                const char *feature = "feature";
                const char *target = "target";
                if (segment.equal(TRAINING)) {
                    feature = "feature_training";
                    target = "target_training";
                } else if (segment.equal(VALIDATION)) {
                    feature = "feature_validation";
                    target = "target_validation";
                } else if (segment.equal(TESTING)) {
                    feature = "feature_testing";
                    target = "target_testing";
                }
                if (!name.equal(self.attr("target_name"))) {
                    return self.attr(feature)(name, "mask"_a = mask);
                }
                py::object values = self.attr(target);
                return masked ? py::object(values[rows]) : values;
            }),
        {memo});
    cls.decorated(
        Function("filter_count",
                 "self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL")
            .returns("int")
            .impl([=](py::object self, py::object condition, py::object segment) {
                if (condition.equal(py::str(""))) {
                    if (segment.equal(ALL))
                        return py::object(self.attr("number_of_samples"));
                    if (segment.equal(TRAINING))
                        return py::object(self.attr("number_of_training_samples"));
                    if (segment.equal(VALIDATION))
                        return py::object(self.attr("number_of_validation_samples"));
                    return py::object(self.attr("number_of_testing_samples"));
                }
                return np.attr("sum")(self.attr("get_eval")(segment, condition));
            }),
        {memo});

    auto selection = [](py::object self, py::object name, py::object segment, py::object mask) {
        return self.attr("get_segment_data")("name"_a = name, "dataset_segment"_a = segment,
                                             "mask"_a = mask);
    };
    auto known_name = [](py::object self, py::object name) {
        return contains(self.attr("all_feature_names"), name) ||
               name.equal(self.attr("target_name"));
    };
    cls.method(Function("get_feature_categories", same_three)
                   .returns("Tuple[Any, ...]")
                   .impl([=](py::object self, py::object name, py::object segment,
                             py::object mask) -> py::object {
                       if (!known_name(self, name)) {
                           return py::tuple();
                       }
                       return py::tuple(sorted_distinct(selection(self, name, segment, mask)));
                   }));
    cls.method(
        Function("all_identical", same_three)
            .returns("bool")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                if (!known_name(self, name)) {
                    bridge::raise_value_error("Unknown feature " + bridge::str(name));
                }
                py::object values = selection(self, name, segment, mask);
                return py::len(values.attr("unique")()) == 1;
            }));
    cls.method(
        Function("median", same_three)
            .returns("Number")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                return selection(self, name, segment, mask).attr("median")();
            }));
    cls.method(
        Function("mean", same_three)
            .returns("Number")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                return selection(self, name, segment, mask).attr("mean")();
            }));
    cls.method(Function("quantiles",
                        "self, name: str, quantile_vals: List[float], "
                        "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask=''")
                   .returns("List[Number]")
                   .impl([=](py::object self, py::object name, py::object quantile_vals,
                             py::object segment, py::object mask) {
                       py::object values = selection(self, name, segment, mask);
                       return values.attr("quantile")(bridge::builtin("list")(quantile_vals))
                           .attr("tolist")();
                   }));
    cls.method(
        Function("feature_min", same_three)
            .returns("Any")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                // Missing values are left out first: text columns with a missing
                // value cannot be ordered otherwise.
                return np.attr("min")(selection(self, name, segment, mask).attr("dropna")());
            }));
    cls.method(
        Function("feature_max", same_three)
            .returns("Any")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                // Missing values are left out first: text columns with a missing
                // value cannot be ordered otherwise.
                return np.attr("max")(selection(self, name, segment, mask).attr("dropna")());
            }));
    cls.method(Function("feature_combined_std",
                        "self, other_dataset: 'AbstractDataset[pd.DataFrame, pd.Series]', "
                        "name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask=''")
                   .returns("float")
                   .impl([=](py::object self, py::object other, py::object name, py::object segment,
                             py::object mask) {
                       if (!other.attr("data_backend").equal(self.attr("data_backend"))) {
                           bridge::raise_value_error("Incompatible dataset backends");
                       }
                       py::list parts;
                       parts.append(selection(self, name, segment, mask));
                       parts.append(other.attr("get_segment_data")(
                           "name"_a = name, "dataset_segment"_a = segment, "mask"_a = mask));
                       py::object joined = pd.attr("concat")(parts);
                       py::object found = np.attr("std")(joined);
                       return finite_std(joined, found);
                   }));
    cls.method(
        Function("check_column_ordering_violations",
                 "self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None")
            .returns("Iterable")
            .impl([=](py::object self, py::object gt, py::object lt, py::object ids) {
                for (py::object name : {gt, lt}) {
                    if (!known_name(self, name)) {
                        bridge::raise_value_error("Feature or target " + bridge::str(name) +
                                                  " does not exist.");
                    }
                }
                py::object frame = features_and_target(self);
                py::list include;
                include.append(py::str("order_violation_id"));
                include.append(lt);
                include.append(gt);
                py::object id_names = self.attr("id_feature_names");
                if (ids.is_none()) {
                    ids = id_names;
                }
                if (py::len(ids) > 0) {
                    check_id_names(ids, id_names);
                }
                std::string expr = "`" + bridge::str(lt) + "` > `" + bridge::str(gt) + "`";
                py::object violated = frame.attr("eval")(py::str(expr));
                // Record ids are made for the reported rows only: a row's id depends on that
                // row and the frame's column types alone.
                py::object rows = frame[violated].attr("copy")();
                if (py::len(ids) > 0) {
                    rows["order_violation_id"] = record_ids(rows, ids);
                } else {
                    rows["order_violation_id"] = np.attr("flatnonzero")(violated);
                }
                return rows[include].attr("iterrows")();
            }));
    cls.method(
        Function("check_duplicate_row_violations",
                 "self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, "
                 "ids: Optional[Tuple[str, ...]] = None")
            .returns("Iterable")
            .impl([=](py::object self, py::object subset, py::object ids) {
                py::object id_names = self.attr("id_feature_names");
                if (ids.is_none()) {
                    ids = id_names;
                }
                const bool with_ids = py::len(ids) > 0;
                if (with_ids) {
                    check_id_names(ids, id_names);
                }
                if (subset.is_none()) {
                    subset = self.attr("all_feature_names");
                }
                py::list compared = bridge::builtin("sorted")(bridge::builtin("set")(subset));
                py::object frame = features_and_target(self).attr("copy")();
                py::object first = py::len(compared) > 0 ? py::object(compared[0]) : py::none();
                frame["duplicate_count"] =
                    frame.attr("groupby")(compared, "observed"_a = true)[first].attr("transform")(
                        "count");
                py::object kept =
                    frame.attr("query")("duplicate_count > 1").attr("reset_index")("drop"_a = true);
                if (with_ids) {
                    kept["duplicate_record_id"] = record_ids(kept, ids);
                } else {
                    kept["duplicate_record_id"] = bridge::builtin("range")(py::len(kept));
                }
                py::list drop;
                drop.append(py::str("duplicate_count"));
                return kept.attr("drop")("columns"_a = drop).attr("iterrows")();
            }));
    cls.method(Function("check_missing_ids",
                        "self, id_feature: str, primary_ids: Optional[List[str]] = None")
                   .returns("Iterable")
                   .impl([=](py::object self, py::object id_feature, py::object primary_ids) {
                       if (primary_ids.is_none()) {
                           // The other id features in the dataset's order, so that a record
                           // id reads alike in every run.
                           py::list others;
                           for (auto name : self.attr("id_feature_names")) {
                               if (!py::reinterpret_borrow<py::object>(name).equal(id_feature)) {
                                   others.append(name);
                               }
                           }
                           primary_ids = others;
                       }
                       py::object frame = self.attr("all_features").attr("copy")();
                       const bool with_ids = py::len(primary_ids) > 0;
                       if (!with_ids) {
                           frame["missing_record_id"] = bridge::builtin("range")(py::len(frame));
                       }
                       py::object kept = frame[frame[id_feature].attr("isnull")()].attr("copy")();
                       if (with_ids) {
                           kept["missing_record_id"] = record_ids(kept, primary_ids);
                       }
                       return kept.attr("iterrows")();
                   }));

    // Metric scans read the validation parts whole and most metrics read only the target and
    // the predictions: without a condition the stored parts (already numbered from 0) are handed
    // back as new objects over the same data, never copied; the feature frame leaves out the id
    // and date columns by taking the other columns' data as they are.
    cls.method(Function("get_metric_calculation_params", "self, mask: str = ''")
                   .returns("Tuple")
                   .impl([=](py::object self, py::object mask) {
                       const bool with_predictions = py::bool_(self.attr("has_predictions"));
                       py::object features = validation_features_view(self);
                       py::object predictions =
                           with_predictions ? shallow(self.attr("_prediction_valid")) : py::none();
                       py::object target = shallow(self.attr("_y_valid"));
                       if (!mask.equal(py::str(""))) {
                           py::object rows = np.attr("asarray")(
                               self.attr("get_eval")(VALIDATION, mask), "dtype"_a = "bool");
                           features = selected_rows(features, rows);
                           predictions =
                               with_predictions ? selected_rows(predictions, rows) : py::none();
                           target = selected_rows(target, rows);
                       }
                       return py::make_tuple(features, predictions, target, py::none());
                   }));

    *mixin = cls.build(m);
    // The mixin implements the abstract dataset's contract: its members read as the contract's.
    bridge::share_docs(*mixin, bridge::import_attr("tamrix_helmsy.core.datasets.abstract_dataset",
                                                   "AbstractDataset"));
    mark_stored_column_reader(mixin->attr("__dict__")["to_dataframe"]);

    // The summary histograms of a snapshot, all from one pass over the stored frame, when the
    // dataset's class keeps the library's own `histogram` and `to_dataframe`; None otherwise
    // (the caller then asks the dataset column by column).
    bridge::def(m,
                Function("_summary_histograms", "dataset, names, bins: int = 15")
                    .doc("The histogram of each named column, or the error that stopped it; "
                         "None when the dataset's class reads its data its own way.")
                    .impl([=](py::object dataset, py::object names, py::object bins) -> py::object {
                        py::object kind = py::type::of(dataset);
                        py::object own = mixin->attr("__dict__")["histogram"];
                        if (!py::isinstance(dataset, *mixin) || !reads_stored_columns(dataset) ||
                            !py::object(kind.attr("histogram")).is(own)) {
                            return py::none();
                        }
                        std::vector<py::object> columns;
                        std::vector<std::size_t> found;
                        py::list results;
                        for (py::handle name : names) {
                            results.append(py::none());
                            py::object column = dataset.attr("_stored_column")(name);
                            if (column.is_none()) {
                                results[py::len(results) - 1] = bridge::builtin("ValueError")(
                                    "No feature, protected feature, prediction or target " +
                                    bridge::str(name) + " in dataset.");
                                continue;
                            }
                            columns.push_back(column);
                            found.push_back(py::len(results) - 1);
                        }
                        std::vector<py::object> made =
                            column_histograms(columns, false, bins, str_index);
                        for (std::size_t k = 0; k < made.size(); ++k) {
                            results[found[k]] = made[k];
                        }
                        return results;
                    }));
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.pandas.base_pandas_dataset", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::pandas::base_pandas_dataset
