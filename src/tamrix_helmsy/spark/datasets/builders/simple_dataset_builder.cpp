// tamrix_helmsy.spark.datasets.builders.simple_dataset_builder: the fluent builder of simple
// Spark datasets, its class-level entry points and the error of every Spark dataset builder.
//
// The entry points read only schemas and column names themselves; their Spark jobs are the
// guess of the feature kinds (one aggregate: over the whole frame when the caller names no kinds
// at all, otherwise over the target column unless the caller says the target is categorical)
// and the jobs of `build` (one row of the first split that has one) and of the dataset.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/datasets/builders/spark_builder_internal.hpp"
#include "tamrix_helmsy/spark/datasets/frames_internal.hpp"

namespace tamrix_helmsy::spark::datasets::builders::simple_dataset_builder {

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

py::object builtin(const char *name) { return bridge::builtin(name); }

py::list column_names(py::handle frame) { return py::list(frame.attr("columns")); }

// Removes the first occurrence of `name` from `names` when it holds it.
void remove_first(py::list names, py::handle name) {
    if (!name.is_none() && names.contains(name)) {
        names.attr("remove")(name);
    }
}

// The names of `names`, each once, in their first order.
py::list distinct(py::handle names) {
    py::list kept;
    for (py::handle name : names) {
        if (!kept.contains(name)) {
            kept.append(name);
        }
    }
    return kept;
}

// The categorical features and the target's kind worked out over the frame `frame` with the
// target `target` and (for split frames) the prediction column `prediction`: the caller's
// categorical names when given, otherwise the guess over the whole frame or every column that
// is not named continuous; identifier and date features leave the list, which is then sorted.
// The second list holds the target when it is categorical.
std::pair<py::list, py::list> derive_kinds(py::object frame, py::object target,
                                           py::object prediction, py::object cat_features,
                                           py::object cont_features, py::object id_features,
                                           py::object date_features, py::object guess,
                                           py::dict counted = py::dict()) {
    py::list cat_features_auto;
    py::list cat_features_target;
    if (!cat_features.is_none()) {
        cat_features_auto = builtin("list")(cat_features);
    }
    if (!cat_features.is_none() && cat_features_auto.contains(target)) {
        cat_features_auto.attr("remove")(target);
        cat_features_target.append(target);
    } else {
        // The guess over the whole frame tells the target's kind as the guess over the target
        // alone does (each column is guessed on its own): one guess serves both.
        const bool whole_frame = cat_features.is_none() && cont_features.is_none();
        py::object guessed = py::none();
        if (whole_frame) {
            // The library's own guess also gives the distinct counts it took, which the
            // dataset's profile and histograms then need not take again.
            py::object own =
                bridge::import_attr("tamrix_helmsy.spark.datasets.utils", "guess_cont_cat_col");
            py::tuple kinds;
            if (guess.is(own)) {
                kinds = bridge::import_attr("tamrix_helmsy.spark.datasets.utils",
                                            "_guess_cont_cat_col_counted")(frame);
                counted.attr("update")(kinds[2]);
            } else {
                kinds = guess(frame);
            }
            guessed = builtin("list")(kinds[0]);
            if (guessed.contains(target)) {
                cat_features_target.append(target);
            }
        } else {
            py::list one;
            one.append(frames::column(target));
            cat_features_target = builtin("list")(guess(frame.attr("select")(one))[py::int_(0)]);
        }
        if (cat_features.is_none()) {
            if (whole_frame) {
                cat_features_auto = guessed;
            } else {
                py::object continuous = builtin("set")(cont_features);
                for (py::handle name : column_names(frame)) {
                    if (!continuous.contains(name)) {
                        cat_features_auto.append(name);
                    }
                }
            }
            remove_first(cat_features_auto, target);
            remove_first(cat_features_auto, prediction);
        }
    }
    for (py::object leaving : {id_features, date_features}) {
        if (!leaving.is_none()) {
            py::object set = builtin("set");
            cat_features_auto =
                builtin("sorted")(set(cat_features_auto).attr("difference")(set(leaving)));
        }
    }
    return {cat_features_auto, cat_features_target};
}

py::object list_or_empty(py::object names) { return names.is_none() ? py::list() : names; }

// The feature-kind setters: check the names, take them as the setter's own kind and out of the
// other kinds; the continuous and categorical setters give every remaining plain feature the
// opposite kind, in the order of the feature names.
struct KindSetter {
    const char *op;
    const char *param;
    const char *own;
    const char *others[3];
    const char *opposite; // nullptr: the setter leaves the other kinds' rest alone
    bool distinct;
    const char *doc;
};

void set_kind(py::object self, py::object given, const KindSetter &k, py::object exclusion) {
    py::object set = builtin("set");
    py::object missing = set(given).attr("difference")(set(self.attr("feature_names")));
    if (py::len(missing) != 0) {
        raise_dataset_error("The features " + bridge::repr(missing) + " are not in the set");
    }
    py::list names = k.distinct ? distinct(given) : py::list(builtin("list")(given));
    py::object own = self.attr(k.own);
    own.attr("clear")();
    own.attr("extend")(names);
    py::list others;
    for (const char *other : k.others) {
        others.append(self.attr(other));
    }
    exclusion(own, others);
    if (k.opposite != nullptr) {
        py::object taken = set(own)
                               .attr("union")(self.attr("id_features"))
                               .attr("union")(self.attr("date_features"));
        py::list rest;
        for (py::handle name : distinct(self.attr("feature_names"))) {
            if (!taken.contains(name)) {
                rest.append(name);
            }
        }
        py::object opposite = self.attr(k.opposite);
        opposite.attr("clear")();
        opposite.attr("extend")(rest);
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Builder of simple Spark datasets";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"List", "Optional", "Sequence", "Tuple"});
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql", "DataFrame");
    bridge::import_names(m, "pyspark.sql", {"SparkSession"});
    bridge::import_names(m, "pyspark.sql.functions", {"to_timestamp", "try_to_timestamp"});
    bridge::import_names(m, "tamrix_helmsy.core.config",
                         {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    bridge::import_names(m, "tamrix_helmsy.core.db.events", {"Events", "handle_event"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.simple_dataset", {"SimpleDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"ensure_mutual_exclusion"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.utils", {"guess_cont_cat_col"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.simple_spark_dataset",
                         {"SimpleSparkDataset"});

    *g_error =
        ClassDef("DatasetError").doc("Base class for dataset errors").bases("Exception").build(m);

    py::object module = m;
    py::object exclusion = m.attr("ensure_mutual_exclusion");
    py::object classmethod = builtin("classmethod");
    auto builder_cls = std::make_shared<py::object>();

    ClassDef cls("SimpleSparkDatasetBuilder");
    cls.doc("Fluent builder of simple Spark datasets: the one-call entry points dataset() and "
            "datasets() build from Spark frames; the setters fill a builder and build() makes "
            "the dataset.");

    cls.method(Function("__init__", "self").impl([](py::object self) { self.attr("reset")(); }));
    cls.method(Function("reset", "self")
                   .doc("Forget all data and settings, back to an empty builder (the random seed "
                        "stays); returns the builder.")
                   .impl([](py::object self) {
                       self.attr("feature_data") = py::none();
                       self.attr("name") = py::str("");
                       self.attr("training_data") = py::none();
                       self.attr("validation_data") = py::none();
                       self.attr("test_data") = py::none();
                       self.attr("feature_names") = py::list();
                       self.attr("categorical_features") = py::list();
                       self.attr("continuous_features") = py::list();
                       self.attr("date_features") = py::list();
                       self.attr("id_features") = py::list();
                       self.attr("target_name") = py::str("");
                       self.attr("prediction_name") = py::none();
                       self.attr("target_categorical") = py::bool_(true);
                       self.attr("splits") = py::tuple();
                       return self;
                   }));

    const core::datasets::builders::FieldSetter setters[] = {
        {"add_name", "dataset_name: str", "name",
         "Set the name of the dataset to build; returns the builder."},
        {"add_target_name", "target_name: str", "target_name",
         "Set the name of the target column; returns the builder."},
        {"add_prediction_name", "prediction_name: str", "prediction_name",
         "Set the name of the prediction column; returns the builder."},
        {"add_feature_names", "feature_names: List[str]", "feature_names",
         "Set the names of the feature columns, in column order; returns the builder."},
        {"add_feature_training_data", "training_data: SparkDataFrame", "training_data",
         "Set the training split; returns the builder."},
        {"add_feature_validation_data", "validation_data: SparkDataFrame", "validation_data",
         "Set the validation split; returns the builder."},
        {"add_feature_test_data", "test_data: SparkDataFrame", "test_data",
         "Set the testing split; returns the builder."},
        {"add_feature_data", "feature_data: SparkDataFrame", "feature_data",
         "Set the frame of all rows, which build() splits at random; returns the builder."},
    };
    core::datasets::builders::add_field_setters(cls, setters);

    cls.method(Function("add_train_test_valid_splits",
                        "self, train_valid_test_splits: Tuple[float, float, float] = "
                        "(0.6, 0.2, 0.2), random_seed: int = 2")
                   .doc("Set the weights of the training, validation and testing splits (scaled "
                        "to sum to 1) and the seed of the random split; returns the builder.")
                   .impl([](py::object self, py::object weights, py::object seed) {
                       py::object total = builtin("sum")(weights);
                       py::object stored = weights;
                       if (!total.equal(py::float_(1.0))) {
                           py::object divide = bridge::import_attr("operator", "truediv");
                           py::list scaled;
                           for (py::handle w : weights) {
                               scaled.append(divide(w, total));
                           }
                           stored = py::tuple(scaled);
                       }
                       self.attr("splits") = stored;
                       self.attr("random_seed") = seed;
                       return self;
                   }));

    static const KindSetter kinds[] = {
        {"add_continuous_features",
         "continuous_features: List[str]",
         "continuous_features",
         {"categorical_features", "id_features", "date_features"},
         "categorical_features",
         true,
         "Make the named features continuous and every other plain feature categorical; "
         "returns the builder."},
        {"add_categorical_features",
         "categorical_features: List[str]",
         "categorical_features",
         {"continuous_features", "id_features", "date_features"},
         "continuous_features",
         false,
         "Make the named features categorical and every other plain feature continuous; "
         "returns the builder."},
        {"add_id_features",
         "id_features: List[str]",
         "id_features",
         {"continuous_features", "categorical_features", "date_features"},
         nullptr,
         false,
         "Make the named features identifier features only; returns the builder."},
        {"add_date_features",
         "date_features: List[str]",
         "date_features",
         {"continuous_features", "categorical_features", "id_features"},
         nullptr,
         false,
         "Make the named features date features only; returns the builder."},
    };
    for (const KindSetter &k : kinds) {
        const KindSetter *kind = &k;
        cls.method(Function(k.op, std::string("self, ") + k.param)
                       .doc(k.doc)
                       .impl([kind, exclusion](py::object self, py::object names) {
                           set_kind(self, names, *kind, exclusion);
                           return self;
                       }));
    }
    const std::pair<const char *, bool> flags[] = {{"set_categorical_target", true},
                                                   {"set_continuous_target", false}};
    for (const auto &[op, value] : flags) {
        const bool categorical = value;
        cls.method(Function(op, "self")
                       .doc(std::string("Mark the target as ") +
                            (categorical ? "categorical" : "continuous") + "; returns the builder.")
                       .impl([categorical](py::object self) {
                           self.attr("target_categorical") = py::bool_(categorical);
                           return self;
                       }));
    }

    cls.method(Function("build", "self")
                   .returns("SimpleDataset")
                   .doc("Make the dataset (splitting the frame of all rows at random first when "
                        "weights are set). Raises DatasetError when no split holds a row.")
                   .impl([module](py::object self) {
                       return build_dataset(self, module.attr("SimpleSparkDataset"), py::dict());
                   }));

    cls.classmethod(
        Function("from_spark_dataframe",
                 "cls, spark_df: SparkDataFrame, "
                 "splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), "
                 "target_feature: Optional[str] = None, prediction_feature: Optional[str] = None, "
                 "cat_features: Optional[List[str]] = None, "
                 "cont_features: Optional[List[str]] = None, "
                 "id_features: Optional[List[str]] = None, "
                 "date_features: Optional[List[str]] = None, dataset_name: Optional[str] = None, "
                 "convert_date_cols: bool = False, datetime_format: str = '', "
                 "random_seed: int = 2")
            .returns("'SimpleSparkDatasetBuilder'")
            .impl([module](NamedArgs a) {
                py::object cls = a["cls"], frame = a["spark_df"];
                py::list columns = column_names(frame);
                py::object target = target_column(columns, a["target_feature"]);
                py::object ids = a["id_features"], dates = a["date_features"];
                py::dict counted;
                auto [cat_features_auto, cat_features_target] =
                    derive_kinds(frame, target, py::none(), a["cat_features"], a["cont_features"],
                                 ids, dates, module.attr("guess_cont_cat_col"), counted);
                py::object guessed_frame = frame;
                py::list feature_names = columns;
                feature_names.attr("remove")(target);
                if (!dates.is_none() && bridge::truthy(a["convert_date_cols"])) {
                    frame = cls.attr("convert_date_columns")(
                        frame, "date_features"_a = dates,
                        "convert_date_cols"_a = a["convert_date_cols"],
                        "datetime_format"_a = a["datetime_format"]);
                }
                py::object builder = cls();
                builder = builder.attr("add_feature_names")(feature_names)
                              .attr("add_target_name")(target)
                              .attr("add_feature_data")(frame)
                              .attr("add_train_test_valid_splits")(a["splits"], a["random_seed"])
                              .attr("add_id_features")(list_or_empty(ids))
                              .attr("add_date_features")(list_or_empty(dates))
                              .attr("add_categorical_features")(cat_features_auto);
                if (!a["prediction_feature"].is_none()) {
                    builder.attr("add_prediction_name")(a["prediction_feature"]);
                }
                if (py::len(cat_features_target) == 0) {
                    builder.attr("set_continuous_target")();
                }
                if (!a["dataset_name"].is_none()) {
                    builder.attr("add_name")(a["dataset_name"]);
                }
                if (py::len(counted) != 0 && frame.is(guessed_frame)) {
                    builder.attr("_source_distinct") = py::make_tuple(frame, counted);
                }
                return builder;
            }));

    cls.classmethod(
        Function("from_split_spark_dataframes",
                 "cls, training: Optional[SparkDataFrame] = None, "
                 "validation: Optional[SparkDataFrame] = None, "
                 "testing: Optional[SparkDataFrame] = None, "
                 "target_feature: Optional[str] = None, prediction_feature: Optional[str] = None, "
                 "cat_features: Optional[List[str]] = None, "
                 "cont_features: Optional[List[str]] = None, "
                 "id_features: Optional[List[str]] = None, "
                 "date_features: Optional[List[str]] = None, convert_date_cols: bool = False, "
                 "datetime_format: str = '', dataset_name: Optional[str] = None")
            .returns("'SimpleSparkDatasetBuilder'")
            .impl([module](NamedArgs a) {
                py::object cls = a["cls"];
                py::object splits[] = {a["training"], a["validation"], a["testing"]};
                const char *which[] = {"training", "validation", "testing"};
                const char *capital[] = {"Training", "Validation", "Testing"};
                py::list feature_columns;
                for (int i = 0; i < 3; ++i) {
                    if (splits[i].is_none()) {
                        continue;
                    }
                    py::list columns = column_names(splits[i]);
                    py::list unique = distinct(columns);
                    if (py::len(unique) != py::len(columns)) {
                        raise_dataset_error(std::string("Duplicate columns in ") + which[i] +
                                            " dataframe.");
                    }
                    if (i == 0) {
                        feature_columns = unique;
                    } else if (!splits[0].is_none() && py::len(feature_columns) != 0) {
                        for (py::handle name : columns) {
                            if (!feature_columns.contains(name)) {
                                raise_dataset_error(std::string(capital[i]) +
                                                    " dataframe contains columns not in "
                                                    "training dataframe");
                            }
                        }
                    }
                }
                py::object schema = py::none();
                for (const py::object &split : splits) {
                    if (!split.is_none()) {
                        schema = split.attr("schema");
                        break;
                    }
                }
                if (schema.is_none()) {
                    bridge::raise_value_error("Expected training, validation or test data.");
                }
                py::object session = module.attr("SparkSession").attr("getActiveSession")();
                for (py::object &split : splits) {
                    if (split.is_none()) {
                        if (session.is_none()) {
                            bridge::raise_value_error("Unable to create spark session.");
                        }
                        split = session.attr("createDataFrame")(py::list(), "schema"_a = schema);
                    }
                }
                py::object frame = splits[0].attr("union")(splits[1]).attr("union")(splits[2]);
                py::list training_columns = column_names(splits[0]);
                py::object target = a["target_feature"];
                if (target.is_none()) {
                    if (py::len(training_columns) == 0) {
                        bridge::raise(PyExc_IndexError, "list index out of range");
                    }
                    target = training_columns[py::len(training_columns) - 1];
                } else if (!training_columns.contains(target)) {
                    raise_dataset_error("Target feature " + bridge::str(target) +
                                        " not present in dataframe.");
                }
                py::object prediction = a["prediction_feature"];
                py::object ids = a["id_features"], dates = a["date_features"];
                auto [cat_features_auto, cat_features_target] =
                    derive_kinds(frame, target, prediction, a["cat_features"], a["cont_features"],
                                 ids, dates, module.attr("guess_cont_cat_col"));
                // The prediction column stays among the feature names, as with one frame: the
                // dataset counts every column but the target as a feature.
                py::list feature_names = training_columns;
                feature_names.attr("remove")(target);
                if (!prediction.is_none() && !feature_names.contains(prediction)) {
                    bridge::raise_value_error("Prediction feature " + bridge::str(prediction) +
                                              " is not a column of the training dataframe "
                                              "other than the target.");
                }
                if (!dates.is_none() && bridge::truthy(a["convert_date_cols"])) {
                    for (py::object &split : splits) {
                        split = cls.attr("convert_date_columns")(
                            split, "date_features"_a = dates,
                            "convert_date_cols"_a = a["convert_date_cols"],
                            "datetime_format"_a = a["datetime_format"]);
                    }
                }
                py::object builder = cls();
                builder = builder.attr("add_feature_names")(feature_names)
                              .attr("add_target_name")(target)
                              .attr("add_prediction_name")(prediction)
                              .attr("add_feature_training_data")(splits[0])
                              .attr("add_feature_validation_data")(splits[1])
                              .attr("add_feature_test_data")(splits[2])
                              .attr("add_id_features")(list_or_empty(ids))
                              .attr("add_date_features")(list_or_empty(dates))
                              .attr("add_categorical_features")(cat_features_auto);
                if (py::len(cat_features_target) == 0) {
                    builder.attr("set_continuous_target")();
                }
                if (!a["dataset_name"].is_none()) {
                    builder.attr("add_name")(a["dataset_name"]);
                }
                return builder;
            }));

    cls.staticmethod(
        Function("convert_date_columns",
                 "df: SparkDataFrame, date_features: Optional[List[str]], "
                 "convert_date_cols: bool = False, datetime_format: str = ''")
            .returns("SparkDataFrame")
            .doc("The frame with each named date column read as a timestamp (with the format, "
                 "when one is given) when convert_date_cols is true; a text that does not parse "
                 "becomes null. The frame itself otherwise.")
            .impl([module](py::object df, py::object dates, py::object convert, py::object format) {
                py::object result = df;
                if (dates.is_none() || !bridge::truthy(convert)) {
                    return result;
                }
                // try_to_timestamp gives null for a text that does not parse also under ANSI
                // arithmetic, where to_timestamp fails the whole job.
                py::object parse = module.attr("try_to_timestamp");
                py::object lit = frames::functions().attr("lit");
                py::list wanted = builtin("list")(dates);
                for (py::handle name : column_names(df)) {
                    if (!wanted.contains(name)) {
                        continue;
                    }
                    py::object parsed = format.equal(py::str(""))
                                            ? parse(frames::column(name))
                                            : parse(frames::column(name), lit(format));
                    result = result.attr("withColumn")(name, parsed);
                }
                return result;
            }));

    cls.decorated(
        Function("dataset",
                 "cls, features: SparkDataFrame, target: Optional[SparkDataFrame] = None, "
                 "label: Optional[str] = None, prediction: Optional[str] = None, "
                 "cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None, "
                 "id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, "
                 "train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0), "
                 "random_seed: int = 2, convert_date_cols: bool = False, "
                 "datetime_format: str = '', name: Optional[str] = None, "
                 "register_creation: bool = True")
            .returns("SimpleDataset")
            .impl([=](NamedArgs a) {
                py::object prediction = a["prediction"];
                if (!prediction.is_none() && prediction.equal(a["label"])) {
                    raise_dataset_error(
                        "The prediction column cannot be the same as the target/label column");
                }
                if (!a["target"].is_none()) {
                    bridge::raise_value_error("For a spark dataset the target should be in the "
                                              "same dataframe as the features");
                }
                py::object builder = builder_cls->attr("from_spark_dataframe")(
                    "spark_df"_a = a["features"], "splits"_a = a["train_valid_test_splits"],
                    "target_feature"_a = a["label"], "prediction_feature"_a = prediction,
                    "cat_features"_a = a["cat_col"], "cont_features"_a = a["cont_col"],
                    "id_features"_a = a["id_col"], "date_features"_a = a["date_col"],
                    "dataset_name"_a = a["name"], "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"], "random_seed"_a = a["random_seed"]);
                py::object adataset = builder.attr("build")();
                if (bridge::truthy(a["register_creation"])) {
                    module.attr("handle_event")(module.attr("Events").attr("DATASET_CREATED"),
                                                adataset);
                }
                return adataset;
            }),
        {m.attr("use_config_for_missing_args"), classmethod});

    cls.decorated(
        Function("datasets",
                 "cls, training_features: Optional[SparkDataFrame] = None, "
                 "training_target: Optional[SparkDataFrame] = None, "
                 "validation_features: Optional[SparkDataFrame] = None, "
                 "validation_target: Optional[SparkDataFrame] = None, "
                 "testing_features: Optional[SparkDataFrame] = None, "
                 "testing_target: Optional[SparkDataFrame] = None, "
                 "label: Optional[str] = None, prediction: Optional[str] = None, "
                 "cat_col: Optional[List[str]] = None, cont_col: Optional[List[str]] = None, "
                 "id_col: Optional[List[str]] = None, date_col: Optional[List[str]] = None, "
                 "convert_date_cols: bool = False, datetime_format: str = '', "
                 "name: Optional[str] = None, register_creation: bool = True")
            .returns("SimpleDataset")
            .impl([=](NamedArgs a) {
                for (const char *which : {"training", "validation", "testing"}) {
                    if (!a[std::string(which) + "_target"].is_none()) {
                        bridge::raise_value_error(std::string("For a spark dataset the ") + which +
                                                  " target should be in the same dataframe as "
                                                  "the features");
                    }
                }
                py::object prediction = a["prediction"];
                if (!prediction.is_none() && prediction.equal(a["label"])) {
                    raise_dataset_error(
                        "The prediction column cannot be the same as the target/label column");
                }
                py::object builder = builder_cls->attr("from_split_spark_dataframes")(
                    "training"_a = a["training_features"],
                    "validation"_a = a["validation_features"], "testing"_a = a["testing_features"],
                    "target_feature"_a = a["label"], "prediction_feature"_a = prediction,
                    "cat_features"_a = a["cat_col"], "cont_features"_a = a["cont_col"],
                    "id_features"_a = a["id_col"], "date_features"_a = a["date_col"],
                    "convert_date_cols"_a = a["convert_date_cols"],
                    "datetime_format"_a = a["datetime_format"], "dataset_name"_a = a["name"]);
                py::object adataset = builder.attr("build")();
                if (bridge::truthy(a["register_creation"])) {
                    module.attr("handle_event")(module.attr("Events").attr("DATASET_CREATED"),
                                                adataset);
                }
                return adataset;
            }),
        {m.attr("use_config_section_for_missing_args")("dataset"), classmethod});

    *builder_cls = cls.build(m);
    document_spark_entry_points(*builder_cls, "SimpleSparkDataset");
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.spark.datasets.builders.simple_dataset_builder", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::spark::datasets::builders::simple_dataset_builder
