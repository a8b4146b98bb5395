// tamrix_helmsy.core.datasets.pandas.pandas_embeddings_dataset: item embeddings held in a pandas
// frame of two columns, the item column and "embedding" (one one-dimensional NumPy vector per
// row, in the common type of the input's embedding columns).
//
// Where every embedding column is a plain NumPy number column, the vectors are the rows of one
// C-contiguous matrix that the dataset owns (float64 columns are interleaved into it by a native
// kernel): each cell is a row view of that matrix, so the encoding metrics read the whole block
// at once instead of stacking the cells again. Other column kinds (nullable, category, object)
// keep the row-by-row road through pandas; both roads give arrays of the same type and values.
#include <memory>
#include <string>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/embeddings.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/datasets/embeddings_members_internal.hpp"

namespace tamrix_helmsy::core::datasets::pandas::pandas_embeddings_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kVectors = "embedding";
constexpr const char *kName = "_PandasEmbeddingsDataset__dataset_name";

py::object np() { return bridge::numpy(); }

// The kind of a plain NumPy dtype ('f', 'i', 'u', ...), or 0 for pandas' extension dtypes.
char numpy_kind(py::handle dtype) {
    if (!py::isinstance(dtype, np().attr("dtype"))) {
        return 0;
    }
    return bridge::str(dtype.attr("kind"))[0];
}

// The float64 columns at `positions` of `frame`, read in place (pandas hands out a column
// without copying it) and interleaved into a new row-major matrix; None when a column's values
// are no strided float64 array.
py::object gather_floats(py::object frame, py::list positions) {
    const std::size_t rows = py::len(frame);
    const std::size_t cols = py::len(positions);
    std::vector<std::unique_ptr<bridge::ArrayBuffer>> buffers;
    std::vector<const double *> columns;
    std::vector<std::ptrdiff_t> strides;
    py::object all_rows = bridge::builtin("slice")(py::none());
    for (py::handle position : positions) {
        py::object values =
            frame.attr("iloc")[py::make_tuple(all_rows, position)].attr("to_numpy")();
        auto buffer = bridge::ArrayBuffer::of(values);
        if (!buffer || buffer->ndim() != 1 || buffer->kind() != 'f' || buffer->itemsize() != 8 ||
            buffer->stride(0) % 8 != 0 || buffer->shape(0) != rows) {
            return py::none();
        }
        columns.push_back(reinterpret_cast<const double *>(buffer->data()));
        strides.push_back(buffer->stride(0) / 8);
        buffers.push_back(std::move(buffer));
    }
    py::object matrix = np().attr("empty")(py::make_tuple(rows, cols), "dtype"_a = "float64");
    auto out = bridge::ArrayBuffer::of(matrix, true);
    double *target = reinterpret_cast<double *>(out->data());
    {
        py::gil_scoped_release nogil;
        kernels::parallel::Pool pool(
            rows * cols < (1u << 16) ? 1u : kernels::parallel::default_threads(8));
        kernels::embeddings::gather_rows(columns.data(), strides.data(), rows, cols, target, &pool);
    }
    return matrix;
}

// The rows of `matrix` as an object array of row views (the same arrays NumPy's iteration
// gives).
py::object row_views(py::object matrix) {
    const std::size_t rows = py::len(matrix);
    py::object cells = np().attr("empty")(rows, "dtype"_a = "object");
    auto buffer = bridge::ArrayBuffer::of(cells, true);
    char *base = buffer->data();
    const std::ptrdiff_t stride = buffer->stride(0);
    for (std::size_t i = 0; i < rows; ++i) {
        PyObject *row = PySequence_GetItem(matrix.ptr(), static_cast<Py_ssize_t>(i));
        if (row == nullptr) {
            throw py::error_already_set();
        }
        PyObject **slot =
            reinterpret_cast<PyObject **>(base + static_cast<std::ptrdiff_t>(i) * stride);
        PyObject *old = *slot;
        *slot = row;
        Py_XDECREF(old);
    }
    return cells;
}

// The vectors of the embedding columns, one per row: row views of one owned matrix when every
// column is a plain NumPy number column, otherwise pandas' row aggregation.
py::object vectors(py::object embeddings, py::list positions, py::object index) {
    py::list dtypes = embeddings.attr("dtypes").attr("tolist")();
    bool all_float64 = true;
    bool all_numbers = true;
    for (py::handle position : positions) {
        py::object dtype = dtypes[position];
        const char kind = numpy_kind(dtype);
        all_numbers = all_numbers && (kind == 'f' || kind == 'i' || kind == 'u');
        all_float64 =
            all_float64 && kind == 'f' && py::int_(dtype.attr("itemsize")).cast<int>() == 8;
    }
    py::object series = bridge::pandas().attr("Series");
    py::object matrix = py::none();
    if (all_float64) {
        matrix = gather_floats(embeddings, positions);
    }
    py::object selected = py::none();
    if (matrix.is_none()) {
        selected = embeddings.attr(
            "iloc")[py::make_tuple(bridge::builtin("slice")(py::none()), positions)];
    }
    if (matrix.is_none() && all_numbers) {
        // The frame's own common type of the columns, copied into memory the dataset owns.
        matrix = np().attr("array")(selected.attr("to_numpy")(), "order"_a = "C", "copy"_a = true);
    }
    if (!matrix.is_none()) {
        return series(row_views(matrix), "index"_a = index, "dtype"_a = "object");
    }
    if (py::len(selected) == 0) {
        return series(py::list(), "index"_a = index, "dtype"_a = "object");
    }
    return selected.attr("agg")(np().attr("array"), "axis"_a = 1);
}

// Rows of `frame` whose `column` equals `value`; a missing comparison result selects nothing.
py::object rows_equal(py::object frame, py::object column, py::object value) {
    py::object mask = frame[column].attr("__eq__")(value);
    if (!bridge::str(mask.attr("dtype")).starts_with("bool")) {
        mask = mask.attr("fillna")(false).attr("astype")("bool");
    }
    return frame.attr("loc")[mask];
}

py::str checksum(py::dict g, py::object self) {
    return py::str(g["hash_pandas_df"](self.attr("data")));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Pandas embeddings dataset";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_names(m, "typing", {"Optional"});
    bridge::import_names(m, "pandas", {"DataFrame"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_embeddings_dataset",
                         {"AbstractEmbeddingsDataset", "EmbeddingsDatasetBackend"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"hash_pandas_df"});
    py::dict g = m.attr("__dict__");

    embeddings::add_identity(
        ClassDef("PandasEmbeddingsDataset")
            .bases("AbstractEmbeddingsDataset[DataFrame, np.ndarray]")
            .doc("Item embeddings in a pandas frame: one row per item, the item column and the "
                 "embedding columns, kept as the item column and one vector per row under "
                 "\"embedding\".")
            .method(
                Function("__init__", "self, embeddings: DataFrame, name: Optional[str] = None, "
                                     "item_col: str = 'item_id'")
                    .impl([](py::object self, py::object embeddings, py::object name,
                             py::object item_col) {
                        if (bridge::compare(item_col, py::str(kVectors), Py_EQ)) {
                            bridge::raise_value_error(
                                "The item column cannot be named \"embedding\": the dataset keeps "
                                "the vectors under that name. Rename the item column and pass its "
                                "new name as item_col.");
                        }
                        self.attr("_item_id") = item_col;
                        self.attr(kName) = name.is_none() ? py::str("anonymous") : name;
                        py::object data = bridge::pandas().attr("DataFrame")();
                        data[item_col] = embeddings[item_col].attr("copy")();
                        py::list positions;
                        py::list labels = bridge::builtin("list")(embeddings.attr("columns"));
                        for (std::size_t j = 0; j < py::len(labels); ++j) {
                            if (!bridge::compare(labels[j], item_col, Py_EQ)) {
                                positions.append(py::int_(j));
                            }
                        }
                        if (py::len(positions) == 0) {
                            bridge::raise_value_error(
                                "The embeddings frame has no embedding columns besides the item "
                                "column '" +
                                bridge::str(item_col) + "'.");
                        }
                        data[kVectors] = vectors(embeddings, positions, data.attr("index"));
                        self.attr("data") = data;
                    })),
        g, "PANDAS",
        "The decimal text of the frame hash of the items and their vectors "
        "(independent of row order and labels).",
        checksum, kName)
        .property(Function("items", "self")
                      .returns("DataFrame")
                      .doc("A new one-column frame of the item column, every row in order.")
                      .impl([](py::object self) {
                          py::list column;
                          column.append(self.attr("_item_id"));
                          return self.attr("data")[column];
                      }))
        .property(Function("number_of_items", "self")
                      .returns("int")
                      .doc("The number of rows (a repeated item counts once per row).")
                      .impl([](py::object self) { return py::int_(py::len(self.attr("data"))); }))
        .property(Function("embedding_values", "self")
                      .returns("DataFrame")
                      .doc("The stored frame itself: the item column and \"embedding\".")
                      .impl([](py::object self) -> py::object { return self.attr("data"); }))
        .method(Function("embedding_values_for", "self, item_id: int")
                    .returns("np.ndarray")
                    .doc("The vector of the first row whose item equals `item_id`; ValueError "
                         "when there is none.")
                    .impl([](py::object self, py::object item_id) -> py::object {
                        py::object rows =
                            rows_equal(self.attr("data"), self.attr("_item_id"), item_id);
                        try {
                            return rows[py::str(kVectors)].attr("iloc")[py::int_(0)];
                        } catch (py::error_already_set &error) {
                            if (!error.matches(PyExc_IndexError)) {
                                throw;
                            }
                            bridge::raise_from(PyExc_ValueError,
                                               "No item with id \"" + bridge::str(item_id) +
                                                   "\" in the dataset.",
                                               error.value());
                        }
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.pandas.pandas_embeddings_dataset", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::datasets::pandas::pandas_embeddings_dataset
