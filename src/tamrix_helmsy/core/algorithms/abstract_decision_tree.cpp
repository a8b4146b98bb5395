// tamrix_helmsy.core.algorithms.abstract_decision_tree: the greedy binary segmentation tree over
// a feature table and a companion table, the base of every scoring tree of the root-cause
// searches.
//
// The tree grows from a root that holds every row by splitting nodes on categorical values or on
// quantile thresholds of continuous features, scores nodes and candidate splits through hooks
// that the scoring trees fill in, and reports the nodes beyond a threshold as segment summaries
// keyed by a readable condition string. Every hook is looked up on the tree, so a subclass
// written in Python replaces any of them.
//
// The split search reads typed buffers of the tree's own tables (numbers as they stand, text and
// other values as sorted category codes) and finds the candidates of a node and, for trees that
// score splits from histograms, the two sides of every candidate in native kernels without the
// GIL (kernels/tree_split.hpp). It does so only where the hooks involved are the library's own;
// where a subclass replaced one, that hook is called as usual. Both roads yield the same
// candidates, bit for bit.
//
// Missing values (None, NaN and their kin) never become candidates and never enter a quantile,
// median, maximum or mean; their rows go to the "!=" side of a categorical split and to neither
// side of a continuous one. Condition strings escape a backtick or backslash inside a feature
// name and a double quote or backslash inside a quoted value, so no value from the data can end
// its literal early; the simplification cuts only at joiners outside quoted stretches.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/frames.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/parallel.hpp"
#include "kernels/tree_split.hpp"
#include "tamrix_helmsy/core/algorithms/array_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/scoring_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/segment_names_internal.hpp"

namespace tamrix_helmsy::core::algorithms::abstract_decision_tree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::compare;
using bridge::Function;
namespace ts = kernels::tree_split;

namespace {

constexpr const char *kAndSplitter =
    R"(\s*and\s*(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))";
constexpr const char *kWhitespaceSplitter =
    R"(\s+(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))";

constexpr const char *kTreeNodeDoc =
    "One node of an array decision tree: the rows of the feature table (`x_mask`) and of the\n"
    "    companion table (`y_mask`) in its segment, their positions, its place in the tree's\n"
    "    node list, its score, its condition string, its sample count and its depth.\n"
    "    ";
constexpr const char *kBaseDoc =
    "Abstract greedy binary decision tree over a feature table `x` and a companion table `y`.\n"
    "\n"
    "    Subclasses supply the hooks that classify features, score nodes and splits, compare\n"
    "    scores, stop the growth and select segments.\n"
    "    ";
constexpr const char *kTamrixDoc =
    "Threshold decision tree: a segment is reported when its score lies beyond `threshold`\n"
    "    (above it when `maximize`, below it otherwise).\n"
    "\n"
    "    Subclasses supply `calculate_score` and `score_split`. A subclass may also score every\n"
    "    candidate of a feature at once from the sides' histograms of a small integer code per\n"
    "    row: `split_histogram_codes()` returns `(x_codes, y_codes, classes)` (codes in\n"
    "    range(classes) for every row of `x` and, for disjoint trees, of `y`; None declines) and\n"
    "    `score_split_histograms(anode, split_feature, split_symbol, split_values, histograms)`\n"
    "    returns one score per split value from a `SplitHistograms`. Its scores must be those\n"
    "    that `score_split` would give.\n"
    "    ";
constexpr const char *kHistogramsDoc =
    "The two sides of every candidate split of one feature of a node.\n"
    "\n"
    "    `left_rows[k]` and `right_rows[k]` count the node's rows of `x` on each side of split\n"
    "    value k (the left side holds the rows equal to it, or at most it; the right side every\n"
    "    other row, missing values included); `left[k, c]` and `right[k, c]` count those of\n"
    "    code c. The `y_` fields describe the node's rows of `y` the same way for trees with a\n"
    "    disjoint companion table, and are None otherwise.\n"
    "    ";

// ---------------------------------------------------------------------------------------------
// The host's semantics for the few operations the tree makes on arbitrary values.

using bridge::numpy;

// `a, b, c = value`, with the host's errors.
std::vector<py::object> unpack3(py::handle value) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        PyErr_Clear();
        bridge::raise_type_error("cannot unpack non-iterable " +
                                 bridge::str(py::type::handle_of(value).attr("__name__")) +
                                 " object");
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    std::vector<py::object> items;
    while (items.size() < 4) {
        PyObject *item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            break;
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (items.size() > 3) {
        bridge::raise_value_error("too many values to unpack (expected 3)");
    }
    if (items.size() < 3) {
        bridge::raise_value_error("not enough values to unpack (expected 3, got " +
                                  std::to_string(items.size()) + ")");
    }
    return items;
}

// A missing value as pandas sees one: None, NaN (of any floating type), NA and NaT. Errors of
// exotic values are reported as "not known", so that the caller takes the interpreter's road.
std::optional<bool> missing_object(PyObject *value) {
    if (value == Py_None) {
        return true;
    }
    if (PyFloat_Check(value)) {
        return std::isnan(PyFloat_AS_DOUBLE(value));
    }
    if (PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value)) {
        return false;
    }
    if (value == bridge::import_attr("pandas", "NA").ptr() ||
        value == bridge::import_attr("pandas", "NaT").ptr()) {
        return true;
    }
    PyObject *differs = PyObject_RichCompare(value, value, Py_NE);
    if (differs == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const int truth = PyObject_IsTrue(differs);
    Py_DECREF(differs);
    if (truth < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return truth == 1;
}

// ---------------------------------------------------------------------------------------------
// Condition strings: escaping and the splitting at joiners and blanks outside quoted stretches.

std::string escape(const std::string &text, char quote) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\' || c == quote) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The text between a quoted token's delimiters with its escapes resolved.
std::string unquote(const std::string &token) {
    std::string out;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        if (token[i] == '\\' && i + 2 < token.size()) {
            ++i;
        }
        out += token[i];
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether each character stands outside double-quoted values and backquoted names (the quote
// characters themselves count as inside). A backslash inside a quoted stretch escapes the next
// character.
std::vector<bool> outside_quotes(const std::string &text) {
    std::vector<bool> outside(text.size(), true);
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            outside[i] = false;
            if (c == '\\' && i + 1 < text.size()) {
                outside[++i] = false;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '`') {
            quote = c;
            outside[i] = false;
        }
    }
    return outside;
}

// Cuts at every "and" with the blanks around it that stands outside quoted stretches, as the
// tree's `and_splitter` pattern does on texts without escapes; empty pieces are kept.
std::vector<std::string> split_conditions(const std::string &text) {
    const std::vector<bool> outside = outside_quotes(text);
    const std::size_t n = text.size();
    std::vector<std::string> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        if (!outside[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && outside[j] && is_space(text[j])) {
            ++j;
        }
        if (j + 3 <= n && outside[j] && outside[j + 1] && outside[j + 2] &&
            text.compare(j, 3, "and") == 0) {
            std::size_t k = j + 3;
            while (k < n && outside[k] && is_space(text[k])) {
                ++k;
            }
            pieces.push_back(text.substr(start, i - start));
            start = i = k;
            continue;
        }
        ++i;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// Cuts at every run of blanks outside quoted stretches (the tree's `whitespace_splitter`).
std::vector<std::string> split_tokens(const std::string &text) {
    const std::vector<bool> outside = outside_quotes(text);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (outside[i] && is_space(text[i])) {
            std::size_t j = i;
            while (j < text.size() && outside[j] && is_space(text[j])) {
                ++j;
            }
            pieces.push_back(text.substr(start, i - start));
            start = i = j;
            continue;
        }
        ++i;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string strip(const std::string &text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_space(text[b])) {
        ++b;
    }
    while (e > b && is_space(text[e - 1])) {
        --e;
    }
    return text.substr(b, e - b);
}

// ---------------------------------------------------------------------------------------------
// Module state shared by the methods: the library's own hooks, to recognise untouched ones.

struct State {
    py::dict g;
    py::object own_x_feature, own_y_feature;
    py::object own_score_categorical, own_score_continuous, own_better;
    py::object eq, ne, le, gt;
};
using StatePtr = std::shared_ptr<State>;

// Whether `self` reaches `name` as the library's own `own` (neither its class nor the instance
// replaced it).
bool is_own(py::handle self, const char *name, const py::object &own) {
    if (!own) {
        return false;
    }
    PyObject *found =
        PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), name);
    if (found == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool same = found == own.ptr();
    Py_DECREF(found);
    if (!same) {
        return false;
    }
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (dict == nullptr) {
        PyErr_Clear();
        return true;
    }
    const int shadowed = PyDict_Contains(dict, py::str(name).ptr());
    Py_DECREF(dict);
    return shadowed == 0;
}

// ---------------------------------------------------------------------------------------------
// Typed columns of the tree's tables.

enum class ColumnType { Float, Int, Codes };

struct TypedColumn {
    ColumnType type = ColumnType::Float;
    py::object owner; // keeps the data alive: the table itself or a converted copy
    const char *data = nullptr;
    std::ptrdiff_t stride = 1; // elements
    std::size_t size = 0;
    py::object categories; // Codes: the category objects, ascending
    py::object code_of;    // Codes: category -> code

    template <class T> ts::Column<T> column() const {
        return ts::Column<T>{reinterpret_cast<const T *>(data), stride, size};
    }

    // Float and Int columns of a large table: their dense ranks, made by the first search that
    // reads the column (on whichever worker thread counts it) and kept with the column. Null
    // when the column has too many distinct values.
    template <class T> const ts::RankedColumn<T> *ranked(ts::SortScratch &scratch) const {
        std::call_once(ranks_made, [&] {
            if (size < kRankedRows) {
                return;
            }
            if (auto made = ts::rank_column(column<T>(), scratch)) {
                ranks = std::make_shared<ts::RankedColumn<T>>(std::move(*made));
            }
        });
        return static_cast<const ts::RankedColumn<T> *>(ranks.get());
    }
    // Codes columns: one above the largest code, worked out once.
    std::size_t code_limit() const {
        std::call_once(limit_made, [&] { limit = ts::code_limit(column<std::int32_t>()); });
        return limit;
    }
    mutable std::once_flag limit_made;
    mutable std::size_t limit = 0;
    // Smaller tables are searched directly: their ranks would cost more than they save.
    static constexpr std::size_t kRankedRows = 8192;
    mutable std::once_flag ranks_made;
    mutable std::shared_ptr<const void> ranks;
};
using ColumnPtr = std::shared_ptr<const TypedColumn>;

// A small open-addressing map from object address to code: most columns of text hold a few
// distinct string objects many times over, so the address answers nearly every row.
class AddressCodes {
public:
    std::optional<std::int32_t> find(PyObject *key) const {
        if (slots_.empty()) {
            return std::nullopt;
        }
        for (std::size_t i = hash(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].first == key) {
                return slots_[i].second;
            }
            if (slots_[i].first == nullptr) {
                return std::nullopt;
            }
        }
    }
    void insert(PyObject *key, std::int32_t code) {
        if (2 * (used_ + 1) > slots_.size()) {
            grow();
        }
        place(key, code);
    }

private:
    std::size_t hash(PyObject *key) const {
        auto h = reinterpret_cast<std::uintptr_t>(key) >> 4;
        h *= 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h >> 20) & (slots_.size() - 1);
    }
    void place(PyObject *key, std::int32_t code) {
        for (std::size_t i = hash(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].first == nullptr) {
                slots_[i] = {key, code};
                ++used_;
                return;
            }
            if (slots_[i].first == key) {
                return;
            }
        }
    }
    void grow() {
        std::vector<std::pair<PyObject *, std::int32_t>> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, {nullptr, 0});
        used_ = 0;
        for (const auto &[key, code] : old) {
            if (key != nullptr) {
                place(key, code);
            }
        }
    }
    std::vector<std::pair<PyObject *, std::int32_t>> slots_;
    std::size_t used_ = 0;
};

// A new one-dimensional NumPy array of `n` items of `dtype` and its writable data.
std::pair<py::object, char *> new_array(const char *dtype, std::size_t n) {
    py::object array = numpy().attr("empty")(n, dtype);
    auto buffer = bridge::ArrayBuffer::of(array, true);
    return {array, buffer->data()};
}

struct ObjectColumn {
    PyObject *const *data;
    std::ptrdiff_t stride;
    std::size_t size;
    PyObject *operator[](std::size_t i) const {
        return data[static_cast<std::ptrdiff_t>(i) * stride];
    }
};

// Numbers of a generic column as float64 (the interpreter's float() of each value, as NumPy
// casts), missing values as NaN; nothing when a value is no number.
ColumnPtr objects_as_floats(const ObjectColumn &values) {
    auto [array, raw] = new_array("float64", values.size);
    auto *out = reinterpret_cast<double *>(raw);
    for (std::size_t i = 0; i < values.size; ++i) {
        PyObject *value = values[i];
        if (PyFloat_CheckExact(value)) {
            out[i] = PyFloat_AS_DOUBLE(value);
            continue;
        }
        const std::optional<bool> missing = missing_object(value);
        if (!missing) {
            return nullptr;
        }
        if (*missing) {
            out[i] = std::nan("");
            continue;
        }
        PyObject *number = PyNumber_Float(value);
        if (number == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        out[i] = PyFloat_AS_DOUBLE(number);
        Py_DECREF(number);
    }
    auto column = std::make_shared<TypedColumn>();
    column->type = ColumnType::Float;
    column->owner = array;
    column->data = raw;
    column->size = values.size;
    return column;
}

// Category codes of a generic column. Without `reference` the categories are the column's own
// distinct present values, sorted as the interpreter sorts them; with it, codes follow the
// reference's categories and values it does not know get a code that matches nothing.
ColumnPtr objects_as_codes(const ObjectColumn &values, const TypedColumn *reference) {
    auto [array, raw] = new_array("int32", values.size);
    auto *codes = reinterpret_cast<std::int32_t *>(raw);
    py::dict code_of = reference != nullptr ? py::dict(reference->code_of) : py::dict();
    py::list categories;
    AddressCodes seen;
    for (std::size_t i = 0; i < values.size; ++i) {
        PyObject *value = values[i];
        if (const auto known = seen.find(value)) {
            codes[i] = *known;
            continue;
        }
        const std::optional<bool> missing = missing_object(value);
        if (!missing) {
            return nullptr;
        }
        std::int32_t code = ts::kMissingCode;
        if (!*missing) {
            PyObject *found = PyDict_GetItemWithError(code_of.ptr(), value); // borrowed
            if (found != nullptr) {
                code = static_cast<std::int32_t>(PyLong_AsLong(found));
            } else if (PyErr_Occurred()) {
                PyErr_Clear(); // unhashable values: the interpreter's road reports them
                return nullptr;
            } else if (reference != nullptr) {
                code = -2;
            } else {
                code = static_cast<std::int32_t>(py::len(categories));
                code_of[py::handle(value)] = py::int_(code);
                categories.append(py::handle(value));
            }
        }
        seen.insert(value, code);
        codes[i] = code;
    }
    auto column = std::make_shared<TypedColumn>();
    column->type = ColumnType::Codes;
    column->owner = array;
    column->data = raw;
    column->size = values.size;
    if (reference != nullptr) {
        column->categories = reference->categories;
        column->code_of = reference->code_of;
        return column;
    }
    // Codes in the order the categories sort; values that do not compare leave this road.
    py::object order;
    try {
        order = bridge::builtin("sorted")(bridge::builtin("range")(py::len(categories)),
                                          "key"_a = categories.attr("__getitem__"));
    } catch (py::error_already_set &) {
        return nullptr;
    }
    std::vector<std::int32_t> rank(py::len(categories));
    py::list sorted_categories;
    py::dict sorted_code_of;
    std::int32_t position = 0;
    for (py::handle old : order) {
        const auto old_code = old.cast<std::size_t>();
        rank[old_code] = position;
        sorted_categories.append(categories[old_code]);
        sorted_code_of[categories[old_code]] = py::int_(position);
        ++position;
    }
    for (std::size_t i = 0; i < values.size; ++i) {
        if (codes[i] >= 0) {
            codes[i] = rank[static_cast<std::size_t>(codes[i])];
        }
    }
    column->categories = sorted_categories;
    column->code_of = sorted_code_of;
    return column;
}

// Python ints 0, 1, 2, ... shared by the position lists of the nodes of the growth that runs on
// this thread (a list, borrowed from it), or none: a million rows would otherwise be a million
// new int objects per node.
thread_local PyObject *position_ints = nullptr;

// ---------------------------------------------------------------------------------------------
// The tables. A tree keeps its two frames and makes `x` and `y`, their to_numpy() arrays, only
// when something asks for a whole table: the split search, the child masks and the masked
// getters read the frames' columns as the tables hold them. A frame with a text column makes a
// generic table in which every number is a boxed object; a tree whose hooks are the library's
// never builds it.

py::object instance_dict(py::handle tree) {
    PyObject *dict = PyObject_GenericGetDict(tree.ptr(), nullptr);
    if (dict == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(dict);
}

std::string table_key(const char *table, const char *what) {
    return std::string("_") + table + "_" + what;
}

// The frame of a table that nobody asked for as a whole yet, or nothing.
py::object unbuilt_frame(py::handle tree, const char *table) {
    py::object dict = instance_dict(tree);
    if (dict.contains(py::str(table_key(table, "table")))) {
        return py::object();
    }
    py::str key(table_key(table, "frame"));
    return dict.contains(key) ? py::object(dict[key]) : py::object();
}

// The element type of a frame's to_numpy() array, which the frame's column types decide.
py::object frame_table_dtype(py::handle tree, const char *table, py::handle frame) {
    py::object dict = instance_dict(tree);
    py::str key(table_key(table, "dtype"));
    if (!dict.contains(key)) {
        py::object empty = frame.attr("iloc")[py::slice(0, 0, 1)];
        dict[key] = empty.attr("to_numpy")().attr("dtype");
    }
    return dict[key];
}

std::size_t table_rows(py::handle tree, const char *table) {
    py::object frame = unbuilt_frame(tree, table);
    return py::len(frame ? frame : tree.attr(table));
}

// Whether a frame column holds plain NumPy numbers (or booleans), which a generic table holds as
// the host's numbers of the same values.
bool plain_numbers(py::handle series) {
    py::object dtype = series.attr("dtype");
    return py::isinstance(dtype, numpy().attr("dtype")) &&
           std::string("biuf").find(bridge::str(dtype.attr("kind"))) != std::string::npos;
}

py::object frame_column(py::handle frame, std::size_t index) {
    return frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), index)];
}

// Column `index` of a table, as the table holds it.
py::object table_column(py::handle tree, const char *table, std::size_t index) {
    py::object frame = unbuilt_frame(tree, table);
    if (!frame) {
        return tree.attr(
            table)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), index)];
    }
    return frame_column(frame, index)
        .attr("to_numpy")("dtype"_a = frame_table_dtype(tree, table, frame));
}

// The cells of column `index` at `positions` (an index array), as the table holds them.
py::object table_cells(py::handle tree, const char *table, py::handle positions,
                       std::size_t index) {
    py::object frame = unbuilt_frame(tree, table);
    if (!frame) {
        return tree.attr(table)[py::make_tuple(positions, index)];
    }
    py::object dtype = frame_table_dtype(tree, table, frame);
    py::object series = frame_column(frame, index);
    if (bridge::str(dtype.attr("kind")) == "O" && plain_numbers(series)) {
        // Only the cells asked for become objects.
        return series.attr("to_numpy")()[positions].attr("astype")(dtype);
    }
    return series.attr("to_numpy")("dtype"_a = dtype)[positions];
}

ColumnPtr typed_from_frame(py::handle tree, const char *table_name, py::handle frame,
                           std::size_t index, bool categorical, const TypedColumn *reference) {
    py::object np = numpy();
    py::object dtype = frame_table_dtype(tree, table_name, frame);
    const char kind = bridge::str(dtype.attr("kind"))[0];
    const auto item = dtype.attr("itemsize").cast<std::size_t>();
    if (index >= py::len(frame.attr("columns"))) {
        return nullptr;
    }
    py::object series = frame_column(frame, index);
    auto numbers = [&](py::object array, ColumnType type) {
        auto column = std::make_shared<TypedColumn>();
        auto buffer = bridge::ArrayBuffer::of(array);
        column->type = type;
        column->owner = array;
        column->data = buffer->data();
        column->size = buffer->shape(0);
        return column;
    };
    auto objects = [&]() {
        py::object values = np.attr("ascontiguousarray")(series.attr("to_numpy")("dtype"_a = dtype),
                                                         "dtype"_a = dtype);
        return values;
    };
    if (reference != nullptr && reference->type == ColumnType::Codes) {
        if (kind != 'O') {
            return nullptr;
        }
        py::object values = objects();
        auto buffer = bridge::ArrayBuffer::of(values);
        ObjectColumn cells{reinterpret_cast<PyObject *const *>(buffer->data()), 1, py::len(values)};
        return objects_as_codes(cells, reference);
    }
    ColumnPtr column;
    if ((kind == 'f' || kind == 'i') && item == 8) {
        column = numbers(np.attr("ascontiguousarray")(series.attr("to_numpy")("dtype"_a = dtype)),
                         kind == 'f' ? ColumnType::Float : ColumnType::Int);
    } else if (kind == 'O') {
        if (!categorical && plain_numbers(series)) {
            // The generic table's numbers read as floats: the values themselves, as doubles.
            column = numbers(
                np.attr("ascontiguousarray")(series.attr("to_numpy")(), "dtype"_a = "float64"),
                ColumnType::Float);
        } else {
            py::object values = objects();
            auto buffer = bridge::ArrayBuffer::of(values);
            ObjectColumn cells{reinterpret_cast<PyObject *const *>(buffer->data()), 1,
                               py::len(values)};
            column = categorical ? objects_as_codes(cells, nullptr) : objects_as_floats(cells);
        }
    }
    if (column && reference != nullptr && reference->type != column->type) {
        column = nullptr;
    }
    return column;
}

// Column `index` of `table` (a two-dimensional NumPy array) as the split search reads it for a
// categorical or a continuous feature; nothing when this table or column takes the
// interpreter's road. Kept per tree, since the tables never change after construction.
ColumnPtr typed_column(py::handle tree, const char *table_name, std::size_t index, bool categorical,
                       const TypedColumn *reference) {
    py::object cache = bridge::builtin("getattr")(tree, "_split_columns", py::none());
    if (cache.is_none()) {
        cache = bridge::import_attr("tamrix_helmsy.core.algorithms.abstract_decision_tree",
                                    "_SplitColumns")();
        py::object prepared = instance_dict(tree).attr("pop")("_category_codes", py::none());
        if (!prepared.is_none()) {
            cache.attr("update")(prepared);
        }
        py::setattr(tree, "_split_columns", cache);
    }
    py::tuple key = py::make_tuple(table_name, index, categorical);
    if (cache.contains(key)) {
        py::object held = cache[key];
        if (held.is_none()) {
            return nullptr;
        }
        return *static_cast<ColumnPtr *>(py::reinterpret_borrow<py::capsule>(held).get_pointer());
    }
    auto remember = [&](ColumnPtr column) {
        if (column) {
            cache[key] = py::capsule(new ColumnPtr(column),
                                     [](void *p) { delete static_cast<ColumnPtr *>(p); });
        } else {
            cache[key] = py::none();
        }
        return column;
    };
    if (py::object frame = unbuilt_frame(tree, table_name)) {
        return remember(typed_from_frame(tree, table_name, frame, index, categorical, reference));
    }
    py::object table = tree.attr(table_name);
    if (!py::isinstance(table, numpy().attr("ndarray"))) {
        return remember(nullptr);
    }
    auto buffer = bridge::ArrayBuffer::of(table);
    if (!buffer || buffer->ndim() != 2 || index >= buffer->shape(1)) {
        return remember(nullptr);
    }
    const std::size_t rows = buffer->shape(0);
    const std::size_t item = buffer->itemsize();
    if (buffer->stride(0) % static_cast<std::ptrdiff_t>(item) != 0) {
        return remember(nullptr);
    }
    const char *start = buffer->data() + static_cast<std::ptrdiff_t>(index) * buffer->stride(1);
    const std::ptrdiff_t stride = buffer->stride(0) / static_cast<std::ptrdiff_t>(item);
    const char kind = buffer->kind();
    if (reference != nullptr && reference->type == ColumnType::Codes) {
        if (kind != 'O') {
            return remember(nullptr);
        }
        ObjectColumn values{reinterpret_cast<PyObject *const *>(start), stride, rows};
        return remember(objects_as_codes(values, reference));
    }
    ColumnPtr column;
    if ((kind == 'f' || kind == 'i') && item == 8) {
        auto numbers = std::make_shared<TypedColumn>();
        numbers->type = kind == 'f' ? ColumnType::Float : ColumnType::Int;
        numbers->owner = table;
        numbers->data = start;
        numbers->stride = stride;
        numbers->size = rows;
        column = numbers;
    } else if (kind == 'O') {
        ObjectColumn values{reinterpret_cast<PyObject *const *>(start), stride, rows};
        column = categorical ? objects_as_codes(values, nullptr) : objects_as_floats(values);
    }
    // A companion column must hold its values the way the feature column does.
    if (column && reference != nullptr && reference->type != column->type) {
        column = nullptr;
    }
    return remember(column);
}

// Ascending row positions of a node's rows of one table: from its boolean mask when that is a
// plain array over the whole table, else from the positions the node keeps.
std::vector<std::int64_t> node_rows(py::handle node, const char *mask_name,
                                    const char *positions_name, std::size_t table_rows) {
    py::object mask = node.attr(mask_name);
    if (py::isinstance(mask, numpy().attr("ndarray"))) {
        auto buffer = bridge::ArrayBuffer::of(mask);
        if (buffer && buffer->kind() == 'b' && buffer->ndim() == 1 &&
            buffer->shape(0) == table_rows && buffer->stride(0) == 1) {
            const std::span<const std::uint8_t> bytes(
                reinterpret_cast<const std::uint8_t *>(buffer->data()), table_rows);
            py::gil_scoped_release nogil;
            return ts::positions(bytes);
        }
    }
    std::vector<std::int64_t> rows;
    for (py::handle position : py::iter(node.attr(positions_name))) {
        rows.push_back(position.cast<std::int64_t>());
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// The split search.

// A new int64 array of `shape` holding `values` (row-major).
py::object int64_array(const std::vector<std::int64_t> &values, py::tuple shape) {
    py::object array = numpy().attr("zeros")(shape, "int64");
    if (!values.empty()) {
        auto buffer = bridge::ArrayBuffer::of(array, true);
        std::memcpy(buffer->data(), values.data(), values.size() * sizeof(std::int64_t));
    }
    return array;
}

// One side of a histogram result as the four arrays of `SplitHistograms`.
py::tuple side_arrays(const ts::SideCounts &counts) {
    const std::size_t m = counts.candidates;
    const py::tuple by_candidate = py::make_tuple(m);
    const py::tuple by_class = py::make_tuple(m, counts.classes);
    return py::make_tuple(int64_array(counts.left_rows, by_candidate),
                          int64_array(counts.right_rows, by_candidate),
                          int64_array(counts.left, by_class), int64_array(counts.right, by_class));
}

// The companion codes that a tree offers for histogram scoring, checked once per search.
struct Codes {
    py::object x_array, y_array; // contiguous int64, kept alive while the spans are read
    std::span<const std::int64_t> x, y;
    std::size_t classes = 0;
    bool with_y = false;
};

std::span<const std::int64_t> code_span(py::object &array, py::handle codes, std::size_t rows,
                                        std::size_t classes, const char *table) {
    array = numpy().attr("ascontiguousarray")(codes, "dtype"_a = "int64");
    auto buffer = bridge::ArrayBuffer::of(array);
    if (!buffer || buffer->ndim() != 1 || buffer->shape(0) != rows) {
        bridge::raise_value_error(std::string("split_histogram_codes must give one code per row "
                                              "of ") +
                                  table);
    }
    std::span<const std::int64_t> span(reinterpret_cast<const std::int64_t *>(buffer->data()),
                                       rows);
    std::size_t bad;
    {
        py::gil_scoped_release nogil;
        bad = ts::first_code_out_of_range(span, classes);
    }
    if (bad < rows) {
        bridge::raise_value_error("split_histogram_codes: the code of row " + std::to_string(bad) +
                                  " of " + table + " is outside range(" + std::to_string(classes) +
                                  ")");
    }
    return span;
}

std::optional<Codes> histogram_codes(py::handle self) {
    py::object hook = bridge::builtin("getattr")(self, "split_histogram_codes", py::none());
    if (hook.is_none() || !py::hasattr(self, "score_split_histograms")) {
        return std::nullopt;
    }
    py::object offered = hook();
    if (offered.is_none()) {
        return std::nullopt;
    }
    std::vector<py::object> parts = unpack3(offered);
    Codes codes;
    codes.classes = parts[2].cast<std::size_t>();
    codes.x = code_span(codes.x_array, parts[0], table_rows(self, "x"), codes.classes, "x");
    codes.with_y = bridge::truthy(self.attr("disjoint_mask")) && !parts[1].is_none();
    if (codes.with_y) {
        codes.y = code_span(codes.y_array, parts[1], table_rows(self, "y"), codes.classes, "y");
    }
    return codes;
}

// What one search needs to know about the node and the tree, worked out on first use.
struct Search {
    StatePtr st;
    py::object self, node;
    bool debug = false;
    py::object logger;
    bool own_x_accessor = false, own_y_accessor = false;
    bool own_categorical_scorer = false, own_continuous_scorer = false, own_better = false;
    std::optional<std::vector<std::int64_t>> x_rows, y_rows;
    bool codes_checked = false;
    std::optional<Codes> codes;
    // The codes of the node's rows, in the rows' order: read once, then by every feature.
    std::vector<std::int64_t> x_node_codes, y_node_codes;
    // The node's rows of x and their codes in narrow types, when they fit.
    std::optional<ts::NarrowRows> narrow;
    py::object best_split = py::none();
    py::object best_score = py::none();
    // Working memory reused by every column of the search.
    ts::SortScratch scratch;
    std::vector<double> sorted_numbers;
    std::vector<std::int64_t> sorted_integers;

    template <class T> std::vector<T> &sorted() {
        if constexpr (std::is_same_v<T, double>) {
            return sorted_numbers;
        } else {
            return sorted_integers;
        }
    }

    void log(const std::string &message) const {
        if (debug) {
            logger.attr("debug")(message);
        }
    }
    const std::vector<std::int64_t> &rows_of_x() {
        if (!x_rows) {
            x_rows = node_rows(node, "x_mask", "x_int_mask", table_rows(self, "x"));
        }
        return *x_rows;
    }
    const std::vector<std::int64_t> &rows_of_y() {
        if (!y_rows) {
            y_rows = node_rows(node, "y_mask", "y_int_mask", table_rows(self, "y"));
        }
        return *y_rows;
    }
    const std::optional<Codes> &histogram() {
        if (!codes_checked) {
            codes_checked = true;
            codes = histogram_codes(self);
        }
        return codes;
    }

    bool better(py::handle score) {
        if (!own_better) {
            return bridge::truthy(self.attr("better_split_score")(score, best_score));
        }
        if (score.is_none()) {
            return false;
        }
        if (best_score.is_none()) {
            return true;
        }
        const bool maximize = bridge::truthy(self.attr("maximize"));
        return compare(score, best_score, maximize ? Py_GT : Py_LT);
    }

    void update(py::handle feature, py::handle value, py::handle score) {
        if (better(score)) {
            if (debug) {
                log("Previous Best Split \"" + bridge::str(best_split) + "\"");
            }
            best_score = py::reinterpret_borrow<py::object>(score);
            best_split = py::make_tuple(feature, value, score);
        }
    }
};

// The typed companion column of a feature whose candidates are scored from histograms, or
// nothing when they are scored one by one: the tree offers codes, the scorer is the library's,
// and a disjoint tree's companion column reads as the feature column does.
struct HistogramPlan {
    bool on = false;
    ColumnPtr y_column;
};

HistogramPlan histogram_plan(Search &s, py::handle feature, bool categorical,
                             const TypedColumn &x_column) {
    HistogramPlan plan;
    if (!(categorical ? s.own_categorical_scorer : s.own_continuous_scorer)) {
        return plan;
    }
    const std::optional<Codes> &codes = s.histogram();
    if (!codes) {
        return plan;
    }
    if (codes->with_y) {
        if (!s.own_y_accessor) {
            return plan;
        }
        py::object y_index = s.self.attr("y_columns").attr("index")(feature);
        plan.y_column =
            typed_column(s.self, "y", y_index.cast<std::size_t>(), categorical, &x_column);
        if (!plan.y_column) {
            return plan;
        }
    }
    plan.on = true;
    return plan;
}

// The tree's scores of every candidate of one feature from the sides' counts.
py::list histogram_scores(Search &s, py::handle feature, const char *symbol, const py::list &values,
                          const ts::SideCounts &x_sides,
                          const std::optional<ts::SideCounts> &y_sides) {
    py::tuple x_side = side_arrays(x_sides);
    py::tuple y_side = y_sides ? side_arrays(*y_sides)
                               : py::make_tuple(py::none(), py::none(), py::none(), py::none());
    py::object histograms = bridge::call(s.st->g["SplitHistograms"], py::tuple(x_side + y_side));
    py::list scores(
        s.self.attr("score_split_histograms")(s.node, feature, symbol, values, histograms));
    if (py::len(scores) != py::len(values)) {
        bridge::raise_value_error("score_split_histograms returned " +
                                  std::to_string(py::len(scores)) + " scores for " +
                                  std::to_string(py::len(values)) + " split values");
    }
    return scores;
}

void score_candidates(Search &s, py::handle feature, bool categorical, const py::list &values,
                      const std::optional<py::list> &batch) {
    for (std::size_t k = 0; k < py::len(values); ++k) {
        py::object value = values[k];
        py::object score;
        if (batch) {
            score = (*batch)[k];
        } else if (categorical) {
            score = s.self.attr("score_split_categorical")(s.node, value, feature);
        } else {
            score = s.self.attr("score_split_continuous")(s.node, value, feature);
        }
        if (s.debug) {
            if (categorical) {
                s.log("Split Score = " + bridge::str(score));
            } else {
                s.log("Split Score at " + bridge::str(value) + " = " + bridge::str(score));
            }
        }
        s.update(feature, value, score);
    }
}

void log_categorical_items(Search &s, py::handle feature, const py::list &items) {
    if (s.debug) {
        s.log("Testing split on categorical colummn \"" + bridge::str(feature) + "\"");
        s.log("\"" + bridge::str(feature) + "\" split values =  " + bridge::str(items));
    }
}

// One feature's kernel work: its candidates and, on the histogram road, the sides of each,
// done for every feature of a search on a pool before any of them is scored.
struct Work {
    py::object feature;
    bool categorical = false;
    bool neither = false; // neither categorical nor continuous: nothing to search
    ColumnPtr column;     // null: the interpreter's road
    HistogramPlan plan;
    std::variant<ts::Distinct<double>, ts::Distinct<std::int64_t>, ts::Distinct<std::int32_t>>
        distinct;
    std::optional<ts::Thresholds> thresholds;
    std::optional<ts::SideCounts> x_sides, y_sides;
};

template <class T>
void count_work(const Search &s, Work &w, double step, ts::SortScratch &scratch) {
    const std::span<const std::int64_t> rows(*s.x_rows);
    const ts::Column<T> column = w.column->template column<T>();
    auto sides = [&](auto count) {
        if (!w.plan.on) {
            return;
        }
        w.x_sides = count(column, rows, std::span<const std::int64_t>(s.x_node_codes));
        if (s.codes->with_y) {
            w.y_sides = count(w.plan.y_column->template column<T>(),
                              std::span<const std::int64_t>(*s.y_rows),
                              std::span<const std::int64_t>(s.y_node_codes));
        }
    };
    if (w.categorical) {
        if constexpr (std::is_same_v<T, std::int32_t>) {
            if (w.plan.on && !s.codes->with_y) {
                // Codes and their sides in one pass.
                auto [distinct, counted] = ts::code_side_counts(
                    column, rows, std::span<const std::int64_t>(s.x_node_codes), s.codes->classes,
                    w.column->code_limit(), s.narrow ? &*s.narrow : nullptr);
                w.distinct.template emplace<ts::Distinct<T>>(std::move(distinct));
                if (std::get<ts::Distinct<T>>(w.distinct).values.size() >= 2) {
                    w.x_sides = std::move(counted);
                }
                return;
            }
        }
        auto &distinct = w.distinct.template emplace<ts::Distinct<T>>(
            ts::distinct_values(column, rows, w.column->type != ColumnType::Codes, scratch));
        if (distinct.values.size() < 2) {
            return;
        }
        const std::span<const T> candidates(distinct.values);
        const std::size_t classes = s.codes ? s.codes->classes : 0;
        sides([&](ts::Column<T> c, std::span<const std::int64_t> r,
                  std::span<const std::int64_t> codes) {
            return ts::equal_side_counts(c, r, candidates, codes, classes);
        });
        return;
    }
    if constexpr (!std::is_same_v<T, std::int32_t>) {
        if (rows.empty()) {
            return;
        }
        const std::size_t classes = s.codes ? s.codes->classes : 0;
        const ts::RankedColumn<T> *ranked = w.column->template ranked<T>(scratch);
        if (ranked != nullptr &&
            ts::ranked_pays(ranked->distinct.size(), w.plan.on ? classes : 0, rows.size())) {
            // Thresholds and the sides of every one of them in one count of the node's rows.
            ts::SideCounts counted;
            w.thresholds =
                ts::ranked_thresholds(*ranked, column, rows, step,
                                      w.plan.on ? std::span<const std::int64_t>(s.x_node_codes)
                                                : std::span<const std::int64_t>(),
                                      w.plan.on ? classes : 0, w.plan.on ? &counted : nullptr,
                                      scratch, s.narrow ? &*s.narrow : nullptr);
            if (!w.thresholds || !w.plan.on) {
                return;
            }
            w.x_sides = std::move(counted);
            if (s.codes->with_y) {
                w.y_sides = ts::less_equal_side_counts(
                    w.plan.y_column->template column<T>(), std::span<const std::int64_t>(*s.y_rows),
                    std::span<const double>(w.thresholds->values),
                    std::span<const std::int64_t>(s.y_node_codes), classes);
            }
            return;
        }
        w.thresholds = ts::select_thresholds(column, rows, step, scratch);
        if (!w.thresholds) {
            return;
        }
        const std::span<const double> thresholds(w.thresholds->values);
        sides([&](ts::Column<T> c, std::span<const std::int64_t> r,
                  std::span<const std::int64_t> codes) {
            return ts::less_equal_side_counts(c, r, thresholds, codes, classes);
        });
    }
}

void run_work(const Search &s, Work &w, double step, ts::SortScratch &scratch) {
    switch (w.column->type) {
    case ColumnType::Float:
        count_work<double>(s, w, step, scratch);
        break;
    case ColumnType::Int:
        count_work<std::int64_t>(s, w, step, scratch);
        break;
    case ColumnType::Codes:
        count_work<std::int32_t>(s, w, step, scratch);
        break;
    }
}

// The categorical candidates of a feature's kernel work, logged and scored.
void score_categorical_work(Search &s, Work &w) {
    py::list items;
    std::visit(
        [&](const auto &distinct) {
            using T = typename std::decay_t<decltype(distinct.values)>::value_type;
            for (std::size_t k = 0; k < distinct.values.size(); ++k) {
                if constexpr (std::is_same_v<T, std::int32_t>) {
                    items.append(w.column->categories[py::int_(distinct.values[k])]);
                } else {
                    // The value as the table holds it: a scalar of the table's own number type,
                    // read where it first occurs (of 0.0 and -0.0, the one found there).
                    const T held =
                        w.column->column<T>()[static_cast<std::size_t>(distinct.first_row[k])];
                    items.append(
                        numpy().attr(std::is_same_v<T, double> ? "float64" : "int64")(held));
                }
            }
        },
        w.distinct);
    log_categorical_items(s, w.feature, items);
    if (py::len(items) < 2) {
        s.log("No split");
        return;
    }
    std::optional<py::list> batch;
    if (w.x_sides) {
        batch = histogram_scores(s, w.feature, "==", items, *w.x_sides, w.y_sides);
    }
    score_candidates(s, w.feature, true, items, batch);
}

// `max(0.01, min_samples / number_of_samples)` with the interpreter's arithmetic.
py::object quantile_step(Search &s) {
    PyObject *ratio = PyNumber_TrueDivide(s.self.attr("min_samples").ptr(),
                                          s.node.attr("number_of_samples").ptr());
    if (ratio == nullptr) {
        throw py::error_already_set();
    }
    return bridge::builtin("max")(py::float_(0.01), py::reinterpret_steal<py::object>(ratio));
}

py::list float_list(const std::vector<double> &values) {
    py::list out;
    for (const double v : values) {
        out.append(py::float_(v));
    }
    return out;
}

py::list float64_list(const std::vector<double> &values) {
    py::object float64 = numpy().attr("float64");
    py::list out;
    for (const double v : values) {
        out.append(float64(v));
    }
    return out;
}

void log_thresholds(Search &s, py::handle feature, const py::list &row_values) {
    if (s.debug) {
        s.log(bridge::str(feature) + " split values =  " + bridge::str(row_values) + " , " +
              std::to_string(py::len(row_values)));
    }
}

// The thresholds of a feature's kernel work, logged and scored.
void score_continuous_work(Search &s, Work &w, const py::object &step) {
    if (s.debug) {
        s.log("Testing split on continuous colummn " + bridge::str(w.feature));
    }
    if (!w.thresholds) {
        s.log("No split");
        return;
    }
    ts::Thresholds &found = *w.thresholds;
    if (s.debug) {
        s.log("Quantile Step = " + bridge::str(step));
        s.log("Quantiles = " + bridge::str(float_list(found.levels)));
        if (found.median_at_maximum) {
            py::list values;
            auto add = [&](auto tag) {
                using T = decltype(tag);
                std::vector<T> &sorted = s.sorted<T>();
                {
                    py::gil_scoped_release nogil;
                    ts::present_sorted(w.column->column<T>(),
                                       std::span<const std::int64_t>(*s.x_rows), sorted, s.scratch);
                }
                for (const T v : sorted) {
                    values.append(py::float_(static_cast<double>(v)));
                }
            };
            if (w.column->type == ColumnType::Float) {
                add(double{});
            } else {
                add(std::int64_t{});
            }
            s.log("Split Issues on " + bridge::str(w.feature) + " = " +
                  bridge::str(bridge::import_attr("collections", "Counter")(values)));
        }
    }
    py::list row_values = float64_list(found.values);
    log_thresholds(s, w.feature, row_values);
    std::optional<py::list> batch;
    if (w.x_sides) {
        batch = histogram_scores(s, w.feature, "<=", row_values, *w.x_sides, w.y_sides);
    }
    score_candidates(s, w.feature, false, row_values, batch);
}

// The interpreter's road, for a node's values that a replaced accessor handed over: NumPy over
// the present values (generic values as float64 for a continuous feature).
void categorical_by_numpy(Search &s, py::handle feature, py::object values) {
    py::object np = numpy();
    values = np.attr("asarray")(values);
    py::object present = values[bridge::import_attr("pandas", "isna")(values).attr("__invert__")()];
    py::list items(np.attr("unique")(present));
    log_categorical_items(s, feature, items);
    if (py::len(items) < 2) {
        s.log("No split");
        return;
    }
    score_candidates(s, feature, true, items, std::nullopt);
}

void continuous_by_numpy(Search &s, py::handle feature, py::object values) {
    py::object np = numpy();
    if (s.debug) {
        s.log("Testing split on continuous colummn " + bridge::str(feature));
    }
    values = np.attr("asarray")(values);
    py::object present = values[bridge::import_attr("pandas", "isna")(values).attr("__invert__")()];
    if (bridge::str(present.attr("dtype").attr("kind")) == "O") {
        present = present.attr("astype")(np.attr("float64"));
    }
    if (py::len(np.attr("unique")(present)) < 2) {
        s.log("No split");
        return;
    }
    py::object step = quantile_step(s);
    py::list levels = float_list(ts::quantile_levels(step.cast<double>()));
    if (s.debug) {
        s.log("Quantile Step = " + bridge::str(step));
        s.log("Quantiles = " + bridge::str(levels));
    }
    py::list row_values;
    if (py::len(levels) > 0) {
        row_values = py::list(np.attr("unique")(np.attr("quantile")(present, levels)));
    } else {
        py::object split_value = np.attr("median")(present);
        if (compare(split_value, np.attr("max")(present), Py_EQ)) {
            if (s.debug) {
                s.log("Split Issues on " + bridge::str(feature) + " = " +
                      bridge::str(
                          bridge::import_attr("collections", "Counter")(present.attr("tolist")())));
            }
            split_value = np.attr("mean")(present);
        }
        row_values.append(split_value);
    }
    log_thresholds(s, feature, row_values);
    score_candidates(s, feature, false, row_values, std::nullopt);
}

py::object find_best_split(const StatePtr &st, py::object self, py::object node) {
    Search s;
    s.st = st;
    s.self = self;
    s.node = node;
    s.logger = self.attr("logger");
    s.debug =
        bridge::truthy(s.logger.attr("isEnabledFor")(bridge::import_attr("logging", "DEBUG")));
    s.own_x_accessor = is_own(self, "get_x_masked_feature", st->own_x_feature);
    s.own_y_accessor = is_own(self, "get_y_masked_feature", st->own_y_feature);
    s.own_categorical_scorer = is_own(self, "score_split_categorical", st->own_score_categorical);
    s.own_continuous_scorer = is_own(self, "score_split_continuous", st->own_score_continuous);
    s.own_better = is_own(self, "better_split_score", st->own_better);

    // The features to split and their kinds, asked in column order.
    py::object columns = self.attr("x_columns");
    py::object count = self.attr("number_of_features");
    std::vector<Work> works;
    for (std::size_t i = 0; compare(py::int_(i), count, Py_LT); ++i) {
        py::object feature = columns[py::int_(i)];
        if (!bridge::truthy(self.attr("is_split_feature")(feature))) {
            continue;
        }
        Work w;
        w.feature = feature;
        if (s.own_x_accessor) {
            // The typed column holds what the accessor would gather for this feature.
            const auto index = columns.attr("index")(feature).cast<std::size_t>();
            if (bridge::truthy(self.attr("is_categorical")(feature))) {
                w.categorical = true;
                w.column = typed_column(self, "x", index, true, nullptr);
            } else if (bridge::truthy(self.attr("is_continuous")(feature))) {
                w.column = typed_column(self, "x", index, false, nullptr);
                if (w.column && w.column->type == ColumnType::Codes) {
                    w.column = nullptr;
                }
            } else {
                w.neither = true;
            }
        }
        works.push_back(std::move(w));
    }

    // The kernel work of every feature with a typed column, spread over a pool of threads.
    std::vector<std::size_t> counted;
    for (std::size_t j = 0; j < works.size(); ++j) {
        Work &w = works[j];
        if (w.column) {
            w.plan = histogram_plan(s, w.feature, w.categorical, *w.column);
            counted.push_back(j);
        }
    }
    py::object step = py::none();
    if (!counted.empty()) {
        s.rows_of_x();
        if (s.codes && s.codes->with_y) {
            s.rows_of_y();
        }
        if (!s.x_rows->empty()) {
            step = quantile_step(s);
        }
        const double step_value = step.is_none() ? 0.0 : step.cast<double>();
        const std::size_t table_size = table_rows(self, "x");
        py::gil_scoped_release nogil;
        if (s.codes) {
            auto gather = [](std::span<const std::int64_t> codes,
                             const std::vector<std::int64_t> &rows,
                             std::vector<std::int64_t> &out) {
                out.resize(rows.size());
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    out[i] = codes[static_cast<std::size_t>(rows[i])];
                }
            };
            gather(s.codes->x, *s.x_rows, s.x_node_codes);
            if (s.codes->with_y) {
                gather(s.codes->y, *s.y_rows, s.y_node_codes);
            }
        }
        const std::size_t classes = s.codes ? s.codes->classes : 0;
        if (table_size < (std::size_t{1} << 32) && classes <= 256) {
            ts::NarrowRows &narrow = s.narrow.emplace();
            narrow.rows.assign(s.x_rows->begin(), s.x_rows->end());
            if (classes > 0) {
                narrow.codes.assign(s.x_node_codes.begin(), s.x_node_codes.end());
            }
        }
        const auto threads = static_cast<unsigned>(
            std::min<std::size_t>(kernels::parallel::default_threads(), counted.size()));
        kernels::parallel::Pool pool(std::max(1U, threads));
        std::atomic<std::size_t> next{0};
        pool.run(pool.size(), [&](std::size_t) {
            ts::SortScratch scratch;
            for (std::size_t k = next++; k < counted.size(); k = next++) {
                run_work(s, works[counted[k]], step_value, scratch);
            }
        });
    }

    // Scoring, feature by feature in column order.
    for (Work &w : works) {
        if (s.own_x_accessor) {
            if (w.neither) {
                // Nothing to search.
            } else if (w.column) {
                if (w.categorical) {
                    score_categorical_work(s, w);
                } else {
                    score_continuous_work(s, w, step);
                }
            } else if (w.categorical) {
                categorical_by_numpy(s, w.feature,
                                     self.attr("get_x_masked_feature")(node, w.feature));
            } else {
                continuous_by_numpy(s, w.feature,
                                    self.attr("get_x_masked_feature")(node, w.feature));
            }
        } else {
            py::object values = self.attr("get_x_masked_feature")(node, w.feature);
            if (bridge::truthy(self.attr("is_categorical")(w.feature))) {
                categorical_by_numpy(s, w.feature, values);
            } else if (bridge::truthy(self.attr("is_continuous")(w.feature))) {
                continuous_by_numpy(s, w.feature, values);
            }
        }
        if (s.debug) {
            s.log("Best Split \"" + bridge::str(s.best_split) + "\"");
        }
    }
    return s.best_split;
}

// ---------------------------------------------------------------------------------------------
// Tree growing.

std::optional<ts::Comparison> library_comparison(const State &st, py::handle splitfunc) {
    if (splitfunc.is(st.eq)) {
        return ts::Comparison::Equal;
    }
    if (splitfunc.is(st.ne)) {
        return ts::Comparison::NotEqual;
    }
    if (splitfunc.is(st.le)) {
        return ts::Comparison::LessEqual;
    }
    if (splitfunc.is(st.gt)) {
        return ts::Comparison::Greater;
    }
    return std::nullopt;
}

bool is_number(py::handle value) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
        return false;
    }
    return PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
           py::isinstance(value, numpy().attr("number")) ||
           py::isinstance(value, numpy().attr("bool_"));
}

// parent AND (column op value) by the kernel, when the comparison is one of the library's own
// and the column is typed; nothing otherwise.
std::optional<py::object> kernel_child_mask(const State &st, py::handle tree,
                                            const char *table_name, std::size_t index,
                                            py::handle parent_mask, py::handle splitfunc,
                                            py::handle value, const TypedColumn *reference) {
    const std::optional<ts::Comparison> op = library_comparison(st, splitfunc);
    if (!op || !py::isinstance(parent_mask, numpy().attr("ndarray"))) {
        return std::nullopt;
    }
    const bool categorical = *op == ts::Comparison::Equal || *op == ts::Comparison::NotEqual;
    ColumnPtr column = typed_column(tree, table_name, index, categorical, reference);
    if (!column) {
        return std::nullopt;
    }
    auto parent = bridge::ArrayBuffer::of(parent_mask);
    if (!parent || parent->kind() != 'b' || parent->ndim() != 1 ||
        parent->shape(0) != column->size || parent->stride(0) != 1) {
        return std::nullopt;
    }
    auto [child, raw] = new_array("bool", column->size);
    const std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t *>(parent->data()),
                                           column->size);
    const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t *>(raw), column->size);
    switch (column->type) {
    case ColumnType::Codes: {
        PyObject *found = PyDict_GetItemWithError(column->code_of.ptr(), value.ptr());
        if (found == nullptr && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        const auto code =
            found == nullptr ? std::int32_t{-2} : static_cast<std::int32_t>(PyLong_AsLong(found));
        py::gil_scoped_release nogil;
        ts::child_mask(in, column->column<std::int32_t>(), *op, code, out);
        break;
    }
    case ColumnType::Float: {
        if (!is_number(value)) {
            return std::nullopt;
        }
        const double v = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
        py::gil_scoped_release nogil;
        ts::child_mask(in, column->column<double>(), *op, v, out);
        break;
    }
    case ColumnType::Int: {
        if (!is_number(value)) {
            return std::nullopt;
        }
        if (PyFloat_Check(value.ptr()) || py::isinstance(value, numpy().attr("floating"))) {
            const double v = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
            py::gil_scoped_release nogil;
            ts::child_mask(in, column->column<std::int64_t>(), *op, v, out);
        } else {
            py::object as_int = bridge::import_attr("operator", "index")(value);
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
            if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return std::nullopt;
            }
            py::gil_scoped_release nogil;
            ts::child_mask(in, column->column<std::int64_t>(), *op, static_cast<std::int64_t>(v),
                           out);
        }
        break;
    }
    }
    return child;
}

py::object child_mask(const StatePtr &st, py::object self, const char *table_name,
                      const char *columns_name, const char *mask_name, py::handle parent,
                      py::handle splitfunc, py::handle value, py::handle column_name) {
    const auto index = self.attr(columns_name).attr("index")(column_name).cast<std::size_t>();
    py::object parent_mask = parent.attr(mask_name);
    ColumnPtr reference;
    if (std::strcmp(table_name, "y") == 0) {
        // The companion column compares against the feature column's categories.
        const std::optional<ts::Comparison> op = library_comparison(*st, splitfunc);
        if (op) {
            const bool categorical =
                *op == ts::Comparison::Equal || *op == ts::Comparison::NotEqual;
            const auto x_index = self.attr("x_columns").attr("index")(column_name);
            reference = typed_column(self, "x", x_index.cast<std::size_t>(), categorical, nullptr);
        }
    }
    if (std::strcmp(table_name, "x") == 0 || reference) {
        if (auto mask = kernel_child_mask(*st, self, table_name, index, parent_mask, splitfunc,
                                          value, reference.get())) {
            return *mask;
        }
    }
    py::object column = table_column(self, table_name, index);
    return numpy().attr("logical_and")(parent_mask, splitfunc(column, value));
}

py::object create_split_node(const StatePtr &st, py::object self, py::object node,
                             py::object splitfunc, py::object split_value, py::object split_symbol,
                             py::object column_name) {
    py::object value_text = self.attr("get_real_name")(column_name, split_value);
    py::object x_mask =
        child_mask(st, self, "x", "x_columns", "x_mask", node, splitfunc, split_value, column_name);
    py::object y_mask = py::none();
    if (bridge::truthy(self.attr("disjoint_mask"))) {
        y_mask = child_mask(st, self, "y", "y_columns", "y_mask", node, splitfunc, split_value,
                            column_name);
    }
    const std::string clause = "`" + escape(bridge::str(column_name), '`') + "` " +
                               bridge::str(split_symbol) + " " + bridge::str(value_text);
    const std::string parent = bridge::str(node.attr("segment_name"));
    const std::string name = parent.empty() ? clause : parent + " and " + clause;
    py::object logger = self.attr("logger");
    if (bridge::truthy(logger.attr("isEnabledFor")(bridge::import_attr("logging", "DEBUG")))) {
        logger.attr("debug")("Creating split " + name);
    }
    py::object depth = py::object(node.attr("depth")) + py::int_(1);
    return st->g["TreeNode"]("x_mask"_a = x_mask, "y_mask"_a = y_mask, "depth"_a = depth,
                             "segment_name"_a = name);
}

void build_decision_tree(const StatePtr &st, py::object self) {
    py::object np = numpy();
    py::list nodes = self.attr("nodes");
    nodes.attr("clear")();
    // The nodes' position lists share one int object per row.
    const std::size_t rows = std::max(
        table_rows(self, "x"),
        bridge::truthy(self.attr("disjoint_mask")) ? table_rows(self, "y") : std::size_t{0});
    py::list ints = bridge::builtin("list")(bridge::builtin("range")(rows));
    struct Pool {
        PyObject *saved;
        explicit Pool(PyObject *list) : saved(position_ints) { position_ints = list; }
        ~Pool() { position_ints = saved; }
    } pool(ints.ptr());
    py::object x_mask = np.attr("ones")(self.attr("number_of_samples"), "dtype"_a = "bool");
    py::object root;
    if (bridge::truthy(self.attr("disjoint_mask"))) {
        py::int_ y_rows(table_rows(self, "y"));
        root = st->g["TreeNode"](x_mask, np.attr("ones")(y_rows, "dtype"_a = "bool"));
    } else {
        root = st->g["TreeNode"](x_mask);
    }
    nodes.append(root);
    py::object logger = self.attr("logger");
    const bool debug =
        bridge::truthy(logger.attr("isEnabledFor")(bridge::import_attr("logging", "DEBUG")));
    std::vector<py::object> processing{root};
    while (!processing.empty()) {
        py::object node = processing.back();
        processing.pop_back();
        node.attr("score") = self.attr("calculate_score")(node);
        if (bridge::truthy(self.attr("stop_split")(node))) {
            continue;
        }
        if (debug) {
            py::object segment = node.attr("segment_name");
            logger.attr("debug")("Expanding node " +
                                 (bridge::truthy(segment) ? bridge::str(segment) : "root") +
                                 " with " + bridge::str(node.attr("number_of_samples")) +
                                 " samples and score = " + bridge::str(node.attr("score")));
        }
        py::object split = self.attr("find_best_split")(node);
        if (split.is_none()) {
            continue;
        }
        std::vector<py::object> parts = unpack3(split);
        const py::object &feature = parts[0];
        const py::object &value = parts[1];
        if (debug) {
            logger.attr("debug")("Best split is for feature " + bridge::str(feature) +
                                 " for value " + bridge::str(value) + " with score " +
                                 bridge::str(parts[2]));
        }
        py::object left = py::none();
        py::object right = py::none();
        auto make = [&](const py::object &fn, const char *symbol) {
            return self.attr("create_split_node")(
                "anode"_a = node, "splitfunc"_a = fn, "split_value"_a = value,
                "split_symbol"_a = symbol, "column_name"_a = feature);
        };
        if (bridge::truthy(self.attr("is_categorical")(feature))) {
            left = make(st->eq, "==");
            right = make(st->ne, "!=");
        } else if (bridge::truthy(self.attr("is_continuous")(feature))) {
            left = make(st->le, "<=");
            right = make(st->gt, ">");
        }
        py::object position = nodes.attr("index")(node);
        for (py::object *child : {&left, &right}) {
            if (!child->is_none()) {
                child->attr("parent_index") = position;
                node.attr("child_indices").attr("append")(py::len(nodes));
                nodes.append(*child);
            }
        }
        if (!right.is_none()) {
            processing.push_back(right);
        }
        if (!left.is_none()) {
            processing.push_back(left);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Segment extraction.

py::dict extract_segments(const StatePtr &st, py::object self, py::object simplify, bool all_nodes,
                          py::object include_below_min) {
    py::dict result;
    py::list nodes = self.attr("nodes");
    if (py::len(nodes) == 0) {
        return result;
    }
    const bool simplified = bridge::truthy(simplify);
    std::vector<py::object> processing{nodes[0]};
    while (!processing.empty()) {
        py::object node = processing.back();
        processing.pop_back();
        bool selected;
        if (all_nodes) {
            selected = bridge::truthy(include_below_min) ||
                       compare(node.attr("number_of_samples"), self.attr("min_samples"), Py_GT);
        } else {
            selected = bridge::truthy(self.attr("is_node_segment_valid")(node));
        }
        if (selected) {
            py::object raw = node.attr("segment_name");
            py::object key;
            if (!bridge::truthy(raw)) {
                key = py::str("all");
            } else if (simplified) {
                key = self.attr("simplify_segment_name")(raw);
            } else {
                key = raw;
            }
            py::object parent_index = node.attr("parent_index");
            py::object parent_rule = py::none();
            if (!compare(parent_index, py::int_(-1), Py_EQ)) {
                parent_rule = nodes[parent_index].attr("segment_name");
            }
            result[key] = st->g["SegmentSummary"](
                "business_rule_or_mask"_a = node.attr("x_mask"), "raw_business_rule"_a = raw,
                "score"_a = node.attr("score"),
                "number_of_samples"_a = node.attr("number_of_samples"),
                "total_number_of_samples"_a = self.attr("number_of_samples"),
                "parent_business_rule"_a = parent_rule);
        }
        if (selected || !all_nodes) {
            for (py::handle index : node.attr("child_indices")) {
                processing.push_back(nodes[index]);
            }
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Names of values and simplification of condition strings.

py::object real_name(py::object self, py::object feature, py::object value) {
    py::object text = py::str(value);
    py::object config = self.attr("config");
    if (bridge::truthy(config.attr("__contains__")("encoders"))) {
        py::object encoders = config["encoders"];
        if (bridge::truthy(encoders) && bridge::truthy(encoders.attr("__contains__")(feature))) {
            py::list codes;
            codes.append(bridge::builtin("int")(value));
            py::object decoded = encoders[feature].attr("inverse_transform")(codes)[py::int_(0)];
            return py::str("\"" + escape(bridge::str(decoded), '"') + "\"");
        }
    }
    if (bridge::truthy(self.attr("num_dtypes").attr("__contains__")(feature))) {
        return text;
    }
    return py::str("\"" + escape(bridge::str(text), '"') + "\"");
}

// Sorted in code-point order, written as the interpreter writes a list of strings without its
// single quotes: the items as they stand between brackets. (Removing the quotes from the list's
// own text would leave the escape of a quote inside an item behind, O\Hare for O'Hare.)
std::string list_text(const py::set &items) {
    py::list sorted = bridge::builtin("sorted")(items);
    std::string text = "[";
    for (std::size_t i = 0; i < py::len(sorted); ++i) {
        text += (i == 0 ? "" : ", ") + bridge::str(sorted[i]);
    }
    return text + "]";
}

bool has_missing(py::handle values) {
    for (py::handle value : values) {
        const std::optional<bool> missing = missing_object(value.ptr());
        if (!missing || *missing) {
            return true;
        }
    }
    return false;
}

const std::string &token_at(const std::vector<std::string> &tokens, std::size_t i) {
    if (i >= tokens.size()) {
        bridge::raise(PyExc_IndexError, "list index out of range");
    }
    return tokens[i];
}

bool names_feature(py::handle names, const std::string &token) {
    for (py::handle name : names) {
        if ("`" + escape(bridge::str(name), '`') + "`" == token) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> categorical_clause(py::handle cat_sets, const std::string &feature,
                                              const std::vector<std::vector<std::string>> &stmts) {
    for (const auto &tokens : stmts) {
        token_at(tokens, 1);
    }
    for (const auto &tokens : stmts) {
        if (tokens[1] == "==") {
            return feature + "  == " + token_at(tokens, 2);
        }
    }
    py::set excluded;
    std::string single;
    for (const auto &tokens : stmts) {
        if (tokens[1] == "!=") {
            single = token_at(tokens, 2);
            excluded.add(py::str(single));
        }
    }
    if (py::len(excluded) == 0) {
        return std::nullopt;
    }
    std::string clause = py::len(excluded) > 1 ? "not " + feature + " in " + list_text(excluded)
                                               : feature + " != " + bridge::str(*excluded.begin());
    std::string plain = feature;
    if (plain.size() >= 2 && plain.front() == '`' && plain.back() == '`') {
        plain = unquote(plain);
    } else {
        plain.erase(std::remove(plain.begin(), plain.end(), '`'), plain.end());
    }
    py::str key(plain);
    if (!bridge::truthy(cat_sets.attr("__contains__")(key))) {
        return clause;
    }
    py::object known = cat_sets[key];
    // With missing values in the column, neither "== x" nor "in [...]" would hold their rows.
    if (has_missing(known)) {
        return clause;
    }
    py::set remaining;
    for (py::handle category : known) {
        py::str text(escape(bridge::str(category), '"'));
        if (!excluded.contains(text)) {
            remaining.add(text);
        }
    }
    if (py::len(remaining) == 1) {
        return feature + " == " + bridge::str(*remaining.begin());
    }
    if (py::len(remaining) < py::len(excluded)) {
        return feature + " in " + list_text(remaining);
    }
    return clause;
}

std::optional<std::string> continuous_clause(const std::string &feature,
                                             const std::vector<std::vector<std::string>> &stmts) {
    py::object to_float = bridge::builtin("float");
    py::list uppers, lowers;
    for (const auto &tokens : stmts) {
        if (token_at(tokens, 1) == "<=") {
            uppers.append(to_float(py::str(token_at(tokens, 2))));
        }
    }
    for (const auto &tokens : stmts) {
        if (tokens[1] == ">") {
            lowers.append(to_float(py::str(token_at(tokens, 2))));
        }
    }
    const std::string upper =
        py::len(uppers) > 0 ? bridge::str(bridge::builtin("min")(uppers)) : "";
    const std::string lower =
        py::len(lowers) > 0 ? bridge::str(bridge::builtin("max")(lowers)) : "";
    if (!upper.empty() && !lower.empty()) {
        return lower + " < " + feature + " <= " + upper;
    }
    if (!upper.empty()) {
        return feature + " <= " + upper;
    }
    if (!lower.empty()) {
        return feature + " > " + lower;
    }
    return std::nullopt;
}

std::string simplify_names(const std::string &name, py::handle categorical, py::handle continuous,
                           py::handle cat_sets) {
    std::vector<std::vector<std::string>> statements;
    for (const std::string &condition : split_conditions(name)) {
        statements.push_back(split_tokens(strip(condition)));
    }
    std::set<std::string> features;
    for (const auto &tokens : statements) {
        features.insert(tokens[0]);
    }
    std::string result;
    auto append = [&](const std::optional<std::string> &clause) {
        if (clause) {
            result = result.empty() ? *clause : result + " and " + *clause;
        }
    };
    for (const std::string &feature : features) {
        std::vector<std::vector<std::string>> own;
        for (const auto &tokens : statements) {
            if (strip(tokens[0]) == feature) {
                own.push_back(tokens);
            }
        }
        if (names_feature(categorical, feature)) {
            append(categorical_clause(cat_sets, feature, own));
        }
        if (names_feature(continuous, feature)) {
            append(continuous_clause(feature, own));
        }
    }
    return result;
}

// The set of a categorical column's distinct values, set(x[name].unique()). A text column's
// codes hold its present categories, each the object that first occurs, and only its missing
// values go through pandas; the codes are kept in `prepared` for the tree's split searches,
// which read the same codes.
py::object category_set(py::object x, py::handle name, py::dict prepared) {
    py::object columns = x.attr("columns");
    py::object series = x[name];
    py::object dtype = series.attr("dtype");
    if (bridge::truthy(columns.attr("is_unique")) && py::isinstance(dtype, numpy().attr("dtype")) &&
        bridge::str(dtype.attr("kind")) == "O") {
        py::object values =
            numpy().attr("ascontiguousarray")(series.attr("to_numpy")(), "dtype"_a = "object");
        auto buffer = bridge::ArrayBuffer::of(values);
        ObjectColumn cells{reinterpret_cast<PyObject *const *>(buffer->data()), 1, py::len(values)};
        if (ColumnPtr column = objects_as_codes(cells, nullptr)) {
            const auto index = columns.attr("get_loc")(name).cast<std::size_t>();
            prepared[py::make_tuple("x", index, true)] = py::capsule(
                new ColumnPtr(column), [](void *p) { delete static_cast<ColumnPtr *>(p); });
            py::set categories(column->categories);
            py::object missing = py::reinterpret_steal<py::object>(
                PyObject_RichCompare(column->owner.ptr(), py::int_(0).ptr(), Py_LT));
            if (!missing) {
                throw py::error_already_set();
            }
            if (bridge::truthy(missing.attr("any")())) {
                for (py::handle value : bridge::import_attr("pandas", "unique")(values[missing])) {
                    categories.add(value);
                }
            }
            return categories;
        }
    }
    return py::set(series.attr("unique")());
}

// The element-wise comparison of a split function. Generic values are compared where they are
// present; a missing value (None, NaN, NA...) satisfies "!=" only, as NaN does among numbers,
// instead of failing the comparison or the truth test of its result.
py::object compare_values(py::object values, py::object value, int op) {
    py::object np = numpy();
    if (py::isinstance(values, np.attr("ndarray")) &&
        bridge::str(values.attr("dtype").attr("kind")) == "O") {
        py::object present = bridge::import_attr("pandas", "isna")(values).attr("__invert__")();
        py::object out = np.attr("full")(values.attr("shape"), op == Py_NE, "dtype"_a = "bool");
        PyObject *compared =
            PyObject_RichCompare(py::object(values[present]).ptr(), value.ptr(), op);
        if (compared == nullptr) {
            throw py::error_already_set();
        }
        out[present] = py::reinterpret_steal<py::object>(compared);
        return out;
    }
    PyObject *compared = PyObject_RichCompare(values.ptr(), value.ptr(), op);
    if (compared == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(compared);
}

// ---------------------------------------------------------------------------------------------
// Node positions and the masked-data accessors.

// The number of rows a plain one-dimensional boolean mask selects; nothing for other masks.
std::optional<std::size_t> mask_count(py::handle mask) {
    if (!py::isinstance(mask, numpy().attr("ndarray"))) {
        return std::nullopt;
    }
    auto buffer = bridge::ArrayBuffer::of(mask);
    if (!buffer || buffer->kind() != 'b' || buffer->ndim() != 1) {
        return std::nullopt;
    }
    const char *data = buffer->data();
    const std::ptrdiff_t stride = buffer->stride(0);
    const std::size_t n = buffer->shape(0);
    std::size_t count = 0;
    if (stride == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            count += data[i] != 0;
        }
        return count;
    }
    for (std::size_t i = 0; i < n; ++i) {
        count += data[static_cast<std::ptrdiff_t>(i) * stride] != 0;
    }
    return count;
}

py::list positions_list(py::handle mask) {
    if (py::isinstance(mask, numpy().attr("ndarray"))) {
        auto buffer = bridge::ArrayBuffer::of(mask);
        if (buffer && buffer->kind() == 'b' && buffer->ndim() == 1) {
            const char *data = buffer->data();
            const std::ptrdiff_t stride = buffer->stride(0);
            const std::size_t n = buffer->shape(0);
            std::size_t count = 0;
            for (std::size_t i = 0; i < n; ++i) {
                count += data[static_cast<std::ptrdiff_t>(i) * stride] != 0;
            }
            PyObject *out = PyList_New(static_cast<Py_ssize_t>(count));
            if (out == nullptr) {
                throw py::error_already_set();
            }
            py::list positions = py::reinterpret_steal<py::list>(out);
            const Py_ssize_t pooled = position_ints != nullptr ? PyList_GET_SIZE(position_ints) : 0;
            Py_ssize_t j = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (data[static_cast<std::ptrdiff_t>(i) * stride] == 0) {
                    continue;
                }
                PyObject *position;
                if (static_cast<Py_ssize_t>(i) < pooled) {
                    position = PyList_GET_ITEM(position_ints, static_cast<Py_ssize_t>(i));
                    Py_INCREF(position);
                } else if ((position = PyLong_FromSize_t(i)) == nullptr) {
                    throw py::error_already_set();
                }
                PyList_SET_ITEM(out, j++, position);
            }
            return positions;
        }
    }
    py::list out;
    std::size_t i = 0;
    for (py::handle entry : py::iter(mask)) {
        if (bridge::truthy(entry)) {
            out.append(py::int_(i));
        }
        ++i;
    }
    return out;
}

// The positions a node keeps, as an index array for NumPy.
py::object positions_array(py::handle positions) {
    if (PyList_CheckExact(positions.ptr())) {
        const auto n = static_cast<std::size_t>(PyList_GET_SIZE(positions.ptr()));
        auto [array, raw] = new_array("intp", n);
        auto *out = reinterpret_cast<Py_ssize_t *>(raw);
        for (std::size_t i = 0; i < n; ++i) {
            const Py_ssize_t v = PyNumber_AsSsize_t(
                PyList_GET_ITEM(positions.ptr(), static_cast<Py_ssize_t>(i)), PyExc_IndexError);
            if (v == -1 && PyErr_Occurred()) {
                throw py::error_already_set();
            }
            out[i] = v;
        }
        return array;
    }
    return numpy().attr("asarray")(positions, "dtype"_a = numpy().attr("intp"));
}

py::object masked_feature(py::object self, py::object node, py::object feature,
                          const char *table_name, const char *columns_name,
                          const char *positions_name) {
    py::object index = feature.is_none() ? py::object(py::int_(0))
                                         : self.attr(columns_name).attr("index")(feature);
    return table_cells(self, table_name, positions_array(node.attr(positions_name)),
                       index.cast<std::size_t>());
}

py::object masked_rows(py::object self, py::object node, const char *table_name,
                       const char *positions_name) {
    return self.attr(table_name)[positions_array(node.attr(positions_name))];
}

} // namespace

} // namespace tamrix_helmsy::core::algorithms::abstract_decision_tree

// The names and values of conditions, shared with the dataset trees.
namespace tamrix_helmsy::core::algorithms::segment_names {

std::string escape(const std::string &text, char quote) {
    return abstract_decision_tree::escape(text, quote);
}

py::object real_name(py::object tree, py::object feature, py::object value) {
    return abstract_decision_tree::real_name(tree, feature, value);
}

std::string simplify(const std::string &name, py::handle categorical, py::handle continuous,
                     py::handle cat_sets) {
    return abstract_decision_tree::simplify_names(name, categorical, continuous, cat_sets);
}

std::optional<bool> missing(py::handle value) {
    return abstract_decision_tree::missing_object(value.ptr());
}

} // namespace tamrix_helmsy::core::algorithms::segment_names

namespace tamrix_helmsy::core::algorithms::array_tree {

bool is_own_hook(py::handle tree, const char *name, const py::object &own) {
    return abstract_decision_tree::is_own(tree, name, own);
}

py::object table_column(py::handle tree, const char *table, std::size_t index) {
    return abstract_decision_tree::table_column(tree, table, index);
}

} // namespace tamrix_helmsy::core::algorithms::array_tree

namespace tamrix_helmsy::core::algorithms::abstract_decision_tree {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Decision trees over feature tables: nodes, growth, split search, "
                        "segment extraction and segment names";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_module_as(m, "re");
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(
        m, "typing",
        {"Any", "Callable", "List", "NamedTuple", "Optional", "Sequence", "Tuple", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.segment_types",
                         {"SegmentSummary", "SegmentSummaryDict"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"guess_cont_cat_col"});

    auto st = std::make_shared<State>();
    st->g = m.attr("__dict__");
    // The split functions of the four sides of a split.
    auto split_function = [&m](const char *name, const char *doc, int op) {
        return bridge::def(m, Function(name, "values, value")
                                  .returns("np.ndarray")
                                  .doc(doc)
                                  .impl([op](py::object values, py::object value) {
                                      return compare_values(values, value, op);
                                  }));
    };
    st->eq = split_function("split_equal", "values == value, element-wise.", Py_EQ);
    st->ne = split_function("split_not_equal", "values != value, element-wise.", Py_NE);
    st->le = split_function("split_less_equal", "values <= value, element-wise.", Py_LE);
    st->gt = split_function("split_greater", "values > value, element-wise.", Py_GT);

    // The typed columns a tree keeps for its split searches. Copies and pickles of a tree start
    // without them (they hold native buffers) and make them again when they search.
    ClassDef("_SplitColumns")
        .bases("dict")
        .doc("Typed columns of a tree's tables, made by its split searches.")
        .method(Function("__reduce__", "self").impl([](py::object self) {
            return py::make_tuple(py::type::of(self), py::tuple());
        }))
        .method(Function("__deepcopy__", "self, memo").impl([](py::object self, py::object) {
            return py::type::of(self)();
        }))
        .build(m);

    ClassDef("SplitHistograms")
        .bases("NamedTuple")
        .doc(kHistogramsDoc)
        .field("left_rows", "np.ndarray")
        .field("right_rows", "np.ndarray")
        .field("left", "np.ndarray")
        .field("right", "np.ndarray")
        .field("y_left_rows", "Optional[np.ndarray]", py::none())
        .field("y_right_rows", "Optional[np.ndarray]", py::none())
        .field("y_left", "Optional[np.ndarray]", py::none())
        .field("y_right", "Optional[np.ndarray]", py::none())
        .build(m);

    ClassDef("TreeNode")
        .doc(kTreeNodeDoc)
        .method(Function("__init__", "self, x_mask: Optional[np.ndarray] = None, "
                                     "y_mask: Optional[np.ndarray] = None, depth: int = 0, "
                                     "segment_name: str = '', **kwargs")
                    .impl([](py::object self, py::object x_mask, py::object y_mask,
                             py::object depth, py::object segment_name, py::dict) {
                        self.attr("x_mask") = x_mask.is_none() ? py::object(py::list()) : x_mask;
                        self.attr("y_mask") = y_mask.is_none() ? self.attr("x_mask") : y_mask;
                        // Position lists of boolean array masks are made when first read
                        // (__getattr__): the library's own searches and counts read the masks,
                        // and a list of a million positions per node costs time and memory.
                        std::optional<std::size_t> count = mask_count(self.attr("x_mask"));
                        const bool shared = self.attr("y_mask").is(self.attr("x_mask"));
                        if (!count || (!shared && !mask_count(self.attr("y_mask")))) {
                            py::list x_positions = positions_list(self.attr("x_mask"));
                            self.attr("x_int_mask") = x_positions;
                            self.attr("y_int_mask") = self.attr("y_mask").is(self.attr("x_mask"))
                                                          ? py::list(x_positions)
                                                          : positions_list(self.attr("y_mask"));
                            count = py::len(x_positions);
                        }
                        self.attr("child_indices") = py::list();
                        self.attr("parent_index") = py::int_(-1);
                        self.attr("score") = py::none();
                        self.attr("segment_name") = segment_name;
                        self.attr("number_of_samples") = py::int_(*count);
                        self.attr("depth") = depth;
                    }))
        .method(Function("__getattr__", "self, name: str")
                    .doc("The position lists of a node made from boolean masks, on first read.")
                    .impl([](py::object self, py::str name) -> py::object {
                        py::object dict = instance_dict(self);
                        const std::string wanted = name;
                        const char *mask = wanted == "x_int_mask"   ? "x_mask"
                                           : wanted == "y_int_mask" ? "y_mask"
                                                                    : nullptr;
                        if (mask == nullptr || !dict.contains(mask)) {
                            throw py::attribute_error(
                                "'" + bridge::str(py::type::of(self).attr("__name__")) +
                                "' object has no attribute '" + wanted + "'");
                        }
                        py::list positions = positions_list(dict[mask]);
                        dict[name] = positions;
                        // A node whose companion mask is its feature mask holds one list for
                        // both, as when they are made at construction.
                        if (dict.contains("x_mask") && dict.contains("y_mask") &&
                            py::object(dict["x_mask"]).is(dict["y_mask"])) {
                            dict["x_int_mask"] = positions;
                            dict["y_int_mask"] = positions;
                        }
                        return positions;
                    }))
        .method(Function("isleaf", "self")
                    .returns("bool")
                    .doc("Whether the node has no children.")
                    .impl([](py::object self) {
                        return py::bool_(py::len(self.attr("child_indices")) == 0);
                    }))
        .build(m);

    // The four masked-data accessors, each with a bounded cache of its own shared by all trees.
    auto cached = [&m](Function fn) {
        return bridge::lru_cache(fn.build(m, "BaseDecisionTree."), py::int_(32));
    };
    py::object x_feature = cached(
        Function("get_x_masked_feature", "self, anode: TreeNode, afeature: Optional[str] = None")
            .returns("np.ndarray")
            .doc("The node's values of one feature (column 0 when none is named).")
            .impl([](py::object self, py::object node, py::object feature) {
                return masked_feature(self, node, feature, "x", "x_columns", "x_int_mask");
            }));
    py::object x_rows = cached(Function("get_x_masked", "self, anode: TreeNode")
                                   .returns("np.ndarray")
                                   .doc("The node's rows of the feature table.")
                                   .impl([](py::object self, py::object node) {
                                       return masked_rows(self, node, "x", "x_int_mask");
                                   }));
    py::object y_feature = cached(
        Function("get_y_masked_feature", "self, anode: TreeNode, afeature: Optional[str] = None")
            .returns("np.ndarray")
            .doc("The node's values of one companion column (column 0 when none is named).")
            .impl([](py::object self, py::object node, py::object feature) {
                return masked_feature(self, node, feature, "y", "y_columns", "y_int_mask");
            }));
    py::object y_rows = cached(Function("get_y_masked", "self, anode: TreeNode")
                                   .returns("np.ndarray")
                                   .doc("The node's rows of the companion table.")
                                   .impl([](py::object self, py::object node) {
                                       return masked_rows(self, node, "y", "y_int_mask");
                                   }));
    st->own_x_feature = x_feature;
    st->own_y_feature = y_feature;

    // The two tables, made from the frames on first use; a table set on a tree is read as it
    // is from then on.
    auto table_getter = [](const char *table) {
        return Function(table, "self")
            .returns("np.ndarray")
            .doc(std::string("The ") + (table[0] == 'x' ? "feature" : "companion") +
                 " table: its frame's to_numpy() array.")
            .impl([table](py::object self) -> py::object {
                py::object dict = instance_dict(self);
                py::str key(table_key(table, "table"));
                if (!dict.contains(key)) {
                    py::str frame(table_key(table, "frame"));
                    if (!dict.contains(frame)) {
                        bridge::raise(PyExc_AttributeError,
                                      "'" + bridge::str(py::type::of(self).attr("__name__")) +
                                          "' object has no attribute '" + table + "'");
                    }
                    dict[key] = dict[frame].attr("to_numpy")();
                }
                return dict[key];
            });
    };
    auto table_setter = [](const char *table) {
        return Function(table, "self, value").impl([table](py::object self, py::object value) {
            py::object dict = instance_dict(self);
            dict[py::str(table_key(table, "table"))] = value;
            // Typed columns read from the former table or frame no longer hold.
            dict.attr("pop")("_split_columns", py::none());
        });
    };

    ClassDef("BaseDecisionTree")
        .bases("ABC")
        .doc(kBaseDoc)
        .method(Function("__init__",
                         "self, x: pd.DataFrame, y: pd.DataFrame, min_samples: int = 2, "
                         "max_depth: int = -1, disjoint_mask: bool = False, **kwargs")
                    .impl([](py::object self, py::object x, py::object y, py::object min_samples,
                             py::object max_depth, py::object disjoint_mask, py::dict) {
                        // `x` and `y` are made from the frames when first asked for.
                        self.attr("_x_frame") = x;
                        self.attr("_y_frame") = y;
                        self.attr("x_columns") = py::list(x.attr("columns"));
                        self.attr("y_columns") = py::list(y.attr("columns"));
                        self.attr("nodes") = py::list();
                        self.attr("min_samples") = min_samples;
                        self.attr("max_depth") = max_depth;
                        self.attr("disjoint_mask") = disjoint_mask;
                        py::tuple shape(x.attr("shape"));
                        if (py::len(shape) != 2) {
                            bridge::raise_value_error(
                                "expected 2 dimensions in the feature table, got " +
                                std::to_string(py::len(shape)));
                        }
                        self.attr("number_of_samples") = shape[0];
                        self.attr("number_of_features") = shape[1];
                        self.attr("logger") = bridge::import_attr("logging", "getLogger")(
                            py::type::of(self).attr("__name__"));
                    }))
        .abstractmethod(Function("is_categorical", "self, acolumn: str")
                            .returns("bool")
                            .doc("Whether the feature is categorical.")
                            .impl([](py::object, py::object) { return py::bool_(false); }))
        .abstractmethod(Function("is_continuous", "self, acolumn: str")
                            .returns("bool")
                            .doc("Whether the feature is continuous.")
                            .impl([](py::object, py::object) { return py::bool_(true); }))
        .method(Function("is_split_feature", "self, acolumn: str")
                    .returns("bool")
                    .doc("Whether the feature is a candidate for splitting.")
                    .impl([](py::object, py::object) { return py::bool_(true); }))
        .abstractmethod(Function("calculate_score", "self, anode: TreeNode")
                            .returns("Any")
                            .doc("The score of the node's segment.")
                            .impl([](py::object, py::object) { return py::none(); }))
        .abstractmethod(Function("better_split_score", "self, ascore1: Any, ascore2: Any")
                            .returns("bool")
                            .doc("Whether the first score is better than the second.")
                            .impl([](py::object, py::object a, py::object b) {
                                return py::bool_(compare(a, b, Py_GT));
                            }))
        .abstractmethod(
            Function("score_split_categorical",
                     "self, anode: TreeNode, split_value: Any, split_feature: str")
                .returns("Any")
                .doc("The score of splitting the node on a categorical value.")
                .impl([](py::object, py::object, py::object, py::object) { return py::none(); }))
        .abstractmethod(
            Function("score_split_continuous",
                     "self, anode: TreeNode, split_value: float, split_feature: str")
                .returns("Any")
                .doc("The score of splitting the node at a threshold of a continuous "
                     "feature.")
                .impl([](py::object, py::object, py::object, py::object) { return py::none(); }))
        .method(Function("find_best_split", "self, anode: TreeNode")
                    .returns("Optional[Tuple[str, Any, Any]]")
                    .doc("The best split of the node as (feature, split value, score), or None "
                         "when no candidate was accepted.")
                    .impl([st](py::object self, py::object node) {
                        return find_best_split(st, self, node);
                    }))
        .abstractmethod(Function("stop_split", "self, anode: TreeNode")
                            .returns("bool")
                            .doc("Whether the node must not be split further.")
                            .impl([](py::object self, py::object node) {
                                return py::bool_(compare(node.attr("number_of_samples"),
                                                         self.attr("min_samples"), Py_LT));
                            }))
        .abstractmethod(
            Function("get_real_name", "self, afeature: str, avalue: int")
                .returns("str")
                .doc("The text that stands for a feature's value in a condition.")
                .impl([](py::object, py::object, py::object value) { return py::str(value); }))
        .abstractmethod(
            Function("is_node_segment_valid", "self, anode: TreeNode")
                .returns("bool")
                .doc("Whether get_segments reports the node.")
                .impl([](py::object, py::object node) { return node.attr("isleaf")(); }))
        .method(Function("simplify_segment_name", "self, asegment_name: str")
                    .returns("str")
                    .doc("The simplified form of a condition string.")
                    .impl([](py::object, py::object name) { return name; }))
        .method(Function("get_title", "self")
                    .returns("str")
                    .doc("The title of the tree's picture.")
                    .impl([](py::object) { return py::str("Abstract Decision Tree"); }))
        .method(Function("create_split_node",
                         "self, anode: TreeNode, splitfunc: Callable, split_value: Any, "
                         "split_symbol: str, column_name: str")
                    .returns("TreeNode")
                    .doc("A new child of the node for one side of a split (not attached).")
                    .impl([st](py::object self, py::object node, py::object splitfunc,
                               py::object value, py::object symbol, py::object column) {
                        return create_split_node(st, self, node, splitfunc, value, symbol, column);
                    }))
        .method(Function("build_decision_tree", "self")
                    .returns("None")
                    .doc("Grows the tree from a root holding every row.")
                    .impl([st](py::object self) { build_decision_tree(st, self); }))
        .method(Function("get_segments", "self, simplify: bool = True")
                    .returns("SegmentSummaryDict")
                    .doc("The summaries of the nodes that is_node_segment_valid accepts, keyed by "
                         "condition string.")
                    .impl([st](py::object self, py::object simplify) {
                        return extract_segments(st, self, simplify, false, py::none());
                    }))
        .method(Function("get_all_segments",
                         "self, simplify: bool = True, include_segments_below_min=False")
                    .returns("SegmentSummaryDict")
                    .doc("The summaries of the nodes with more than min_samples rows (of every "
                         "node with include_segments_below_min), keyed by condition string.")
                    .impl([st](py::object self, py::object simplify, py::object include) {
                        return extract_segments(st, self, simplify, true, include);
                    }))
        .method(Function("as_dot", "self")
                    .returns("str")
                    .doc("The tree drawn as DOT text.")
                    .impl([](py::object) -> py::object {
                        bridge::raise(PyExc_NotImplementedError,
                                      "as_dot is not available yet in this version of "
                                      "tamrix_helmsy.");
                    }))
        .property(table_getter("x"), table_setter("x"))
        .property(table_getter("y"), table_setter("y"))
        .attr("get_x_masked_feature", x_feature)
        .attr("get_x_masked", x_rows)
        .attr("get_y_masked_feature", y_feature)
        .attr("get_y_masked", y_rows)
        .abstractmethod(Function("exceeds_threshold", "self, anode: TreeNode")
                            .returns("bool")
                            .doc("Whether the node's score passes the tree's threshold.")
                            .impl([](py::object, py::object) { return py::bool_(true); }))
        .build(m);

    Function better("better_split_score", "self, ascore1: Any, ascore2: Any");
    better.returns("bool")
        .doc("Whether the first score is better: a missing score never is, any score beats a "
             "missing one, and otherwise the larger (maximize) or smaller score wins.")
        .impl([](py::object self, py::object a, py::object b) {
            if (a.is_none()) {
                return false;
            }
            if (b.is_none()) {
                return true;
            }
            return compare(a, b, bridge::truthy(self.attr("maximize")) ? Py_GT : Py_LT);
        });
    Function score_categorical("score_split_categorical",
                               "self, anode: TreeNode, split_value: Any, split_feature: str");
    score_categorical.returns("Any")
        .doc("score_split of the node's rows equal to the value against the others.")
        .impl([st](py::object self, py::object node, py::object value, py::object feature) {
            return self.attr("score_split")(node, "split_feature"_a = feature,
                                            "split_function"_a = st->eq, "split_value"_a = value,
                                            "split_symbol"_a = "==");
        });
    Function score_continuous("score_split_continuous",
                              "self, anode: TreeNode, split_value: float, split_feature: str");
    score_continuous.returns("Any")
        .doc("score_split of the node's rows at most the threshold against the others.")
        .impl([st](py::object self, py::object node, py::object value, py::object feature) {
            return self.attr("score_split")(node, "split_feature"_a = feature,
                                            "split_function"_a = st->le, "split_value"_a = value,
                                            "split_symbol"_a = "<=");
        });

    py::object re_compile = m.attr("re").attr("compile");
    const std::vector<Function> threshold = threshold_methods();
    ClassDef("TamrixBaseDecisionTree")
        .bases("BaseDecisionTree")
        .doc(kTamrixDoc)
        .method(
            Function(
                "__init__",
                "self, x: pd.DataFrame, y: pd.DataFrame, continuous: Optional[List[str]] = None, "
                "categorical: Optional[List[str]] = None, threshold: float = 0.5, "
                "min_samples: int = 2, max_depth: int = -1, maximize: bool = True, "
                "find_most_granular: bool = False, "
                "split_on_features: Optional[Sequence[str]] = None, **kwargs")
                .impl([st, re_compile](
                          py::object self, py::object x, py::object y, py::object continuous,
                          py::object categorical, py::object threshold, py::object min_samples,
                          py::object max_depth, py::object maximize, py::object find_most_granular,
                          py::object split_on_features, py::dict kwargs) {
                    py::dict config(kwargs);
                    self.attr("config") = config;
                    self.attr("continuous") =
                        continuous.is_none() ? py::object(py::list()) : continuous;
                    self.attr("categorical") =
                        categorical.is_none() ? py::object(py::list()) : categorical;
                    self.attr("maximize") = maximize;
                    self.attr("find_most_granular") = find_most_granular;
                    // Of the frame's first rows: the column types are the same and nothing
                    // is copied.
                    py::object numeric = x.attr("iloc")[py::slice(0, 0, 1)].attr("select_dtypes")(
                        "include"_a = numpy().attr("number"));
                    self.attr("num_dtypes") = py::list(numeric.attr("columns"));
                    py::object columns = x.attr("columns");
                    self.attr("split_on_features") = split_on_features.is_none()
                                                         ? py::object(py::list(columns))
                                                         : split_on_features;
                    py::object any = bridge::builtin("any");
                    const bool has_continuous = bridge::truthy(any(self.attr("continuous")));
                    const bool has_categorical = bridge::truthy(any(self.attr("categorical")));
                    auto others = [&](py::object listed) {
                        py::list out;
                        for (py::handle column : columns) {
                            if (!bridge::truthy(listed.attr("__contains__")(column))) {
                                out.append(column);
                            }
                        }
                        return out;
                    };
                    if (has_continuous && !has_categorical) {
                        self.attr("categorical") = others(self.attr("continuous"));
                    } else if (has_categorical && !has_continuous) {
                        self.attr("continuous") = others(self.attr("categorical"));
                    } else if (!has_continuous && !has_categorical) {
                        py::object guessed = py::type::of(self).attr(
                            "guess_categorical_continuous")(x, py::list(columns));
                        self.attr("categorical") = guessed[py::int_(0)];
                        self.attr("continuous") = guessed[py::int_(1)];
                    }
                    self.attr("threshold") = threshold;
                    py::dict cat_sets;
                    py::dict prepared;
                    self.attr("cat_sets") = cat_sets;
                    for (py::handle name : self.attr("categorical")) {
                        if (!bridge::truthy(columns.attr("__contains__")(name))) {
                            continue;
                        }
                        py::object encoders = config.contains("encoders")
                                                  ? py::object(config["encoders"])
                                                  : py::object(py::none());
                        if (!encoders.is_none() && bridge::truthy(encoders) &&
                            bridge::truthy(encoders.attr("__contains__")(name))) {
                            py::object codes = x[name].attr("astype")(bridge::builtin("int"));
                            cat_sets[name] =
                                py::set(encoders[name].attr("inverse_transform")(codes));
                        } else {
                            cat_sets[name] = category_set(x, name, prepared);
                        }
                    }
                    self.attr("and_splitter") = re_compile(kAndSplitter);
                    self.attr("whitespace_splitter") = re_compile(kWhitespaceSplitter);
                    py::dict base_arguments = config.attr("copy")();
                    base_arguments["x"] = x;
                    base_arguments["y"] = y;
                    base_arguments["min_samples"] = min_samples;
                    base_arguments["max_depth"] = max_depth;
                    bridge::call(
                        bridge::super_attr(st->g["TamrixBaseDecisionTree"], self, "__init__"),
                        py::tuple(), base_arguments);
                    // The codes the category sets were read from serve the first split search.
                    if (py::len(prepared) > 0 && unbuilt_frame(self, "x")) {
                        py::setattr(self, "_category_codes", prepared);
                    }
                }))
        .method(Function("is_split_feature", "self, acolumn: str")
                    .returns("bool")
                    .doc("Whether the feature is one of split_on_features.")
                    .impl([](py::object self, py::object column) {
                        return py::bool_(bridge::truthy(
                            self.attr("split_on_features").attr("__contains__")(column)));
                    }))
        .method(Function("is_categorical", "self, acolumn: str")
                    .returns("bool")
                    .doc("Whether the feature is one of categorical.")
                    .impl([](py::object self, py::object column) {
                        return py::bool_(
                            bridge::truthy(self.attr("categorical").attr("__contains__")(column)));
                    }))
        .method(Function("is_continuous", "self, acolumn: str")
                    .returns("bool")
                    .doc("Whether the feature is one of continuous.")
                    .impl([](py::object self, py::object column) {
                        return py::bool_(
                            bridge::truthy(self.attr("continuous").attr("__contains__")(column)));
                    }))
        .method(better)
        .method(Function("get_real_name", "self, afeature: str, avalue: int")
                    .returns("str")
                    .doc("The value as a condition shows it: decoded by the feature's encoder and "
                         "quoted, quoted for non-numeric columns, plain for numeric ones.")
                    .impl([](py::object self, py::object feature, py::object value) {
                        return real_name(self, feature, value);
                    }))
        .method(Function("simplify_segment_name", "self, asegment_name: str, quote_cat=False")
                    .returns("str")
                    .doc("The condition string with one clause per feature: tightest bounds, and "
                         "exclusions merged or replaced by the fewer remaining categories.")
                    .impl([](py::object self, py::object name, py::object) {
                        if (!PyUnicode_Check(name.ptr())) {
                            bridge::raise_type_error(
                                "expected string or bytes-like object, got '" +
                                bridge::str(py::type::of(name).attr("__name__")) + "'");
                        }
                        return py::str(
                            simplify_names(name.cast<std::string>(), self.attr("categorical"),
                                           self.attr("continuous"), self.attr("cat_sets")));
                    }))
        .method(Function("stop_split", "self, anode: TreeNode")
                    .returns("bool")
                    .doc("Whether growth stops at the node: no score, too few rows, too deep, an "
                         "infinite or NaN score, or a score beyond the threshold (unless "
                         "find_most_granular).")
                    .impl([](py::object self, py::object node) {
                        py::object score = node.attr("score");
                        if (score.is_none()) {
                            return true;
                        }
                        py::object zero = py::int_(0);
                        py::object min_samples = self.attr("min_samples");
                        if (compare(min_samples, zero, Py_GT) &&
                            compare(node.attr("number_of_samples"), min_samples, Py_LT)) {
                            return true;
                        }
                        py::object max_depth = self.attr("max_depth");
                        if (compare(max_depth, zero, Py_GT) &&
                            compare(node.attr("depth"), max_depth, Py_GE)) {
                            return true;
                        }
                        if (compare(score, numpy().attr("inf"), Py_EQ)) {
                            return true;
                        }
                        if (bridge::truthy(numpy().attr("isnan")(score))) {
                            return true;
                        }
                        return beyond(self, score) &&
                               !bridge::truthy(self.attr("find_most_granular"));
                    }))
        .abstractmethod(Function("score_split",
                                 "self, anode: TreeNode, split_feature: str, "
                                 "split_function: Callable[[np.ndarray, Any], List[bool]], "
                                 "split_value: Any, split_symbol: str")
                            .returns("Any")
                            .doc("The score of splitting the node where split_function(values, "
                                 "split_value) holds against the other rows; split_symbol is "
                                 "the comparison the split stands for.")
                            .impl([](py::object, py::object, py::object, py::object, py::object,
                                     py::object) { return py::none(); }))
        .method(score_categorical)
        .method(score_continuous)
        .method(threshold[0])
        .method(threshold[1])
        .method(threshold[2])
        .staticmethod(Function("guess_categorical_continuous",
                               "data: Union[pd.DataFrame, np.ndarray], acolumns: List[str]")
                          .returns("Tuple[List[str], List[str]]")
                          .doc("The categorical and the continuous column names of the data, as "
                               "guess_cont_cat_col guesses them.")
                          .impl([st](py::object data, py::object columns) {
                              return st->g["guess_cont_cat_col"]("data"_a = data,
                                                                 "names_col"_a = columns);
                          }))
        .build(m);

    py::object tamrix = m.attr("TamrixBaseDecisionTree");
    st->own_better = tamrix.attr("better_split_score");
    st->own_score_categorical = tamrix.attr("score_split_categorical");
    st->own_score_continuous = tamrix.attr("score_split_continuous");
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.algorithms.abstract_decision_tree", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::abstract_decision_tree
