// What the simple and the bias dataset builders share: the choice between undivided and
// pre-split data in `build`, and the checks and joins of the one-call entry points.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::builders {

namespace py = pybind11;
using namespace pybind11::literals;

inline py::object dataset_error() {
    return bridge::import_attr("tamrix_helmsy.core.datasets.builders.simple_dataset_builder",
                               "DatasetError");
}

// The row positions of each split when the builder divides its undivided data itself, as
// integer arrays (an empty one stays an integer selection); none when it builds from pre-split
// data. Refuses a builder that holds no data at all.
inline std::optional<std::array<py::object, 3>> split_positions(py::object self) {
    py::object splits = self.attr("splits");
    py::object feature_data = self.attr("feature_data");
    std::array<py::object, 3> positions = {py::tuple(), py::tuple(), py::tuple()};
    if (py::len(splits) > 0 && py::len(feature_data) > 0) {
        // The positions as arrays: no Python integer per row.
        py::object parts =
            bridge::import_attr("tamrix_helmsy.core.datasets.utils",
                                "_split_positions")(feature_data, splits, self.attr("random_seed"));
        py::tuple unpacked = bridge::builtin("tuple")(parts);
        if (py::len(unpacked) != 3) {
            bridge::raise_value_error("expected 3 values to unpack, got " +
                                      std::to_string(py::len(unpacked)));
        }
        positions = {unpacked[0], unpacked[1], unpacked[2]};
    }
    const bool divided =
        py::len(positions[0]) > 0 || py::len(positions[1]) > 0 || py::len(positions[2]) > 0;
    if (!divided) {
        if (py::len(self.attr("training_data")) == 0 &&
            py::len(self.attr("validation_data")) == 0 && py::len(self.attr("test_data")) == 0) {
            bridge::raise(dataset_error(), "No training, test or validation data provided.");
        }
        return std::nullopt;
    }
    py::object asarray = bridge::import_attr("numpy", "asarray");
    for (py::object &p : positions) {
        p = asarray(p).attr("astype")("intp");
    }
    return positions;
}

// The rows of a frame or series at integer positions.
inline py::object rows_at(py::object values, py::object positions) {
    return values.attr("iloc")[positions];
}

// A split frame that was never given (no rows and no columns, as `reset` leaves it) is absent:
// the dataset then makes an empty split with the feature columns.
inline py::object given_frame(py::object frame) {
    if (py::len(frame) == 0 && py::len(frame.attr("columns")) == 0) {
        return py::none();
    }
    return frame;
}

inline std::string mixed_message(py::object columns, const std::string &tail) {
    return "Columns " + bridge::str(columns) + tail +
           " contain mixed types.Please fix this before creating a pandas dataset.";
}

// Refuses a frame or series with columns of mixed value types.
inline void refuse_mixed_types(py::object values, const std::string &tail) {
    py::object mixed =
        bridge::import_attr("tamrix_helmsy.core.datasets.utils", "detect_mixed_types")(values);
    if (py::len(mixed) != 0) {
        bridge::raise_value_error(mixed_message(mixed, tail));
    }
}

inline py::object concat_columns(py::object left, py::object right) {
    py::list parts;
    parts.append(left);
    parts.append(right);
    return bridge::import_attr("pandas", "concat")(parts, "axis"_a = 1);
}

// Features and target joined side by side, rows paired by position.
inline py::object joined_by_position(py::object features, py::object target) {
    return concat_columns(features.attr("reset_index")("drop"_a = true),
                          target.attr("reset_index")("drop"_a = true));
}

// The frames of `datasets`: each split's features, joined with its target when one is given.
// The mixed-type tests of the three feature frames come first, then each split's refusal of a
// target without features and its target's test.
inline std::array<py::object, 3> split_frames(const std::array<py::object, 3> &features,
                                              const std::array<py::object, 3> &targets) {
    const char *which[] = {"training", "validation", "testing"};
    for (int i = 0; i < 3; ++i) {
        if (!features[i].is_none()) {
            refuse_mixed_types(features[i], std::string(" of your ") + which[i] + " dataframe");
        }
    }
    std::array<py::object, 3> frames;
    for (int i = 0; i < 3; ++i) {
        if (targets[i].is_none()) {
            frames[i] = features[i];
            continue;
        }
        if (features[i].is_none()) {
            bridge::raise_value_error(std::string("No ") + which[i] + " features provided for " +
                                      which[i] + " target.");
        }
        refuse_mixed_types(targets[i], std::string(" of your ") + which[i] + " target dataframe");
        frames[i] = joined_by_position(features[i], targets[i]);
    }
    return frames;
}

} // namespace tamrix_helmsy::core::datasets::builders
