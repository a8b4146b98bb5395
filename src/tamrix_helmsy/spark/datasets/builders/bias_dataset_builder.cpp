// tamrix_helmsy.spark.datasets.builders.bias_dataset_builder: the builder of bias Spark
// datasets: the simple Spark builder plus the name of the protected column (a column of every
// split) and whether it stays among the model features.
//
// Its frame operations check the protected column, run the simple builder's operations on
// behalf of this class (the prediction column is set afterwards, so it stays among the feature
// names) and then set the prediction, protected and retain fields.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/datasets/builders/spark_builder_internal.hpp"

namespace tamrix_helmsy::spark::datasets::builders::bias_dataset_builder {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;

namespace {

[[noreturn]] void raise_dataset_error(const std::string &message) {
    bridge::raise(spark_dataset_error(), message);
}

void refuse_without_protected(py::handle protected_feature) {
    if (protected_feature.is_none()) {
        raise_dataset_error(
            "No protected feature specified. You might want to use a SimpleDataset.");
    }
}

// The caller's categorical names copied, without the protected column unless it is retained.
py::object categorical_without_protected(py::object cat_features, py::object protected_feature,
                                         py::object retain) {
    if (cat_features.is_none()) {
        return py::none();
    }
    py::list copy = bridge::builtin("list")(cat_features);
    if (!bridge::truthy(retain) && copy.contains(protected_feature)) {
        copy.attr("remove")(protected_feature);
    }
    return copy;
}

// The last steps of both frame operations on the builder the simple operation returned.
py::object finish(py::object builder, py::object builder_cls, py::object prediction,
                  py::object protected_feature, py::object retain) {
    if (!prediction.is_none()) {
        builder.attr("add_prediction_name")(prediction);
    }
    if (!py::isinstance(builder, builder_cls)) {
        bridge::raise(PyExc_Exception, "Problem with the builder");
    }
    builder.attr("add_protected_name")(protected_feature);
    builder.attr("set_retain_protected_feature")(retain);
    return builder;
}

// The protected column of the bias parameters (None without them).
py::object protected_of(py::object bias_params) {
    return bias_params.is_none() ? py::none() : py::object(bias_params.attr("protected"));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Builder of bias Spark datasets";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"List", "Optional", "Tuple"});
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql", "DataFrame");
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.config",
                         {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.db.events", {"Events", "handle_event"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.bias_spark_dataset",
                         {"BiasSparkDataset"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.builders.simple_dataset_builder",
                         {"DatasetError", "SimpleSparkDatasetBuilder"});

    py::object module = m;
    py::object classmethod = bridge::builtin("classmethod");
    py::object dataset_section = m.attr("use_config_section_for_missing_args")("dataset");
    auto builder_cls = std::make_shared<py::object>();

    ClassDef cls("BiasSparkDatasetBuilder");
    cls.bases("SimpleSparkDatasetBuilder")
        .doc("Fluent builder of bias Spark datasets: the simple Spark builder plus the protected "
             "column and whether it stays among the model features.");

    cls.method(Function("reset", "self")
                   .doc("Forget all data and settings, the protected column and the retain flag "
                        "included; returns the builder.")
                   .impl([builder_cls](py::object self) {
                       bridge::super_attr(*builder_cls, self, "reset")();
                       self.attr("protected_name") = py::none();
                       self.attr("retain_protected_feature") = py::bool_(false);
                       return self;
                   }));
    cls.method(Function("build", "self")
                   .returns("BiasSparkDataset")
                   .doc("Make the bias dataset (splitting the frame of all rows at random first "
                        "when weights are set). Raises DatasetError when no split holds a row.")
                   .impl([module](py::object self) {
                       py::dict extra;
                       extra["protected_name"] = self.attr("protected_name");
                       extra["retain_protected_feature"] = self.attr("retain_protected_feature");
                       return build_dataset(self, module.attr("BiasSparkDataset"), extra);
                   }));
    cls.method(Function("add_protected_name", "self, protected_name: str")
                   .doc("Set the name of the protected column; returns the builder.")
                   .impl([](py::object self, py::object name) {
                       self.attr("protected_name") = name;
                       return self;
                   }));
    cls.method(Function("set_retain_protected_feature", "self, retain_protected_feature: bool")
                   .doc("Set whether the protected column stays among the model features; returns "
                        "the builder.")
                   .impl([](py::object self, py::object retain) {
                       self.attr("retain_protected_feature") = retain;
                       return self;
                   }));

    cls.classmethod(
        Function("from_spark_dataframe",
                 "cls, spark_df: SparkDataFrame, "
                 "splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                 "target_feature: Optional[str] = None, predicted_feature: Optional[str] = None, "
                 "cat_features: Optional[List[str]] = None, "
                 "cont_features: Optional[List[str]] = None, "
                 "id_features: Optional[List[str]] = None, "
                 "date_features: Optional[List[str]] = None, dataset_name: Optional[str] = None, "
                 "convert_date_cols: bool = False, datetime_format: str = '', "
                 "random_seed: int = 2, protected_feature: Optional[str] = None, "
                 "retain_protected_feature: bool = False")
            .returns("'BiasSparkDatasetBuilder'")
            .impl([builder_cls](NamedArgs a) {
                py::object cls = a["cls"], frame = a["spark_df"];
                py::object protected_feature = a["protected_feature"];
                py::object retain = a["retain_protected_feature"];
                py::list columns = frame.attr("columns");
                py::object target = target_column(columns, a["target_feature"]);
                refuse_without_protected(protected_feature);
                if (!columns.contains(protected_feature)) {
                    raise_dataset_error("Protected feature " + bridge::str(protected_feature) +
                                        " not present in dataframe.");
                }
                py::object builder = bridge::super_attr(*builder_cls, cls, "from_spark_dataframe")(
                    "spark_df"_a = frame, "splits"_a = a["splits"], "target_feature"_a = target,
                    "cat_features"_a =
                        categorical_without_protected(a["cat_features"], protected_feature, retain),
                    "cont_features"_a = a["cont_features"], "id_features"_a = a["id_features"],
                    "date_features"_a = a["date_features"], "dataset_name"_a = a["dataset_name"],
                    "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"], "random_seed"_a = a["random_seed"]);
                return finish(builder, *builder_cls, a["predicted_feature"], protected_feature,
                              retain);
            }));

    cls.classmethod(
        Function("from_split_spark_dataframes",
                 "cls, training: Optional[SparkDataFrame] = None, "
                 "validation: Optional[SparkDataFrame] = None, "
                 "testing: Optional[SparkDataFrame] = None, "
                 "target_feature: Optional[str] = None, predicted_feature: Optional[str] = None, "
                 "cat_features: Optional[List[str]] = None, "
                 "cont_features: Optional[List[str]] = None, "
                 "id_features: Optional[List[str]] = None, "
                 "date_features: Optional[List[str]] = None, convert_date_cols: bool = False, "
                 "datetime_format: str = '', dataset_name: Optional[str] = None, "
                 "protected_feature: Optional[str] = None, retain_protected_feature: bool = False")
            .returns("'BiasSparkDatasetBuilder'")
            .impl([builder_cls](NamedArgs a) {
                py::object cls = a["cls"];
                py::object protected_feature = a["protected_feature"];
                py::object retain = a["retain_protected_feature"];
                refuse_without_protected(protected_feature);
                for (const char *which : {"training", "validation", "testing"}) {
                    py::object frame = a[which];
                    if (!frame.is_none() &&
                        !py::list(frame.attr("columns")).contains(protected_feature)) {
                        raise_dataset_error("Protected feature " + bridge::str(protected_feature) +
                                            " not present in " + which + " dataframe.");
                    }
                }
                py::object builder = bridge::super_attr(*builder_cls, cls,
                                                        "from_split_spark_dataframes")(
                    "training"_a = a["training"], "validation"_a = a["validation"],
                    "testing"_a = a["testing"], "target_feature"_a = a["target_feature"],
                    "cat_features"_a =
                        categorical_without_protected(a["cat_features"], protected_feature, retain),
                    "cont_features"_a = a["cont_features"], "id_features"_a = a["id_features"],
                    "date_features"_a = a["date_features"], "dataset_name"_a = a["dataset_name"],
                    "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"]);
                return finish(builder, *builder_cls, a["predicted_feature"], protected_feature,
                              retain);
            }));

    auto check_prediction = [](py::object prediction, py::object label) {
        if (!prediction.is_none() && prediction.equal(label)) {
            raise_dataset_error(
                "The prediction column cannot be the same as the target/label column");
        }
    };
    auto announce = [module](NamedArgs &a, py::object adataset) {
        if (bridge::truthy(a["register_creation"])) {
            module.attr("handle_event")(module.attr("Events").attr("DATASET_CREATED"), adataset);
        }
        return adataset;
    };

    cls.decorated(
        Function("dataset",
                 "cls, features: SparkDataFrame, label: Optional[str] = None, "
                 "prediction: Optional[str] = None, cat_col: Optional[List[str]] = None, "
                 "cont_col: Optional[List[str]] = None, "
                 "train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0), "
                 "id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, "
                 "bias_params: Optional[BiasParams] = None, convert_date_cols: bool = False, "
                 "datetime_format: str = '', remove_protected_from_features: bool = True, "
                 "random_seed: int = 2, name: Optional[str] = None, "
                 "register_creation: bool = True")
            .returns("BiasSparkDataset")
            .impl([=](NamedArgs a) {
                check_prediction(a["prediction"], a["label"]);
                const bool retain = !bridge::truthy(a["remove_protected_from_features"]);
                py::object builder = builder_cls->attr("from_spark_dataframe")(
                    "spark_df"_a = a["features"], "target_feature"_a = a["label"],
                    "predicted_feature"_a = a["prediction"], "cat_features"_a = a["cat_col"],
                    "cont_features"_a = a["cont_col"], "splits"_a = a["train_valid_test_splits"],
                    "id_features"_a = a["id_col"], "date_features"_a = a["date_col"],
                    "protected_feature"_a = protected_of(a["bias_params"]),
                    "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"],
                    "retain_protected_feature"_a = retain, "random_seed"_a = a["random_seed"],
                    "dataset_name"_a = a["name"]);
                return announce(a, builder.attr("build")());
            }),
        {m.attr("use_config_for_missing_args"), classmethod});

    cls.decorated(
        Function("datasets",
                 "cls, training_features: Optional[SparkDataFrame] = None, "
                 "validation_features: Optional[SparkDataFrame] = None, "
                 "testing_features: Optional[SparkDataFrame] = None, "
                 "label: Optional[str] = None, prediction: Optional[str] = None, "
                 "cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None, "
                 "bias_params: Optional[BiasParams] = None, "
                 "remove_protected_from_features: bool = True, "
                 "id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, "
                 "convert_date_cols: bool = False, datetime_format: str = '', "
                 "name: Optional[str] = None, register_creation: bool = True")
            .returns("BiasSparkDataset")
            .impl([=](NamedArgs a) {
                check_prediction(a["prediction"], a["label"]);
                const bool retain = !bridge::truthy(a["remove_protected_from_features"]);
                py::object builder = builder_cls->attr("from_split_spark_dataframes")(
                    "training"_a = a["training_features"],
                    "validation"_a = a["validation_features"], "testing"_a = a["testing_features"],
                    "target_feature"_a = a["label"], "predicted_feature"_a = a["prediction"],
                    "cat_features"_a = a["cat_col"], "cont_features"_a = a["cont_col"],
                    "protected_feature"_a = protected_of(a["bias_params"]),
                    "retain_protected_feature"_a = retain, "id_features"_a = a["id_col"],
                    "date_features"_a = a["date_col"],
                    "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"], "dataset_name"_a = a["name"]);
                return announce(a, builder.attr("build")());
            }),
        {dataset_section, classmethod});

    cls.decorated(
        Function("bias_params",
                 "cls, bias_params: Optional[BiasParams] = None, protected: Optional[str] = None, "
                 "privileged=None, unprivileged=None, positive_outcome_label=None, "
                 "negative_outcome_label=None")
            .returns("BiasParams")
            .doc("The bias setting of a dataset: the given one, or one made from the fields "
                 "(from the 'dataset' configuration section when left out).")
            .impl([module](py::object, py::object bias_params, py::object protected_name,
                           py::object privileged, py::object unprivileged, py::object positive,
                           py::object negative) -> py::object {
                return core::datasets::builders::given_or_new_bias_params(
                    module, bias_params, protected_name, privileged, unprivileged, positive,
                    negative);
            }),
        {dataset_section, classmethod});

    *builder_cls = cls.build(m);
    document_spark_entry_points(*builder_cls, "BiasSparkDataset");
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.spark.datasets.builders.bias_dataset_builder", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::spark::datasets::builders::bias_dataset_builder
