// tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset: the pandas dataset with a protected
// attribute per split, and its prediction cache.
//
// Everything but the protected attribute is the pandas mixin's. The protected values of each
// split are stored numbered from 0 and joined to the split's combined frame, so that conditions
// of `filter` can name them; they take part in the checksums, the history entry, profiles,
// comparisons, ordering checks and the metric inputs.
#include <memory>
#include <string>

#include "bridge/columns_internal.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/sources.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/pandas/constructor_internal.hpp"
#include "tamrix_helmsy/core/datasets/pandas/prediction_cache_internal.hpp"

namespace tamrix_helmsy::core::datasets::pandas::bias_pandas_dataset {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kConstructorParams =
    "self, x_train: Optional[pd.DataFrame] = None, y_train: Optional[pd.Series] = None, "
    "protected_train: Optional[pd.Series] = None, prediction_train: Optional[pd.Series] = None, "
    "x_valid: Optional[pd.DataFrame] = None, y_valid: Optional[pd.Series] = None, "
    "protected_valid: Optional[pd.Series] = None, prediction_valid: Optional[pd.Series] = None, "
    "x_test: Optional[pd.DataFrame] = None, y_test: Optional[pd.Series] = None, "
    "protected_test: Optional[pd.Series] = None, prediction_test: Optional[pd.Series] = None, "
    "col: Optional[Dict[str, List[str]]] = None, "
    "distances_train: Optional[np.ndarray] = None, indices_train: Optional[np.ndarray] = None, "
    "distances_valid: Optional[np.ndarray] = None, indices_valid: Optional[np.ndarray] = None, "
    "history: Optional[List[Tuple[str, str, dict]]] = None, "
    "target_name: Optional[str] = None, target_categorical: bool = True, "
    "protected_name: Optional[str] = None, prediction_name: Optional[str] = None, "
    "prediction_categorical: bool = True, id_features: Optional[List[str]] = None, "
    "date_features: Optional[List[str]] = None, name: Optional[str] = None, "
    "is_algorithmic: bool = False";

// One split: its name in messages, the suffix of its stored fields and its combined frame.
struct Split {
    const char *name;
    const char *suffix;
    const char *joined;
};
constexpr Split kSplits[] = {{"training", "train", "_all_training"},
                             {"validation", "valid", "_all_validation"},
                             {"testing", "test", "_all_testing"}};

std::string field(const char *prefix, const Split &split) {
    return std::string(prefix) + split.suffix;
}

py::object as_bool_array(py::handle mask) {
    return bridge::import_attr("numpy", "asarray")(mask, "dtype"_a = "bool");
}

// The protected values of all splits joined end to end; row labels repeat across splits.
py::object all_protected(py::object self) {
    py::list parts;
    for (const Split &split : kSplits) {
        parts.append(self.attr(field("_protected_", split).c_str()));
    }
    return bridge::import_attr("pandas", "concat")(parts);
}

// Whether `name` is a column the ordering check can compare: a feature, the target or the
// protected attribute.
bool known_column(py::object self, py::object name) {
    return py::object(self.attr("all_feature_names")).contains(name) ||
           name.equal(self.attr("protected_name")) || name.equal(self.attr("target_name"));
}

// The record identifiers of the ordering check: the text of each row's values in the `ids`
// columns joined with "-", or the row positions over all splits when no id is given.
py::object record_identifiers(py::object frame, py::object ids) {
    if (py::len(ids) == 0) {
        return bridge::builtin("range")(py::len(frame));
    }
    py::object joined = py::none();
    for (auto id : ids) {
        py::object text = frame[id].attr("astype")(bridge::builtin("str"));
        joined = joined.is_none() ? text : joined + py::str("-") + text;
    }
    return joined;
}

py::object ordering_violations(py::object self, py::object gt, py::object lt, py::object ids) {
    for (py::object name : {gt, lt}) {
        if (!known_column(self, name)) {
            bridge::raise_value_error("Feature or target " + bridge::str(name) +
                                      " does not exist.");
        }
    }
    py::object id_names = self.attr("id_feature_names");
    if (ids.is_none()) {
        ids = id_names;
    }
    for (auto id : ids) {
        if (!id_names.contains(id)) {
            bridge::raise_value_error(bridge::str(id) + " is not a valid id feature.");
        }
    }
    // Only the compared and the identifying columns are read; all are aligned by position
    // (features, then the target, then the protected values, a later one replacing an earlier
    // one of the same name).
    py::object pd = bridge::import_module("pandas");
    py::dict columns;
    py::object features = self.attr("all_features");
    py::object wanted = bridge::builtin("set")(py::make_tuple(gt, lt));
    for (auto id : ids) {
        wanted.attr("add")(id);
    }
    for (auto name : self.attr("all_feature_names")) {
        if (wanted.contains(name)) {
            columns[name] = features[name].attr("to_numpy")();
        }
    }
    columns[self.attr("target_name")] = self.attr("target").attr("to_numpy")();
    columns[self.attr("protected_name")] = all_protected(self).attr("to_numpy")();
    py::object frame = pd.attr("DataFrame")(columns);
    frame["order_violation_id"] = record_identifiers(frame, ids);
    std::string expr = "`" + bridge::str(lt) + "` > `" + bridge::str(gt) + "`";
    py::object rows = frame.attr("query")(py::str(expr));
    py::list include;
    include.append(py::str("order_violation_id"));
    include.append(lt);
    include.append(gt);
    return rows[include].attr("iterrows")();
}

bool all_equal(py::object mine, py::object theirs) {
    return bridge::columns::same_values(mine, theirs);
}

// Warns when a split's protected values do not number its rows: the combined frame then pads
// the missing rows with missing values, or drops the values beyond its rows.
void check_protected_length(py::object protected_values, py::object features, const Split &split) {
    const std::size_t values = py::len(protected_values);
    const std::size_t rows = py::len(features);
    if (values == rows) {
        return;
    }
    bridge::warn_caller(
        bridge::builtin("UserWarning"),
        "The protected values of the " + std::string(split.name) + " split hold " +
            std::to_string(values) + " values for its " + std::to_string(rows) + " rows: " +
            (values < rows ? "the rows without a value get a missing protected value."
                           : "the values beyond its last row are not used."));
}

} // namespace

void init(bridge::Module &m) {
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "functools", {"lru_cache"});
    bridge::import_names(m, "typing",
                         {"Any", "Dict", "Iterable", "List", "Optional", "Tuple", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset",
                         {"AbstractDataset", "DatasetSegment", "PredictionCache"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.bias_dataset", {"BiasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.dataprofile",
                         {"DataProfile", "FeatureType"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"Cache"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.pandas.base_pandas_dataset",
                         {"BasePandasDatasetMixin", "query_eval"});

    py::object pd = m.attr("pd");
    py::object mixin = m.attr("BasePandasDatasetMixin");
    py::object query_eval = m.attr("query_eval");
    py::object segment_cls = m.attr("DatasetSegment");
    py::object ALL = segment_cls.attr("ALL");
    py::object TRAINING = segment_cls.attr("TRAINING");
    py::object VALIDATION = segment_cls.attr("VALIDATION");
    py::object TESTING = segment_cls.attr("TESTING");
    py::object categorical = m.attr("FeatureType").attr("Categorical");
    py::object bias_dataset_cls = m.attr("BiasDataset");
    py::object memo = bridge::eval_in(m, "lru_cache(maxsize=128)");

    // Selections of a condition are memoised per (cache, condition) in one class-wide table,
    // apart from the simple cache's.
    py::object selections = m.attr("Cache")("maxlen"_a = 128);
    const std::string label_params =
        "self, df: pd.DataFrame, target_label: str, protected_label: str, predicted_label: str";
    auto cache_cls = std::make_shared<py::object>();
    *cache_cls =
        ClassDef("BiasPandasPredictionCache")
            .doc("The rows of a pandas bias dataset cached with a model's predictions, answered "
                 "for a row condition.")
            .bases("PredictionCache[pd.DataFrame, pd.Series]")
            .method(Function("__init__", label_params)
                        .impl([](py::object self, py::object df, py::object target_label,
                                 py::object protected_label, py::object predicted_label) {
                            self.attr("_eval_cache") = py::none();
                            self.attr("set_cache")(df, target_label, protected_label,
                                                   predicted_label);
                        }))
            .method(Function("get_cache_query", "self, condition")
                        .doc("The cached rows that meet `condition`, selected once per condition "
                             "and remembered.")
                        .returns("pd.DataFrame")
                        .impl([selections, query_eval](py::object self, py::object condition) {
                            return prediction_cache::memoised_selection(
                                selections, self, condition,
                                [query_eval](py::object cached, py::object text) {
                                    return py::object(cached[query_eval(cached, text)]);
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
                        .impl([](py::object self, py::object condition) {
                            return prediction_cache::cached_column(self, condition,
                                                                   "_protected_label");
                        }))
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
            .method(Function("set_cache", label_params)
                        .doc("Cache the rows of `df` with the names of their target and prediction "
                             "columns; returns None.")
                        .impl([selections](py::object self, py::object df, py::object target_label,
                                           py::object protected_label, py::object predicted_label) {
                            py::object renumbered = df.attr("reset_index")("drop"_a = true);
                            prediction_cache::forget(selections, self);
                            self.attr("_cache") = renumbered;
                            self.attr("_target_label") = target_label;
                            self.attr("_protected_label") = protected_label;
                            self.attr("_predicted_label") = predicted_label;
                        }))
            .build(m);

    auto cls_ref = std::make_shared<py::object>();
    ClassDef cls("BiasPandasDataset");
    cls.bases("BasePandasDatasetMixin, BiasDataset[pd.DataFrame, pd.Series]")
        .doc("Pandas dataset whose splits carry the values of a protected attribute.");

    cls.method(Function("__init__", kConstructorParams).impl([=](py::args a) {
        py::object self = a[0];
        py::object x_train = a[1], y_train = a[2], protected_train = a[3], prediction_train = a[4];
        py::object x_valid = a[5], y_valid = a[6], protected_valid = a[7], prediction_valid = a[8];
        py::object x_test = a[9], y_test = a[10], protected_test = a[11], prediction_test = a[12];
        py::object col = a[13];
        py::object history = a[18], target_name = a[19], target_categorical = a[20];
        py::object protected_name = a[21], prediction_name = a[22];
        py::object prediction_categorical = a[23], id_features = a[24], date_features = a[25];
        py::object name = a[26];
        const bool is_algorithmic = py::bool_(a[27]);
        if (col.is_none()) {
            bridge::raise_value_error("col must not be None");
        }
        if (history.is_none()) {
            history = py::list();
        }
        py::object feature_names = col["features_col"];
        py::object categorical_features = col["cat_col"];
        py::object continuous_features = col["cont_col"];
        mixin.attr("__init__")(
            self, "x_train"_a = x_train, "y_train"_a = y_train,
            "prediction_train"_a = prediction_train, "x_valid"_a = x_valid, "y_valid"_a = y_valid,
            "prediction_valid"_a = prediction_valid, "x_test"_a = x_test, "y_test"_a = y_test,
            "prediction_test"_a = prediction_test, "feature_names"_a = feature_names,
            "categorical_features"_a = categorical_features,
            "continuous_features"_a = continuous_features, "id_features"_a = id_features,
            "date_features"_a = date_features, "target_name"_a = target_name,
            "prediction_name"_a = prediction_name, "target_categorical"_a = target_categorical,
            "prediction_categorical"_a = prediction_categorical, "name"_a = name);

        py::object pname = protected_name.is_none() ? py::str("protected") : protected_name;
        self.attr("_protected_name") = pname;
        const py::object given[] = {protected_train, protected_valid, protected_test};
        for (int i = 0; i < 3; ++i) {
            const Split &split = kSplits[i];
            py::object values = given[i];
            if (values.is_none()) {
                values = pd.attr("Series")("name"_a = pname, "dtype"_a = "int64");
            } else {
                values = values.attr("reset_index")("drop"_a = true);
                check_protected_length(values, self.attr(field("_x_", split).c_str()), split);
            }
            self.attr(field("_protected_", split).c_str()) = values;
        }
        self.attr("col") = col;
        // Conditions of `filter` are evaluated on the combined frames, so they can name the
        // protected attribute; the values align on the rows' numbers.
        for (const Split &split : kSplits) {
            self.attr(split.joined)[pname] = self.attr(field("_protected_", split).c_str());
        }
        // The nearest-neighbour arrays are kept for their callers, unread here.
        self.attr("distances_train") = a[14];
        self.attr("indices_train") = a[15];
        self.attr("distances_valid") = a[16];
        self.attr("indices_valid") = a[17];
        SeriesParts parts = {{"y_train", "_y_train"}, {"protected_train", "_protected_train"},
                             {"y_valid", "_y_valid"}, {"protected_valid", "_protected_valid"},
                             {"y_test", "_y_test"},   {"protected_test", "_protected_test"}};
        if (py::bool_(self.attr("has_predictions"))) {
            parts.push_back({"prediction_train", "_prediction_train"});
            parts.push_back({"prediction_valid", "_prediction_valid"});
            parts.push_back({"prediction_test", "_prediction_test"});
        }
        write_checksums(self, is_algorithmic, parts, false);
        py::list own_history = bridge::builtin("list")(history);
        own_history.append(py::make_tuple(self.attr("id"), name.is_none() ? py::str("") : name,
                                          self.attr("_checksum")));
        self.attr("_history") = own_history;
        self.attr("_prediction_cache") = py::none();
    }));

    auto stored = [](const char *name) {
        return [name](py::object self) { return py::object(self.attr(name)); };
    };
    cls.property(Function("protected_name", "self").returns("str").impl(stored("_protected_name")));
    cls.property(Function("protected_training", "self")
                     .returns("pd.Series")
                     .impl(stored("_protected_train")));
    cls.property(Function("protected_validation", "self")
                     .returns("pd.Series")
                     .impl(stored("_protected_valid")));
    cls.property(
        Function("protected_testing", "self").returns("pd.Series").impl(stored("_protected_test")));
    cls.property(Function("protected", "self").returns("pd.Series").impl(&all_protected));
    cls.method(Function("get_dataset_history", "self").impl([](py::object self) {
        return self.attr("history");
    }));
    cls.method(Function("get_dataset_checksum", "self").impl(stored("_checksum")));

    cls.method(Function("to_dataframe", "self").impl([mixin](py::object self) {
        py::object frame = mixin.attr("to_dataframe")(self);
        frame[self.attr("protected_name")] = all_protected(self).attr("to_numpy")();
        return frame.attr("convert_dtypes")();
    }));
    // The protected values stand in the frame's column of that name, whether or not a feature
    // holds it too.
    cls.method(
        Function("_stored_column", "self, name").impl([mixin](py::object self, py::object name) {
            if (name.equal(self.attr("protected_name"))) {
                return bridge::import_attr("pandas", "Series")(
                    all_protected(self).attr("to_numpy")(), "name"_a = name);
            }
            return mixin.attr("_stored_column")(self, name);
        }));
    cls.method(Function("generate_data_profile", "self, group_by: Optional[str] = None")
                   .returns("DataProfile")
                   .impl([mixin, categorical](py::object self, py::object group_by) {
                       py::object profile =
                           mixin.attr("generate_data_profile")(self, "group_by"_a = group_by);
                       // A protected attribute kept among the features has its profile already.
                       py::object name = self.attr("protected_name");
                       for (py::handle known : profile.attr("feature_profiles")) {
                           if (py::object(known.attr("feature")).equal(name)) {
                               return profile;
                           }
                       }
                       py::object values = bridge::builtin("list")(all_protected(self));
                       profile.attr("add_feature_profile")(
                           self.attr("get_feature_profile")(name, values, categorical));
                       return profile;
                   }));

    cls.decorated(
        Function("get_segment_data",
                 "self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, "
                 "mask: str = ''")
            .doc("The values of the named column (a feature, the target or the protected "
                 "attribute) in the chosen rows.")
            .impl([=](py::object self, py::object name, py::object segment, py::object mask) {
                if (!name.equal(self.attr("protected_name"))) {
                    return mixin.attr("get_segment_data")(
                        self, "name"_a = name, "dataset_segment"_a = segment, "mask"_a = mask);
                }
                const bool masked = !mask.equal(py::str(""));
                py::object rows =
                    masked ? py::object(self.attr("get_eval")(segment, mask)) : py::none();
                py::object values;
                if (segment.equal(TRAINING)) {
                    values = self.attr("protected_training");
                } else if (segment.equal(VALIDATION)) {
                    values = self.attr("protected_validation");
                } else if (segment.equal(TESTING)) {
                    values = self.attr("protected_testing");
                } else {
                    values = self.attr("protected");
                }
                // Masks select by position: the protected values of all splits repeat labels.
                return masked ? py::object(values[as_bool_array(rows)]) : values;
            }),
        {memo});

    cls.method(Function("compare_feature",
                        "self, other_dataset: AbstractDataset[pd.DataFrame, pd.Series], "
                        "afeature: str")
                   .impl([bias_dataset_cls](py::object self, py::object other, py::object feature) {
                       if (!self.attr("number_of_samples").equal(other.attr("number_of_samples"))) {
                           return false;
                       }
                       if (feature.equal(self.attr("protected_name"))) {
                           if (!py::isinstance(other, bias_dataset_cls)) {
                               return false;
                           }
                           return all_equal(self.attr("protected"), other.attr("protected"));
                       }
                       if (!feature.equal(self.attr("target_name"))) {
                           return all_equal(self.attr("feature")(feature),
                                            other.attr("feature")(feature));
                       }
                       return all_equal(self.attr("target"), other.attr("target"));
                   }));

    // Items as the pandas mixin yields them: (row label, row) pairs whose row holds the record
    // identifier under "order_violation_id", then the two compared values.
    cls.method(
        Function("check_column_ordering_violations",
                 "self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None")
            .returns("Iterable")
            .impl(&ordering_violations));

    cls.method(Function("get_protected_metric_calculation_params", "self, mask: str = ''")
                   .returns("Any")
                   .impl([query_eval, pd](py::object self, py::object mask) {
                       py::object values = self.attr("_protected_valid");
                       // Without a condition the stored values (numbered from 0) are handed
                       // back over the same data, not copied.
                       if (mask.equal(py::str(""))) {
                           return py::object(values.attr("copy")("deep"_a = false));
                       }
                       py::object rows = query_eval(self.attr("_x_valid"), mask);
                       py::object selected = values[as_bool_array(rows)];
                       selected.attr("index") = pd.attr("RangeIndex")(py::len(selected));
                       return selected;
                   }));

    cls.method(
        Function("filter",
                 "self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL")
            .returns("'BiasPandasDataset'")
            .impl([=](py::object self, py::object condition, py::object segment) {
                py::dict kwargs;
                const py::object members[] = {TRAINING, VALIDATION, TESTING};
                for (int i = 0; i < 3; ++i) {
                    const Split &split = kSplits[i];
                    py::object x = py::none(), y = py::none(), p = py::none();
                    if (segment.equal(ALL) || segment.equal(members[i])) {
                        py::object joined = self.attr(split.joined);
                        py::object rows = joined.attr("eval")(condition);
                        x = self.attr(field("_x_", split).c_str())[rows];
                        y = self.attr(field("_y_", split).c_str())[rows];
                        py::object protected_values =
                            self.attr(field("_protected_", split).c_str());
                        // Values that do not number the rows are read as the combined frame
                        // holds them, one per row.
                        if (py::len(protected_values) != py::len(joined)) {
                            protected_values = joined[self.attr("protected_name")];
                        }
                        p = protected_values[rows];
                    }
                    kwargs[field("x_", split).c_str()] = x;
                    kwargs[field("y_", split).c_str()] = y;
                    kwargs[field("protected_", split).c_str()] = p;
                }
                py::object list = bridge::builtin("list");
                py::dict col;
                col["features_col"] = list(self.attr("all_feature_names"));
                col["cat_col"] = list(self.attr("categorical_features"));
                col["cont_col"] = list(self.attr("continuous_features"));
                kwargs["col"] = col;
                kwargs["date_features"] = list(self.attr("date_feature_names"));
                kwargs["id_features"] = list(self.attr("id_feature_names"));
                kwargs["history"] = self.attr("history");
                kwargs["name"] =
                    py::str(bridge::str(self.attr("name")) + "|" + bridge::str(condition));
                kwargs["protected_name"] = self.attr("protected_name");
                kwargs["target_name"] = self.attr("target_name");
                kwargs["target_categorical"] = self.attr("target_categorical");
                kwargs["is_algorithmic"] = py::bool_(true);
                return bridge::call(*cls_ref, py::tuple(), kwargs);
            }));

    // The cache's stored validation masks hold only while it caches the whole validation split
    // in split order: predictions cached under a condition are fewer rows, so the cache is then
    // unlinked and every condition is read from the cached frame.
    cls.method(
        Function("cache_predictions",
                 "self, predictions: pd.DataFrame, prediction_name: str, condition: str = ''")
            .returns("None")
            .impl([=](py::object self, py::object predictions, py::object prediction_name,
                      py::object condition) {
                const bool whole = condition.equal(py::str(""));
                py::object rows = whole
                                      ? predictions
                                      : py::object(predictions[query_eval(predictions, condition)]);
                py::object cache = self.attr("_prediction_cache");
                py::object target_name = self.attr("target_name");
                py::object protected_name = self.attr("protected_name");
                if (cache.is_none()) {
                    cache = (*cache_cls)(rows, target_name, protected_name, prediction_name);
                    self.attr("_prediction_cache") = cache;
                } else {
                    cache.attr("set_cache")(rows, target_name, protected_name, prediction_name);
                }
                cache.attr("set_eval_cache")(
                    whole ? py::object(self.attr("_eval_cache")[VALIDATION]) : py::none());
            }));
    cls.method(Function("get_predictions_cache", "self")
                   .returns("Optional[BiasPandasPredictionCache]")
                   .impl([](py::object self) { return self.attr("_prediction_cache"); }));

    *cls_ref = cls.build(m);
    mark_stored_column_reader(cls_ref->attr("__dict__")["to_dataframe"]);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::pandas::bias_pandas_dataset
