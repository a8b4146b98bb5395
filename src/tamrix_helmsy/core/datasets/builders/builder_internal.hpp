// What the simple and the bias dataset builders share: the choice between undivided and
// pre-split data in `build`, and the checks and joins of the one-call entry points.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <source_location>
#include <span>
#include <string>

#include "bridge/docs.hpp"
#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::builders {

namespace py = pybind11;
using namespace pybind11::literals;

inline py::object dataset_error() {
    return bridge::import_attr("tamrix_helmsy.core.datasets.builders.simple_dataset_builder",
                               "DatasetError");
}

// Arrays with their column names as frames for the frame-based operations: every array's column
// count is checked against the names first (`which` names each array in the message), then each
// becomes a frame with the names as columns. Row counts play no part.
template <std::size_t N>
std::array<py::object, N> array_frames(py::handle feature_names,
                                       const std::array<py::object, N> &arrays,
                                       const std::array<const char *, N> &which) {
    for (std::size_t i = 0; i < N; ++i) {
        py::int_ names(py::len(feature_names));
        if (!names.equal(arrays[i].attr("shape")[py::int_(1)])) {
            bridge::raise(dataset_error(),
                          std::string("The number of feature names does not match the number "
                                      "of columns in the ") +
                              which[i] + " array.");
        }
    }
    py::object frame = bridge::import_attr("pandas", "DataFrame");
    std::array<py::object, N> frames;
    for (std::size_t i = 0; i < N; ++i) {
        frames[i] = frame(arrays[i], "columns"_a = feature_names);
    }
    return frames;
}

// The keywords an array entry point passes on to its frame operation by the same names: those
// every entry point has, then `extra`.
inline py::dict frame_keywords(const bridge::NamedArgs &a,
                               std::initializer_list<const char *> extra = {}) {
    py::dict out;
    for (const char *name :
         {"target_feature", "prediction_feature", "cat_features", "cont_features", "id_features",
          "date_features", "convert_date_cols", "datetime_format", "dataset_name"}) {
        out[name] = a[name];
    }
    for (const char *name : extra) {
        out[name] = a[name];
    }
    return out;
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

// The split parts of the dataset a builder builds, into `kw` under the dataset's parameter names
// (`x_train`, `y_train`, [`protected_train`,] `prediction_train`, ... `prediction_test`): the
// rows of each split of the undivided data, or the splits as they were given. The protected
// values only with `with_protected`.
inline void add_split_parts(py::object self, py::dict kw, bool with_protected) {
    static constexpr const char *kSuffixes[] = {"_train", "_valid", "_test"};
    // The fields of the given splits: features, target, protected values, predictions.
    static constexpr const char *kGiven[3][4] = {
        {"training_data", "training_target", "protected_training_data", "training_prediction"},
        {"validation_data", "validation_target", "protected_validation_data",
         "validation_prediction"},
        {"test_data", "test_target", "protected_testing_data", "test_prediction"}};
    auto positions = split_positions(self);
    py::object predictions = positions ? py::object(self.attr("prediction_data")) : py::none();
    for (std::size_t s = 0; s < 3; ++s) {
        const std::string suffix = kSuffixes[s];
        py::object x, y, protected_values, prediction;
        if (positions) {
            const py::object &rows = (*positions)[s];
            x = rows_at(self.attr("feature_data"), rows);
            y = rows_at(self.attr("target_data"), rows);
            if (with_protected) {
                protected_values = rows_at(self.attr("protected_data"), rows);
            }
            prediction = predictions.is_none() ? py::none() : rows_at(predictions, rows);
        } else {
            x = given_frame(self.attr(kGiven[s][0]));
            y = self.attr(kGiven[s][1]);
            if (with_protected) {
                protected_values = self.attr(kGiven[s][2]);
            }
            prediction = self.attr(kGiven[s][3]);
        }
        kw[("x" + suffix).c_str()] = x;
        kw[("y" + suffix).c_str()] = y;
        if (with_protected) {
            kw[("protected" + suffix).c_str()] = protected_values;
        }
        kw[("prediction" + suffix).c_str()] = prediction;
    }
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

// A builder method `op(self, param)` that stores its argument in `field` and returns the builder.
struct FieldSetter {
    const char *op;
    const char *param;
    const char *field;
    const char *doc;
};

inline void add_field_setters(bridge::ClassDef &cls, std::span<const FieldSetter> setters,
                              std::source_location where = std::source_location::current()) {
    for (const FieldSetter &s : setters) {
        std::string field = s.field;
        cls.method(bridge::Function(s.op, std::string("self, ") + s.param, where)
                       .doc(s.doc)
                       .impl([field](py::object self, py::object value) {
                           self.attr(field.c_str()) = value;
                           return self;
                       }));
    }
}

// `bias_params` of a bias builder: the given setting, or a BiasParams (of `module`) made from the
// fields.
inline py::object given_or_new_bias_params(py::handle module, py::object bias_params,
                                           py::object protected_name, py::object privileged,
                                           py::object unprivileged, py::object positive,
                                           py::object negative) {
    if (!bias_params.is_none()) {
        return bias_params;
    }
    return module.attr("BiasParams")("protected"_a = protected_name, "privileged"_a = privileged,
                                     "unprivileged"_a = unprivileged,
                                     "positive_outcome_label"_a = positive,
                                     "negative_outcome_label"_a = negative);
}

// The docstrings of the builders' class-level entry points, in numpydoc form: a summary per
// entry point and one description per parameter name, shared by both builders.
inline std::string parameter_description(const std::string &name) {
    static const std::map<std::string, std::string> table = {
        {"features", "The frame of the data: features and, unless `target` holds it, the target "
                     "column named by `label` (and a prediction column named by `prediction`)."},
        {"target", "The target values as a frame (or series) of their own, joined to `features` "
                   "by row label; `label` then names its column."},
        {"label", "The name of the target column."},
        {"prediction", "The name of the column holding a model's predictions, if any."},
        {"cat_col", "Names of the categorical features; the others are guessed from their types."},
        {"cont_col", "Names of the continuous features; the others are guessed from their types."},
        {"id_col", "Names of the features that hold identifiers."},
        {"date_col", "Names of the features that hold dates."},
        {"train_valid_test_splits",
         "The shares of the rows for training, validation and testing (normalised to sum to 1)."},
        {"random_seed", "The seed of the random division of the rows into the splits."},
        {"convert_date_cols", "Read the date features as datetimes."},
        {"datetime_format", "The format of the dates for reading them ('' to infer it)."},
        {"name", "The dataset's name."},
        {"dataset_name", "The dataset's name."},
        {"register_creation", "Accepted for compatibility; it has no effect."},
        {"training_features", "The features (and target column) of the training split."},
        {"training_target", "The target of the training split as a frame of its own."},
        {"validation_features", "The features (and target column) of the validation split."},
        {"validation_target", "The target of the validation split as a frame of its own."},
        {"testing_features", "The features (and target column) of the testing split."},
        {"testing_target", "The target of the testing split as a frame of its own."},
        {"x", "The undivided data: features, target column and optional prediction column."},
        {"training", "The training split: features, target column and optional predictions."},
        {"validation", "The validation split: features, target column and optional predictions."},
        {"testing", "The testing split: features, target column and optional predictions."},
        {"feature_names", "The names of the array's columns, in order."},
        {"target_feature", "The name of the target column."},
        {"prediction_feature", "The name of the column holding a model's predictions, if any."},
        {"cat_features", "Names of the categorical features; the others are guessed."},
        {"cont_features", "Names of the continuous features; the others are guessed."},
        {"id_features", "Names of the features that hold identifiers."},
        {"date_features", "Names of the features that hold dates."},
        {"bias_params", "The protected attribute, its privileged and unprivileged values and the "
                        "outcome labels (a BiasParams); from the 'dataset' configuration section "
                        "when left out."},
        {"remove_protected_from_features",
         "Keep the protected attribute out of the features the model sees."},
        {"protected_feature", "The name of the column holding the protected attribute."},
        {"retain_protected_feature", "Keep the protected attribute among the features."},
        {"protected", "The name of the protected attribute."},
        {"privileged", "The values of the protected attribute of the privileged group."},
        {"unprivileged", "The values of the protected attribute of the unprivileged group."},
        {"positive_outcome_label", "The label value of the positive outcome."},
        {"negative_outcome_label", "The label value of the negative outcome."},
    };
    auto found = table.find(name);
    return found == table.end() ? std::string() : found->second;
}

// Gives the entry points of a builder class their numpydoc docstrings; `dataset_kind` names
// what the one-call entry points build ("SimpleDataset" or "BiasDataset").
inline void document_entry_points(py::object cls, const std::string &dataset_kind) {
    const std::string built = dataset_kind + "\n    The dataset, built at once, with its training, "
                                             "validation and testing splits.\n";
    const std::string configured =
        " Arguments left out are taken from the 'dataset' section of the current argument "
        "configuration.";
    const std::string builder = "Builder\n    The configured builder; call build() to make the "
                                "dataset.\n";
    const std::array<std::array<std::string, 3>, 6> entry_points = {{
        {"dataset",
         "Build a dataset from one frame holding the features and the target: the "
         "rows are divided into the splits at random." +
             configured,
         built},
        {"datasets",
         "Build a dataset from frames divided beforehand into training, validation "
         "and testing splits." +
             configured,
         built},
        {"from_dataframe",
         "A builder configured from one undivided frame (a copy of it is "
         "converted; the caller's frame is not changed).",
         builder},
        {"from_split_dataframes",
         "A builder configured from frames divided beforehand into "
         "training, validation and testing splits.",
         builder},
        {"from_nparray",
         "A builder configured from one undivided two-dimensional array and its "
         "column names.",
         builder},
        {"from_split_nparrays",
         "A builder configured from three arrays divided beforehand into "
         "training, validation and testing splits.",
         builder},
    }};
    for (const auto &[name, summary, returns] : entry_points) {
        py::object fn = py::dict(cls.attr("__dict__"))[py::str(name)];
        if (py::isinstance(fn, bridge::builtin("classmethod")) ||
            py::isinstance(fn, bridge::builtin("staticmethod"))) {
            fn = fn.attr("__func__");
        }
        bridge::document(fn, summary, parameter_description, returns);
    }
}

} // namespace tamrix_helmsy::core::datasets::builders
