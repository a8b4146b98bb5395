// tamrix_helmsy.core.datasets.builders.simple_dataset_builder: the fluent builder of pandas
// simple datasets, its frame and array entry points, and the error for data that cannot make a
// dataset.
#include <Python.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/builders/builder_internal.hpp"

namespace tamrix_helmsy::core::datasets::builders::simple_dataset_builder {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;

namespace {

std::shared_ptr<py::object> g_error = std::make_shared<py::object>();

[[noreturn]] void raise_dataset_error(const std::string &message) {
    bridge::raise(*g_error, message);
}

bool contains(py::handle seq, py::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// Position of the named prediction column, -1 when none is named; a name that is no column of
// the frame is refused.
long prediction_position(py::handle columns, py::handle prediction_feature) {
    if (prediction_feature.is_none()) {
        return -1;
    }
    if (!contains(columns, prediction_feature)) {
        raise_dataset_error("Prediction feature " + bridge::str(prediction_feature) +
                            " not present in dataframe.");
    }
    return columns.attr("get_loc")(prediction_feature).cast<long>();
}

// The columns left out of the features: the target's and, when there is one, the prediction's.
py::list excluded_columns(py::handle columns, long target_col_idx, long prediction_col_idx) {
    py::list exclude_cols;
    exclude_cols.append(columns[py::int_(target_col_idx)]);
    if (prediction_col_idx >= 0) {
        exclude_cols.append(columns[py::int_(prediction_col_idx)]);
    }
    return exclude_cols;
}

// Last steps shared by the frame entry points: a target that is not categorical is marked
// continuous, and the dataset gets its name when one was given.
py::object finish_builder(py::object builder, py::handle cat_features_target,
                          py::handle dataset_name) {
    if (py::len(cat_features_target) == 0) {
        builder.attr("set_continuous_target")();
    }
    if (!dataset_name.is_none()) {
        builder.attr("add_name")(dataset_name);
    }
    return builder;
}

py::object builtin(const char *name) { return bridge::builtin(name); }

// Plain Python values for the entries of a NumPy array of names (text scalars of NumPy print
// as np.str_(...) in messages and lists otherwise).
py::object plain_names(py::object names) {
    if (py::isinstance(names, bridge::import_attr("numpy", "ndarray"))) {
        return names.attr("tolist")();
    }
    return names;
}

py::object empty_frame() { return bridge::import_attr("pandas", "DataFrame")(); }
py::object empty_int_series() {
    return bridge::import_attr("pandas", "Series")("dtype"_a = "int64");
}

bool has_duplicate_labels(py::object frame) {
    py::object columns = frame.attr("columns");
    return py::len(columns.attr("unique")()) != py::len(columns);
}

py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// Positional rows [start, stop) of a frame or series.
py::object row_range(py::object obj, long start, long stop) {
    return obj.attr("iloc")[py::slice(py::int_(start), py::int_(stop), py::none())];
}

// Rows [start, stop) of one column (by position) of a frame, as a series.
py::object column_rows(py::object frame, long start, long stop, py::object position) {
    return frame.attr(
        "iloc")[py::make_tuple(py::slice(py::int_(start), py::int_(stop), py::none()), position)];
}

// The roles: the categorical names start from the caller's list (or a guess), lose the target,
// then the identifier and date names.
py::object categorical_names(py::object feature_data, py::object cat_features,
                             py::object cat_features_auto, py::object cont_features,
                             py::object id_features, py::object date_features, py::object guess) {
    py::object set = builtin("set");
    py::object sorted = builtin("sorted");
    if (cat_features.is_none() && cont_features.is_none()) {
        py::tuple guessed = guess(feature_data, feature_data.attr("columns"));
        cat_features_auto = guessed[0].attr("tolist")();
    } else if (cat_features.is_none()) {
        // The labels that are not continuous, in the frame's column order (stable between
        // runs, unlike a set's order).
        py::object continuous = set(cont_features);
        py::list remaining;
        for (auto label : feature_data.attr("columns")) {
            if (!continuous.contains(label)) {
                remaining.append(label);
            }
        }
        cat_features_auto = remaining;
    }
    if (!id_features.is_none()) {
        cat_features_auto = sorted(set(cat_features_auto).attr("difference")(set(id_features)));
    }
    if (!date_features.is_none()) {
        cat_features_auto = sorted(set(cat_features_auto).attr("difference")(set(date_features)));
    }
    return cat_features_auto;
}

void check_categorical(py::object cat_features_auto, py::object reference) {
    py::object known = builtin("set")(reference);
    for (auto name : cat_features_auto) {
        if (!contains(known, name)) {
            raise_dataset_error(
                "Categorical features specified that are not present in dataframe.");
        }
    }
}

// Checks the role names against the feature names; the message lists the missing ones.
void check_roles(py::object self, py::object names) {
    py::object set = builtin("set");
    py::object missing = set(names).attr("difference")(set(self.attr("feature_names")));
    if (py::len(missing) != 0) {
        raise_dataset_error("The features " + bridge::repr(missing) + " are not in the set");
    }
}

void refill(py::object target, py::object values) {
    target.attr("clear")();
    target.attr("extend")(values);
}

// The names of `feature_names` that belong to none of the given role lists, each once, in the
// order of the feature names.
py::list remaining_names(py::object self, std::vector<const char *> roles) {
    py::object set = builtin("set");
    py::object taken = set();
    for (const char *role : roles) {
        taken = taken.attr("union")(self.attr(role));
    }
    py::list rest;
    py::object seen = set();
    for (auto name : self.attr("feature_names")) {
        if (!contains(taken, name) && !contains(seen, name)) {
            rest.append(name);
            seen.attr("add")(name);
        }
    }
    return rest;
}

// The columns of `frame` other than `excluded`, in their order, sharing the frame's data: the
// columns are dropped from a shallow copy, which leaves the frame itself as it was.
py::object without_columns(py::object frame, py::list excluded) {
    py::object kept = frame.attr("copy")("deep"_a = false);
    for (py::handle label : excluded) {
        if (kept.attr("columns").contains(label)) {
            kept.attr("__delitem__")(label);
        }
    }
    return kept;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Builder of pandas simple datasets";
    bridge::import_names(m, "collections", {"OrderedDict"});
    bridge::import_names(m, "typing", {"List", "Optional", "Tuple"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.config",
                         {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.simple_dataset", {"SimpleDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset",
                         {"SimplePandasDataset"});
    bridge::import_names(
        m, "tamrix_helmsy.core.datasets.utils",
        {"detect_mixed_types", "ensure_mutual_exclusion", "guess_cont_cat_col", "split_dataset"});

    *g_error = ClassDef("DatasetError")
                   .doc("Error of the dataset builders: data or settings from which no dataset can "
                        "be built.")
                   .bases("Exception")
                   .build(m);

    py::object pd = m.attr("pd");
    py::object np = m.attr("np");
    py::object exclusion = m.attr("ensure_mutual_exclusion");
    py::object guess = m.attr("guess_cont_cat_col");
    py::object dataset_cls = m.attr("SimplePandasDataset");
    auto builder_cls = std::make_shared<py::object>();

    ClassDef cls("SimpleDatasetBuilder");
    cls.doc("Fluent builder of pandas simple datasets: the one-call entry points dataset() and "
            "datasets() build from frames; the setters fill a builder and build() makes the "
            "dataset.");

    cls.method(Function("__init__", "self").impl([](py::object self) { self.attr("reset")(); }));

    cls.method(
        Function("reset", "self")
            .doc("Forget all data and settings, back to an empty builder; returns the builder.")
            .impl([](py::object self) {
                self.attr("feature_data") = empty_frame();
                self.attr("target_data") = empty_int_series();
                self.attr("prediction_data") = py::none();
                self.attr("name") = py::str("");
                self.attr("training_data") = empty_frame();
                self.attr("validation_data") = empty_frame();
                self.attr("test_data") = empty_frame();
                self.attr("training_target") = empty_int_series();
                self.attr("validation_target") = empty_int_series();
                self.attr("test_target") = empty_int_series();
                self.attr("training_prediction") = py::none();
                self.attr("validation_prediction") = py::none();
                self.attr("test_prediction") = py::none();
                self.attr("feature_names") = py::list();
                self.attr("categorical_features") = py::list();
                self.attr("continuous_features") = py::list();
                self.attr("date_features") = py::list();
                self.attr("id_features") = py::list();
                self.attr("target_name") = py::str("");
                self.attr("prediction_name") = py::none();
                self.attr("target_categorical") = py::bool_(true);
                self.attr("prediction_categorical") = py::bool_(true);
                self.attr("splits") = py::tuple();
                return self;
            }));

    const FieldSetter setters[] = {
        {"add_name", "dataset_name: str", "name",
         "Set the name of the dataset to build; returns the builder."},
        {"add_target_name", "target_name: str", "target_name",
         "Set the name of the target column; returns the builder."},
        {"add_prediction_name", "prediction_name: str", "prediction_name",
         "Set the name of the prediction column; returns the builder."},
        {"add_feature_names", "feature_names: List[str]", "feature_names",
         "Set the names of the features; returns the builder."},
        {"add_feature_data", "feature_data: pd.DataFrame", "feature_data",
         "Set the features of the undivided data (build() splits them); returns the builder."},
        {"add_target_data", "target_data: pd.Series", "target_data",
         "Set the target of the undivided data; returns the builder."},
        {"add_prediction_data", "prediction_data: pd.Series", "prediction_data",
         "Set the model's predictions of the undivided data; returns the builder."},
        {"add_feature_training_data", "training_data: pd.DataFrame", "training_data",
         "Set the features of the training split; returns the builder."},
        {"add_target_training_data", "target_training_data: pd.Series", "training_target",
         "Set the target of the training split; returns the builder."},
        {"add_prediction_training_data", "training_data: pd.Series", "training_prediction",
         "Set the predictions of the training split; returns the builder."},
        {"add_feature_validation_data", "validation_data: pd.DataFrame", "validation_data",
         "Set the features of the validation split; returns the builder."},
        {"add_target_validation_data", "target_validation_data: pd.Series", "validation_target",
         "Set the target of the validation split; returns the builder."},
        {"add_prediction_validation_data", "validation_data: pd.Series", "validation_prediction",
         "Set the predictions of the validation split; returns the builder."},
        {"add_feature_test_data", "test_data: pd.DataFrame", "test_data",
         "Set the features of the testing split; returns the builder."},
        {"add_target_test_data", "target_test_data: pd.Series", "test_target",
         "Set the target of the testing split; returns the builder."},
        {"add_prediction_test_data", "test_data: pd.Series", "test_prediction",
         "Set the predictions of the testing split; returns the builder."},
    };
    add_field_setters(cls, setters);
    const std::pair<const char *, std::pair<const char *, bool>> flags[] = {
        {"set_categorical_target", {"target_categorical", true}},
        {"set_continuous_target", {"target_categorical", false}},
        {"set_categorical_prediction", {"prediction_categorical", true}},
        {"set_continuous_prediction", {"prediction_categorical", false}},
    };
    for (const auto &[op, what] : flags) {
        std::string field = what.first;
        const bool value = what.second;
        const std::string doc =
            std::string("Mark the ") + (field == "target_categorical" ? "target" : "predictions") +
            " as " + (value ? "categorical" : "continuous") + "; returns the builder.";
        cls.method(Function(op, "self").doc(doc).impl([field, value](py::object self) {
            self.attr(field.c_str()) = py::bool_(value);
            return self;
        }));
    }

    cls.method(
        Function("add_train_test_valid_splits",
                 "self, train_valid_test_splits: Tuple[float, float, float] = "
                 "(0.6, 0.2, 0.2), random_seed=2")
            .doc("Set the shares of the rows for training, validation and testing (normalised to "
                 "sum to 1) and the random seed of the division; returns the builder.")
            .impl([](py::object self, py::object splits, py::object random_seed) {
                py::object split_sum = py::int_(0);
                py::object add = bridge::import_attr("operator", "add");
                py::object truediv = bridge::import_attr("operator", "truediv");
                for (auto value : splits) {
                    split_sum = add(split_sum, value);
                }
                if (!split_sum.equal(py::float_(1.0))) {
                    py::list norm;
                    for (auto value : splits) {
                        norm.append(truediv(value, split_sum));
                    }
                    if (py::len(norm) < 3) {
                        bridge::raise(PyExc_IndexError, "list index out of range");
                    }
                    self.attr("splits") = py::make_tuple(norm[0], norm[1], norm[2]);
                } else {
                    self.attr("splits") = splits;
                }
                self.attr("random_seed") = random_seed;
                return self;
            }));

    cls.method(Function("add_categorical_features", "self, categorical_features: List[str]")
                   .doc("Set the categorical features; the remaining features become continuous. "
                        "Returns the builder.")
                   .impl([exclusion](py::object self, py::object names) {
                       names = plain_names(names);
                       check_roles(self, names);
                       py::object cat = self.attr("categorical_features");
                       py::object cont = self.attr("continuous_features");
                       refill(cat, names);
                       py::list others;
                       others.append(cont);
                       others.append(self.attr("id_features"));
                       others.append(self.attr("date_features"));
                       exclusion(cat, others);
                       refill(cont, remaining_names(self, {"categorical_features", "id_features",
                                                           "date_features"}));
                       return self;
                   }));
    cls.method(Function("add_continuous_features", "self, continuous_features: List[str]")
                   .doc("Set the continuous features; the remaining features become categorical. "
                        "Returns the builder.")
                   .impl([exclusion](py::object self, py::object names) {
                       names = plain_names(names);
                       check_roles(self, names);
                       py::object cat = self.attr("categorical_features");
                       py::object cont = self.attr("continuous_features");
                       py::list unique;
                       py::object seen = builtin("set")();
                       for (auto name : names) {
                           if (!contains(seen, name)) {
                               unique.append(name);
                               seen.attr("add")(name);
                           }
                       }
                       refill(cont, unique);
                       py::list others;
                       others.append(cat);
                       others.append(self.attr("id_features"));
                       others.append(self.attr("date_features"));
                       exclusion(cont, others);
                       refill(cat, remaining_names(self, {"continuous_features", "id_features",
                                                          "date_features"}));
                       return self;
                   }));
    auto other_role_setter = [exclusion](const char *own, std::vector<const char *> rest) {
        return [exclusion, own, rest](py::object self, py::object names) {
            names = plain_names(names);
            check_roles(self, names);
            py::object list = self.attr(own);
            refill(list, names);
            py::list others;
            for (const char *role : rest) {
                others.append(self.attr(role));
            }
            exclusion(list, others);
            return self;
        };
    };
    cls.method(
        Function("add_id_features", "self, id_features: List[str]")
            .doc("Set the features that hold identifiers (taken out of the other roles); returns "
                 "the builder.")
            .impl(other_role_setter(
                "id_features", {"continuous_features", "categorical_features", "date_features"})));
    cls.method(
        Function("add_date_features", "self, date_features: List[str]")
            .doc("Set the features that hold dates (taken out of the other roles); returns the "
                 "builder.")
            .impl(other_role_setter(
                "date_features", {"continuous_features", "categorical_features", "id_features"})));

    cls.method(
        Function("build", "self")
            .doc("The SimplePandasDataset of what the builder holds: undivided data is divided "
                 "into the splits first. Raises DatasetError when the builder holds no data.")
            .returns("SimpleDataset")
            .impl([=](py::object self) {
                py::dict kw;
                add_split_parts(self, kw, false);
                for (const char *field :
                     {"feature_names", "categorical_features", "continuous_features", "id_features",
                      "date_features", "target_name", "prediction_name", "name",
                      "target_categorical", "prediction_categorical"}) {
                    kw[field] = self.attr(field);
                }
                return bridge::call(dataset_cls, py::tuple(), kw);
            }));

    cls.staticmethod(
        Function("smart_convert_dataframe",
                 "df: pd.DataFrame, date_features: Optional[List[str]], "
                 "convert_date_cols: bool = False, datetime_format: str = ''")
            .doc("Convert, in place, every column whose values all read as numbers to numbers, and "
                 "the date features to datetimes when asked; returns None.")
            .impl([pd](py::object df, py::object date_features, py::object convert_date_cols,
                       py::object datetime_format) {
                py::object dates = date_features.is_none() ? py::list() : date_features;
                const bool convert_dates = py::bool_(convert_date_cols);
                py::object is_datetime =
                    bridge::import_attr("pandas.api.types", "is_datetime64_any_dtype");
                py::object is_numeric = bridge::import_attr("pandas.api.types", "is_numeric_dtype");
                py::list labels = df.attr("columns").attr("tolist")();
                for (auto item : labels) {
                    py::object label = py::reinterpret_borrow<py::object>(item);
                    const bool to_date = convert_dates && contains(dates, label);
                    // A column about to be read as dates keeps its text: digit-only dates
                    // ("20240131") would otherwise become numbers, which the date parser reads
                    // as offsets from 1970.
                    // Numbers are numbers already: only other columns can be read as numbers.
                    if (!to_date && !py::bool_(is_datetime(df[label])) &&
                        !py::bool_(is_numeric(df[label].attr("dtype")))) {
                        try {
                            df[label] = pd.attr("to_numeric")(df[label]);
                        } catch (py::error_already_set &e) {
                            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) {
                                throw;
                            }
                        }
                    }
                    if (to_date) {
                        py::dict kw;
                        kw["errors"] = py::str("coerce");
                        kw["exact"] = py::bool_(true);
                        if (!datetime_format.equal(py::str(""))) {
                            kw["format"] = datetime_format;
                        }
                        df[label] =
                            bridge::call(pd.attr("to_datetime"), py::make_tuple(df[label]), kw);
                    }
                }
            }));

    cls.classmethod(
        Function("from_dataframe",
                 "cls, x: pd.DataFrame, "
                 "train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                 "target_feature: Optional[str] = None, prediction_feature: Optional[str] = None, "
                 "cat_features: Optional[List[str]] = None, "
                 "cont_features: Optional[List[str]] = None, "
                 "id_features: Optional[List[str]] = None, "
                 "date_features: Optional[List[str]] = None, "
                 "dataset_name: Optional[str] = None, convert_date_cols: bool = False, "
                 "datetime_format: str = '', random_seed: int = 2")
            .impl([=](NamedArgs a) {
                py::object cls = a["cls"], x = a["x"], splits = a["train_valid_test_splits"],
                           target_feature = a["target_feature"];
                py::object prediction_feature = a["prediction_feature"],
                           cat_features = a["cat_features"], cont_features = a["cont_features"];
                py::object id_features = a["id_features"], date_features = a["date_features"],
                           dataset_name = a["dataset_name"];
                py::object convert_date_cols = a["convert_date_cols"],
                           datetime_format = a["datetime_format"];
                py::object random_seed = a["random_seed"];
                if (has_duplicate_labels(x)) {
                    raise_dataset_error("Duplicate columns in dataframe.");
                }
                // Converted columns replace columns of this shallow copy: the caller's frame
                // stays as it was, and no column is copied that is not converted.
                py::object df = x.attr("copy")("deep"_a = false);
                cls.attr("smart_convert_dataframe")(df, "date_features"_a = date_features,
                                                    "convert_date_cols"_a = convert_date_cols,
                                                    "datetime_format"_a = datetime_format);
                py::object columns = df.attr("columns");
                long target_col_idx = 0;
                if (!py::bool_(target_feature)) {
                    target_col_idx = static_cast<long>(py::len(columns)) - 1;
                    target_feature = columns[py::int_(target_col_idx)];
                } else if (!contains(columns, target_feature)) {
                    raise_dataset_error("Target feature " + bridge::str(target_feature) +
                                        " not present in dataframe.");
                } else {
                    target_col_idx = columns.attr("get_loc")(target_feature).cast<long>();
                }
                const long prediction_col_idx = prediction_position(columns, prediction_feature);
                py::list exclude_cols =
                    excluded_columns(columns, target_col_idx, prediction_col_idx);
                py::object cat_features_auto =
                    cat_features.is_none() ? py::list() : builtin("list")(cat_features);
                py::object cat_features_target;
                if (!target_feature.is_none() && contains(cat_features_auto, target_feature)) {
                    cat_features_auto.attr("remove")(target_feature);
                    py::list one;
                    one.append(target_feature);
                    cat_features_target = one;
                } else {
                    py::list position;
                    position.append(py::int_(target_col_idx));
                    py::object target_frame = df.attr("iloc")[py::make_tuple(all_rows(), position)];
                    py::list label;
                    label.append(columns[py::int_(target_col_idx)]);
                    py::tuple guessed = guess(target_frame, label);
                    cat_features_target = guessed[0];
                }
                py::object feature_data = without_columns(df, exclude_cols);
                cat_features_auto =
                    categorical_names(feature_data, cat_features, cat_features_auto, cont_features,
                                      id_features, date_features, guess);
                check_categorical(cat_features_auto, feature_data.attr("columns"));

                py::object builder = cls();
                builder = builder.attr("add_feature_names")(
                    feature_data.attr("columns").attr("tolist")());
                builder = builder.attr("add_target_name")(columns[py::int_(target_col_idx)]);
                builder = builder.attr("add_feature_data")(feature_data);
                builder = builder.attr("add_target_data")(
                    df.attr("iloc")[py::make_tuple(all_rows(), py::int_(target_col_idx))]);
                builder = builder.attr("add_train_test_valid_splits")(splits, "random_seed"_a =
                                                                                  random_seed);
                builder = builder.attr("add_id_features")(id_features.is_none() ? py::list()
                                                                                : id_features);
                builder = builder.attr("add_date_features")(
                    date_features.is_none() ? py::list() : date_features);
                builder =
                    builder.attr("add_categorical_features")(builtin("list")(cat_features_auto));
                if (!prediction_feature.is_none()) {
                    builder = builder.attr("add_prediction_name")(prediction_feature);
                    builder = builder.attr("add_prediction_data")(
                        df.attr("iloc")[py::make_tuple(all_rows(), py::int_(prediction_col_idx))]);
                }
                return finish_builder(builder, cat_features_target, dataset_name);
            }));

    cls.classmethod(
        Function("from_split_dataframes",
                 "cls, training: Optional[pd.DataFrame] = None, "
                 "validation: Optional[pd.DataFrame] = None, "
                 "testing: Optional[pd.DataFrame] = None, "
                 "target_feature: Optional[str] = None, prediction_feature: Optional[str] = None, "
                 "cat_features: Optional[List[str]] = None, "
                 "cont_features: Optional[List[str]] = None, "
                 "id_features: Optional[List[str]] = None, "
                 "date_features: Optional[List[str]] = None, convert_date_cols: bool = False, "
                 "datetime_format: str = '', dataset_name: Optional[str] = None")
            .impl([=](NamedArgs a) {
                py::object cls = a["cls"], training = a["training"], validation = a["validation"],
                           testing = a["testing"];
                py::object target_feature = a["target_feature"],
                           prediction_feature = a["prediction_feature"];
                py::object cat_features = a["cat_features"], cont_features = a["cont_features"],
                           id_features = a["id_features"];
                py::object date_features = a["date_features"],
                           convert_date_cols = a["convert_date_cols"];
                py::object datetime_format = a["datetime_format"], dataset_name = a["dataset_name"];
                py::object list = builtin("list");
                py::object set = builtin("set");
                auto labels_of = [&](py::object frame) {
                    return list(bridge::import_attr("collections", "OrderedDict")
                                    .attr("fromkeys")(frame.attr("columns")));
                };
                py::object feature_columns = py::list();
                py::object training_columns = py::none();
                if (!training.is_none()) {
                    feature_columns = labels_of(training);
                    training_columns = feature_columns;
                    if (has_duplicate_labels(training)) {
                        raise_dataset_error("Duplicate columns in training dataframe.");
                    }
                }
                // The other parts must have exactly the training frame's column labels (in any
                // order): a part with other labels would be joined with missing values.
                auto check_part = [&](py::object frame, const char *which, const char *message) {
                    if (frame.is_none()) {
                        return;
                    }
                    feature_columns = labels_of(frame);
                    if (has_duplicate_labels(frame)) {
                        raise_dataset_error(std::string("Duplicate columns in ") + which +
                                            " dataframe.");
                    }
                    if (!training.is_none() && py::len(training.attr("columns")) > 0 &&
                        !set(frame.attr("columns")).equal(set(training_columns))) {
                        raise_dataset_error(message);
                    }
                };
                check_part(validation, "validation",
                           "Validation dataframe contains columns not in training dataframe");
                check_part(testing, "testing",
                           "Testing dataframe contains columns not in training dataframe");
                if (training.is_none() && validation.is_none() && testing.is_none()) {
                    raise_dataset_error("No feature data provided.");
                }
                // An absent part is an empty frame typed like the last part given, so it
                // cannot change the column types of the joined data.
                py::object reference = !testing.is_none()      ? testing
                                       : !validation.is_none() ? validation
                                                               : training;
                auto working = [&](py::object frame) -> py::object {
                    if (frame.is_none()) {
                        return row_range(reference, 0, 0).attr("copy")();
                    }
                    return frame.attr("copy")("deep"_a = false);
                };
                py::object train_df = working(training);
                py::object valid_df = working(validation);
                py::object test_df = working(testing);
                for (py::object part : {train_df, valid_df, test_df}) {
                    cls.attr("smart_convert_dataframe")(part, "date_features"_a = date_features,
                                                        "convert_date_cols"_a = convert_date_cols,
                                                        "datetime_format"_a = datetime_format);
                }
                py::list parts, filled;
                for (py::object part : {train_df, valid_df, test_df}) {
                    py::object renumbered = part.attr("reset_index")("drop"_a = true);
                    parts.append(renumbered);
                    if (py::len(renumbered) > 0) {
                        filled.append(renumbered);
                    }
                }
                py::object concat = pd.attr("concat");
                // Parts without rows only contribute their labels, never their column types.
                py::object df = concat(py::len(filled) > 0 ? filled : parts);
                py::object joined_labels = pd.attr("Index")(py::list());
                for (auto part : parts) {
                    joined_labels = joined_labels.attr("append")(
                        part.attr("columns").attr("difference")(joined_labels, "sort"_a = false));
                }
                if (!py::bool_(df.attr("columns").attr("equals")(joined_labels))) {
                    df = df.attr("reindex")("columns"_a = joined_labels);
                }
                if (py::len(df) == 0) {
                    raise_dataset_error("No feature data provided.");
                }
                const long n_train = static_cast<long>(py::len(train_df));
                const long n_valid = static_cast<long>(py::len(valid_df));
                const long n_test = static_cast<long>(py::len(test_df));
                const long valid_offset = n_train;
                const long test_offset = n_train + n_valid;
                py::object columns = df.attr("columns");
                long target_col_idx = 0;
                py::object target_feature_ver;
                if (target_feature.is_none()) {
                    target_col_idx = static_cast<long>(py::len(columns)) - 1;
                    target_feature_ver = py::str(columns[py::int_(target_col_idx)]);
                } else if (!contains(columns, target_feature)) {
                    raise_dataset_error("Target feature " + bridge::str(target_feature) +
                                        " not present in dataframes.");
                } else {
                    target_col_idx = columns.attr("get_loc")(target_feature).cast<long>();
                    target_feature_ver = target_feature;
                }
                const long prediction_col_idx = prediction_position(columns, prediction_feature);
                py::list exclude_cols =
                    excluded_columns(columns, target_col_idx, prediction_col_idx);
                py::object keep = columns.attr("isin")(exclude_cols).attr("__invert__")();
                py::object feature_data = df.attr("iloc")[py::make_tuple(all_rows(), keep)];
                py::object cat_features_auto =
                    cat_features.is_none() ? py::list() : list(cat_features);
                py::object cat_features_target;
                if (contains(cat_features_auto, target_feature_ver)) {
                    cat_features_auto.attr("remove")(target_feature_ver);
                    py::list one;
                    one.append(target_feature_ver);
                    cat_features_target = one;
                } else {
                    py::list position;
                    position.append(py::int_(target_col_idx));
                    py::list label;
                    label.append(columns[py::int_(target_col_idx)]);
                    py::tuple guessed =
                        guess(df.attr("iloc")[py::make_tuple(all_rows(), position)], label);
                    cat_features_target = guessed[0];
                }
                cat_features_auto =
                    categorical_names(feature_data, cat_features, cat_features_auto, cont_features,
                                      id_features, date_features, guess);
                check_categorical(cat_features_auto, feature_columns);

                py::object target_position = py::int_(target_col_idx);
                py::object builder = cls();
                builder = builder.attr("add_feature_names")(
                    feature_data.attr("columns").attr("tolist")());
                builder = builder.attr("add_target_name")(target_feature_ver);
                builder =
                    builder.attr("add_feature_training_data")(row_range(feature_data, 0, n_train));
                builder = builder.attr("add_target_training_data")(
                    column_rows(df, 0, n_train, target_position));
                builder = builder.attr("add_feature_validation_data")(
                    row_range(feature_data, valid_offset, valid_offset + n_valid));
                builder = builder.attr("add_target_validation_data")(
                    column_rows(df, valid_offset, valid_offset + n_valid, target_position));
                builder = builder.attr("add_feature_test_data")(
                    row_range(feature_data, test_offset, test_offset + n_test));
                builder = builder.attr("add_target_test_data")(
                    column_rows(df, test_offset, test_offset + n_test, target_position));
                builder = builder.attr("add_id_features")(id_features.is_none() ? py::list()
                                                                                : id_features);
                builder = builder.attr("add_date_features")(
                    date_features.is_none() ? py::list() : date_features);
                builder =
                    builder.attr("add_categorical_features")(np.attr("asarray")(cat_features_auto));
                if (!prediction_feature.is_none()) {
                    py::object position = py::int_(prediction_col_idx);
                    builder = builder.attr("add_prediction_name")(prediction_feature);
                    builder = builder.attr("add_prediction_training_data")(
                        column_rows(df, 0, n_train, position));
                    builder = builder.attr("add_prediction_validation_data")(
                        column_rows(df, valid_offset, valid_offset + n_valid, position));
                    builder = builder.attr("add_prediction_test_data")(
                        column_rows(df, test_offset, test_offset + n_test, position));
                }
                return finish_builder(builder, cat_features_target, dataset_name);
            }));

    // Arrays with their column names become frames for the frame-based operations.
    cls.classmethod(
        Function("from_nparray",
                 "cls, x: np.ndarray, feature_names: List[str], "
                 "target_feature: Optional[str] = None, prediction_feature: Optional[str] = None, "
                 "cat_features: Optional[List[str]] = None, "
                 "cont_features: Optional[List[str]] = None, "
                 "id_features: Optional[List[str]] = None, "
                 "date_features: Optional[List[str]] = None, convert_date_cols: bool = False, "
                 "datetime_format: str = '', dataset_name: Optional[str] = None, "
                 "train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                 "random_seed: int = 2")
            .impl([=](NamedArgs a) {
                py::object cls = a["cls"];
                py::object frame = array_frames<1>(a["feature_names"], {a["x"]}, {"provided"})[0];
                py::dict kwargs = frame_keywords(a, {"train_valid_test_splits", "random_seed"});
                kwargs["x"] = frame;
                return bridge::call(cls.attr("from_dataframe"), py::tuple(), kwargs);
            }));
    cls.classmethod(
        Function("from_split_nparrays",
                 "cls, training: np.ndarray, validation: np.ndarray, testing: np.ndarray, "
                 "feature_names: List[str], "
                 "target_feature: Optional[str] = None, prediction_feature: Optional[str] = None, "
                 "cat_features: Optional[List[str]] = None, "
                 "cont_features: Optional[List[str]] = None, "
                 "id_features: Optional[List[str]] = None, "
                 "date_features: Optional[List[str]] = None, convert_date_cols: bool = False, "
                 "datetime_format: str = '', dataset_name: Optional[str] = None")
            .impl([=](NamedArgs a) {
                py::object cls = a["cls"];
                auto frames = array_frames<3>(a["feature_names"],
                                              {a["training"], a["validation"], a["testing"]},
                                              {"training", "validation", "testing"});
                py::dict kwargs = frame_keywords(a);
                kwargs["training"] = frames[0];
                kwargs["validation"] = frames[1];
                kwargs["testing"] = frames[2];
                return bridge::call(cls.attr("from_split_dataframes"), py::tuple(), kwargs);
            }));

    // One-call entry points: they always build through this class.
    py::object classmethod = builtin("classmethod");
    cls.decorated(
        Function("dataset",
                 "cls, features: pd.DataFrame, target: Optional[pd.DataFrame] = None, "
                 "label: Optional[str] = None, prediction: Optional[str] = None, "
                 "cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None, "
                 "id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, "
                 "train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0), "
                 "random_seed: int = 2, convert_date_cols: bool = False, "
                 "datetime_format: str = '', name: Optional[str] = None, "
                 "register_creation: bool = True")
            .returns("SimpleDataset")
            .impl([=](NamedArgs a) {
                py::object features = a["features"], target = a["target"];
                refuse_mixed_types(features, " of your dataframe");
                py::object frame = features;
                if (!target.is_none()) {
                    refuse_mixed_types(target, "");
                    // The target is joined on index labels: labels that do not pair up one to
                    // one would leave rows padded with missing values.
                    py::object fidx = features.attr("index");
                    py::object tidx = target.attr("index");
                    if (!py::bool_(fidx.attr("equals")(tidx))) {
                        const bool same_labels = py::bool_(fidx.attr("is_unique")) &&
                                                 py::bool_(tidx.attr("is_unique")) &&
                                                 py::len(fidx) == py::len(tidx) &&
                                                 py::len(fidx.attr("difference")(tidx)) == 0;
                        if (!same_labels) {
                            raise_dataset_error(
                                "The index of the target does not match the index of the "
                                "features: give both with the same row labels.");
                        }
                        target = target.attr("reindex")(fidx);
                    }
                    frame = concat_columns(features, target);
                }
                py::object builder =
                    (*builder_cls)
                        .attr("from_dataframe")(
                            "x"_a = frame,
                            "train_valid_test_splits"_a = a["train_valid_test_splits"],
                            "target_feature"_a = a["label"],
                            "prediction_feature"_a = a["prediction"],
                            "cat_features"_a = a["cat_col"], "cont_features"_a = a["cont_col"],
                            "id_features"_a = a["id_col"], "date_features"_a = a["date_col"],
                            "dataset_name"_a = a["name"],
                            "convert_date_cols"_a = a["convert_date_cols"],
                            "datetime_format"_a = a["datetime_format"],
                            "random_seed"_a = a["random_seed"]);
                return builder.attr("build")();
            }),
        {m.attr("use_config_for_missing_args"), classmethod});

    cls.decorated(
        Function("datasets",
                 "cls, training_features: Optional[pd.DataFrame] = None, "
                 "training_target: Optional[pd.DataFrame] = None, "
                 "validation_features: Optional[pd.DataFrame] = None, "
                 "validation_target: Optional[pd.DataFrame] = None, "
                 "testing_features: Optional[pd.DataFrame] = None, "
                 "testing_target: Optional[pd.DataFrame] = None, "
                 "label: Optional[str] = None, prediction: Optional[str] = None, "
                 "cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None, "
                 "id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, "
                 "convert_date_cols: bool = False, datetime_format: str = '', "
                 "name: Optional[str] = None, register_creation: bool = True")
            .returns("SimpleDataset")
            .impl([=](NamedArgs a) {
                std::array<py::object, 3> frames = split_frames(
                    {a["training_features"], a["validation_features"], a["testing_features"]},
                    {a["training_target"], a["validation_target"], a["testing_target"]});
                py::object builder =
                    (*builder_cls)
                        .attr("from_split_dataframes")(
                            "training"_a = frames[0], "validation"_a = frames[1],
                            "testing"_a = frames[2], "target_feature"_a = a["label"],
                            "prediction_feature"_a = a["prediction"],
                            "cat_features"_a = a["cat_col"], "cont_features"_a = a["cont_col"],
                            "id_features"_a = a["id_col"], "date_features"_a = a["date_col"],
                            "convert_date_cols"_a = a["convert_date_cols"],
                            "datetime_format"_a = a["datetime_format"],
                            "dataset_name"_a = a["name"]);
                return builder.attr("build")();
            }),
        {bridge::import_attr("tamrix_helmsy.core.config",
                             "use_config_section_for_missing_args")("dataset"),
         classmethod});

    *builder_cls = cls.build(m);
    document_entry_points(*builder_cls, "SimpleDataset");
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.builders.simple_dataset_builder", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::datasets::builders::simple_dataset_builder
