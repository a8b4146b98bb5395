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
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/parallel.hpp"
#include "kernels/tree_split.hpp"
#include "tamrix_helmsy/core/algorithms/array_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/decision_tree_internal.hpp"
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

} // namespace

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

namespace {

// Python ints 0, 1, 2, ... shared by the position lists of the nodes of the growth that runs on
// this thread (a list, borrowed from it), or none: a million rows would otherwise be a million
// new int objects per node.
thread_local PyObject *position_ints = nullptr;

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

std::string dot_graph(py::object tree, bool dataset_form) {
    using abstract_decision_tree::escape;
    std::string body =
        "labelloc=\"t\"\n label=\"" + escape(bridge::str(tree.attr("get_title")()), '"') + "\"\n";
    py::list nodes = tree.attr("nodes");
    std::vector<std::pair<py::object, py::object>> stack;
    if (py::len(nodes) > 0) {
        stack.emplace_back(py::int_(0), nodes[0]);
    }
    py::object format = bridge::builtin("format");
    while (!stack.empty()) {
        auto [position, node] = stack.back();
        stack.pop_back();
        const std::string colour =
            bridge::truthy(tree.attr("exceeds_threshold")(node)) ? "red" : "blue";
        const std::string shape =
            bridge::compare(node.attr("number_of_samples"), tree.attr("min_samples"), Py_LT)
                ? "square"
                : "circle";
        py::object score = node.attr("score");
        const std::string id = bridge::str(position);
        const std::string samples = bridge::str(node.attr("number_of_samples"));
        if (dataset_form) {
            const std::string text = score.is_none() ? "None" : bridge::str(format(score, "0.4f"));
            body += id + " [label = \"score = " + text + "\nsize = " + samples +
                    "\", color = " + colour + ", shape=" + shape + "]\n";
        } else if (score.is_none()) {
            body += id + " [label = \"score = None\n size = " + samples + "\", color = " + colour +
                    ",shape=" + shape + "]\n";
        } else {
            body += id + " [label = \"score = " + bridge::str(format(score, "0.4f")) +
                    "\nsize = " + samples + "\", color=" + colour + ", shape=" + shape + "]\n";
        }
        for (py::handle index : node.attr("child_indices")) {
            py::object child = nodes[index];
            const std::string rule =
                abstract_decision_tree::last_condition(bridge::str(child.attr("segment_name")));
            body += id + " -> " + bridge::str(index) + " [label = \"" + escape(rule, '"') + "\"]\n";
            stack.emplace_back(py::reinterpret_borrow<py::object>(index), child);
        }
    }
    return "digraph {\n " + body + "\n}";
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

namespace {

// The names the module binds from elsewhere.
void bind_imports(bridge::Module &m) {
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
}

// The split functions of the four sides of a split, kept in the module state.
void def_split_functions(bridge::Module &m, const StatePtr &st) {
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
}

// The typed columns a tree keeps for its split searches. Copies and pickles of a tree start
// without them (they hold native buffers) and make them again when they search.
void def_split_columns(bridge::Module &m) {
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
}

void def_split_histograms(bridge::Module &m) {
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
}

void def_tree_node(bridge::Module &m) {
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
}

// The four masked-data accessors of BaseDecisionTree, each with a bounded cache of its own shared
// by all trees.
struct MaskedAccessors {
    py::object x_feature, x_rows, y_feature, y_rows;
};

MaskedAccessors masked_accessors(bridge::Module &m, const StatePtr &st) {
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
    return {x_feature, x_rows, y_feature, y_rows};
}

void def_base_tree(bridge::Module &m, const StatePtr &st, const MaskedAccessors &masked) {
    const py::object &x_feature = masked.x_feature;
    const py::object &x_rows = masked.x_rows;
    const py::object &y_feature = masked.y_feature;
    const py::object &y_rows = masked.y_rows;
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
                    .impl([](py::object self) {
                        return py::str(segment_names::dot_graph(self, false));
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
}

// TamrixBaseDecisionTree, and the library's own hooks kept in the module state.
void def_tamrix_tree(bridge::Module &m, const StatePtr &st) {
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

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Decision trees over feature tables: nodes, growth, split search, "
                        "segment extraction and segment names";
    bridge::postpone_annotations(m);
    bind_imports(m);
    auto st = std::make_shared<State>();
    st->g = m.attr("__dict__");

    def_split_functions(m, st);
    def_split_columns(m);
    def_split_histograms(m);
    def_tree_node(m);
    const MaskedAccessors masked = masked_accessors(m, st);
    def_base_tree(m, st, masked);
    def_tamrix_tree(m, st);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.algorithms.abstract_decision_tree", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::abstract_decision_tree
