// tamrix_helmsy.core.datasets.utils: dataset utilities shared by the datasets, builders,
// measures and scans: frame fingerprints, the JSON encoder of frame values, the bounded
// least-recently-used cache and the feature-role helpers.
#include <Python.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/distinct.hpp"
#include "kernels/frame_hash.hpp"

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

} // namespace

void init(bridge::Module &m) {
    bridge::import_names(m, "collections", {"OrderedDict"});
    bridge::import_names(m, "collections.abc", {"MutableMapping"});
    bridge::import_names(m, "json", {"JSONEncoder"});
    bridge::import_names(m, "typing",
                         {"Any", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");

    py::object hash_columns = bridge::def(
        m, Function("hash_columns", "row: pd.Series").returns("int").impl(&hash_columns_impl));

    bridge::def(m, Function("hash_pandas_df", "df: pd.DataFrame")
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
        .property(
            Function("maxlen", "self").impl([](py::object self) { return self.attr("_maxlen"); }))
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
                       .impl([](py::object new_list, py::object other_lists) {
                           for (auto other : other_lists) {
                               for (auto name : new_list) {
                                   if (py::reinterpret_borrow<py::object>(other).contains(name)) {
                                       other.attr("remove")(name);
                                   }
                               }
                           }
                       }));

    // Column-kind guessing: a column is categorical when it has very few distinct values for
    // its length, or (for frames) when its type is not one of the plain numeric types.
    bridge::def(
        m, Function("guess_cont_cat_col", "data=None, names_col=None")
               .impl([](py::object data, py::object names_col) {
                   py::object np = bridge::import_module("numpy");
                   py::object frame_cls = bridge::import_attr("pandas", "DataFrame");
                   py::list numerics;
                   for (const char *name :
                        {"int16", "int32", "int64", "float16", "float32", "float64"}) {
                       numerics.append(py::str(name));
                   }
                   auto is_numeric = [&](py::object dtype) { return numerics.contains(dtype); };
                   py::list cat_col;
                   if (py::isinstance(data, frame_cls)) {
                       const std::size_t rows = py::len(data);
                       py::object labels = data.attr("columns").attr("values");
                       if (rows == 0 && py::len(labels) > 0) {
                           // No rows: the share of distinct values is a division by zero.
                           bridge::raise(PyExc_ZeroDivisionError, "division by zero");
                       }
                       // Fewer than one distinct value per thousand rows makes a column
                       // categorical, and so does a type outside the plain numeric ones; the
                       // count of distinct values stops as soon as the share is reached.
                       const std::size_t enough = rows / 1000 + 2;
                       std::size_t position = 0;
                       for (auto label : labels) {
                           py::object column = data.attr("iloc")[py::make_tuple(
                               py::slice(py::none(), py::none(), py::none()), position++)];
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
                           py::object ratio =
                               bridge::import_attr("operator", "truediv")(distinct, rows);
                           if (py::bool_(ratio < py::float_(0.001))) {
                               cat_col.append(names_col[py::int_(i)]);
                           }
                       }
                       if (!is_numeric(data.attr("dtype"))) {
                           cat_col = py::list(names_col.attr("copy")());
                       }
                   }
                   // Each name once, in the order of the columns: a set's order would change
                   // from one interpreter run to the next.
                   py::object dict = bridge::builtin("dict");
                   py::list cats = py::list(dict.attr("fromkeys")(cat_col));
                   py::list conts;
                   for (py::handle name : dict.attr("fromkeys")(names_col)) {
                       if (!cats.contains(name)) {
                           conts.append(name);
                       }
                   }
                   py::object str_type = bridge::builtin("str");
                   return py::make_tuple(np.attr("array")(cats, "dtype"_a = str_type),
                                         np.attr("array")(conts, "dtype"_a = str_type));
               }));

    bridge::def(
        m, Function("detect_mixed_types", "adataframe_or_series: Union[pd.DataFrame, pd.Series]")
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

    // Row positions of a training, a validation and a testing part, as arrays: the builder
    // takes rows with them directly, without a Python integer per row.
    bridge::def(m, Function("_split_positions", "df, splits, random_seed")
                       .doc("The positions of split_dataset as three NumPy arrays.")
                       .impl([](py::object df, py::object splits, py::object random_seed) {
                           return split_positions(df, splits, random_seed);
                       }));
    bridge::def(m, Function("split_dataset", "df, splits, random_seed")
                       .impl([](py::object df, py::object splits, py::object random_seed) {
                           py::tuple parts = split_positions(df, splits, random_seed);
                           py::object tuple = bridge::builtin("tuple");
                           return py::make_tuple(tuple(parts[0].attr("tolist")()),
                                                 tuple(parts[1].attr("tolist")()),
                                                 tuple(parts[2].attr("tolist")()));
                       }));

    bridge::def(m, Function("str_index", "index, use_int_bins: bool")
                       .returns("str")
                       .impl([](py::object index, py::object use_int_bins) -> py::object {
                           py::object interval = bridge::import_attr("pandas", "Interval");
                           if (!py::isinstance(index, interval)) {
                               return py::str(index);
                           }
                           py::object round = bridge::builtin("round");
                           py::object left = index.attr("left");
                           if (py::bool_(use_int_bins)) {
                               py::object right = index.attr("right");
                               py::object mid = left + (right - left) / py::int_(2);
                               return py::str(round(mid));
                           }
                           return py::str(round(left, 2));
                       }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::utils
