// tamrix_helmsy.spark.datasets.simple_spark_dataset: the tabular dataset over Spark frames
// without a protected attribute, and its prediction cache.
//
// The mixin supplies the splits, the catalogue and every statistic; this class adds the
// checksums (computed once, at construction), the derived datasets of `filter`, the comparison
// of one column with another dataset's and the cache of a model's predictions.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/spark/datasets/tabular_internal.hpp"
#include "tamrix_helmsy/spark/handlers_internal.hpp"

namespace tamrix_helmsy::spark::datasets::simple_spark_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;

namespace {

const std::string kConstructorParams =
    tabular::kSplitAndRoleParams +
    "target_name: Optional[str] = None, prediction_name: Optional[str] = None, "
    "name: Optional[str] = None, target_categorical: bool = True, is_algorithmic: bool = False";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The simple dataset over Spark frames and its prediction cache.";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing",
                         {"Any", "Dict", "List", "Optional", "Sequence", "Tuple", "Union"});
    m.attr("SparkDataFrame") = bridge::import_attr("pyspark.sql", "DataFrame");
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.utils", {"hash_df"});
    bridge::import_names(m, "tamrix_helmsy.spark.datasets.base_spark_dataset",
                         {"BaseSparkDatasetMixin"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset",
                         {"AbstractDataset", "DatasetSegment", "PredictionCache"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.simple_dataset", {"SimpleDataset"});

    py::object segment_cls = m.attr("DatasetSegment");
    py::object module = m;

    const std::string cache_params =
        "self, df: SparkDataFrame, target_label: str, predicted_label: str";
    auto cache_cls = std::make_shared<py::object>();
    *cache_cls =
        ClassDef("SimpleSparkPredictionCache")
            .doc("A Spark frame of a model's predictions with the names of its target and "
                 "prediction columns, answered for a row condition.")
            .bases("PredictionCache[SparkDataFrame, SparkDataFrame]")
            .method(Function("__init__", cache_params)
                        .impl([](py::object self, py::object df, py::object target_label,
                                 py::object predicted_label) {
                            self.attr("set_cache")(df, target_label, predicted_label);
                        }))
            .method(Function("get_data", "self, condition: str = ''")
                        .returns("SparkDataFrame")
                        .impl([](py::object self, py::object condition) {
                            return tabular::predictions_to_cache(self.attr("_cache"), condition);
                        }))
            .method(
                Function("get_target", "self, condition: str = ''")
                    .returns("Union[SparkDataFrame, str]")
                    .impl([](py::object self, py::object) { return self.attr("_target_label"); }))
            .method(Function("get_protected", "self, condition: str = ''")
                        .returns("Optional[Union[SparkDataFrame, str]]")
                        .impl([](py::object, py::object) { return py::none(); }))
            .method(Function("get_predicted", "self, condition: str = ''")
                        .returns("Union[SparkDataFrame, str]")
                        .impl([](py::object self, py::object) {
                            return self.attr("_predicted_label");
                        }))
            .method(handlers::condition_scores_method())
            .method(handlers::level_split_scores_method())
            .method(Function("set_cache", cache_params)
                        .doc("Keep `df` (marked for Spark's cache; the frame it replaces is "
                             "released) with the names of its target and prediction columns; "
                             "returns None.")
                        .impl([](py::object self, py::object df, py::object target_label,
                                 py::object predicted_label) {
                            self.attr("_cache") = tabular::cache_replacing(self, df);
                            self.attr("_target_label") = target_label;
                            self.attr("_predicted_label") = predicted_label;
                        }))
            .build(m);

    auto cls_ref = std::make_shared<py::object>();
    ClassDef cls("SimpleSparkDataset");
    cls.bases("BaseSparkDatasetMixin, SimpleDataset[SparkDataFrame, SparkDataFrame]")
        .doc("Implementation of the Simple dataset class using spark dataframes");

    cls.method(Function("__init__", kConstructorParams)
                   .doc("Check the splits and their roles, keep them and compute the checksums "
                        "(zeros for a dataset the library derived itself).")
                   .impl([module](NamedArgs a) {
                       py::object self = a["self"];
                       const bool is_algorithmic = bridge::truthy(a["is_algorithmic"]);
                       tabular::SplitChecksums checksums(self, a, is_algorithmic, module);
                       tabular::construct_mixin(module, self, a);
                       checksums.write(self);
                       self.attr("_prediction_cache") = py::none();
                   }));

    cls.method(Function("compare_feature",
                        "self, other_dataset: AbstractDataset[SparkDataFrame, SparkDataFrame], "
                        "afeature: str")
                   .returns("bool")
                   .impl([](py::object self, py::object other, py::object feature) {
                       if (!tabular::same_size(self, other)) {
                           return false;
                       }
                       if (!feature.equal(self.attr("target_name"))) {
                           return tabular::same_values(self.attr("feature")(feature),
                                                       other.attr("feature")(feature));
                       }
                       return tabular::same_values(self.attr("target"), other.attr("target"));
                   }));

    cls.method(
        Function("filter",
                 "self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL")
            .returns("'SimpleSparkDataset'")
            .impl([=](py::object self, py::object condition, py::object segment) {
                py::dict kwargs = tabular::derived_arguments(self, condition, segment, segment_cls);
                return bridge::call(*cls_ref, py::tuple(), kwargs);
            }));

    cls.method(Function("cache_predictions",
                        "self, predictions: SparkDataFrame, prediction_name: str, condition: str")
                   .returns("None")
                   .impl([=](py::object self, py::object predictions, py::object prediction_name,
                             py::object condition) {
                       py::object rows = tabular::predictions_to_cache(predictions, condition);
                       py::object cache = self.attr("_prediction_cache");
                       py::object target_name = self.attr("target_name");
                       if (cache.is_none()) {
                           self.attr("_prediction_cache") =
                               (*cache_cls)(rows, target_name, prediction_name);
                       } else {
                           cache.attr("set_cache")(rows, target_name, prediction_name);
                       }
                   }));
    cls.method(Function("get_predictions_cache", "self")
                   .returns("Optional[SimpleSparkPredictionCache]")
                   .impl([](py::object self) { return self.attr("_prediction_cache"); }));

    *cls_ref = cls.build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark.datasets.simple_spark_dataset",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::spark::datasets::simple_spark_dataset
