// tamrix_helmsy.core.algorithms.abstract_decision_tree: the typed columns of the tree's tables,
// as the split search reads them, and the tables themselves.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "kernels/tree_split.hpp"
#include "tamrix_helmsy/core/algorithms/decision_tree_internal.hpp"

namespace tamrix_helmsy::core::algorithms::abstract_decision_tree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;

// ---------------------------------------------------------------------------------------------
// Typed columns of the tree's tables.

namespace {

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

} // namespace

// A new one-dimensional NumPy array of `n` items of `dtype` and its writable data.
std::pair<py::object, char *> new_array(const char *dtype, std::size_t n) {
    py::object array = numpy().attr("empty")(n, dtype);
    auto buffer = bridge::ArrayBuffer::of(array, true);
    return {array, buffer->data()};
}

namespace {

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

} // namespace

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

namespace {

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

} // namespace

std::size_t table_rows(py::handle tree, const char *table) {
    py::object frame = unbuilt_frame(tree, table);
    return py::len(frame ? frame : tree.attr(table));
}

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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

} // namespace tamrix_helmsy::core::algorithms::abstract_decision_tree
