// tamrix_helmsy.core.pipelines.steps: the binning step. It computes NumPy's linear quantiles and
// digitises the columns natively, columns in parallel; what the kernel cannot read takes NumPy's
// road.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "kernels/binning.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;

namespace {

// Binning ------------------------------------------------------------------------------------

namespace binning = kernels::binning;

constexpr const char *kNothingToBin = "Nothing to bin, all columns have categorical data";

// The three feature frames of a dataset as the binning reads them: per split its frame, its row
// count and, when the NumPy array of the frame would be float64 or int64 (its columns' common
// type), that type; the columns are then read where they stand, without the frame's copy.
struct SplitFrame {
    py::object frame;
    std::size_t rows = 0;
    py::object common; // numpy dtype, or None for the NumPy road
    py::object array;  // the frame's NumPy array, made for the NumPy road only
};

SplitFrame split_frame(py::object frame) {
    py::object np = bridge::import_module("numpy");
    SplitFrame split{frame, py::len(frame), py::none(), py::none()};
    py::list dtypes = frame.attr("dtypes").attr("tolist")();
    if (py::len(dtypes) == 0) {
        return split;
    }
    py::object common = bridge::import_attr("pandas.core.dtypes.cast", "find_common_type")(dtypes);
    for (const char *plain : {"float64", "int64"}) {
        if (bridge::compare(common, np.attr("dtype")(plain), Py_EQ)) {
            split.common = np.attr("dtype")(plain);
        }
    }
    return split;
}

py::object numpy_array(SplitFrame &split) {
    if (split.array.is_none()) {
        split.array = split.frame.attr("to_numpy")();
    }
    return split.array;
}

py::object column_of(py::object array, std::size_t i) {
    return array[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
}

// A column for the kernel: float64 and int64 values are read in place, other numbers are first
// converted to `as_type` (the frame's common type, as its NumPy array would hold them).
binning::Source source_of(py::object values, py::object as_type, std::vector<py::object> &keep,
                          std::vector<std::unique_ptr<bridge::ArrayBuffer>> &held) {
    py::object np = bridge::import_module("numpy");
    py::object dtype = values.attr("dtype");
    if (!bridge::compare(dtype, np.attr("dtype")("float64"), Py_EQ) &&
        !bridge::compare(dtype, np.attr("dtype")("int64"), Py_EQ)) {
        values = np.attr("asarray")(values, "dtype"_a = as_type);
    }
    auto buffer = bridge::ArrayBuffer::of(values);
    if (!buffer || buffer->ndim() != 1 || buffer->itemsize() != 8 ||
        (buffer->kind() != 'f' && buffer->kind() != 'i')) {
        return {};
    }
    binning::Source source;
    source.kind =
        buffer->kind() == 'f' ? binning::Source::Kind::Float64 : binning::Source::Kind::Int64;
    source.data = buffer->data();
    source.stride = buffer->stride(0) / 8;
    source.size = buffer->shape(0);
    keep.push_back(values);
    held.push_back(std::move(buffer));
    return source;
}

// The quantile levels when the kernel can take them: a one-dimensional float64 array of numbers
// within [0, 1]; NumPy judges every other list.
std::optional<std::vector<double>> kernel_levels(py::object quantiles) {
    py::object np = bridge::import_module("numpy");
    py::object q = np.attr("asarray")(quantiles);
    if (!bridge::compare(q.attr("dtype"), np.attr("dtype")("float64"), Py_EQ) ||
        py::int_(q.attr("ndim")).cast<int>() != 1) {
        return std::nullopt;
    }
    std::vector<double> levels;
    for (py::handle item : q.attr("tolist")()) {
        const double level = py::reinterpret_borrow<py::float_>(item).cast<double>();
        if (!(level >= 0.0 && level <= 1.0)) {
            return std::nullopt;
        }
        levels.push_back(level);
    }
    return levels;
}

// NumPy's thresholds of a reference column: the quantiles of its present values.
py::object numpy_thresholds(py::object reference, py::object quantiles) {
    py::object np = bridge::import_module("numpy");
    py::object present = reference[bridge::import_attr("pandas", "notna")(reference)];
    return np.attr("quantile")(present, quantiles, "axis"_a = 0);
}

py::object numpy_digitize(py::object values, py::object thresholds) {
    return bridge::import_attr("numpy", "digitize")(values, thresholds, "right"_a = true);
}

} // namespace

void bin_dataset(py::object self, py::object log, py::object pipeline,
                 py::object make_binned_dataset) {
    py::object np = bridge::import_module("numpy");
    py::object dataset = pipeline.attr("store").attr("dataset");
    py::object feature_names = dataset.attr("feature_names");
    const std::size_t n = py::len(feature_names);
    const char *counts[] = {"number_of_training_samples", "number_of_validation_samples",
                            "number_of_testing_samples"};
    std::vector<py::object> matrices;
    for (const char *count : counts) {
        // Column-major, so that every column is one contiguous run that one thread fills.
        matrices.push_back(np.attr("empty")(py::make_tuple(dataset.attr(count), n),
                                            "dtype"_a = "float64", "order"_a = "F"));
    }
    py::object cont_cols = dataset.attr("continuous_features");
    py::dict feature_thresholds;
    if (cont_cols.is_none()) {
        log.attr("info")(kNothingToBin);
        return;
    }
    py::object binned_names = bridge::builtin("set")(cont_cols);
    std::vector<SplitFrame> splits;
    for (const char *frame : {"features_training", "features_validation", "features_testing"}) {
        splits.push_back(split_frame(dataset.attr(frame)));
    }
    const std::size_t reference_split = splits[0].rows > 0 ? 0 : 1;
    py::object quantiles = self.attr("binning_quantiles");
    std::optional<std::vector<double>> levels = kernel_levels(quantiles);
    // The kernel computes the thresholds only from a reference split that it can read.
    const bool kernel_thresholds = levels && !splits[reference_split].common.is_none();

    std::vector<py::object> keep;
    std::vector<std::unique_ptr<bridge::ArrayBuffer>> held;
    std::vector<binning::Job> jobs(n);
    std::vector<std::unique_ptr<bridge::ArrayBuffer>> outputs;
    for (std::size_t s = 0; s < 3; ++s) {
        outputs.push_back(bridge::ArrayBuffer::of(matrices[s], true));
    }
    std::vector<py::object> names;
    for (py::handle name : feature_names) {
        names.push_back(py::reinterpret_borrow<py::object>(name));
    }
    for (std::size_t i = 0; i < n; ++i) {
        binning::Job &job = jobs[i];
        job.bin = binned_names.contains(names[i]);
        for (std::size_t s = 0; s < 3; ++s) {
            SplitFrame &split = splits[s];
            if (split.rows == 0) {
                continue;
            }
            job.out[s] = reinterpret_cast<double *>(
                outputs[s]->data() + outputs[s]->stride(1) * static_cast<std::ptrdiff_t>(i));
            if (!split.common.is_none() && (!job.bin || kernel_thresholds)) {
                py::object column = split.frame.attr("iloc")[py::make_tuple(
                    py::slice(py::none(), py::none(), py::none()), py::int_(i))];
                job.splits[s] = source_of(column.attr("to_numpy")(), split.common, keep, held);
            }
        }
        if (job.bin && kernel_thresholds) {
            SplitFrame &split = splits[reference_split];
            py::object column = split.frame.attr(
                "iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
            // The reference values in the type the frame's array holds them in.
            job.reference =
                source_of(np.attr("asarray")(column.attr("to_numpy")(), "dtype"_a = split.common),
                          split.common, keep, held);
        }
    }
    {
        py::gil_scoped_release release;
        kernels::parallel::Pool pool(kernels::parallel::default_threads());
        binning::run(jobs, levels ? std::span<const double>(*levels) : std::span<const double>(),
                     &pool);
    }

    // What the kernel left: thresholds NumPy computes (or refuses), thresholds it must apply,
    // and the splits of other types.
    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    for (std::size_t i = 0; i < n; ++i) {
        binning::Job &job = jobs[i];
        py::object thresholds = py::none();
        if (job.bin) {
            if (kernel_thresholds && job.outcome != binning::Outcome::NoValues) {
                py::list values;
                for (const double value : job.thresholds) {
                    values.append(py::float_(value));
                }
                thresholds = np.attr("array")(values, "dtype"_a = "float64");
            } else {
                thresholds =
                    numpy_thresholds(column_of(numpy_array(splits[reference_split]), i), quantiles);
            }
            feature_thresholds[names[i]] = thresholds;
        }
        const bool kernel_binned =
            job.bin && kernel_thresholds && job.outcome == binning::Outcome::Done;
        for (std::size_t s = 0; s < 3; ++s) {
            if (splits[s].rows == 0) {
                continue;
            }
            if (job.splits[s].kind != binning::Source::Kind::None && (!job.bin || kernel_binned)) {
                continue;
            }
            py::object values = column_of(numpy_array(splits[s]), i);
            matrices[s][py::make_tuple(all_rows, py::int_(i))] =
                job.bin ? numpy_digitize(values, thresholds) : values;
        }
    }

    py::object list = bridge::builtin("list");
    py::dict col;
    col["features_col"] = dataset.attr("feature_names");
    col["cat_col"] = dataset.attr("categorical_features");
    col["cont_col"] = dataset.attr("continuous_features");
    py::object frame_cls = bridge::import_attr("pandas", "DataFrame");
    py::object columns = list(feature_names);
    std::vector<py::object> frames;
    for (const py::object &matrix : matrices) {
        frames.push_back(frame_cls(matrix, "columns"_a = columns));
    }
    py::object binned = make_binned_dataset(
        dataset, frames[0], dataset.attr("target_training"), dataset.attr("protected_training"),
        frames[1], dataset.attr("target_validation"), dataset.attr("protected_validation"),
        frames[2], dataset.attr("target_testing"), dataset.attr("protected_testing"), col,
        py::none());
    py::object store = pipeline.attr("store");
    store.attr("binned_dataset") = binned;
    store.attr("feature_thresholds") = feature_thresholds;
}

} // namespace tamrix_helmsy::core::pipelines::steps
