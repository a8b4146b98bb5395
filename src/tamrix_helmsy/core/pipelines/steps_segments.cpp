// tamrix_helmsy.core.pipelines.steps: the segmentation steps. Segments by clusters, by the
// user's labels or by feature levels; a model fitted and evaluated per segment; the ranking of
// the biased segments.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bridge/arrays.hpp"
#include "bridge/columns_internal.hpp"
#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/metrics/group_comparison_internal.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"
#include "tamrix_helmsy/core/pipelines/segment_all_internal.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;
using metrics::comparison::GroupComparison;
using metrics::labels::equal_elements;

namespace {

constexpr const char *kGroupDefModes =
    "GetGroupLabelStep needs group_def: the segmentation modes to run, a list holding "
    "\"unsupervised\" (k-means clusters or the given cluster_labels), \"feature_level\" (one "
    "segment per level of each categorical feature) or both";
constexpr const char *kFailedSegmentMetrics = "Failed to calculate failed_fit_segment_labels";
constexpr const char *kNoSegmentBiasMetrics =
    "There is no segment_bias_metrics in pipeline.store during the execution of the "
    "RankBiasedSegmentsStep";

} // namespace

namespace {

// `name in group_def`, refusing a group_def that cannot say which modes it holds.
bool runs_mode(py::handle group_def, const char *name) {
    if (group_def.is_none()) {
        bridge::raise_value_error(std::string(kGroupDefModes) + " (got None).");
    }
    const int found = PySequence_Contains(group_def.ptr(), py::str(name).ptr());
    if (found < 0) {
        py::error_already_set error;
        if (!error.matches(PyExc_TypeError)) {
            throw error;
        }
        bridge::raise_from(PyExc_ValueError,
                           std::string(kGroupDefModes) + " (got " + bridge::repr(group_def) + ").",
                           error.value());
    }
    return found == 1;
}

// The text of a feature level in a rule: the encoder's value between double quotes when the
// encoder holds the feature, else the level itself.
std::string level_text(py::handle encoder, py::handle name, py::handle level) {
    if (!encoder.is_none() && PySequence_Contains(encoder.ptr(), name.ptr()) == 1) {
        // A label encoder translates integer codes; beside a fractional column the matrix holds
        // the code 2 as 2.0, which it refuses.
        py::object code = py::reinterpret_borrow<py::object>(level);
        if (py::isinstance(code, bridge::import_attr("numpy", "floating")) &&
            bridge::truthy(code.attr("is_integer")())) {
            code = bridge::builtin("int")(code);
        }
        py::list codes;
        codes.append(code);
        py::object value = encoder[name].attr("inverse_transform")(codes)[py::int_(0)];
        return "\"" + bridge::str(value) + "\"";
    }
    return bridge::str(level);
}

} // namespace

void group_labels(py::dict g, py::object self, py::object, py::object pipeline) {
    py::object group_def = self.attr("group_def");
    const bool unsupervised = runs_mode(group_def, "unsupervised");
    const bool feature_level = runs_mode(group_def, "feature_level");
    py::object cluster_labels = self.attr("cluster_labels");
    py::object nr_groups = self.attr("nr_groups");
    if (unsupervised && cluster_labels.is_none() && !nr_groups.is_none() &&
        bridge::compare(nr_groups, py::int_(0), Py_EQ)) {
        bridge::raise_value_error("GetGroupLabelStep needs nr_groups as a positive number of "
                                  "clusters, or None for 10 clusters (got " +
                                  bridge::repr(nr_groups) + ").");
    }
    if (unsupervised) {
        pipeline.attr("add_tag")("IdentifyBiasSources - groups by unsupervised labels");
    }
    if (feature_level) {
        pipeline.attr("add_tag")("IdentifyBiasSources - groups by feature levels");
    }
    py::object np = numpy();
    py::object store = pipeline.attr("store");
    py::dict masks, rules;
    py::list segment_names;
    py::object dataset = store.attr("dataset");
    const bool has_labels = py::hasattr(store, "all_segment_labels");
    py::object seg_index = py::int_(0);
    if (has_labels) {
        seg_index =
            bridge::builtin("int")(store.attr("all_segment_labels")[py::int_(-1)]) + py::int_(1);
    }
    py::object encoder = store.attr("get")("encoder", py::none());
    py::object cluster_data = split_part(dataset, training_rows(dataset), "features");
    auto add = [&](py::object mask, const std::string &rule) {
        segment_names.append(seg_index);
        masks[seg_index] = mask;
        rules[seg_index] = py::str(rule);
        seg_index = seg_index + py::int_(1);
    };
    if (unsupervised) {
        py::object labels;
        if (cluster_labels.is_none()) {
            py::dict kwargs;
            kwargs["seed"] = pipeline.attr("random_seed");
            if (!nr_groups.is_none()) {
                kwargs["nr_groups"] = nr_groups;
            }
            labels =
                bridge::call(g["generate_cluster_labels"], py::make_tuple(cluster_data), kwargs);
            store.attr("segmentation_function") = py::str("kmeans");
        } else {
            labels = np.attr("array")(cluster_labels);
            const std::size_t rows = py::len(cluster_data);
            const bool one_per_row =
                py::int_(labels.attr("ndim")).cast<int>() == 1 && py::len(labels) == rows;
            if (!one_per_row) {
                bridge::raise_value_error(
                    "GetGroupLabelStep got " + bridge::str(labels.attr("size")) +
                    " cluster_labels for the " + std::to_string(rows) +
                    " rows of the segmented split: give one label per row, in row order.");
            }
            store.attr("segmentation_function") = py::str("user_provided");
        }
        const std::string function = bridge::str(store.attr("segmentation_function"));
        for (py::handle value : np.attr("unique")(labels)) {
            add(equal_elements(labels, value), function + " segment " + bridge::str(value));
        }
    }
    if (feature_level) {
        py::list names = bridge::builtin("list")(dataset.attr("feature_names"));
        for (py::handle name : dataset.attr("categorical_features")) {
            py::object column = cluster_data[py::make_tuple(
                py::slice(py::none(), py::none(), py::none()), names.attr("index")(name))];
            const std::string prefix = "`" + bridge::str(name) + "` == ";
            for (py::handle level : np.attr("unique")(column)) {
                add(equal_elements(column, level), prefix + level_text(encoder, name, level));
            }
        }
    }
    if (py::len(masks) > 0) {
        merge_store_segments(store, masks, rules);
    }
    if (py::len(segment_names) > 0) {
        if (has_labels) {
            py::object stored = store.attr("all_segment_labels");
            stored.attr("extend")(segment_names);
            store.attr("all_segment_labels") = stored;
        } else {
            store.attr("all_segment_labels") = segment_names;
        }
    }
}

py::object cluster_labels_of(py::object data, py::object seed, py::dict kwargs) {
    py::object n = kwargs.attr("get")("nr_groups");
    if (n.is_none()) {
        n = py::int_(10);
    }
    py::object kmeans = bridge::import_attr("sklearn.cluster", "KMeans")("n_clusters"_a = n,
                                                                         "random_state"_a = seed);
    return numpy().attr("asarray")(kmeans.attr("fit")(data).attr("labels_"));
}

namespace {

// The positions of an integer array as a tuple of Python integers, made in one pass.
py::object as_tuple(py::handle positions) {
    py::object values = numpy().attr("ascontiguousarray")(positions, "dtype"_a = "int64");
    auto buffer = bridge::ArrayBuffer::of(values);
    const std::size_t n = buffer->shape(0);
    const auto *data = reinterpret_cast<const std::int64_t *>(buffer->data());
    py::tuple out(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *item = PyLong_FromLongLong(data[i]);
        if (item == nullptr) {
            throw py::error_already_set();
        }
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

} // namespace

void fit_segments(py::object self, py::object log, py::object pipeline) {
    py::object np = numpy();
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object model = self.attr("model");
    if (!bridge::truthy(model.attr("model_fitted"))) {
        model.attr("fit")(dataset.attr("features_training").attr("to_numpy")(),
                          dataset.attr("target_training").attr("to_numpy")());
    }
    const bool training = training_rows(dataset);
    py::object x = split_part(dataset, training, "features");
    py::object y = split_part(dataset, training, "target");
    py::object p = split_part(dataset, training, "protected");
    py::dict segment_data, fit_metrics, bias_metrics, bias_segment, bias_protected;
    py::list failed;
    py::object masks = store.attr("segment_masks");
    py::object all_rows = np.attr("arange")(py::len(x));
    py::list ratios;
    for (double ratio : {0.7, 0.3, 0.0}) {
        ratios.append(py::float_(ratio));
    }
    const bool per_segment_fit = bridge::truthy(self.attr("train_model_segment"));
    py::object split_positions =
        bridge::import_attr("tamrix_helmsy.core.datasets.utils", "_split_positions");
    // Float rows are taken natively, in parallel: NumPy's `x[rows]` of a column-ordered table.
    std::optional<NativeTable> x_native;
    if (py::int_(x.attr("ndim")).cast<int>() == 2 &&
        bridge::compare(x.attr("dtype"), np.attr("dtype")("float64"), Py_EQ)) {
        x = np.attr("ascontiguousarray")(x);
        x_native = native_table(x, py::int_(x.attr("shape")[py::int_(1)]).cast<std::size_t>());
    }
    kernels::parallel::Pool pool(x_native ? kernels::parallel::default_threads() : 1);
    auto rows_of = [&](py::object positions) -> py::object {
        if (!x_native) {
            return x[positions];
        }
        positions = np.attr("ascontiguousarray")(positions, "dtype"_a = "int64");
        const std::size_t n = py::len(positions);
        const std::size_t width = x_native->columns.size();
        py::object out = np.attr("empty")(py::make_tuple(n, width), "dtype"_a = "float64");
        auto from = bridge::ArrayBuffer::of(positions);
        auto to = bridge::ArrayBuffer::of(out, true);
        const std::span<const std::int64_t> rows(
            reinterpret_cast<const std::int64_t *>(from->data()), n);
        double *target = reinterpret_cast<double *>(to->data());
        py::gil_scoped_release release;
        seg::take_rows(x_native->columns, rows, target, &pool);
        return out;
    };
    for (py::handle item : masks) {
        py::object label = py::reinterpret_borrow<py::object>(item);
        py::object positions = all_rows[masks[label]];
        py::tuple parts;
        try {
            // The same positions as split_dataset gives, as arrays: the rows are taken from them
            // without a round trip through tuples.
            parts = split_positions(positions, ratios, py::int_(4));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            failed.append(label);
            continue;
        }
        py::object valid_rows = positions[parts[1]];
        py::object x_valid = rows_of(valid_rows);
        py::object segment_model = model;
        if (per_segment_fit) {
            py::object train_rows = positions[parts[0]];
            try {
                segment_model = bias::working_copy(model);
                segment_model.attr("fit")(rows_of(train_rows), y[train_rows]);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
                // A segment whose own fit failed has no model of its own to evaluate.
                failed.append(label);
                continue;
            }
        }
        try {
            py::object pred_valid = segment_model.attr("predict")(x_valid);
            segment_data[label] =
                py::make_tuple(as_tuple(parts[0]), as_tuple(parts[1]), pred_valid);
            py::dict entry;
            fit_metrics[label] = entry;
            py::object bias_params = store.attr("bias_params");
            GroupComparison groups(pred_valid, y[valid_rows], p[valid_rows], x_valid,
                                   bias_params.attr("privileged"), bias_params.attr("unprivileged"),
                                   bias_params.attr("positive_outcome_label"),
                                   bias_params.attr("negative_outcome_label"));
            for (py::handle metric_item : self.attr("fit_metrics")) {
                py::object metric = py::reinterpret_borrow<py::object>(metric_item);
                py::object name = metric.attr("__name__");
                py::object all_segment = groups.overall(metric).attr("value");
                entry[name] = py::make_tuple(all_segment, groups.side_by_side(metric)[name]);
            }
            py::object bias_metric = self.attr("bias_metric");
            py::object name = bias_metric.attr("__name__");
            bias_segment[label] = groups.overall(bias_metric).attr("value");
            bias_metrics[label] = groups.difference(bias_metric)[name];
            bias_protected[label] = groups.side_by_side(bias_metric)[name];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
            log_exception(log, kFailedSegmentMetrics, e);
            failed.append(label);
        }
    }
    write_entries(store, {{"segment_data", segment_data, true},
                          {"segment_fit_metrics", fit_metrics, true},
                          {"segment_bias_metrics", bias_metrics, true},
                          {"failed_fit_segment_labels", failed, true},
                          {"segment_bias_metrics_segment", bias_segment, true},
                          {"segment_bias_metrics_protected", bias_protected, true}});
}

void rank_biased_segments(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    record_thresholds(self, store, "RankBiasedSegmentsStep", {"cutoff"});
    std::optional<py::object> values =
        tolerating(PyExc_AttributeError, log, kNoSegmentBiasMetrics,
                   [&] { return py::object(store.attr("segment_bias_metrics")); });
    if (!values) {
        return;
    }
    store.attr("biased_segment_labels") = bridge::import_attr(
        "tamrix_helmsy.core.utils", "flag_biased_groups")(*values, self.attr("cutoff"));
}

// The nearest neighbours of every training row among the training rows (itself included), on
// standard-scaled features unless the step says otherwise.
void nearest_neighbors(py::object self, py::object log, py::object pipeline) {
    py::object store = pipeline.attr("store");
    record_thresholds(self, store, "NearestNeighborsStep", {"scale_data"});
    py::object dataset = store.attr("dataset");
    std::optional<py::object> matrix = tolerating(
        PyExc_AttributeError, log,
        "No dataset available at pipeline.store.dataset                for "
        "NearestNeighborsStep",
        [&] {
            return py::object(bridge::columns::computable_frame(dataset.attr("features_training"))
                                  .attr("to_numpy")());
        });
    if (!matrix) {
        return;
    }
    py::object x = *matrix;
    if (bridge::truthy(self.attr("scale_data"))) {
        x = bridge::import_attr("sklearn.preprocessing", "StandardScaler")().attr("fit_transform")(
            x);
    }
    py::object search = bridge::import_attr("sklearn.neighbors", "NearestNeighbors")(
        "n_neighbors"_a = self.attr("nr_neighbors"), "algorithm"_a = "ball_tree");
    search.attr("fit")(x);
    py::tuple found = search.attr("kneighbors")(x);
    py::dict neighbours;
    neighbours["indxs"] = found[1];
    neighbours["distances"] = found[0];
    store.attr("nearest_neighbors") = neighbours;
}

} // namespace tamrix_helmsy::core::pipelines::steps
