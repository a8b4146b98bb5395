// tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset: the pandas dataset without a
// protected attribute.
#include <memory>
#include <string>

#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/pandas/constructor_internal.hpp"
#include "tamrix_helmsy/core/datasets/pandas/prediction_cache_internal.hpp"

namespace tamrix_helmsy::core::datasets::pandas::simple_pandas_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;

void init(bridge::Module &m) {
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "typing",
                         {"Any", "Dict", "List", "Optional", "Sequence", "Tuple", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset",
                         {"AbstractDataset", "DatasetSegment", "PredictionCache"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.simple_dataset", {"SimpleDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"Cache", "hash_pandas_df"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.pandas.base_pandas_dataset",
                         {"BasePandasDatasetMixin"});

    py::object segment_cls = m.attr("DatasetSegment");
    py::object ALL = segment_cls.attr("ALL");
    auto cls_ref = std::make_shared<py::object>();

    // Selections of a condition are memoised per (cache, condition) in one class-wide table.
    py::object memo = m.attr("Cache")("maxlen"_a = 128);
    auto cache_cls = std::make_shared<py::object>();
    *cache_cls =
        ClassDef("SimplePandasPredictionCache")
            .doc("The rows of a pandas simple dataset cached with a model's predictions, answered "
                 "for a row condition.")
            .bases("PredictionCache[pd.DataFrame, pd.Series]")
            .method(Function("__init__",
                             "self, df: pd.DataFrame, target_label: str, predicted_label: str")
                        .impl([](py::object self, py::object df, py::object target_label,
                                 py::object predicted_label) {
                            self.attr("_eval_cache") = py::none();
                            self.attr("set_cache")(df, target_label, predicted_label);
                        }))
            .method(Function("get_cache_query", "self, condition")
                        .doc("The cached rows that meet `condition`, selected once per condition "
                             "and remembered.")
                        .impl([memo](py::object self, py::object condition) {
                            return prediction_cache::memoised_selection(
                                memo, self, condition, [](py::object cached, py::object text) {
                                    return cached.attr("query")(text);
                                });
                        }))
            .method(Function("get_data", "self, condition: str = ''")
                        .returns("pd.DataFrame")
                        .impl([](py::object self, py::object condition) -> py::object {
                            if (condition.equal(py::str(""))) {
                                return self.attr("_cache");
                            }
                            return self.attr("get_cache_query")(condition);
                        }))
            .method(Function("get_target", "self, condition: str = ''")
                        .returns("Union[pd.Series, str]")
                        .impl([](py::object self, py::object condition) {
                            return prediction_cache::cached_column(self, condition,
                                                                   "_target_label");
                        }))
            .method(Function("get_protected", "self, condition: str = ''")
                        .returns("Optional[Union[pd.Series, str]]")
                        .impl([](py::object, py::object) { return py::none(); }))
            .method(Function("get_predicted", "self, condition: str = ''")
                        .returns("Union[pd.Series, str]")
                        .impl([](py::object self, py::object condition) {
                            return prediction_cache::cached_column(self, condition,
                                                                   "_predicted_label");
                        }))
            .method(Function("set_eval_cache", "self, eval_cache: Dict[str, Any]")
                        .doc("Set the row masks of conditions already evaluated on the cached "
                             "rows; returns None.")
                        .impl([](py::object self, py::object eval_cache) {
                            self.attr("_eval_cache") = eval_cache;
                        }))
            .method(Function("set_cache",
                             "self, df: pd.DataFrame, target_label: str, predicted_label: str")
                        .doc("Cache the rows of `df` with the names of their target and prediction "
                             "columns; returns None.")
                        .impl([memo](py::object self, py::object df, py::object target_label,
                                     py::object predicted_label) {
                            py::object renumbered = df.attr("reset_index")("drop"_a = true);
                            prediction_cache::forget(memo, self);
                            self.attr("_cache") = renumbered;
                            self.attr("_target_label") = target_label;
                            self.attr("_predicted_label") = predicted_label;
                        }))
            .build(m);

    ClassDef cls("SimplePandasDataset");
    cls.bases("BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]")
        .doc("Implementation of the Simple dataset class using pandas and numpy");

    cls.method(
        Function("__init__", std::string(kFrameDatasetParams) + ", is_algorithmic: bool = False")
            .impl([=](NamedArgs a) {
                py::object self = a["self"];
                py::dict kwargs;
                for (const char *name : kFrameDatasetParamNames) {
                    kwargs[name] = a[name];
                }
                const bool is_algorithmic = py::bool_(a["is_algorithmic"]);
                m.attr("BasePandasDatasetMixin").attr("__init__")(self, **kwargs);

                SeriesParts parts = {
                    {"y_train", "_y_train"}, {"y_valid", "_y_valid"}, {"y_test", "_y_test"}};
                if (py::bool_(self.attr("has_predictions"))) {
                    parts.push_back({"prediction_train", "_prediction_train"});
                    parts.push_back({"prediction_valid", "_prediction_valid"});
                    parts.push_back({"prediction_test", "_prediction_test"});
                }
                write_checksums(self, is_algorithmic, parts, true);
                self.attr("_prediction_cache") = py::none();
            }));

    cls.method(Function("compare_feature",
                        "self, other_dataset: AbstractDataset[pd.DataFrame, pd.Series], "
                        "afeature: str")
                   .impl([](py::object self, py::object other, py::object feature) {
                       if (!self.attr("number_of_samples").equal(other.attr("number_of_samples"))) {
                           return false;
                       }
                       py::object mine;
                       py::object theirs;
                       if (!feature.equal(self.attr("target_name"))) {
                           mine = self.attr("feature")(feature);
                           theirs = other.attr("feature")(feature);
                       } else {
                           mine = self.attr("target");
                           theirs = other.attr("target");
                       }
                       return bridge::columns::same_values(mine, theirs);
                   }));

    cls.method(
        Function("filter",
                 "self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL")
            .returns("'SimplePandasDataset'")
            .impl([=](py::object self, py::object condition, py::object segment) {
                auto split = [&](py::object own, const char *joined, const char *x, const char *y) {
                    if (segment.equal(ALL) || segment.equal(own)) {
                        py::object rows = self.attr(joined).attr("eval")(condition);
                        return std::make_pair(py::object(self.attr(x)[rows]),
                                              py::object(self.attr(y)[rows]));
                    }
                    return std::make_pair(py::object(self.attr(x)), py::object(self.attr(y)));
                };
                auto [x_train, y_train] =
                    split(segment_cls.attr("TRAINING"), "_all_training", "_x_train", "_y_train");
                auto [x_valid, y_valid] = split(segment_cls.attr("VALIDATION"), "_all_validation",
                                                "_x_valid", "_y_valid");
                auto [x_test, y_test] =
                    split(segment_cls.attr("TESTING"), "_all_testing", "_x_test", "_y_test");
                return (*cls_ref)("x_train"_a = x_train, "y_train"_a = y_train,
                                  "x_valid"_a = x_valid, "y_valid"_a = y_valid, "x_test"_a = x_test,
                                  "y_test"_a = y_test,
                                  "feature_names"_a = self.attr("all_feature_names"),
                                  "categorical_features"_a = self.attr("categorical_features"),
                                  "continuous_features"_a = self.attr("continuous_features"),
                                  "date_features"_a = self.attr("date_feature_names"),
                                  "id_features"_a = self.attr("id_feature_names"),
                                  "history"_a = self.attr("history"),
                                  "name"_a = py::str(bridge::str(self.attr("name")) + "|" +
                                                     bridge::str(condition)),
                                  "target_name"_a = self.attr("target_name"),
                                  "target_categorical"_a = self.attr("target_categorical"),
                                  "is_algorithmic"_a = true);
            }));

    // The cache's masks are only valid while the cached rows are exactly the validation rows
    // in split order: predictions cached under a condition hold fewer rows, so the dataset's
    // evaluation cache is then unlinked and every condition is read from the cached frame.
    cls.method(Function("cache_predictions",
                        "self, predictions: pd.DataFrame, prediction_name: str, condition: str")
                   .impl([=](py::object self, py::object predictions, py::object prediction_name,
                             py::object condition) {
                       const bool whole = condition.equal(py::str(""));
                       py::object rows =
                           whole ? predictions : py::object(predictions.attr("query")(condition));
                       py::object cache = self.attr("_prediction_cache");
                       py::object target_name = self.attr("target_name");
                       if (cache.is_none()) {
                           cache = (*cache_cls)(rows, target_name, prediction_name);
                           self.attr("_prediction_cache") = cache;
                       } else {
                           cache.attr("set_cache")(rows, target_name, prediction_name);
                       }
                       if (whole) {
                           py::object masks =
                               self.attr("_eval_cache")[segment_cls.attr("VALIDATION")];
                           cache.attr("set_eval_cache")(masks);
                       } else {
                           cache.attr("_eval_cache") = py::none();
                       }
                   }));
    cls.method(Function("get_predictions_cache", "self")
                   .returns("Optional[SimplePandasPredictionCache]")
                   .impl([](py::object self) { return self.attr("_prediction_cache"); }));

    *cls_ref = cls.build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.pandas.simple_pandas_dataset", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::pandas::simple_pandas_dataset
