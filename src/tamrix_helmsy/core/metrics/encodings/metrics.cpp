// tamrix_helmsy.core.metrics.encodings.metrics: the encoding metric family. Two metrics compare
// a base set and a comparison set of embedding vectors, each given as a frame of an identifier
// column and a vector column: `encoding_drift`, the mean absolute shift of the mean vector, and
// `hypercube_iou`, the overlap of the two sets' bounding boxes over the bounding box of both.
//
// The family follows the metric family template; its members dispatch on the type of
// `base_embedding` (else `comparison_embedding`, else the first positional argument), and
// without a handler only a pandas DataFrame is accepted.
//
// Each set is read once into its per-dimension means, minima and maxima. When the vector
// column's cells are the row views of one float64 matrix (as the pandas embeddings dataset keeps
// them), a native kernel reads that block directly; otherwise the cells are stacked as they are
// (NumPy `vstack`, with its errors for ragged or empty columns) and the stacked matrix is read.
// The box of both sets is taken from the two boxes, which gives the values of stacking the sets.
//
// `hypercube_iou` takes its ratio from sums of logarithms of the extents over the dimensions
// where the sets together have a positive extent: a plain product of hundreds of extents
// underflows to 0 or overflows to inf in both volumes and would read as a perfect overlap.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/embeddings.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/metrics/encodings/summaries_internal.hpp"
#include "tamrix_helmsy/core/metrics/family_internal.hpp"

namespace tamrix_helmsy::core::metrics::encodings::metrics {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::Function;

namespace {

constexpr family::FamilyNames kFamily{"EncodingMetric",
                                      "ENCODING_METRICS_REGISTRY",
                                      "__ENCODING_METRIC_HANDLER_REGISTRY",
                                      "proxy_encoding_metric",
                                      "register_encoding_metric",
                                      "encoding_metric",
                                      "_with_encoding_handler",
                                      "reset_metric_registry",
                                      "ENCODING_METRICS",
                                      "base_embedding",
                                      "decorator",
                                      "comparison_embedding",
                                      true};

constexpr const char *kParams = "base_embedding, comparison_embedding, index_feature: str, **_";

py::object np() { return bridge::numpy(); }

// Per-dimension means, minima and maxima of one set of vectors.
struct Summary {
    py::object means;
    py::object mins;
    py::object maxs;
};

// A float64 block of `rows` x `cols` values whose rows are the cells of a vector column; the
// owner's buffer is held while the block is read.
struct Block {
    std::unique_ptr<bridge::ArrayBuffer> owner;
    py::object owner_object;
    const double *data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// The leading fields of NumPy's array object, as its public headers lay them out (unchanged
// from NumPy 1 to 2). Reading them spares a buffer export per cell, which costs microseconds
// each; the first cell's fields are checked against its exported buffer before any is trusted.
struct ArrayFields {
    PyObject_HEAD char *data;
    int nd;
    Py_ssize_t *dimensions;
    Py_ssize_t *strides;
    PyObject *base;
    PyObject *descr;
};

const ArrayFields &fields(PyObject *array) { return *reinterpret_cast<ArrayFields *>(array); }

// Whether `cell` exports a one-dimensional contiguous float64 buffer that its array fields
// describe alike.
bool float_vector(PyObject *cell) {
    Py_buffer view;
    if (PyObject_GetBuffer(cell, &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    const ArrayFields &f = fields(cell);
    const bool is_double = view.format != nullptr && (std::strcmp(view.format, "d") == 0 ||
                                                      std::strcmp(view.format, "<d") == 0 ||
                                                      std::strcmp(view.format, "=d") == 0);
    const bool ok = view.ndim == 1 && view.itemsize == 8 && is_double && view.strides[0] == 8 &&
                    view.buf == f.data && f.nd == 1 && f.dimensions[0] == view.shape[0] &&
                    f.strides[0] == 8 && view.shape[0] > 0;
    PyBuffer_Release(&view);
    return ok;
}

// The block behind a vector column when its cells are, in order, the consecutive rows of one
// C-contiguous float64 array: every cell an exact ndarray of the first cell's dtype and base,
// each starting where the one before ends, all inside the base's own buffer.
std::optional<Block> block_of(py::object column) {
    py::object values = column.attr("to_numpy")();
    auto cells = bridge::ArrayBuffer::of(values);
    if (!cells || cells->ndim() != 1 || cells->kind() != 'O' || cells->shape(0) == 0) {
        return std::nullopt;
    }
    PyTypeObject *ndarray = reinterpret_cast<PyTypeObject *>(np().attr("ndarray").ptr());
    const std::size_t rows = cells->shape(0);
    auto cell_at = [&](std::size_t i) {
        return *reinterpret_cast<PyObject **>(cells->data() +
                                              static_cast<std::ptrdiff_t>(i) * cells->stride(0));
    };
    PyObject *first = cell_at(0);
    if (Py_TYPE(first) != ndarray || !float_vector(first) || fields(first).base == nullptr) {
        return std::nullopt;
    }
    const ArrayFields &head = fields(first);
    const Py_ssize_t cols = head.dimensions[0];
    const std::size_t row_bytes = static_cast<std::size_t>(cols) * 8;
    for (std::size_t i = 1; i < rows; ++i) {
        PyObject *cell = cell_at(i);
        if (Py_TYPE(cell) != ndarray) {
            return std::nullopt;
        }
        const ArrayFields &f = fields(cell);
        if (f.data != head.data + i * row_bytes || f.nd != 1 || f.dimensions[0] != cols ||
            f.strides[0] != 8 || f.base != head.base || f.descr != head.descr) {
            return std::nullopt;
        }
    }
    Block block;
    block.owner_object = py::reinterpret_borrow<py::object>(head.base);
    block.owner = bridge::ArrayBuffer::of(head.base);
    if (!block.owner) {
        return std::nullopt;
    }
    std::size_t owner_bytes = block.owner->itemsize();
    for (int axis = 0; axis < block.owner->ndim(); ++axis) {
        owner_bytes *= block.owner->shape(axis);
    }
    const char *start = block.owner->data();
    if (head.data < start || head.data + rows * row_bytes > start + owner_bytes) {
        return std::nullopt;
    }
    block.data = reinterpret_cast<const double *>(head.data);
    block.rows = rows;
    block.cols = static_cast<std::size_t>(cols);
    return block;
}

// Means, minima and maxima of a row-major float64 block, by the native kernel.
Summary summarise(const double *data, std::size_t rows, std::size_t cols) {
    py::object empty = np().attr("empty");
    py::object sums = empty(cols, "dtype"_a = "float64");
    py::object mins = empty(cols, "dtype"_a = "float64");
    py::object maxs = empty(cols, "dtype"_a = "float64");
    auto sum_buffer = bridge::ArrayBuffer::of(sums, true);
    auto min_buffer = bridge::ArrayBuffer::of(mins, true);
    auto max_buffer = bridge::ArrayBuffer::of(maxs, true);
    {
        py::gil_scoped_release nogil;
        kernels::parallel::Pool pool(
            rows * cols < (1u << 16) ? 1u : kernels::parallel::default_threads(8));
        kernels::embeddings::summarise(data, rows, cols,
                                       reinterpret_cast<double *>(sum_buffer->data()),
                                       reinterpret_cast<double *>(min_buffer->data()),
                                       reinterpret_cast<double *>(max_buffer->data()), &pool);
    }
    // The mean is the sum divided by the count, as NumPy's.
    return {np().attr("true_divide")(sums, py::int_(rows)), mins, maxs};
}

} // namespace

struct SharedSummaries::Entries {
    struct Entry {
        py::object owner; // keeps the block's memory, so its address is not reused meanwhile
        const double *data;
        std::size_t rows, cols;
        py::object means, mins, maxs;
    };
    std::vector<Entry> list;
};

namespace {
thread_local SharedSummaries::Entries *shared_summaries = nullptr;

Summary block_summary(const Block &block, py::object owner) {
    if (shared_summaries != nullptr) {
        for (const auto &entry : shared_summaries->list) {
            if (entry.owner.is(owner) && entry.data == block.data && entry.rows == block.rows &&
                entry.cols == block.cols) {
                return {entry.means, entry.mins, entry.maxs};
            }
        }
    }
    Summary summary = summarise(block.data, block.rows, block.cols);
    if (shared_summaries != nullptr) {
        shared_summaries->list.push_back(
            {owner, block.data, block.rows, block.cols, summary.means, summary.mins, summary.maxs});
    }
    return summary;
}

Summary summary_of(py::object column) {
    if (auto block = block_of(column)) {
        return block_summary(*block, block->owner_object);
    }
    py::object matrix = np().attr("vstack")(column);
    auto buffer = bridge::ArrayBuffer::of(matrix);
    if (buffer && buffer->ndim() == 2 && buffer->kind() == 'f' && buffer->itemsize() == 8 &&
        buffer->stride(1) == 8 &&
        buffer->stride(0) == static_cast<std::ptrdiff_t>(8 * buffer->shape(1)) &&
        buffer->shape(0) > 0) {
        return summarise(reinterpret_cast<const double *>(buffer->data()), buffer->shape(0),
                         buffer->shape(1));
    }
    return {matrix.attr("mean")("axis"_a = 0), matrix.attr("min")("axis"_a = 0),
            matrix.attr("max")("axis"_a = 0)};
}

// The base and comparison vector columns: the base frame's first column other than the
// identifier column, and the comparison frame's column of that name.
std::pair<Summary, Summary> summaries(py::object base, py::object comparison,
                                      py::object index_feature) {
    py::list columns = bridge::builtin("list")(base.attr("columns"));
    columns.attr("remove")(index_feature);
    py::object embeddings_col = columns.attr("__getitem__")(py::int_(0));
    py::object base_column = base[embeddings_col];
    py::object comparison_column = comparison[embeddings_col];
    Summary first = summary_of(base_column);
    return {std::move(first), summary_of(comparison_column)};
}

py::object encoding_drift(py::object base, py::object comparison, py::object index_feature) {
    auto [b, c] = summaries(base, comparison, index_feature);
    py::object shift = np().attr("abs")(np().attr("subtract")(b.means, c.means));
    return bridge::builtin("float")(np().attr("mean")(shift));
}

std::vector<double> as_doubles(py::object values) {
    py::object array = np().attr("ascontiguousarray")(values, "dtype"_a = "float64");
    auto buffer = bridge::ArrayBuffer::of(array);
    const double *data = reinterpret_cast<const double *>(buffer->data());
    return std::vector<double>(data, data + buffer->shape(0));
}

py::object hypercube_iou(py::object base, py::object comparison, py::object index_feature) {
    auto [b, c] = summaries(base, comparison, index_feature);
    if (!bridge::compare(b.maxs.attr("shape"), c.maxs.attr("shape"), Py_EQ)) {
        // Vectors of different lengths cannot be stacked into one set.
        np().attr("vstack")(py::make_tuple(b.maxs, c.maxs));
    }
    py::object maximum = np().attr("maximum");
    py::object minimum = np().attr("minimum");
    const std::vector<double> joint =
        as_doubles(np().attr("subtract")(maximum(b.maxs, c.maxs), minimum(b.mins, c.mins)));
    const std::vector<double> overlap =
        as_doubles(np().attr("subtract")(minimum(b.maxs, c.maxs), maximum(b.mins, c.mins)));
    bool coincide = false;
    const double ratio = kernels::embeddings::box_overlap_ratio(joint.data(), overlap.data(),
                                                                joint.size(), coincide);
    if (coincide) {
        return py::int_(1);
    }
    return py::float_(ratio);
}

} // namespace

SharedSummaries::SharedSummaries() {
    if (shared_summaries == nullptr) {
        entries_ = std::make_unique<Entries>();
        shared_summaries = entries_.get();
    }
}

SharedSummaries::~SharedSummaries() {
    if (entries_) {
        shared_summaries = nullptr;
    }
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Encoding metrics: drift between two sets of embedding vectors";
    bridge::import_module_as(m, "pandas", "pd");
    family::define_family(m, kFamily);

    family::add_builtin_metric(
        m, kFamily,
        Function("encoding_drift", kParams)
            .returns("float")
            .doc("The mean, over the dimensions, of the absolute difference between the base and "
                 "the comparison mean vectors.")
            .impl([](py::object base, py::object comparison, py::object index_feature, py::dict) {
                return encoding_drift(base, comparison, index_feature);
            }));
    family::add_builtin_metric(
        m, kFamily,
        Function("hypercube_iou", kParams)
            .returns("float")
            .doc("The volume of the overlap of the two sets' bounding boxes over the volume of "
                 "the bounding box of both sets: 1 for coinciding boxes, 0.0 when they are "
                 "apart in a dimension.")
            .impl([](py::object base, py::object comparison, py::object index_feature, py::dict) {
                return hypercube_iou(base, comparison, index_feature);
            }));
    family::finish_family(m, kFamily);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.encodings.metrics",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::metrics::encodings::metrics
