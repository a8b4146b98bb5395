// tamrix_helmsy.core.datasets.utils: dataset utilities shared by the datasets, builders,
// measures and scans: frame fingerprints, the JSON encoder of frame values, the bounded
// least-recently-used cache and the feature-role helpers.
#include <Python.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/categories.hpp"
#include "kernels/chain.hpp"
#include "kernels/distinct.hpp"
#include "kernels/frame_hash.hpp"
#include "kernels/histogram.hpp"
#include "kernels/parallel.hpp"
#include "kernels/sample_stats.hpp"
#include "tamrix_helmsy/core/datasets/utils_internal.hpp"

namespace tamrix_helmsy::core::datasets::utils {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace fh = kernels::frame_hash;

namespace {

py::object u128_to_int(fh::u128 value) {
    char bytes[16];
    for (int i = 15; i >= 0; --i) {
        bytes[i] = static_cast<char>(static_cast<unsigned char>(value & 0xff));
        value >>= 8;
    }
    return bridge::builtin("int").attr("from_bytes")(py::bytes(bytes, 16), "big");
}

// The UTF-8 text of str(obj); `keep` holds any temporary string object alive.
fh::TextCell cell_text(PyObject *obj, std::vector<py::object> &keep) {
    PyObject *text = obj;
    if (!PyUnicode_CheckExact(obj)) {
        text = PyObject_Str(obj);
        if (text == nullptr) {
            throw py::error_already_set();
        }
        keep.push_back(py::reinterpret_steal<py::object>(text));
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return {data, static_cast<std::size_t>(size)};
}

py::object hash_columns_impl(py::object row) {
    py::list values = row.attr("to_list")();
    std::vector<py::object> keep;
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            text.push_back('|');
        }
        fh::TextCell cell = cell_text(values[i].ptr(), keep);
        text.append(cell.data, cell.size);
    }
    return u128_to_int(fh::text_hash(text));
}

// Buffers of one frame laid out for the kernel; owns every array the columns point into.
struct FramePlan {
    std::vector<fh::Column> columns;
    std::vector<py::object> arrays;
    std::vector<std::unique_ptr<std::vector<fh::TextCell>>> texts;
    std::vector<std::unique_ptr<std::vector<char>>> buffers;
    std::vector<py::object> keep;
};

// Adds a column of time-zone-free nanosecond timestamps, rendered as str() renders each
// Timestamp, without making one.
void add_datetime_ns(FramePlan &plan, py::object column, std::size_t nrows) {
    py::object np = bridge::import_module("numpy");
    py::array ticks = np.attr("ascontiguousarray")(column.attr("to_numpy")().attr("view")("int64"));
    constexpr std::size_t kWidth = 32;
    auto buffer = std::make_unique<std::vector<char>>(nrows * kWidth);
    auto cells = std::make_unique<std::vector<fh::TextCell>>(nrows);
    {
        const auto *values = static_cast<const std::int64_t *>(ticks.data());
        py::gil_scoped_release release;
        for (std::size_t r = 0; r < nrows; ++r) {
            char *at = buffer->data() + r * kWidth;
            (*cells)[r] = {at, fh::format_datetime_ns(values[r], at)};
        }
    }
    plan.columns.push_back({fh::CellKind::Text, cells->data()});
    plan.texts.push_back(std::move(cells));
    plan.buffers.push_back(std::move(buffer));
}

// Adds one column whose cells render with their own numpy type; false for other dtypes.
bool add_numeric(FramePlan &plan, py::object values, char kind) {
    py::object np = bridge::import_module("numpy");
    const char *target = nullptr;
    fh::CellKind cell = fh::CellKind::Int64;
    switch (kind) {
    case 'i':
        target = "int64";
        cell = fh::CellKind::Int64;
        break;
    case 'u':
        target = "uint64";
        cell = fh::CellKind::UInt64;
        break;
    case 'f':
        target = "float64";
        cell = fh::CellKind::Float64;
        break;
    case 'b':
        target = "uint8";
        cell = fh::CellKind::Bool;
        break;
    default:
        return false;
    }
    py::array arr = np.attr("ascontiguousarray")(values, py::arg("dtype") = target);
    plan.columns.push_back({cell, arr.data()});
    plan.arrays.push_back(arr);
    return true;
}

void add_object(FramePlan &plan, py::object values, std::size_t nrows) {
    py::object np = bridge::import_module("numpy");
    py::array arr = np.attr("ascontiguousarray")(values, py::arg("dtype") = "object");
    auto cells = std::make_unique<std::vector<fh::TextCell>>(nrows);
    auto *objects = static_cast<PyObject *const *>(arr.data());
    for (std::size_t r = 0; r < nrows; ++r) {
        (*cells)[r] = cell_text(objects[r], plan.keep);
    }
    plan.columns.push_back({fh::CellKind::Text, cells->data()});
    plan.texts.push_back(std::move(cells));
    plan.arrays.push_back(arr);
}

// Lays the frame out as the rows that a row-wise apply would see: cells carry the frame's
// common dtype. Returns false for dtypes the kernel does not render (dates, categories,
// extension types...), which then take the interpreter path.
bool plan_frame(py::object df, std::size_t nrows, FramePlan &plan) {
    py::object np = bridge::import_module("numpy");
    py::list dtypes = df.attr("dtypes").attr("tolist")();
    const std::size_t ncols = dtypes.size();
    if (ncols == 0) {
        return false;
    }
    py::object np_dtype = np.attr("dtype");
    py::object common = bridge::import_attr("pandas.core.dtypes.cast", "find_common_type")(dtypes);
    const bool numpy_common = py::isinstance(common, np_dtype);
    const char common_kind = numpy_common ? bridge::str(common.attr("kind"))[0] : '\0';
    bool all_numpy = true;
    bool all_common = true;
    for (auto dt : dtypes) {
        all_numpy = all_numpy && py::isinstance(dt, np_dtype);
        all_common = all_common && py::reinterpret_borrow<py::object>(dt).equal(common);
    }
    const char *target = common_kind == 'f'   ? "float64"
                         : common_kind == 'i' ? "int64"
                         : common_kind == 'u' ? "uint64"
                         : common_kind == 'b' ? "uint8"
                                              : nullptr;
    if (target != nullptr && all_numpy) {
        // Cells in the common type, one column at a time: a column already of that type is
        // read where it stands, with no copy of the whole frame.
        const fh::CellKind cell = common_kind == 'f'   ? fh::CellKind::Float64
                                  : common_kind == 'i' ? fh::CellKind::Int64
                                  : common_kind == 'u' ? fh::CellKind::UInt64
                                                       : fh::CellKind::Bool;
        for (auto item : df.attr("items")()) {
            py::object column = py::reinterpret_borrow<py::tuple>(item)[1];
            py::array arr = np.attr("ascontiguousarray")(
                column.attr("to_numpy")("dtype"_a = common), "dtype"_a = target);
            plan.columns.push_back({cell, arr.data()});
            plan.arrays.push_back(arr);
        }
        return true;
    }
    // Rows of any other common type hold what the column's object form holds only when that
    // type is object, or every column has it (dates, time spans, one nullable type...): a
    // nullable integer column beside floats would be read as floats by the rows.
    if (!(numpy_common && common_kind == 'O') && !all_common) {
        return false;
    }
    // Object rows: every cell becomes a plain scalar of its own column's type. Columns of other
    // kinds (dates, time spans, categories, nullable and other extension types) give the scalars
    // their object form gives (Timestamp, Timedelta, the category's value, pd.NA...), which is
    // what the rows of an object frame hold.
    std::size_t c = 0;
    for (auto item : df.attr("items")()) {
        py::object column = py::reinterpret_borrow<py::tuple>(item)[1];
        py::object dtype = dtypes[c++];
        const char kind =
            py::isinstance(dtype, np_dtype) ? bridge::str(dtype.attr("kind"))[0] : '\0';
        if (kind == 'O') {
            add_object(plan, column.attr("to_numpy")(), nrows);
        } else if (kind == 'M' && bridge::str(dtype.attr("str")) == "<M8[ns]") {
            add_datetime_ns(plan, column, nrows);
        } else if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'b') {
            add_numeric(plan, column.attr("to_numpy")(), kind);
        } else {
            add_object(plan, column.attr("astype")("object").attr("to_numpy")(), nrows);
        }
    }
    return true;
}

const fh::u128 kAll = ~static_cast<fh::u128>(0);

template <class T> std::size_t count_distinct(const py::array &values, std::size_t limit) {
    std::span<const T> span{static_cast<const T *>(values.data()),
                            static_cast<std::size_t>(values.size())};
    py::gil_scoped_release release;
    return kernels::distinct::count_up_to<T>(span, limit);
}

// The number of distinct values (missing ones counted once, as pandas' unique counts them) of
// a column of one of the plain numeric types, or `limit` if there are at least that many.
std::size_t distinct_up_to(py::object column, std::size_t limit) {
    py::object np = bridge::import_module("numpy");
    py::object values = column.attr("to_numpy")();
    const std::string name = bridge::str(values.attr("dtype").attr("name"));
    if (name == "float16") {
        values = values.attr("astype")("float32"); // every half is exactly a single
    }
    py::array array = np.attr("ascontiguousarray")(values);
    const std::string kind = bridge::str(array.attr("dtype").attr("name"));
    if (kind == "int16") {
        return count_distinct<std::int16_t>(array, limit);
    }
    if (kind == "int32") {
        return count_distinct<std::int32_t>(array, limit);
    }
    if (kind == "int64") {
        return count_distinct<std::int64_t>(array, limit);
    }
    if (kind == "float32") {
        return count_distinct<float>(array, limit);
    }
    return count_distinct<double>(np.attr("ascontiguousarray")(array, "dtype"_a = "float64"),
                                  limit);
}

// Shuffled positions of the rows of `df`: the same shuffles as lists of integers give (the
// splitter permutes positions, whatever holds them), without a Python object per row.
py::tuple split_positions(py::object df, py::object splits, py::object random_seed) {
    py::object tts = bridge::import_attr("sklearn.model_selection", "train_test_split");
    py::object arange = bridge::import_attr("numpy", "arange");
    py::object ratio_valid = splits[py::int_(1)];
    py::object ratio_test = splits[py::int_(2)];
    const long n = static_cast<long>(py::len(df));
    if (ratio_valid.equal(py::int_(0))) {
        py::tuple parts =
            tts(arange(n - 1), "test_size"_a = ratio_test, "random_state"_a = random_seed);
        return py::make_tuple(parts[0], arange(n - 1, n), parts[1]);
    }
    if (ratio_valid.equal(py::int_(1))) {
        return py::make_tuple(arange(0), arange(n), arange(0));
    }
    py::object remaining = arange(n);
    py::object testing = arange(0);
    if (!ratio_test.equal(py::float_(0.0))) {
        py::tuple parts =
            tts(remaining, "test_size"_a = ratio_test, "random_state"_a = random_seed);
        remaining = parts[0];
        testing = parts[1];
    }
    py::object ratio_remaining = py::int_(1) - ratio_test;
    py::object adjusted = bridge::import_attr("operator", "truediv")(ratio_valid, ratio_remaining);
    py::tuple parts = tts(remaining, "test_size"_a = adjusted, "random_state"_a = random_seed);
    return py::make_tuple(parts[0], parts[1], testing);
}

py::object steal(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object true_divide(py::handle a, py::handle b) {
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

py::object power(py::handle a, py::handle b) {
    return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

using bridge::ArrayView;
using kernels::Chain;
using kernels::parallel::Pool;
namespace stats = kernels::sample_stats;
namespace cats = kernels::categories;

bool is_missing_scalar(py::handle value) {
    if (value.is_none()) {
        return true;
    }
    if (PyFloat_Check(value.ptr())) {
        return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    }
    if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        return false;
    }
    py::object is_scalar = bridge::import_attr("pandas.api.types", "is_scalar");
    return bridge::truthy(is_scalar(value)) &&
           bridge::truthy(bridge::import_attr("pandas", "isna")(value));
}

// The codes of an encoding remapped through `map` (old code -> new code), in parallel.
void remap_codes(std::vector<std::int32_t> &codes, const std::vector<std::int32_t> &map,
                 Pool *pool) {
    const std::size_t n = codes.size();
    const std::size_t chunks = kernels::parallel::chunk_count(pool, n, std::size_t{1} << 16);
    kernels::parallel::for_chunks(pool, n, chunks,
                                  [&](std::size_t, std::size_t lo, std::size_t hi) {
                                      for (std::size_t i = lo; i < hi; ++i) {
                                          if (codes[i] >= 0) {
                                              codes[i] = map[static_cast<std::size_t>(codes[i])];
                                          }
                                      }
                                  });
}

template <class T> cats::Encoding encode_pair(const ArrayView &a, const ArrayView &b, Pool *pool) {
    const Chain<T> chain(a.span<T>(), b.span<T>());
    py::gil_scoped_release nogil;
    return cats::encode(chain, pool);
}

// The value at joined index i of two views, as a Python object.
py::object value_at(const ArrayView &a, const ArrayView &b, std::size_t i) {
    const ArrayView &view = i < a.size() ? a : b;
    const std::size_t at = i < a.size() ? i : i - a.size();
    switch (view.kind()) {
    case ArrayView::Kind::Float64:
        return py::float_(view.span<double>()[at]);
    case ArrayView::Kind::Int64:
        return py::int_(view.span<std::int64_t>()[at]);
    case ArrayView::Kind::Bool:
        return py::bool_(view.span<bool>()[at]);
    case ArrayView::Kind::Object:
        return py::reinterpret_borrow<py::object>(view.object_at(at));
    }
    return py::none();
}

// A column of two datasets in classes sorted for a table: categories by their natural order, or
// the quantile bins of the values of both. A missing value is one class, sorted last.
struct ColumnClasses {
    std::vector<std::int32_t> codes; // per row of both datasets: the class (0 .. count - 1)
    std::size_t count = 0;           // classes of both datasets, the missing class included
    bool has_missing = false;        // the last class is the missing one
};

ColumnClasses categorical_column(py::handle a, py::handle b, Pool *pool) {
    std::optional<Classes> found = classes_of(a, b, true, true, pool);
    if (!found) {
        bridge::raise_type_error("The values of a categorical column must be one-dimensional.");
    }
    Classes &classes = *found;
    const std::size_t k = py::len(classes.values);
    py::object order = bridge::builtin("sorted")(bridge::builtin("range")(k),
                                                 "key"_a = classes.values.attr("__getitem__"));
    std::vector<std::int32_t> rank(k);
    std::int32_t position = 0;
    for (py::handle code : order) {
        rank[code.cast<std::size_t>()] = position++;
    }
    ColumnClasses out;
    out.codes = std::move(classes.codes);
    out.count = k;
    bool missing = false;
    {
        py::gil_scoped_release nogil;
        for (std::int32_t code : out.codes) {
            if (code < 0) {
                missing = true;
                break;
            }
        }
        std::vector<std::int32_t> map = rank;
        remap_codes(out.codes, map, pool);
        if (missing) {
            for (auto &code : out.codes) {
                code = code < 0 ? static_cast<std::int32_t>(k) : code;
            }
        }
    }
    out.has_missing = missing;
    out.count += missing ? 1 : 0;
    return out;
}

// The quantile bins of two samples' values (no interpreter call: the caller may release the GIL).
template <class T>
void bin_values(const ArrayView &a, const ArrayView &b, std::size_t bins, ColumnClasses &out,
                Pool *pool) {
    const Chain<T> chain(a.span<T>(), b.span<T>());
    std::vector<double> levels(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        levels[k] = static_cast<double>(k) / static_cast<double>(bins);
    }
    const stats::Summary summary = stats::summarize(chain, pool);
    const std::vector<double> edges = stats::quantiles(chain, summary, levels, pool);
    out.codes.assign(chain.size(), 0);
    // Bin numbers 1 .. bins become classes 0 .. bins - 1; the missing class is `bins`.
    const auto missing = static_cast<std::int32_t>(bins);
    std::span<std::int32_t> codes(out.codes);
    kernels::histogram::digitize<T>(a.span<T>(), edges, codes.subspan(0, a.size()), missing, pool,
                                    -1);
    kernels::histogram::digitize<T>(b.span<T>(), edges, codes.subspan(a.size()), missing, pool, -1);
    out.has_missing = summary.missing > 0;
    out.count = bins + (out.has_missing ? 1 : 0);
}

// Two samples ready for binning: both int64, or both float64 (anything else converted by NumPy,
// whose conversion error reaches the caller).
struct BinnedInput {
    std::unique_ptr<ArrayView> a;
    std::unique_ptr<ArrayView> b;

    bool integers() const {
        return a->kind() == ArrayView::Kind::Int64 && b->kind() == ArrayView::Kind::Int64;
    }
    void bin(std::size_t bins, ColumnClasses &out, Pool *pool) const {
        if (integers()) {
            bin_values<std::int64_t>(*a, *b, bins, out, pool);
        } else {
            bin_values<double>(*a, *b, bins, out, pool);
        }
    }
};

BinnedInput binned_input(py::handle a, py::handle b) {
    py::object np = bridge::import_module("numpy");
    auto numeric = [&](py::handle values) {
        std::unique_ptr<ArrayView> view = ArrayView::values_of(values);
        if (view &&
            (view->kind() == ArrayView::Kind::Float64 || view->kind() == ArrayView::Kind::Int64)) {
            return view;
        }
        return ArrayView::of(np.attr("ascontiguousarray")(values, "dtype"_a = "float64"));
    };
    BinnedInput input{numeric(a), numeric(b)};
    if (!input.a || !input.b) {
        bridge::raise_type_error("The values of a binned column must be one-dimensional.");
    }
    if (!input.integers()) {
        for (auto *view : {&input.a, &input.b}) {
            if ((*view)->kind() != ArrayView::Kind::Float64) {
                *view = ArrayView::of(
                    np.attr("ascontiguousarray")((*view)->array(), "dtype"_a = "float64"));
            }
        }
    }
    return input;
}

ColumnClasses binned_column(py::handle a, py::handle b, std::size_t bins, Pool *pool) {
    BinnedInput input = binned_input(a, b);
    ColumnClasses out;
    py::gil_scoped_release nogil;
    input.bin(bins, out, pool);
    return out;
}

// One dataset's counts: rows are its target classes (`row_map` takes a class to its row or -1),
// columns its feature classes. No interpreter call.
struct JointCounts {
    std::vector<std::int64_t> joint; // rows x cols
    std::vector<std::int64_t> per_column;
    std::size_t rows = 0, cols = 0, targets = 0, features = 0;
};

JointCounts joint_counts_of(std::span<const std::int32_t> target,
                            std::span<const std::int32_t> feature,
                            const std::vector<std::int32_t> &row_map, std::size_t rows,
                            std::size_t cols, Pool *pool) {
    // The maps take a code shifted by one (the kernel's missing code comes first).
    std::vector<std::int32_t> rmap(row_map.size() + 1, -1);
    std::copy(row_map.begin(), row_map.end(), rmap.begin() + 1);
    std::vector<std::int32_t> cmap(cols + 1, -1);
    for (std::size_t c = 0; c < cols; ++c) {
        cmap[c + 1] = static_cast<std::int32_t>(c);
    }
    JointCounts out;
    out.rows = rows;
    out.cols = cols;
    out.targets = target.size();
    out.features = feature.size();
    out.joint = cats::joint_counts(target, feature, rmap, cmap, rows, cols, pool);
    if (target.size() == feature.size()) {
        // Every row of the dataset has its target class among the rows: the columns of the
        // joint counts add up to the feature's class counts.
        out.per_column.assign(cols, 0);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                out.per_column[c] += out.joint[r * cols + c];
            }
        }
    } else {
        out.per_column = cats::code_counts(feature, cols, pool);
    }
    return out;
}

// The table of the counts: entry (r, c) is the share of class r among the rows of class c.
py::object conditional_table(const JointCounts &counts) {
    const std::size_t rows = counts.rows;
    const std::size_t cols = counts.cols;
    py::object np = bridge::import_module("numpy");
    py::object table = np.attr("zeros")(rows * cols);
    auto view = ArrayView::of(table);
    auto *cells = const_cast<double *>(view->span<double>().data());
    const double nt = static_cast<double>(counts.targets);
    const double nf = static_cast<double>(counts.features);
    // (n(r, c) / Nt) / (n(c) / Nf); a class without rows, or a dataset without rows, gives 0.
    for (std::size_t c = 0; c < cols; ++c) {
        const double share = nf > 0 ? static_cast<double>(counts.per_column[c]) / nf : 0.0;
        if (!(share > 0.0) || !(nt > 0)) {
            continue;
        }
        for (std::size_t r = 0; r < rows; ++r) {
            cells[r * cols + c] = (static_cast<double>(counts.joint[r * cols + c]) / nt) / share;
        }
    }
    return table.attr("reshape")(rows, cols);
}

} // namespace

py::object breakpoints_from(py::object count, py::object std, py::object low, py::object high,
                            bool rice) {
    py::object np = bridge::import_module("numpy");
    py::float_ exponent(0.3333333333333333);
    py::object bins;
    if (rice) {
        bins = py::int_(np.attr("ceil")(py::float_(2.0) * power(count, exponent)));
    } else if (std > py::float_(0.0)) {
        py::object width = true_divide(py::float_(3.49) * std, power(count, exponent));
        bins = true_divide(high - low, width);
    } else {
        bins = py::int_(1);
    }
    py::object spread = high - low;
    const bool overflows = PyFloat_Check(spread.ptr()) &&
                           std::isinf(PyFloat_AsDouble(spread.ptr())) &&
                           std::isfinite(py::float_(high).cast<double>()) &&
                           std::isfinite(py::float_(low).cast<double>());
    if (overflows) {
        // Values spread wider than the largest double: the same edges from half the spread,
        // each added twice, so that no step leaves the range.
        py::object half = high / py::float_(2.0) - low / py::float_(2.0);
        bins = true_divide(half, true_divide(py::float_(3.49) * std, power(count, exponent))) *
               py::float_(2.0);
        py::object steps = true_divide(np.attr("arange")(0, bins + py::int_(1), 1), bins) * half;
        py::object edges = (steps + low) + steps;
        edges[py::int_(-1)] = high;
        return edges;
    }
    py::object edges = true_divide(np.attr("arange")(0, bins + py::int_(1), 1), bins);
    edges = steal(PyNumber_InPlaceMultiply(edges.ptr(), spread.ptr()));
    edges = steal(PyNumber_InPlaceAdd(edges.ptr(), low.ptr()));
    // The last edge can round below the largest value, which would then count in no bin.
    if (py::len(edges) >= 2 && py::object(edges[py::int_(-1)]) < high) {
        edges[py::int_(-1)] = high;
    }
    return edges;
}

std::optional<Classes> classes_of(py::handle first, py::handle second, bool missing_class,
                                  bool convert, Pool *pool) {
    std::unique_ptr<ArrayView> a = ArrayView::values_of(first);
    std::unique_ptr<ArrayView> b = ArrayView::values_of(second);
    const bool numeric = a && b && a->kind() == b->kind() && a->kind() != ArrayView::Kind::Object;
    if (!numeric &&
        !(a && b && a->kind() == ArrayView::Kind::Object && b->kind() == ArrayView::Kind::Object)) {
        if (!convert) {
            return std::nullopt;
        }
        py::object np = bridge::import_module("numpy");
        a = ArrayView::of(np.attr("asarray")(first, "dtype"_a = "object"));
        b = ArrayView::of(np.attr("asarray")(second, "dtype"_a = "object"));
        if (!a || !b) {
            return std::nullopt;
        }
    }
    Classes out;
    if (a->kind() != ArrayView::Kind::Object) {
        cats::Encoding encoding;
        switch (a->kind()) {
        case ArrayView::Kind::Float64:
            encoding = encode_pair<double>(*a, *b, pool);
            break;
        case ArrayView::Kind::Int64:
            encoding = encode_pair<std::int64_t>(*a, *b, pool);
            break;
        default:
            encoding = encode_pair<std::uint8_t>(*a, *b, pool);
            break;
        }
        if (!missing_class && encoding.codes.size() > 0 &&
            std::find(encoding.codes.begin(), encoding.codes.end(), cats::kMissing) !=
                encoding.codes.end()) {
            return std::nullopt;
        }
        for (std::size_t first_index : encoding.first) {
            out.values.append(value_at(*a, *b, first_index));
        }
        out.codes = std::move(encoding.codes);
        return out;
    }
    // Objects: counted by identity without the interpreter, then identities of equal objects
    // merged as dict keys merge.
    cats::Encoding encoding;
    {
        const Chain<std::uintptr_t> chain(a->identities(), b->identities());
        py::gil_scoped_release nogil;
        encoding = cats::encode(chain, pool);
    }
    py::dict seen;
    std::vector<std::int32_t> map(encoding.first.size());
    for (std::size_t k = 0; k < encoding.first.size(); ++k) {
        py::object value = value_at(*a, *b, encoding.first[k]);
        if (missing_class && is_missing_scalar(value)) {
            map[k] = cats::kMissing;
            continue;
        }
        PyObject *known = PyDict_GetItemWithError(seen.ptr(), value.ptr());
        if (known != nullptr) {
            map[k] = static_cast<std::int32_t>(PyLong_AsLong(known));
            continue;
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        const auto code = static_cast<std::int32_t>(py::len(out.values));
        seen[value] = py::int_(code);
        out.values.append(value);
        map[k] = code;
    }
    {
        py::gil_scoped_release nogil;
        remap_codes(encoding.codes, map, pool);
    }
    out.codes = std::move(encoding.codes);
    return out;
}

ConditionalProbs conditional_probs(py::object base_dataset, py::object comparison_dataset,
                                   py::object number_of_bins) {
    const bool integral =
        !PyBool_Check(number_of_bins.ptr()) &&
        py::isinstance(number_of_bins, bridge::import_attr("numbers", "Integral"));
    if (!integral || number_of_bins < py::int_(1)) {
        bridge::raise_value_error("number_of_bins must be a positive integer, got " +
                                  bridge::repr(number_of_bins) + ".");
    }
    const auto bins = py::int_(number_of_bins).cast<std::size_t>();
    Pool pool(kernels::parallel::default_threads());
    ConditionalProbs out;

    py::object base_target = base_dataset.attr("target");
    py::object comparison_target = comparison_dataset.attr("target");
    // The base dataset's answer decides for both: one dataset's rows must not be target values
    // while the other's are bin numbers.
    const bool categorical_target = bridge::truthy(base_dataset.attr("is_target_categorical")());
    ColumnClasses target = categorical_target
                               ? categorical_column(base_target, comparison_target, &pool)
                               : binned_column(base_target, comparison_target, bins, &pool);
    const std::size_t base_size = py::len(base_target);
    std::span<const std::int32_t> all_targets(target.codes);
    std::span<const std::int32_t> base_targets = all_targets.subspan(0, base_size);
    std::span<const std::int32_t> comparison_targets = all_targets.subspan(base_size);

    // Rows: every class of a categorical target; the classes a binned target fills in each
    // dataset.
    auto rows_of = [&](std::span<const std::int32_t> codes, std::vector<std::size_t> &ids) {
        std::vector<std::int64_t> counts;
        {
            py::gil_scoped_release nogil;
            counts = cats::code_counts(codes, target.count, &pool);
        }
        std::vector<std::int32_t> map(target.count, -1);
        for (std::size_t k = 0; k < target.count; ++k) {
            if (categorical_target || counts[k] > 0) {
                map[k] = static_cast<std::int32_t>(ids.size());
                ids.push_back(k);
            }
        }
        return map;
    };
    const std::vector<std::int32_t> base_map = rows_of(base_targets, out.base_rows);
    const std::vector<std::int32_t> comparison_map =
        rows_of(comparison_targets, out.comparison_rows);

    // Categorical features are coded with the interpreter (their values are objects), one at a
    // time; continuous features are binned and counted afterwards, several at a time.
    struct Feature {
        py::object name;
        std::optional<BinnedInput> binned;
        std::size_t split = 0;
        JointCounts base, comparison;
    };
    std::vector<Feature> features;
    py::object categorical = base_dataset.attr("categorical_features");
    for (py::handle name : base_dataset.attr("feature_names")) {
        py::object base_values = base_dataset.attr("feature")(name);
        py::object comparison_values = comparison_dataset.attr("feature")(name);
        Feature feature;
        feature.name = py::reinterpret_borrow<py::object>(name);
        feature.split = py::len(base_values);
        if (categorical.contains(name)) {
            ColumnClasses classes = categorical_column(base_values, comparison_values, &pool);
            py::gil_scoped_release nogil;
            std::span<const std::int32_t> codes(classes.codes);
            feature.base = joint_counts_of(base_targets, codes.subspan(0, feature.split), base_map,
                                           out.base_rows.size(), classes.count, &pool);
            feature.comparison =
                joint_counts_of(comparison_targets, codes.subspan(feature.split), comparison_map,
                                out.comparison_rows.size(), classes.count, &pool);
        } else {
            feature.binned = binned_input(base_values, comparison_values);
        }
        features.push_back(std::move(feature));
    }
    std::vector<std::size_t> binned;
    for (std::size_t i = 0; i < features.size(); ++i) {
        if (features[i].binned) {
            binned.push_back(i);
        }
    }
    {
        py::gil_scoped_release nogil;
        pool.run(binned.size(), [&](std::size_t k) {
            Feature &feature = features[binned[k]];
            ColumnClasses classes;
            feature.binned->bin(bins, classes, nullptr);
            std::span<const std::int32_t> codes(classes.codes);
            feature.base = joint_counts_of(base_targets, codes.subspan(0, feature.split), base_map,
                                           out.base_rows.size(), classes.count, nullptr);
            feature.comparison =
                joint_counts_of(comparison_targets, codes.subspan(feature.split), comparison_map,
                                out.comparison_rows.size(), classes.count, nullptr);
        });
    }
    for (Feature &feature : features) {
        out.tables[feature.name] =
            py::make_tuple(conditional_table(feature.base), conditional_table(feature.comparison));
    }
    return out;
}

namespace {

// calculate_conditionals_from_counter: one table from two class counts and the class of every
// row. A missing class value (None, NaN...) is one class, sorted last.
py::object conditionals_from_counter(py::object target_counter, py::object feature_counter,
                                     py::object target_values, py::object feature_values) {
    // Classes sorted by value with every missing key folded into one class at the end.
    struct Sorted {
        py::list classes;
        py::dict position; // class value -> index
        std::vector<double> counts;
        long missing = -1;
    };
    auto sort_classes = [](py::object counter) {
        Sorted out;
        py::list present;
        double missing_count = 0;
        bool missing = false;
        for (py::handle key : counter) {
            if (is_missing_scalar(key)) {
                missing = true;
                missing_count += py::float_(counter[key]).cast<double>();
            } else {
                present.append(key);
            }
        }
        py::list sorted = bridge::builtin("sorted")(present);
        for (py::handle key : sorted) {
            out.position[key] = py::int_(py::len(out.classes));
            out.classes.append(key);
            out.counts.push_back(py::float_(counter[key]).cast<double>());
        }
        if (missing) {
            out.missing = static_cast<long>(py::len(out.classes));
            out.classes.append(py::none());
            out.counts.push_back(missing_count);
        }
        return out;
    };
    auto index_of = [](const Sorted &sorted, py::handle value) -> std::size_t {
        if (sorted.missing >= 0 && is_missing_scalar(value)) {
            return static_cast<std::size_t>(sorted.missing);
        }
        py::object found = sorted.position[value];
        return found.cast<std::size_t>();
    };
    Sorted targets = sort_classes(target_counter);
    Sorted features = sort_classes(feature_counter);
    const std::size_t rows = py::len(targets.classes);
    const std::size_t cols = py::len(features.classes);
    const double nt = static_cast<double>(py::len(target_values));
    const double nf = static_cast<double>(py::len(feature_values));
    std::vector<double> counts(rows * cols, 0.0);
    for (std::size_t i = 0; i < py::len(target_values); ++i) {
        const std::size_t r = index_of(targets, target_values[py::int_(i)]);
        const std::size_t c = index_of(features, feature_values[py::int_(i)]);
        counts[r * cols + c] += 1.0;
    }
    py::object table = bridge::import_attr("numpy", "zeros")(rows * cols);
    auto view = ArrayView::of(table);
    auto *cells = const_cast<double *>(view->span<double>().data());
    for (std::size_t c = 0; c < cols; ++c) {
        const double share = nf > 0 ? features.counts[c] / nf : 0.0;
        if (!(share > 0.0) || !(nt > 0)) {
            continue;
        }
        for (std::size_t r = 0; r < rows; ++r) {
            cells[r * cols + c] = (counts[r * cols + c] / nt) / share;
        }
    }
    return table.attr("reshape")(rows, cols);
}

} // namespace

// Column-kind guessing: a column is categorical when it has very few distinct values for its
// length, or (for frames) when its type is not one of the plain numeric types.
py::tuple guess_cont_cat_col(py::object data, py::object names_col) {
    py::object np = bridge::import_module("numpy");
    py::object frame_cls = bridge::import_attr("pandas", "DataFrame");
    py::list numerics;
    for (const char *name : {"int16", "int32", "int64", "float16", "float32", "float64"}) {
        numerics.append(py::str(name));
    }
    auto is_numeric = [&](py::object dtype) { return numerics.contains(dtype); };
    py::object truediv = bridge::import_attr("operator", "truediv");
    py::list cat_col;
    if (py::isinstance(data, frame_cls)) {
        const std::size_t rows = py::len(data);
        py::object labels = data.attr("columns").attr("values");
        if (rows == 0 && py::len(labels) > 0) {
            // No rows: the share of distinct values is a division by zero.
            bridge::raise(PyExc_ZeroDivisionError, "division by zero");
        }
        // Fewer than one distinct value per thousand rows makes a column categorical, and so
        // does a type outside the plain numeric ones; the count of distinct values stops as soon
        // as the share is reached.
        const std::size_t enough = rows / 1000 + 2;
        std::size_t position = 0;
        for (auto label : labels) {
            py::object column = data.attr(
                "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position++)];
            if (!is_numeric(column.attr("dtype"))) {
                cat_col.append(label);
                continue;
            }
            const std::size_t distinct = distinct_up_to(column, enough);
            if (static_cast<double>(distinct) / static_cast<double>(rows) < 0.001) {
                cat_col.append(label);
            }
        }
    }
    if (py::isinstance(data, np.attr("ndarray"))) {
        py::tuple shape = data.attr("shape");
        const long ncols = shape[1].cast<long>();
        py::object rows = shape[0];
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        for (long i = 0; i < ncols; ++i) {
            py::object column = data[py::make_tuple(all_rows, py::int_(i))];
            py::object distinct = py::int_(py::len(np.attr("unique")(column)));
            if (py::bool_(truediv(distinct, rows) < py::float_(0.001))) {
                cat_col.append(names_col[py::int_(i)]);
            }
        }
        if (!is_numeric(data.attr("dtype"))) {
            cat_col = py::list(names_col.attr("copy")());
        }
    }
    // Both lists are sets of names; they keep the columns' order (first occurrence) so that
    // every build of the same frame lists its features alike, whatever the interpreter's string
    // hashing.
    py::object dict_keys = bridge::builtin("dict").attr("fromkeys");
    py::object cats = dict_keys(cat_col);
    py::list conts;
    for (auto name : dict_keys(names_col)) {
        if (!cats.contains(name)) {
            conts.append(name);
        }
    }
    py::object list = bridge::builtin("list");
    py::object str_type = bridge::builtin("str");
    return py::make_tuple(np.attr("array")(list(cats), "dtype"_a = str_type),
                          np.attr("array")(conts, "dtype"_a = str_type));
}

py::tuple split_dataset(py::object df, py::object splits, py::object random_seed) {
    py::tuple parts = split_positions(df, splits, random_seed);
    py::object tuple = bridge::builtin("tuple");
    return py::make_tuple(tuple(parts[0].attr("tolist")()), tuple(parts[1].attr("tolist")()),
                          tuple(parts[2].attr("tolist")()));
}

void init(bridge::Module &m) {
    bridge::import_names(m, "collections", {"OrderedDict"});
    bridge::import_names(m, "collections.abc", {"MutableMapping"});
    bridge::import_names(m, "json", {"JSONEncoder"});
    bridge::import_names(
        m, "typing", {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset", {"AbstractDataset"});

    py::object hash_columns = bridge::def(
        m, Function("hash_columns", "row: pd.Series")
               .returns("int")
               .impl(&hash_columns_impl)
               .doc("A 64-bit hash of one row's values, as the frame hash combines them."));

    bridge::def(m, Function("hash_pandas_df", "df: pd.DataFrame")
                       .doc("A hash of a whole data frame's content (values and column order); 0 "
                            "for a frame without rows.")
                       .returns("int")
                       .impl([hash_columns](py::object df) -> py::object {
                           const std::size_t nrows = py::len(df);
                           if (nrows == 0) {
                               return py::int_(0);
                           }
                           FramePlan plan;
                           if (plan_frame(df, nrows, plan)) {
                               unsigned threads = std::max(1u, std::thread::hardware_concurrency());
                               threads = std::min(threads, 16u);
                               if (nrows < 20000) {
                                   threads = 1;
                               }
                               fh::u128 total;
                               {
                                   py::gil_scoped_release release;
                                   total = fh::sum_row_hashes(plan.columns, nrows, threads);
                               }
                               return u128_to_int(total);
                           }
                           py::object sums =
                               df.attr("apply")(hash_columns, py::arg("axis") = 1).attr("sum")();
                           return sums & u128_to_int(kAll);
                       }));

    // JSON encoder that writes pandas timestamps (and the not-a-time value) as text.
    auto encoder_cls = std::make_shared<py::object>();
    *encoder_cls =
        ClassDef("PdEncoder")
            .doc("JSON encoder that also writes pandas and NumPy values.")
            .bases("JSONEncoder")
            .method(
                Function("default", "self, o").impl([encoder_cls](py::object self, py::object o) {
                    py::object timestamp = bridge::import_attr("pandas", "Timestamp");
                    py::object nat_type = py::type::of(bridge::import_attr("pandas", "NaT"));
                    if (py::isinstance(o, timestamp) || py::isinstance(o, nat_type)) {
                        return py::object(py::str(o));
                    }
                    return bridge::super_attr(*encoder_cls, self, "default")(o);
                }))
            .build(m);

    // Bounded least-recently-used mapping; the first entry of `d` is the least recently used.
    ClassDef("Cache")
        .doc("A mapping that keeps at most `maxlen` entries, forgetting the least recently used "
             "first.")
        .bases("MutableMapping")
        .method(Function("__init__", "self, maxlen=32, items=None")
                    .impl([](py::object self, py::object maxlen, py::object items) {
                        if (maxlen < py::int_(1)) {
                            bridge::raise_value_error(
                                "The cache capacity must be at least 1, got " +
                                bridge::repr(maxlen));
                        }
                        self.attr("_maxlen") = maxlen;
                        self.attr("d") = bridge::import_attr("collections", "OrderedDict")();
                        if (py::bool_(items)) {
                            for (auto pair : items) {
                                py::tuple kv = py::tuple(py::reinterpret_borrow<py::object>(pair));
                                self.attr("__setitem__")(kv[0], kv[1]);
                            }
                        }
                    }))
        .property(Function("maxlen", "self")
                      .impl([](py::object self) { return self.attr("_maxlen"); })
                      .doc("The most entries the cache keeps."))
        .method(Function("__getitem__", "self, key").impl([](py::object self, py::object key) {
            py::object d = self.attr("d");
            d.attr("move_to_end")(key);
            return py::object(d[key]);
        }))
        .method(Function("__setitem__", "self, key, value")
                    .impl([](py::object self, py::object key, py::object value) {
                        py::object d = self.attr("d");
                        if (d.contains(key)) {
                            d.attr("move_to_end")(key);
                        } else if (py::int_(py::len(d)) >= self.attr("maxlen")) {
                            d.attr("popitem")(py::arg("last") = false);
                        }
                        d[key] = value;
                    }))
        .method(Function("__delitem__", "self, key").impl([](py::object self, py::object key) {
            self.attr("d").attr("__delitem__")(key);
        }))
        .method(Function("__iter__", "self").impl([](py::object self) {
            return self.attr("d").attr("__iter__")();
        }))
        .method(Function("__len__", "self").impl([](py::object self) {
            return py::len(self.attr("d"));
        }))
        // The views read the entries where they stand: walking them must not reorder the
        // dictionary being walked.
        .method(Function("items", "self").impl([](py::object self) {
            return self.attr("d").attr("items")();
        }))
        .method(Function("values", "self").impl([](py::object self) {
            return self.attr("d").attr("values")();
        }))
        .build(m);

    bridge::def(m, Function("ensure_mutual_exclusion",
                            "new_list: Sequence[str], other_lists: Sequence[Sequence[str]]")
                       .doc("Remove every name of `new_list` from each of `other_lists`, in place, "
                            "so a feature has one role; returns None.")
                       .impl([](py::object new_list, py::object other_lists) {
                           for (auto other : other_lists) {
                               for (auto name : new_list) {
                                   if (py::reinterpret_borrow<py::object>(other).contains(name)) {
                                       other.attr("remove")(name);
                                   }
                               }
                           }
                       }));

    bridge::def(m, Function("guess_cont_cat_col", "data=None, names_col=None")
                       .impl(&guess_cont_cat_col)
                       .doc("Guess which columns are categorical and which continuous (continuous: "
                            "the NumPy integer and float types); returns (categorical names, "
                            "continuous names) as arrays."));

    bridge::def(
        m, Function("detect_mixed_types", "adataframe_or_series: Union[pd.DataFrame, pd.Series]")
               .doc("The names of the columns (or of the series) whose values mix types, as pandas "
                    "infers them (a 'mixed-' kind).")
               .returns("List[str]")
               .impl([](py::object data) {
                   py::object infer = bridge::import_attr("pandas.api.types", "infer_dtype");
                   auto mixed = [&](py::object values) {
                       return bridge::str(infer(values)).rfind("mixed-", 0) == 0;
                   };
                   py::list found;
                   if (py::isinstance(data, bridge::import_attr("pandas", "DataFrame"))) {
                       for (auto label : data.attr("columns")) {
                           if (mixed(data[label])) {
                               found.append(label);
                           }
                       }
                   } else if (mixed(data)) {
                       found.append(py::str(data.attr("name")));
                   }
                   return found;
               }));

    // Row positions of a training, a validation and a testing part.
    bridge::def(m, Function("split_dataset", "df, splits, random_seed")
                       .impl(&split_dataset)
                       .doc("Divide the rows of `df` into training, validation and testing "
                            "positions by the ratios `splits`, shuffled with `random_seed`; "
                            "returns three tuples of positions."));
    // The same positions as arrays: the builder takes rows with them directly, without a Python
    // integer per row.
    bridge::def(m, Function("_split_positions", "df, splits, random_seed")
                       .doc("The positions of split_dataset as three NumPy arrays.")
                       .impl([](py::object df, py::object splits, py::object random_seed) {
                           return split_positions(df, splits, random_seed);
                       }));

    bridge::def(m, Function("str_index", "index, use_int_bins: bool")
                       .doc("The text of a histogram bucket label: an interval's rounded midpoint "
                            "with `use_int_bins`, else its left edge rounded to two places; other "
                            "labels as their text.")
                       .returns("str")
                       .impl(&bridge::str_index));

    // Conditional target probabilities for concept drift, and shared bin edges for drift.
    bridge::def(
        m, Function("calculate_conditional_probs", "base_dataset: AbstractDataset, "
                                                   "comparison_dataset: AbstractDataset, "
                                                   "number_of_bins: int = 10")
               .returns("Dict[str, Tuple[np.ndarray, np.ndarray]]")
               .doc("Per feature, the base and the comparison table of P(target class | feature "
                    "class): one row per target class, one column per category or quantile bin "
                    "of the feature, classes in ascending order and a missing value last.")
               .impl([](py::object base, py::object comparison, py::object bins) {
                   return conditional_probs(base, comparison, bins).tables;
               }));
    bridge::def(m, Function("calculate_conditionals_from_counter",
                            "target_counter, feature_counter, target_values, feature_values")
                       .returns("np.ndarray")
                       .doc("The table of P(target class | feature class) of one dataset from "
                            "its two class counts and the classes of its rows.")
                       .impl(&conditionals_from_counter));
    bridge::def(
        m,
        Function("calculate_histogram_bin_breakpoints",
                 "base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, "
                 "feature_name: str, method='scott'")
            .returns("np.ndarray")
            .doc("Bin edges of a continuous feature shared by two datasets, from the Scott "
                 "rule (or the Rice rule with method='rice') over their pooled values.")
            .impl([](py::object base, py::object comparison, py::object name, py::object method) {
                const bool rice = method.equal(py::str("rice"));
                py::object count =
                    base.attr("number_of_samples") + comparison.attr("number_of_samples");
                // Two Spark datasets give the statistics from one Spark query; the module is
                // looked up (never imported), so PySpark stays out of every other road.
                py::object spark = bridge::import_attr("sys", "modules")
                                       .attr("get")("tamrix_helmsy.spark.calculation_handlers");
                if (!spark.is_none()) {
                    py::object pooled =
                        spark.attr("_pooled_statistics")(base, comparison, name, py::bool_(!rice));
                    if (!pooled.is_none()) {
                        py::tuple found = pooled.cast<py::tuple>();
                        return breakpoints_from(count, found[0], found[1], found[2], rice);
                    }
                }
                py::object deviation = py::none();
                if (!rice) {
                    deviation = base.attr("feature_combined_std")(comparison, "name"_a = name);
                }
                py::object builtins_max = bridge::builtin("max");
                py::object builtins_min = bridge::builtin("min");
                py::object high = builtins_max(base.attr("feature_max")(name),
                                               comparison.attr("feature_max")(name));
                py::object low = builtins_min(base.attr("feature_min")(name),
                                              comparison.attr("feature_min")(name));
                return breakpoints_from(count, deviation, low, high, rice);
            }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::utils
