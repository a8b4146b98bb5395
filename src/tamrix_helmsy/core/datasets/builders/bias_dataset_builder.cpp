// tamrix_helmsy.core.datasets.builders.bias_dataset_builder: the builder of pandas bias
// datasets, whose splits carry the values of a protected attribute.
//
// It is the simple builder plus the protected values (undivided or per split), the protected
// name and the retain flag. Its frame operations settle which column is protected (the named
// one, or a seeded synthetic column of 0s and 1s) and whether it stays among the features, then
// hand the frames to the simple builder's operations; the caller's frames are never changed.
#include <array>
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/builders/builder_internal.hpp"

namespace tamrix_helmsy::core::datasets::builders::bias_dataset_builder {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;

namespace {

py::object empty_int_series() {
    return bridge::import_attr("pandas", "Series")("dtype"_a = "int64");
}

// The caller's categorical list copied (only the copy is ever changed), or none.
py::object categorical_copy(py::object cat_features) {
    return cat_features.is_none() ? py::none() : py::object(cat_features.attr("copy")());
}

// Removes the first occurrence of the protected name from the categorical copy.
void drop_categorical(py::object cat_features_mod, py::object name) {
    if (!cat_features_mod.is_none() && cat_features_mod.contains(name)) {
        cat_features_mod.attr("remove")(name);
    }
}

// "protected_feature" and four digits, drawn before any values.
py::str synthetic_name(py::object generator) {
    py::object draw = generator.attr("randint")(1, 1000);
    return py::str("protected_feature") + py::str(bridge::builtin("format")(draw, "04"));
}

// One 0 or 1 per row of `frame`, as a column of that frame would hold them.
py::object synthetic_values(py::object generator, py::object frame, py::object name) {
    py::list choices;
    choices.append(0);
    choices.append(1);
    py::object values = generator.attr("choice")(choices, py::len(frame));
    return bridge::import_attr("pandas", "Series")(values, "index"_a = frame.attr("index"),
                                                   "name"_a = name);
}

// `frame` with the column `name` set to `values` as item assignment would set it (a new last
// column, or the values of an existing one), in a copy: the caller's frame stays as it was.
py::object with_column(py::object frame, py::object name, py::object values) {
    py::object copy = frame.attr("copy")();
    copy[name] = values;
    return copy;
}

// `frame` without the column `name` (itself when it has none).
py::object without_column(py::object frame, py::object name) {
    if (!frame.attr("columns").contains(name)) {
        return frame;
    }
    py::list one;
    one.append(name);
    return frame.attr("drop")("columns"_a = one);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Builder of pandas bias datasets";
    bridge::import_names(m, "typing", {"List", "Optional", "Tuple"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.config",
                         {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.bias_dataset", {"BiasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset",
                         {"BiasPandasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.builders.simple_dataset_builder",
                         {"DatasetError", "SimpleDatasetBuilder"});

    py::object pd = m.attr("pd");
    py::object random_state = m.attr("np").attr("random").attr("RandomState");
    py::object dataset_cls = m.attr("BiasPandasDataset");
    py::object simple_cls = m.attr("SimpleDatasetBuilder");
    py::object classmethod = bridge::builtin("classmethod");
    py::object dataset_section = m.attr("use_config_section_for_missing_args")(py::str("dataset"));
    auto builder_cls = std::make_shared<py::object>();

    ClassDef cls("BiasDatasetBuilder");
    cls.bases("SimpleDatasetBuilder")
        .doc("Builder of pandas datasets that carry a protected attribute for each split.");

    cls.method(Function("reset", "self")
                   .doc("Forget all data and settings, the protected attribute's included; returns "
                        "the builder.")
                   .impl([simple_cls](py::object self) {
                       simple_cls.attr("reset")(self);
                       self.attr("protected_data") = empty_int_series();
                       self.attr("protected_name") = py::none();
                       self.attr("retain_protected_feature") = py::bool_(false);
                       return self;
                   }));

    cls.method(
        Function("build", "self")
            .doc("The BiasPandasDataset of what the builder holds: undivided data is divided into "
                 "the splits first. Raises DatasetError when the builder holds no data.")
            .impl([dataset_cls](py::object self) {
                py::dict kw;
                add_split_parts(self, kw, true);
                py::dict col;
                col["features_col"] = self.attr("feature_names");
                col["cat_col"] = self.attr("categorical_features");
                col["cont_col"] = self.attr("continuous_features");
                kw["col"] = col;
                // The prediction's kind travels too: `set_continuous_prediction` must reach the
                // dataset.
                for (const char *field :
                     {"id_features", "date_features", "target_name", "protected_name",
                      "prediction_name", "name", "target_categorical", "prediction_categorical"}) {
                    kw[field] = self.attr(field);
                }
                return bridge::call(dataset_cls, py::tuple(), kw);
            }));

    struct Setter {
        const char *op;
        const char *param;
        bool copied;
    };
    const Setter setters[] = {
        {"add_protected_data", "protected_data", false},
        {"add_protected_training_data", "protected_training_data", false},
        {"add_protected_validation_data", "protected_validation_data", true},
        {"add_protected_testing_data", "protected_testing_data", true},
    };
    for (const Setter &s : setters) {
        std::string field = s.param;
        const bool copied = s.copied;
        const std::string split = field == "protected_data"
                                      ? "of the undivided data"
                                      : "of the " + field.substr(10, field.size() - 15) + " split";
        cls.method(
            Function(s.op, std::string("self, ") + s.param + ": pd.Series")
                .doc("Set the protected attribute's values " + split + "; returns the builder.")
                .impl([field, copied](py::object self, py::object values) {
                    self.attr(field.c_str()) = copied ? py::object(values.attr("copy")()) : values;
                    return self;
                }));
    }
    cls.method(Function("add_protected_name", "self, protected_name: str")
                   .doc("Set the name of the protected attribute; returns the builder.")
                   .impl([](py::object self, py::object name) {
                       self.attr("protected_name") = name;
                       return self;
                   }));
    cls.method(Function("set_retain_protected_feature", "self, retain_protected_feature: bool")
                   .doc("Set whether the protected attribute stays among the features; returns the "
                        "builder.")
                   .impl([](py::object self, py::object retain) {
                       self.attr("retain_protected_feature") = retain;
                       return self;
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
                 "datetime_format: str = '', random_seed: int = 2, "
                 "retain_protected_feature: bool = False, "
                 "protected_feature: Optional[str] = None")
            .impl([=](NamedArgs a) {
                py::object cls = a["cls"], x = a["x"], cat_features = a["cat_features"];
                py::object random_seed = a["random_seed"], retain = a["retain_protected_feature"],
                           name = a["protected_feature"];
                py::object generator = random_state(random_seed);
                py::object cat_features_mod = categorical_copy(cat_features);
                py::object values;
                py::object features;
                if (name.is_none()) {
                    name = synthetic_name(generator);
                    values = synthetic_values(generator, x, name);
                    features = bridge::truthy(retain) ? with_column(x, name, values)
                                                      : without_column(x, name);
                } else {
                    if (!x.attr("columns").contains(name)) {
                        bridge::raise(m.attr("DatasetError"), "Protected feature " +
                                                                  bridge::str(name) +
                                                                  " not present in dataframe.");
                    }
                    values = x[name];
                    features = bridge::truthy(retain) ? x : without_column(x, name);
                }
                if (!bridge::truthy(retain)) {
                    drop_categorical(cat_features_mod, name);
                }
                // The simple operation copies the frame it is given before it converts it.
                py::object builder = bridge::super_attr(*builder_cls, cls, "from_dataframe")(
                    "x"_a = features, "train_valid_test_splits"_a = a["train_valid_test_splits"],
                    "target_feature"_a = a["target_feature"],
                    "prediction_feature"_a = a["prediction_feature"],
                    "cat_features"_a = cat_features_mod, "cont_features"_a = a["cont_features"],
                    "id_features"_a = a["id_features"], "date_features"_a = a["date_features"],
                    "dataset_name"_a = a["dataset_name"],
                    "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"], "random_seed"_a = random_seed);
                builder.attr("add_protected_data")(values);
                builder.attr("add_protected_name")(name);
                return builder;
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
                 "datetime_format: str = '', dataset_name: Optional[str] = None, "
                 "random_seed: int = 2, protected_feature: Optional[str] = None, "
                 "retain_protected_feature: bool = False")
            .impl([=](NamedArgs a) {
                py::object cls = a["cls"];
                std::array<py::object, 3> frames = {a["training"], a["validation"], a["testing"]};
                py::object cat_features = a["cat_features"], random_seed = a["random_seed"],
                           name = a["protected_feature"], retain = a["retain_protected_feature"];
                py::object cat_features_mod = categorical_copy(cat_features);
                py::object generator = random_state(random_seed);
                const bool keep = bridge::truthy(retain);
                const char *which[] = {"training", "validation", "testing"};
                std::array<py::object, 3> values;
                std::array<py::object, 3> handed = {py::none(), py::none(), py::none()};
                if (name.is_none()) {
                    // The synthetic column is drawn for each given split in turn from one
                    // generator, into copies of the caller's frames.
                    name = synthetic_name(generator);
                    for (int i = 0; i < 3; ++i) {
                        if (frames[i].is_none()) {
                            continue;
                        }
                        values[i] = synthetic_values(generator, frames[i], name);
                        handed[i] = keep ? with_column(frames[i], name, values[i])
                                         : without_column(frames[i], name);
                    }
                } else {
                    for (int i = 0; i < 3; ++i) {
                        if (!frames[i].is_none() && !frames[i].attr("columns").contains(name)) {
                            bridge::raise(m.attr("DatasetError"),
                                          "Protected feature " + bridge::str(name) +
                                              " not present in " + which[i] + " dataframe.");
                        }
                    }
                    for (int i = 0; i < 3; ++i) {
                        if (frames[i].is_none()) {
                            continue;
                        }
                        values[i] = frames[i][name];
                        handed[i] = keep ? frames[i] : without_column(frames[i], name);
                    }
                }
                if (!keep) {
                    drop_categorical(cat_features_mod, name);
                }
                py::object builder = bridge::super_attr(*builder_cls, cls, "from_split_dataframes")(
                    "training"_a = handed[0], "validation"_a = handed[1], "testing"_a = handed[2],
                    "target_feature"_a = a["target_feature"],
                    "prediction_feature"_a = a["prediction_feature"],
                    "cat_features"_a = cat_features_mod, "cont_features"_a = a["cont_features"],
                    "id_features"_a = a["id_features"], "date_features"_a = a["date_features"],
                    "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"],
                    "dataset_name"_a = a["dataset_name"]);
                py::object to_numeric = pd.attr("to_numeric");
                for (py::object &v : values) {
                    if (!v) {
                        v = empty_int_series();
                        continue;
                    }
                    try {
                        v = to_numeric(v);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_ValueError)) {
                            throw;
                        }
                    }
                }
                return builder.attr("add_protected_training_data")(values[0])
                    .attr("add_protected_validation_data")(values[1])
                    .attr("add_protected_testing_data")(values[2])
                    .attr("add_protected_name")("protected_name"_a = name);
            }));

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
                 "random_seed: int = 2, protected_feature: Optional[str] = None, "
                 "retain_protected_feature: bool = False")
            .impl([](NamedArgs a) {
                py::object frame = array_frames<1>(a["feature_names"], {a["x"]}, {"provided"})[0];
                py::dict kwargs =
                    frame_keywords(a, {"train_valid_test_splits", "random_seed",
                                       "protected_feature", "retain_protected_feature"});
                kwargs["x"] = frame;
                return bridge::call(a["cls"].attr("from_dataframe"), py::tuple(), kwargs);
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
                 "datetime_format: str = '', dataset_name: Optional[str] = None, "
                 "protected_feature: Optional[str] = None")
            .impl([](NamedArgs a) {
                auto frames = array_frames<3>(a["feature_names"],
                                              {a["training"], a["validation"], a["testing"]},
                                              {"training", "validation", "testing"});
                py::dict kwargs = frame_keywords(a, {"protected_feature"});
                kwargs["training"] = frames[0];
                kwargs["validation"] = frames[1];
                kwargs["testing"] = frames[2];
                return bridge::call(a["cls"].attr("from_split_dataframes"), py::tuple(), kwargs);
            }));

    // One-call entry points: they always build through this class's own frame operations.
    cls.decorated(
        Function("dataset",
                 "cls, features: pd.DataFrame, target: Optional[pd.DataFrame] = None, "
                 "label: Optional[str] = None, prediction: Optional[str] = None, "
                 "cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None, "
                 "train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0), "
                 "id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, "
                 "bias_params: Optional[BiasParams] = None, convert_date_cols: bool = False, "
                 "datetime_format: str = '', remove_protected_from_features: bool = True, "
                 "random_seed: int = 2, name: Optional[str] = None, "
                 "register_creation: bool = True")
            .returns("BiasDataset")
            .doc("Build a bias dataset from one frame of features (and a separate target).")
            .impl([=](NamedArgs a) {
                py::object features = a["features"], target = a["target"],
                           bias_params = a["bias_params"];
                refuse_mixed_types(features, " of your dataframe");
                if (!target.is_none()) {
                    refuse_mixed_types(target, "");
                }
                py::object protected_feature =
                    bias_params.is_none() ? py::none() : py::object(bias_params.attr("protected"));
                const bool retain = !bridge::truthy(a["remove_protected_from_features"]);
                py::object frame =
                    target.is_none() ? features : joined_by_position(features, target);
                py::object builder = builder_cls->attr("from_dataframe")(
                    "x"_a = frame, "target_feature"_a = a["label"],
                    "prediction_feature"_a = a["prediction"], "cat_features"_a = a["cat_col"],
                    "cont_features"_a = a["cont_col"], "id_features"_a = a["id_col"],
                    "date_features"_a = a["date_col"],
                    "train_valid_test_splits"_a = a["train_valid_test_splits"],
                    "random_seed"_a = a["random_seed"], "protected_feature"_a = protected_feature,
                    "retain_protected_feature"_a = retain,
                    "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"], "dataset_name"_a = a["name"]);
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
                 "bias_params: Optional[BiasParams] = None, "
                 "remove_protected_from_features: bool = True, "
                 "id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, "
                 "convert_date_cols: bool = False, datetime_format: str = '', "
                 "name: Optional[str] = None, register_creation: bool = True")
            .returns("BiasDataset")
            .doc("Build a bias dataset from training, validation and testing frames.")
            .impl([=](NamedArgs a) {
                py::object bias_params = a["bias_params"];
                py::object protected_feature =
                    bias_params.is_none() ? py::none() : py::object(bias_params.attr("protected"));
                const bool retain = !bridge::truthy(a["remove_protected_from_features"]);
                std::array<py::object, 3> frames = split_frames(
                    {a["training_features"], a["validation_features"], a["testing_features"]},
                    {a["training_target"], a["validation_target"], a["testing_target"]});
                py::object builder = builder_cls->attr("from_split_dataframes")(
                    "training"_a = frames[0], "validation"_a = frames[1], "testing"_a = frames[2],
                    "target_feature"_a = a["label"], "prediction_feature"_a = a["prediction"],
                    "cat_features"_a = a["cat_col"], "cont_features"_a = a["cont_col"],
                    "id_features"_a = a["id_col"], "date_features"_a = a["date_col"],
                    "protected_feature"_a = protected_feature,
                    "retain_protected_feature"_a = retain,
                    "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"], "dataset_name"_a = a["name"]);
                return builder.attr("build")();
            }),
        {dataset_section, classmethod});

    cls.decorated(
        Function("bias_params",
                 "cls, bias_params: Optional[BiasParams] = None, protected: Optional[str] = None, "
                 "privileged=None, unprivileged=None, positive_outcome_label=None, "
                 "negative_outcome_label=None")
            .returns("BiasParams")
            .doc("The bias setting of a dataset: the given one, or one made from the fields.")
            .impl([m](py::object, py::object bias_params, py::object protected_name,
                      py::object privileged, py::object unprivileged, py::object positive,
                      py::object negative) -> py::object {
                return given_or_new_bias_params(m, bias_params, protected_name, privileged,
                                                unprivileged, positive, negative);
            }),
        {dataset_section, classmethod});

    *builder_cls = cls.build(m);
    document_entry_points(*builder_cls, "BiasDataset");
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.builders.bias_dataset_builder", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::builders::bias_dataset_builder
