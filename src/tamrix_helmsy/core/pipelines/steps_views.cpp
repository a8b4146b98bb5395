// tamrix_helmsy.core.pipelines.steps: what the segment steps share. The split they segment,
// native views of their arrays (feature tables, variables and row masks as float64 columns and
// byte masks for the segment kernels), the tables they build and the results they store.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;

// The split the segment steps work on: the training rows, or the validation rows when there are
// none; the segment masks have one entry per row of it.
bool training_rows(py::handle dataset) {
    return bridge::compare(dataset.attr("number_of_training_samples"), py::int_(0), Py_GT);
}
py::object split_part(py::handle dataset, bool training, const char *part) {
    return dataset.attr((std::string(part) + (training ? "_training" : "_validation")).c_str())
        .attr("to_numpy")();
}

// Appends (step name, setting, value) triples to the store's `thresholds`, made empty first when
// no store in the chain holds one (a parent's list is then extended in place).
void record_thresholds(py::handle self, py::handle store, const char *step,
                       std::initializer_list<const char *> settings) {
    store.attr("set_default")("thresholds", py::list());
    py::list triples;
    for (const char *setting : settings) {
        triples.append(py::make_tuple(step, setting, self.attr(setting)));
    }
    store.attr("thresholds").attr("extend")(triples);
}

namespace {

// Native views of the profiling steps' arrays ------------------------------------------------

// A float64 array holding exactly the values of `array` (the array itself when it is one), or
// None when its values take the Python road: text and objects, and floats of another width for
// the feature table (NumPy's mean adds them in their own width). `integral` tells a whole-number
// source, whose mean NumPy sums through its casting buffers.
py::object exact_float64(py::object array, bool narrow_floats, bool &integral) {
    py::object np = numpy();
    py::object dtype = array.attr("dtype");
    const std::string kind = bridge::str(dtype.attr("kind"));
    const long itemsize = py::int_(dtype.attr("itemsize")).cast<long>();
    integral = false;
    if (kind == "f") {
        if (itemsize == 8) {
            return array;
        }
        return narrow_floats && itemsize < 8 ? np.attr("asarray")(array, "dtype"_a = "float64")
                                             : py::object(py::none());
    }
    if (kind != "i" && kind != "u" && kind != "b") {
        return py::none();
    }
    if (kind != "b" && py::int_(array.attr("size")).cast<long long>() > 0) {
        // Whole numbers beyond 2**53 would not keep their value as float64.
        const py::int_ limit(std::int64_t{1} << 53);
        if (bridge::compare(array.attr("min")(), -limit, Py_LT) ||
            bridge::compare(array.attr("max")(), limit, Py_GT)) {
            return py::none();
        }
    }
    integral = true;
    return np.attr("array")(array, "dtype"_a = "float64", "order"_a = "F");
}

} // namespace

std::optional<NativeTable> native_table(py::object matrix, std::size_t width) {
    if (py::int_(matrix.attr("ndim")).cast<int>() != 2) {
        return std::nullopt;
    }
    NativeTable table;
    table.array = exact_float64(matrix, false, table.integral);
    if (table.array.is_none()) {
        return std::nullopt;
    }
    table.buffer = bridge::ArrayBuffer::of(table.array);
    const auto &b = table.buffer;
    if (!b || b->kind() != 'f' || b->itemsize() != 8 || b->ndim() != 2 || b->shape(1) < width ||
        b->stride(0) % 8 != 0 || b->stride(1) % 8 != 0) {
        return std::nullopt;
    }
    for (std::size_t j = 0; j < width; ++j) {
        table.columns.push_back(
            {reinterpret_cast<const double *>(b->data() + b->stride(1) * static_cast<long>(j)),
             b->stride(0) / 8});
    }
    return table;
}

std::optional<NativeVector> native_vector(py::object values, std::size_t rows) {
    py::object np = numpy();
    values = np.attr("asarray")(values);
    if (py::int_(values.attr("ndim")).cast<int>() != 1 || py::len(values) != rows) {
        return std::nullopt;
    }
    bool integral = false;
    NativeVector vector;
    vector.array = exact_float64(values, true, integral);
    if (vector.array.is_none()) {
        return std::nullopt;
    }
    vector.array = np.attr("ascontiguousarray")(vector.array);
    vector.buffer = bridge::ArrayBuffer::of(vector.array);
    if (!vector.buffer || vector.buffer->kind() != 'f' || vector.buffer->itemsize() != 8) {
        return std::nullopt;
    }
    vector.column = {reinterpret_cast<const double *>(vector.buffer->data()), 1};
    return vector;
}

std::optional<NativeMasks> native_masks(const std::vector<py::object> &masks, std::size_t rows) {
    py::object np = numpy();
    py::object ndarray = np.attr("ndarray");
    py::object boolean = np.attr("dtype")("bool");
    NativeMasks out;
    for (const py::object &mask : masks) {
        if (!py::isinstance(mask, ndarray) ||
            !bridge::compare(mask.attr("dtype"), boolean, Py_EQ) ||
            py::int_(mask.attr("ndim")).cast<int>() != 1 || py::len(mask) != rows) {
            return std::nullopt;
        }
        py::object array = np.attr("ascontiguousarray")(mask);
        auto buffer = bridge::ArrayBuffer::of(array);
        if (!buffer || buffer->itemsize() != 1) {
            return std::nullopt;
        }
        out.masks.push_back(reinterpret_cast<seg::Mask>(buffer->data()));
        out.arrays.push_back(array);
        out.buffers.push_back(std::move(buffer));
    }
    return out;
}

Segments segments_of(py::handle segment_masks) {
    Segments s;
    for (py::handle label : segment_masks) {
        s.labels.push_back(py::reinterpret_borrow<py::object>(label));
        s.masks.push_back(segment_masks[label]);
    }
    return s;
}

// The rows a mask selects, as NumPy selects the rows of an array by it.
py::object selected_rows(py::handle mask, std::size_t rows) {
    return numpy().attr("arange")(rows)[mask];
}

py::object column_values(py::handle rows_of_segment, std::size_t j) {
    return rows_of_segment[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                          py::int_(j))];
}

// A table of `rows` under `columns`; with no row, its columns take the given types (a table made
// of nothing would hold objects, which pandas cannot merge with whole numbers).
py::object make_table(py::list rows,
                      std::initializer_list<std::pair<const char *, const char *>> columns) {
    py::object pd = pandas();
    py::list names;
    for (const auto &[name, type] : columns) {
        names.append(name);
    }
    if (py::len(rows) > 0) {
        return pd.attr("DataFrame")(rows, "columns"_a = names);
    }
    py::dict empty;
    for (const auto &[name, type] : columns) {
        empty[name] = pd.attr("Series")(py::list(), "dtype"_a = type);
    }
    return pd.attr("DataFrame")(empty, "columns"_a = names);
}

// The rows of a table whose column `column` is at least `threshold` (a missing value is not).
py::object at_least(py::object table, const char *column, py::handle threshold) {
    py::object selected = table[column].attr("__ge__")(threshold);
    if (!bridge::compare(selected.attr("dtype"), numpy().attr("dtype")("bool"), Py_EQ)) {
        selected = selected.attr("fillna")(false).attr("astype")("bool");
    }
    return table.attr("loc")[selected];
}

// table[name] = values. The call through the bound method holds the reference to the table that
// pandas counts to tell an assignment to a named table from one to a temporary copy.
void set_column(py::handle table, const char *name, py::handle values) {
    table.attr("__setitem__")(name, values);
}

py::list names_of(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *name : names) {
        out.append(name);
    }
    return out;
}

py::list flags(bool first, bool second) {
    py::list out;
    out.append(py::bool_(first));
    out.append(py::bool_(second));
    return out;
}

py::object split_json(py::handle table) { return table.attr("to_json")("orient"_a = "split"); }
py::object records_json(py::handle table) { return table.attr("to_json")("orient"_a = "records"); }

// The step's results, written in order after all its work is done.
void write_entries(py::handle store, std::initializer_list<StoreEntry> entries) {
    for (const StoreEntry &entry : entries) {
        if (!entry.if_any || py::len(entry.value) > 0) {
            store.attr(entry.key) = entry.value;
        }
    }
}

} // namespace tamrix_helmsy::core::pipelines::steps
