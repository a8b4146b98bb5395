// What the simple and the bias Spark dataset builders share: the random split and emptiness
// check of `build`, the dataset arguments every builder hands on, and the docstrings of their
// class-level entry points.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "bridge/docs.hpp"
#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/builders/builder_internal.hpp"
#include "tamrix_helmsy/spark/datasets/frames_internal.hpp"

namespace tamrix_helmsy::spark::datasets::builders {

namespace py = pybind11;
using namespace pybind11::literals;

inline py::object spark_dataset_error() {
    return bridge::import_attr("tamrix_helmsy.spark.datasets.builders.simple_dataset_builder",
                               "DatasetError");
}

// Whether the weights of a random split give every row to one of the splits: Spark bounds split
// i by the running sums of the weights divided by their total, and keeps a row whose random
// number (at least 0, below 1) lies between the bounds; the rows are all placed when the last
// bound comes out exactly 1. The bounds are computed here as Spark computes them.
inline bool places_every_row(const std::vector<double> &weights) {
    double total = 0.0;
    for (double w : weights) {
        total += w;
    }
    double bound = 0.0;
    for (double w : weights) {
        bound += w / total;
    }
    return bound == 1.0;
}

// Steps before a builder constructs its dataset: one frame with split weights is split at
// random into the builder's three split frames, then a builder without a split holding rows is
// refused. The splits are looked at in order and only until one holds a row.
//
// A split of weight 0 holds no row, whatever the data: it becomes the split's frame limited to
// no rows, which Spark answers without sorting the source as the random split does for every
// read of a split. When the weights place every row, some split holds a row exactly when the
// source does, which one row of the source tells without the sort. Returns whether the splits
// are those of `feature_data` with every row placed: together they then hold its rows.
inline bool prepare_splits(py::object self) {
    py::object splits = self.attr("splits");
    py::object feature_data = self.attr("feature_data");
    bool all_placed = false;
    if (py::len(splits) > 0 && !feature_data.is_none()) {
        py::list weights;
        std::vector<double> values;
        for (py::handle w : splits) {
            py::object value = bridge::builtin("float")(w);
            weights.append(value);
            values.push_back(value.cast<double>());
        }
        std::vector<py::object> parts =
            bridge::unpack(feature_data.attr("randomSplit")(weights, self.attr("random_seed")), 3);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (values[i] == 0.0) {
                parts[i] = parts[i].attr("limit")(0);
            }
        }
        self.attr("training_data") = parts[0];
        self.attr("validation_data") = parts[1];
        self.attr("test_data") = parts[2];
        all_placed = places_every_row(values);
    }
    if (all_placed) {
        if (!bridge::truthy(feature_data.attr("isEmpty")())) {
            return true;
        }
    } else {
        for (const char *field : {"training_data", "validation_data", "test_data"}) {
            py::object frame = self.attr(field);
            // Whether a split holds a row needs one row, not a count of all of them.
            if (!frame.is_none() && !bridge::truthy(frame.attr("isEmpty")())) {
                return false;
            }
        }
    }
    bridge::raise(spark_dataset_error(), "No training, test or validation data provided.");
}

// The keyword arguments of the dataset a builder makes, taken from its fields as they are.
inline py::dict dataset_arguments(py::object self) {
    py::dict kwargs;
    const std::pair<const char *, const char *> fields[] = {
        {"training_data", "training_data"},
        {"validation_data", "validation_data"},
        {"testing_data", "test_data"},
        {"feature_names", "feature_names"},
        {"categorical_features", "categorical_features"},
        {"continuous_features", "continuous_features"},
        {"id_features", "id_features"},
        {"date_features", "date_features"},
        {"target_name", "target_name"},
        {"prediction_name", "prediction_name"},
        {"target_categorical", "target_categorical"}};
    for (const auto &[keyword, field] : fields) {
        kwargs[keyword] = self.attr(field);
    }
    return kwargs;
}

// Whether Spark computes the same rows from `frame` at every read (no random or other
// non-deterministic expression in its plan); false when it cannot tell.
inline bool deterministic(py::handle frame) {
    try {
        return bridge::truthy(
            frame.attr("_jdf").attr("queryExecution")().attr("analyzed")().attr("deterministic")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return false;
    }
}

// Hands a new dataset the distinct counts the kinds guess took over the frame of all rows
// (`_source_distinct`, set by the class-level constructor), when the dataset's splits are that
// frame's random split with every row placed: the union of the splits then holds the same rows,
// and the dataset's profile and histograms read the counts instead of counting again.
inline void pass_source_counts(py::object self, py::object dataset, bool whole_source) {
    py::object source = py::dict(self.attr("__dict__")).attr("get")("_source_distinct");
    if (!whole_source || source.is_none()) {
        return;
    }
    py::object frame = source[py::int_(0)];
    if (!frame.is(self.attr("feature_data")) || !deterministic(frame)) {
        return;
    }
    py::dict fields = dataset.attr("__dict__");
    py::object kept = fields.attr("get")("_distinct_kept");
    if (kept.is_none()) {
        kept = py::dict();
        fields["_distinct_kept"] = kept;
    }
    for (auto item : py::dict(source[py::int_(1)])) {
        kept[py::str(frames::quoted(item.first))] = item.second;
    }
}

// `build` of a Spark builder: the splits prepared, then `dataset_cls` made from the builder's
// fields, `extra` (the bias builder's protected fields) before the name.
inline py::object build_dataset(py::object self, py::handle dataset_cls, const py::dict &extra) {
    const bool whole_source = prepare_splits(self);
    py::dict kwargs = dataset_arguments(self);
    for (auto item : extra) {
        kwargs[item.first] = item.second;
    }
    kwargs["name"] = self.attr("name");
    py::object dataset = bridge::call(dataset_cls, py::tuple(), kwargs);
    pass_source_counts(self, dataset, whole_source);
    return dataset;
}

// The target column of one frame: the named one, which must be a column, or the last column
// when none is named (None or '').
inline py::object target_column(py::list columns, py::object target) {
    if (bridge::truthy(target)) {
        if (!columns.contains(target)) {
            bridge::raise(spark_dataset_error(),
                          "Target feature " + bridge::str(target) + " not present in dataframe.");
        }
        return target;
    }
    if (py::len(columns) == 0) {
        bridge::raise(PyExc_IndexError, "list index out of range");
    }
    return columns[py::len(columns) - 1];
}

// The parameter descriptions of the Spark entry points: the Spark meanings first, then the
// pandas builders' table for the names both share.
inline std::string spark_parameter_description(const std::string &name) {
    static const std::array<std::pair<const char *, const char *>, 12> own = {{
        {"features", "The Spark frame of all rows: features, the target column named by `label` "
                     "(and a prediction column named by `prediction`)."},
        {"target", "Must be None: the target of a Spark dataset is a column of `features`."},
        {"training_target", "Must be None: the target is a column of the training frame."},
        {"validation_target", "Must be None: the target is a column of the validation frame."},
        {"testing_target", "Must be None: the target is a column of the testing frame."},
        {"spark_df", "The Spark frame of all rows, split at random by build()."},
        {"splits", "The weights of the training, validation and testing splits."},
        {"predicted_feature", "The name of the column holding a model's predictions, if any."},
        {"register_creation", "Raise the dataset-created event (which stores the dataset's "
                              "record) once the dataset is built."},
        {"train_valid_test_splits",
         "The weights of the training, validation and testing splits (normalised to sum to 1)."},
        {"convert_date_cols", "Read the date features as timestamps (a text that does not parse "
                              "becomes null)."},
        {"datetime_format", "The format of the date texts ('' for Spark's default reading)."},
    }};
    for (const auto &[key, text] : own) {
        if (name == key) {
            return text;
        }
    }
    return core::datasets::builders::parameter_description(name);
}

// Numpydoc docstrings for a Spark builder's entry points; `built` names the dataset class.
inline void document_spark_entry_points(py::object cls, const std::string &built) {
    const std::string configured =
        " Arguments left out are taken from the 'dataset' section of the current argument "
        "configuration.";
    const std::string dataset = built + "\n    The dataset, built at once.\n";
    const std::string builder =
        "Builder\n    The configured builder, not built yet; call build() to make the "
        "dataset.\n";
    const std::array<std::array<std::string, 3>, 4> entry_points = {{
        {"dataset",
         "Build a dataset from one Spark frame holding the features and the target column: the "
         "rows are split at random." +
             configured,
         dataset},
        {"datasets",
         "Build a dataset from Spark frames split beforehand into training, validation and "
         "testing rows." +
             configured,
         dataset},
        {"from_spark_dataframe",
         "A builder configured from one Spark frame of all rows, with the feature kinds guessed "
         "where they are not given.",
         builder},
        {"from_split_spark_dataframes",
         "A builder configured from Spark frames split beforehand, with the feature kinds "
         "guessed where they are not given.",
         builder},
    }};
    for (const auto &[name, summary, returns] : entry_points) {
        py::object fn = py::dict(cls.attr("__dict__"))[py::str(name)];
        if (py::isinstance(fn, bridge::builtin("classmethod"))) {
            fn = fn.attr("__func__");
        }
        bridge::document(fn, summary, spark_parameter_description, returns);
    }
}

} // namespace tamrix_helmsy::spark::datasets::builders
