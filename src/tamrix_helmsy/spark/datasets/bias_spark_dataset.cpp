// tamrix_helmsy.spark.datasets.bias_spark_dataset: the tabular dataset over Spark frames that
// carries a protected attribute, and its prediction cache.
//
// The protected attribute is a column of every split; unless it is retained it leaves the model
// features (and joins the restricted names) but stays in the frames, so derived datasets, metric
// frames and cached predictions keep it. The cache memoises the frame of each condition in one
// table for the class, and a refill forgets the entries of the frame it replaces.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/datasets/tabular_internal.hpp"
#include "tamrix_helmsy/spark/handlers_internal.hpp"

namespace tamrix_helmsy::spark::datasets::bias_spark_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;

namespace {

const std::string kConstructorParams =
    tabular::kSplitAndRoleParams +
    "target_name: Optional[str] = None, protected_name: Optional[str] = None, "
    "prediction_name: Optional[str] = None, name: Optional[str] = None, "
    "target_categorical: bool = True, retain_protected_feature: bool = False, "
    "is_algorithmic: bool = False";

// `names` with `name` appended unless it already holds it (a retained protected attribute is a
// feature already; listed twice, Spark could not resolve the column by its name).
py::list with_name(py::handle names, py::handle name) {
    py::list all = bridge::builtin("list")(names);
    if (!all.contains(name)) {
        all.append(name);
    }
    return all;
}

py::object only_column(py::object frame, py::handle name) {
    py::list one;
    one.append(frames::column(name));
    return frame.attr("select")(one);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The bias dataset over Spark frames and its prediction cache.";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing",
                         {"Any", "Dict", "List", "Optional", "Sequence", "Tuple", "Union"});
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql", "DataFrame");
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.utils", {"hash_df"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.base_spark_dataset",
                         {"BaseSparkDatasetMixin"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset",
                         {"AbstractDataset", "DatasetSegment", "PredictionCache"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.bias_dataset", {"BiasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"Cache"});

    py::object module = m;
    py::object segment_cls = m.attr("DatasetSegment");
    py::object TRAINING = segment_cls.attr("TRAINING");
    py::object VALIDATION = segment_cls.attr("VALIDATION");
    py::object TESTING = segment_cls.attr("TESTING");
    py::object bias_interface = m.attr("BiasDataset");

    // The frames of `get_data`, per (cache, condition), for every cache of the class.
    py::object memo = m.attr("Cache")("maxlen"_a = 128);
    const std::string cache_params = "self, df: SparkDataFrame, target_label: str, "
                                     "protected_label: str, predicted_label: str";
    auto cache_cls = std::make_shared<py::object>();
    *cache_cls =
        ClassDef("BiasSparkPredictionCache")
            .doc("A Spark frame of a model's predictions with the names of its target, protected "
                 "and prediction columns, answered for a row condition (each condition's frame "
                 "made once).")
            .bases("PredictionCache[SparkDataFrame, SparkDataFrame]")
            .method(Function("__init__", cache_params)
                        .impl([](py::object self, py::object df, py::object target_label,
                                 py::object protected_label, py::object predicted_label) {
                            self.attr("set_cache")(df, target_label, protected_label,
                                                   predicted_label);
                        }))
            .method(Function("get_data", "self, condition: str = ''")
                        .returns("SparkDataFrame")
                        .impl([memo](py::object self, py::object condition) {
                            py::object key = py::make_tuple(self, condition);
                            if (memo.contains(key)) {
                                return py::object(memo[key]);
                            }
                            py::object frame =
                                tabular::predictions_to_cache(self.attr("_cache"), condition);
                            memo[key] = frame;
                            return frame;
                        }))
            .method(
                Function("get_target", "self, condition: str = ''")
                    .returns("Union[SparkDataFrame, str]")
                    .impl([](py::object self, py::object) { return self.attr("_target_label"); }))
            .method(Function("get_protected", "self, condition: str = ''")
                        .returns("Optional[Union[SparkDataFrame, str]]")
                        .impl([](py::object self, py::object) {
                            return self.attr("_protected_label");
                        }))
            .method(Function("get_predicted", "self, condition: str = ''")
                        .returns("Union[SparkDataFrame, str]")
                        .impl([](py::object self, py::object) {
                            return self.attr("_predicted_label");
                        }))
            .method(handlers::condition_scores_method())
            .method(handlers::level_split_scores_method())
            .method(
                Function("set_cache", cache_params)
                    .doc("Keep `df` (marked for Spark's cache; the frame it replaces is "
                         "released and its memoised frames forgotten) with the names of its "
                         "target, protected and prediction columns; returns None.")
                    .impl([memo](py::object self, py::object df, py::object target_label,
                                 py::object protected_label, py::object predicted_label) {
                        py::object cached = tabular::cache_replacing(self, df);
                        py::list stale;
                        for (py::handle key : memo) {
                            if (py::object(py::reinterpret_borrow<py::tuple>(key)[0]).is(self)) {
                                stale.append(key);
                            }
                        }
                        for (py::handle key : stale) {
                            memo.attr("__delitem__")(key);
                        }
                        self.attr("_cache") = cached;
                        self.attr("_target_label") = target_label;
                        self.attr("_protected_label") = protected_label;
                        self.attr("_predicted_label") = predicted_label;
                    }))
            .build(m);

    auto cls_ref = std::make_shared<py::object>();
    ClassDef cls("BiasSparkDataset");
    cls.bases("BaseSparkDatasetMixin, BiasDataset[SparkDataFrame, SparkDataFrame]")
        .doc("Implementation of the BiasDataset class using spark dataframes");

    cls.method(
        Function("__init__", kConstructorParams)
            .doc("Check the splits, their roles and the protected column in every split, keep "
                 "them and compute the checksums (zeros for a dataset the library derived "
                 "itself).")
            .impl([module](NamedArgs a) {
                py::object self = a["self"];
                const bool is_algorithmic = bridge::truthy(a["is_algorithmic"]);
                tabular::SplitChecksums checksums(self, a, is_algorithmic, module);
                tabular::construct_mixin(module, self, a);
                py::object protected_name = a["protected_name"];
                if (protected_name.is_none()) {
                    bridge::raise_value_error("Protected name not provided");
                }
                const std::pair<const char *, const char *> splits[] = {
                    {"_training_data", "training"},
                    {"_validation_data", "validation"},
                    {"_testing_data", "testing"}};
                for (const auto &[field, which] : splits) {
                    if (!py::list(self.attr(field).attr("columns")).contains(protected_name)) {
                        bridge::raise_value_error(std::string("Protected name not present in ") +
                                                  which + " data.");
                    }
                }
                self.attr("_protected_name") = protected_name;
                const bool retain = bridge::truthy(a["retain_protected_feature"]);
                if (!retain) {
                    py::list model_features = self.attr("_non_id_date_features");
                    if (!model_features.contains(protected_name)) {
                        bridge::raise_value_error(
                            "Protected feature " + bridge::repr(protected_name) +
                            " is not a model feature (it must be one of the feature names, "
                            "neither the target nor the prediction nor an id or date feature) "
                            "and cannot be removed from them.");
                    }
                    model_features.attr("remove")(protected_name);
                }
                checksums.write(self);
                self.attr("_retain_protected_feature") = py::bool_(retain);
                self.attr("_prediction_cache") = py::none();
            }));

    cls.property(Function("protected_name", "self").returns("str").impl([](py::object self) {
        return self.attr("_protected_name");
    }));
    const std::pair<const char *, const char *> accessors[] = {
        {"protected_training", "_training_data"},
        {"protected_validation", "_validation_data"},
        {"protected_testing", "_testing_data"},
        {"protected", "_all_data"}};
    for (const auto &[name, field] : accessors) {
        std::string frame = field;
        cls.property(
            Function(name, "self").returns("SparkDataFrame").impl([frame](py::object self) {
                return only_column(self.attr(frame.c_str()), self.attr("_protected_name"));
            }));
    }
    cls.method(Function("get_restricted_features", "self")
                   .returns("Tuple[str, ...]")
                   .doc("The names that never count as model features: the target, the "
                        "prediction column and, unless it is retained, the protected attribute.")
                   .impl([module](py::object self) {
                       py::tuple base = bridge::call(
                           module.attr("BaseSparkDatasetMixin").attr("get_restricted_features"),
                           py::make_tuple(self), py::dict());
                       if (bridge::truthy(self.attr("_retain_protected_feature"))) {
                           return base;
                       }
                       py::list names = bridge::builtin("list")(base);
                       names.append(self.attr("_protected_name"));
                       return py::tuple(names);
                   }));

    cls.method(Function("compare_feature",
                        "self, other_dataset: AbstractDataset[SparkDataFrame, SparkDataFrame], "
                        "afeature: str")
                   .returns("bool")
                   .impl([bias_interface](py::object self, py::object other, py::object feature) {
                       if (!tabular::same_size(self, other)) {
                           return false;
                       }
                       if (feature.equal(self.attr("_protected_name"))) {
                           if (!py::isinstance(other, bias_interface)) {
                               return false;
                           }
                           return tabular::same_values(self.attr("protected"),
                                                       other.attr("protected"));
                       }
                       if (!feature.equal(self.attr("target_name"))) {
                           return tabular::same_values(self.attr("feature")(feature),
                                                       other.attr("feature")(feature));
                       }
                       return tabular::same_values(self.attr("target"), other.attr("target"));
                   }));

    cls.method(Function("get_metric_calculation_params", "self, mask: str = ''")
                   .returns("Tuple[SparkDataFrame, Optional[str], str, List[str]]")
                   .doc("The validation rows that satisfy the mask, with the model features, the "
                        "target, the protected attribute and the predictions; then the prediction "
                        "name, the target name and the list of the protected name.")
                   .impl([](py::object self, py::object mask) {
                       py::object target = self.attr("target_name");
                       py::object protected_name = self.attr("_protected_name");
                       py::list names = bridge::builtin("list")(self.attr("_non_id_date_features"));
                       names = with_name(names, target);
                       names = with_name(names, protected_name);
                       if (bridge::truthy(self.attr("has_predictions"))) {
                           names = with_name(names, self.attr("prediction_name"));
                       }
                       py::object frame = self.attr("_validation_data");
                       if (!mask.equal(py::str(""))) {
                           frame = frame.attr("filter")(mask);
                       }
                       py::list columns;
                       for (py::handle name : names) {
                           columns.append(frames::column(name));
                       }
                       py::list excluded;
                       excluded.append(protected_name);
                       return py::make_tuple(frame.attr("select")(columns),
                                             self.attr("prediction_name"), target, excluded);
                   }));
    cls.method(Function("get_protected_metric_calculation_params", "self, mask: str = ''")
                   .returns("str")
                   .doc("The name of the protected column, whatever the mask.")
                   .impl([](py::object self, py::object) { return self.attr("_protected_name"); }));

    cls.method(
        Function("filter",
                 "self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL")
            .returns("'BiasSparkDataset'")
            .impl([=](py::object self, py::object condition, py::object segment) {
                py::dict kwargs = tabular::derived_arguments(self, condition, segment, segment_cls);
                kwargs["feature_names"] =
                    with_name(kwargs["feature_names"], self.attr("_protected_name"));
                kwargs["protected_name"] = self.attr("_protected_name");
                kwargs["retain_protected_feature"] = self.attr("_retain_protected_feature");
                return bridge::call(*cls_ref, py::tuple(), kwargs);
            }));

    cls.method(
        Function("get_segment_data",
                 "self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, "
                 "mask: str = ''")
            .returns("SparkDataFrame")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                py::object protected_name = self.attr("_protected_name");
                if (!name.equal(protected_name)) {
                    return bridge::super_attr(*cls_ref, self, "get_segment_data")(
                        "name"_a = name, "dataset_segment"_a = segment, "mask"_a = mask);
                }
                const bool masked = !mask.equal(py::str(""));
                const char *accessor = "protected";
                const char *field = "_all_data";
                if (segment.equal(TRAINING)) {
                    accessor = "protected_training";
                    field = "_training_data";
                } else if (segment.equal(VALIDATION)) {
                    accessor = "protected_validation";
                    field = "_validation_data";
                } else if (segment.equal(TESTING)) {
                    accessor = "protected_testing";
                    field = "_testing_data";
                }
                if (!masked) {
                    return py::object(self.attr(accessor));
                }
                return only_column(self.attr(field).attr("filter")(mask), protected_name);
            }));

    cls.method(Function("cache_predictions",
                        "self, predictions: SparkDataFrame, prediction_name: str, condition: str")
                   .returns("None")
                   .impl([=](py::object self, py::object predictions, py::object prediction_name,
                             py::object condition) {
                       py::object rows = tabular::predictions_to_cache(predictions, condition);
                       py::object cache = self.attr("_prediction_cache");
                       py::object target_name = self.attr("target_name");
                       py::object protected_name = self.attr("_protected_name");
                       if (cache.is_none()) {
                           self.attr("_prediction_cache") =
                               (*cache_cls)(rows, target_name, protected_name, prediction_name);
                       } else {
                           cache.attr("set_cache")(rows, target_name, protected_name,
                                                   prediction_name);
                       }
                   }));
    cls.method(Function("get_predictions_cache", "self")
                   .returns("Optional[BiasSparkPredictionCache]")
                   .impl([](py::object self) { return self.attr("_prediction_cache"); }));

    *cls_ref = cls.build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.datasets.bias_spark_dataset",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::spark::datasets::bias_spark_dataset
