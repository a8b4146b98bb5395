// tamrix_helmsy.core.pipelines.steps: the resampling steps. The rows of biased, unbiased or
// user-defined segments rebalanced between the privileged and unprivileged groups, kept as a
// repaired dataset.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "tamrix_helmsy/core/metrics/labels_internal.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;
using metrics::labels::equal_elements;

// Resampling ---------------------------------------------------------------------------------

// One segment's rows rebalanced: per outcome whose two groups both have rows, the privileged and
// the unprivileged group each contribute `ratio` of the way from the smaller to the larger
// group's size, drawn with replacement. A fresh generator seeded with `random_seed` per call, and
// a fixed order of draws, make equal inputs give equal rows.
py::object resample_group(py::object data, py::object label, py::object protected_values,
                          py::object positive, py::object negative, py::object privileged,
                          py::object unprivileged, py::object ratio, py::object random_seed) {
    py::object np = numpy();
    py::object in_unprivileged = np.attr("isin")(protected_values, unprivileged);
    py::object in_privileged = np.attr("isin")(protected_values, privileged);
    py::object is_positive = equal_elements(label, positive);
    py::object is_negative = equal_elements(label, negative);
    // unprivileged positive, privileged positive, unprivileged negative, privileged negative
    std::array<py::object, 4> positions = {np.attr("flatnonzero")(in_unprivileged & is_positive),
                                           np.attr("flatnonzero")(in_privileged & is_positive),
                                           np.attr("flatnonzero")(in_unprivileged & is_negative),
                                           np.attr("flatnonzero")(in_privileged & is_negative)};
    // int(min * (1 - ratio) + max * ratio) in the operands' own arithmetic: exact for whole
    // ratios, truncated toward zero otherwise.
    auto target = [&](std::size_t a, std::size_t b) {
        py::int_ smaller(std::min(a, b));
        py::int_ larger(std::max(a, b));
        return bridge::builtin("int")(smaller * (py::int_(1) - ratio) + larger * ratio);
    };
    py::object rng = np.attr("random").attr("default_rng")("seed"_a = random_seed);
    std::array<py::object, 4> samples = positions;
    for (std::size_t outcome = 0; outcome < 2; ++outcome) {
        const std::size_t first = py::len(positions[2 * outcome]);
        const std::size_t second = py::len(positions[2 * outcome + 1]);
        py::object count = target(first, second);
        if (bridge::compare(count, py::int_(0), Py_GT) && first > 0 && second > 0) {
            for (std::size_t group = 2 * outcome; group < 2 * outcome + 2; ++group) {
                samples[group] =
                    rng.attr("choice")(positions[group], "size"_a = count, "replace"_a = true);
            }
        }
    }
    auto joined = [&](py::object values) {
        py::list parts;
        for (const py::object &sample : samples) {
            parts.append(values[sample]);
        }
        return np.attr("concatenate")(parts, "axis"_a = 0);
    };
    return py::make_tuple(joined(data), joined(label), joined(protected_values),
                          py::make_tuple(samples[0], samples[1], samples[2], samples[3]));
}

namespace {

constexpr const char *kNoBiasedLabels = "failed to retrieve a list of biased segments from "
                                        "pipeline.store.biased_segment_labels during step "
                                        "ResampleBiasedSegmentsStep";
constexpr const char *kNoSegmentLabels =
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and "
    "a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleUnbiasedSegmentsStep";
constexpr const char *kNoBiasedMask =
    "Failed to resample segment during                    ResampleBiasedSegmentsStep because "
    "there is no mask                    to define it in pipeline.store.segment_masks[seg]";
constexpr const char *kNoUnbiasedMask =
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to "
    "define it in pipeline.store.segment_masks[seg]";
constexpr const char *kMaskLength =
    "Length of mask for segment is shorter than the length of the training dataset";

// The segments a biased or unbiased step resamples: its own list, else the one derived from the
// store's labels, kept on the step for later runs. Nothing when the store lacks the labels (the
// error is logged).
std::optional<py::object> labels_to_resample(py::handle self, py::handle log, py::handle store,
                                             Resampled kind) {
    py::object given = self.attr("feature_list");
    if (!given.is_none()) {
        return given;
    }
    std::optional<py::object> labels;
    if (kind == Resampled::Biased) {
        labels = tolerating(PyExc_AttributeError, log, kNoBiasedLabels,
                            [&] { return py::object(store.attr("biased_segment_labels")); });
    } else {
        labels = tolerating(PyExc_AttributeError, log, kNoSegmentLabels, [&]() -> py::object {
            py::object all = store.attr("all_segment_labels");
            py::object biased = bridge::builtin("set")(store.attr("biased_segment_labels"));
            // The unflagged labels in the order the segmentation listed them, each once.
            py::dict unflagged;
            for (py::handle label : all) {
                if (!biased.contains(label)) {
                    unflagged[label] = py::none();
                }
            }
            return py::list(unflagged);
        });
    }
    if (labels) {
        self.attr("feature_list") = *labels;
    }
    return labels;
}

} // namespace

void resample_segments(py::object self, py::object log, py::object pipeline, Resampled kind,
                       py::object make_repaired) {
    static const std::array<const char *, 3> names = {
        "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep", "ResampleCustomSegmentsStep"};
    static const std::array<const char *, 3> tags = {"Repair - Resample biased groups",
                                                     "Repair - Resample unbiased groups",
                                                     "Repair - Resample user-defined groups"};
    const char *name = names[static_cast<std::size_t>(kind)];
    py::object store = pipeline.attr("store");
    record_thresholds(self, store, name, {"ratio_resample"});
    pipeline.attr("add_tag")(tags[static_cast<std::size_t>(kind)]);
    py::object bias_params = store.attr("bias_params");
    py::object positive = bias_params.attr("positive_outcome_label");
    py::object negative = bias_params.attr("negative_outcome_label");
    py::object privileged = bias_params.attr("privileged");
    py::object unprivileged = bias_params.attr("unprivileged");

    std::optional<py::object> labels;
    if (kind != Resampled::Custom) {
        labels = labels_to_resample(self, log, store, kind);
        if (!labels) {
            return;
        }
        if (kind == Resampled::Biased) {
            log.attr("info")("Biased Segments = " + bridge::str(*labels));
        }
    }
    py::list rows, targets, groups;
    py::dict positions;
    py::object dataset = store.attr("dataset");
    const bool training = training_rows(dataset);
    py::object data = split_part(dataset, training, "features");
    py::object target = split_part(dataset, training, "target");
    py::object protected_values = split_part(dataset, training, "protected");
    py::object ratio = self.attr("ratio_resample");

    auto resample = [&](py::handle segment, py::object mask) {
        py::object result =
            resample_group(data[mask], target[mask], protected_values[mask], positive, negative,
                           privileged, unprivileged, ratio, pipeline.attr("random_seed"));
        rows.append(result[py::int_(0)]);
        targets.append(result[py::int_(1)]);
        groups.append(result[py::int_(2)]);
        positions[segment] = result[py::int_(3)];
    };
    if (kind == Resampled::Custom) {
        const std::size_t source_rows = py::len(data);
        py::object masks = self.attr("segment_masks");
        if (masks.is_none()) {
            bridge::raise(PyExc_AttributeError,
                          "ResampleCustomSegmentsStep needs segment_masks: a mapping from segment "
                          "name to a boolean mask over the rows of the training split, got None");
        }
        for (py::handle item : masks.attr("items")()) {
            py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
            if (py::len(entry[1]) != source_rows) {
                log.attr("warning")(kMaskLength);
                continue;
            }
            resample(entry[0], entry[1]);
        }
    } else {
        const char *no_mask = kind == Resampled::Biased ? kNoBiasedMask : kNoUnbiasedMask;
        for (py::handle segment : *labels) {
            std::optional<py::object> masks = tolerating(PyExc_AttributeError, log, no_mask, [&] {
                return py::object(store.attr("segment_masks"));
            });
            if (!masks) {
                continue;
            }
            resample(segment, (*masks)[segment]);
        }
    }
    if (py::len(rows) == 0) {
        // Nothing flagged, or everything: there is no repaired training split to make.
        if (kind != Resampled::Custom) {
            log.attr("warning")(std::string("No segment to resample during ") + name +
                                ": no repaired dataset is added");
        }
        return;
    }
    py::object np = numpy();
    py::object pd = pandas();
    auto single_column = [&](py::list parts, py::object column) {
        py::list columns;
        columns.append(column);
        return pd
            .attr("DataFrame")(np.attr("concatenate")(parts, "axis"_a = 0), "columns"_a = columns)
            .attr("squeeze")("columns");
    };
    py::object x_train = pd.attr("DataFrame")(np.attr("concatenate")(rows, "axis"_a = 0),
                                              "columns"_a = dataset.attr("feature_names"));
    py::object y_train = single_column(targets, dataset.attr("target_name"));
    py::object protected_train = single_column(groups, dataset.attr("protected_name"));
    py::object repaired =
        make_repaired("parent_dataset"_a = dataset, "x_train_r"_a = x_train,
                      "y_train_r"_a = y_train, "protected_train_r"_a = protected_train,
                      "x_valid_r"_a = dataset.attr("features_validation"),
                      "y_valid_r"_a = dataset.attr("target_validation"),
                      "protected_valid_r"_a = dataset.attr("protected_validation"),
                      "x_test_r"_a = dataset.attr("features_testing"),
                      "y_test_r"_a = dataset.attr("target_testing"),
                      "protected_test_r"_a = dataset.attr("protected_testing"),
                      "col"_a = dataset.attr("col"), "name"_a = name);
    py::object repaired_datasets;
    try {
        repaired_datasets = store.attr("repaired_datasets");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) {
            throw;
        }
        store.attr("repaired_datasets") = py::list();
        repaired_datasets = store.attr("repaired_datasets");
    }
    repaired_datasets.attr("append")(repaired);
    store.attr("resampling_indx") = positions;
}

} // namespace tamrix_helmsy::core::pipelines::steps
