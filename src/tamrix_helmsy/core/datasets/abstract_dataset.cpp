// tamrix_helmsy.core.datasets.abstract_dataset: the engine-neutral contract of a tabular dataset.
// The classes hold no data and no logic; every member body is empty.
#include <array>
#include <source_location>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::abstract_dataset {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

// Empty body shared by every abstract member: reached through super() it gives None.
py::object empty_body() {
    return bridge::native([](py::args) { return py::none(); });
}

Function member(const std::string &name, const std::string &params, const std::string &returns,
                const std::string &doc = "", bool has_doc = false,
                std::source_location where = std::source_location::current()) {
    Function fn(name, params, where);
    fn.impl_object(empty_body());
    if (!returns.empty()) {
        fn.returns(returns);
    }
    if (has_doc) {
        fn.doc(doc);
    }
    return fn;
}

// Docstring of a name list: summary lines, then the "Returns:" block.
std::string names_doc(const std::vector<std::string> &summary,
                      const std::vector<std::string> &returns) {
    std::string text;
    for (size_t i = 0; i < summary.size(); ++i) {
        text += (i == 0 ? "" : "        ") + summary[i] + "\n";
    }
    text += "\n        Returns:\n";
    for (const std::string &line : returns) {
        text += "            " + line + "\n";
    }
    return text + "        ";
}

std::string feature_doc(const std::string &summary, const std::string &result) {
    return " " + summary +
           "\n\n        Args:\n            name (str): The name of the feature.\n\n"
           "        Returns:\n            " +
           result + "\n        ";
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Define Abstract Dataset class";
    bridge::import_names(m, "abc", {"ABCMeta", "abstractmethod"});
    bridge::import_names(m, "enum", {"Enum"});
    bridge::import_names(m, "numbers", {"Number"});
    bridge::import_names(m, "typing",
                         {"Any", "Dict", "Generic", "Iterable", "List", "Optional", "Sequence",
                          "Tuple", "TypeVar", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.backend", {"DataBackend"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.dataprofile",
                         {"DataProfile", "FeatureDataProfile", "FeatureType"});
    m.attr("T") = bridge::eval_in(m, "TypeVar('T')");
    m.attr("S") = bridge::eval_in(m, "TypeVar('S')");

    ClassDef("DatasetSegment")
        .bases("Enum")
        .doc("Which rows of a dataset an operation works on: all of them or one split.")
        .attr("ALL", py::int_(0))
        .attr("TRAINING", py::int_(1))
        .attr("VALIDATION", py::int_(2))
        .attr("TESTING", py::int_(3))
        .build(m);

    ClassDef("PredictionCache")
        .bases("Generic[T, S]")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc("The rows a dataset cached with a model's predictions, answered for a row "
             "condition.")
        .abstractmethod(member("get_data", "self, condition: str", "T",
                               "The cached rows that meet `condition`, as a frame.", true))
        .abstractmethod(member("get_target", "self, condition: str = ''", "Union[S, str]",
                               "The target of the rows that meet `condition`: either its values as "
                               "a column (`S`), or the name of the target column in the frame that "
                               "`get_data` returns for the same condition (`str`).",
                               true))
        .abstractmethod(member("get_protected", "self, condition: str = ''",
                               "Optional[Union[S, str]]",
                               "The protected attribute of the rows that meet `condition`, as "
                               "values or as the column's name like `get_target`; None from a "
                               "cache of a dataset without a protected attribute.",
                               true))
        .abstractmethod(member("get_predicted", "self, condition: str = ''", "Union[S, str]",
                               "The predictions of the rows that meet `condition`, as values or as "
                               "the column's name like `get_target`.",
                               true))
        .build(m);

    ClassDef ds("AbstractDataset");
    ds.bases("Generic[T, S]")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc("\n    Abstract dataset class\n    ");

    // Identity, sizes and per-split column groups.
    const std::vector<std::array<const char *, 3>> shape = {
        {"data_backend", "DataBackend",
         "The engine that holds the dataset's data: `DataBackend.PANDAS` or `DataBackend.SPARK`; "
         "callers choose engine-specific code by it."},
        {"overall_checksum", "str",
         "One checksum of the dataset's whole content, as text; the library database stores it as "
         "the hash of the dataset's record."},
        {"checksum", "Dict[str, str]",
         "A checksum for each stored part of the dataset, as text, keyed by the part's name."},
        {"history", "List[Tuple[str, str, dict]]",
         "The dataset's history: a list of entries, each a tuple of two strings and a dictionary."},
        {"id", "str", "The dataset's identifier, unique to the dataset object."},
        {"name", "str", "The dataset's name."},
        {"number_of_features", "int", "The number of features."},
        {"number_of_id_features", "int", "The number of id features."},
        {"number_of_date_features", "int", "The number of date features."},
        {"number_of_samples", "int",
         "The number of rows of the whole dataset, the three splits together."},
        {"number_of_training_samples", "int", "The number of rows of the training split."},
        {"number_of_validation_samples", "int", "The number of rows of the validation split."},
        {"number_of_testing_samples", "int", "The number of rows of the testing split."},
        {"all_features", "T",
         "Every feature column, id and date features included, over all rows."},
        {"features", "T",
         "The feature columns other than the id and date features, over all rows."},
        {"id_features", "T", "The id feature columns over all rows."},
        {"date_features", "T", "The date feature columns over all rows."},
        {"features_training", "T",
         "The feature columns other than the id and date features, over the training split."},
        {"id_features_training", "T", "The id feature columns over the training split."},
        {"date_features_training", "T", "The date feature columns over the training split."},
        {"target_training", "S", "The target of the training split."},
        {"features_validation", "T",
         "The feature columns other than the id and date features, over the validation split."},
        {"id_features_validation", "T", "The id feature columns over the validation split."},
        {"date_features_validation", "T", "The date feature columns over the validation split."},
        {"target_validation", "S", "The target of the validation split."},
        {"features_testing", "T",
         "The feature columns other than the id and date features, over the testing split."},
        {"id_features_testing", "T", "The id feature columns over the testing split."},
        {"date_features_testing", "T", "The date feature columns over the testing split."},
        {"target_testing", "S", "The target of the testing split."},
        {"target", "S", "The target over all rows."},
        {"prediction_name", "Optional[str]",
         "The name of the prediction column; None when the dataset holds no predictions."},
        {"has_predictions", "bool", "Whether the dataset holds predictions."},
        {"prediction", "S", "The predictions over all rows."},
        {"prediction_training", "S", "The predictions of the training split."},
        {"prediction_validation", "S", "The predictions of the validation split."},
        {"prediction_testing", "S", "The predictions of the testing split."},
        {"target_categorical", "bool", "Whether the target is categorical."},
        {"prediction_categorical", "bool", "Whether the predictions are categorical."},
    };
    for (const auto &[name, returns, doc] : shape) {
        ds.abstractproperty(member(name, "self", returns, doc, true));
    }

    // Feature kinds and name lists.
    const std::string tuple_names = "Tuple[str, ...]";
    ds.abstractproperty(
        member("categorical_features", "self", tuple_names,
               names_doc({"Return the names of the categorical features stored in the dataset"},
                         {"Tuple[str, ...]: A list containing the names of all categorical",
                          "features in the dataset"}),
               true),
        member("categorical_features", "self, value: Sequence[str]", "",
               "Set the names of the categorical features.", true));
    ds.abstractproperty(
        member("continuous_features", "self", tuple_names,
               names_doc({"Returns the names of the continuous features stored in the dataset"},
                         {"Tuple[str, ...]: A list containing the names of all continuous",
                          "features in the dataset"}),
               true),
        member("continuous_features", "self, value: Sequence[str]", "",
               "Set the names of the continuous features.", true));
    ds.abstractproperty(member(
        "target_name", "self", "str",
        names_doc({"Return the name of the target"}, {"str: The name of the target"}), true));
    ds.abstractproperty(member(
        "all_feature_names", "self", tuple_names,
        names_doc({"Return the names of the features stored in the dataset"},
                  {"Tuple[str, ...]: A list containing the names of all features in the dataset"}),
        true));
    ds.abstractproperty(member(
        "feature_names", "self", tuple_names,
        names_doc({"Return the names of the features stored in the dataset excluding the id",
                   "and date features"},
                  {"Tuple[str, ...]: A list containing the names of all features in the dataset",
                   "excluding the id and date features"}),
        true));
    ds.abstractproperty(
        member("id_feature_names", "self", tuple_names,
               names_doc({"Return the names of the features that store ids"},
                         {"Tuple[str, ...]: A list containing the names of the id features"}),
               true));
    ds.abstractproperty(
        member("date_feature_names", "self", tuple_names,
               names_doc({"Return the names of the features that store dates"},
                         {"Tuple[str, ...]: A list containing the names of the date features"}),
               true));

    // Per-split feature access.
    const std::string feature_params = "self, name: str, mask: str = ''";
    ds.abstractmethod(
        member("feature", feature_params, "S",
               feature_doc("Returns all data in the dataset for the specified feature.",
                           "S: The data for the specified feature"),
               true));
    ds.abstractmethod(member("feature_training", feature_params, "S",
                             feature_doc("Returns training data for the specified feature.",
                                         "S: The training data for the specified feature"),
                             true));
    ds.abstractmethod(member("feature_validation", feature_params, "S",
                             feature_doc("Returns validation data for the specified feature.",
                                         "S: The validation data for the specified feature"),
                             true));
    ds.abstractmethod(member("feature_testing", feature_params, "S",
                             feature_doc("Returns testing data for the specified feature.",
                                         "S: The testing data for the specified feature"),
                             true));

    // Queries, predicates, profiles, statistics, checks and prediction caching.
    const std::string filter_params =
        "self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL";
    const std::string same_three =
        "self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''";
    const std::vector<std::vector<std::string>> operations = {
        {"filter", filter_params, "'AbstractDataset[T,S]'",
         "A new dataset of the same kind, with the same feature names and kinds, whose rows are "
         "limited to those that meet `condition` in the split chosen by `dataset_segment`."},
        {"filter_count", filter_params, "int",
         "The number of rows of the chosen split that meet `condition`; with the empty condition, "
         "the number of rows of the chosen split."},
        {"is_target_categorical", "self", "bool", "Whether the target is categorical."},
        {"is_numerical", "self, afeature: str", "bool",
         "Whether feature `afeature` holds numbers."},
        {"is_categorical_feature", "self, afeature: str", "bool",
         "Whether `afeature` is one of the categorical features."},
        {"is_continuous_feature", "self, afeature: str", "bool",
         "Whether `afeature` is one of the continuous features."},
        {"is_target_continuous", "self", "bool", "Whether the target is continuous."},
        {"is_id_feature", "self, afeature: str", "bool",
         "Whether `afeature` is one of the id features."},
        {"is_date_feature", "self, afeature: str", "bool",
         "Whether `afeature` is one of the date features."},
        {"get_restricted_features", "self", "Tuple[str, ...]",
         "The names of the columns that the dataset holds beside its features and that must not be "
         "used as features; the target's name is always among them."},
        {"get_feature_profile", "self, afeature: str, feature_vals: List[Any], atype: FeatureType",
         "FeatureDataProfile",
         "The profile of feature `afeature` computed from the values `feature_vals`, treated as "
         "kind `atype`."},
        {"generate_data_profile", "self, group_by: Optional[str] = None", "DataProfile",
         "The profile of the dataset, one feature profile per feature; `group_by`, when given, "
         "names a column whose values divide the rows into groups that are profiled apart."},
        {"histogram", "self, feature_name: str, bins: int = 15", "",
         "The histogram of feature `feature_name`; `bins` is the number of buckets asked for."},
        {"get_feature_categories", same_three, "Tuple[Any, ...]",
         "The distinct values (categories) of the named feature in the chosen rows."},
        {"get_segment_data", same_three, "Union[T, S]",
         "The values of the named column, a feature or the target, in the chosen rows."},
        {"all_identical", same_three, "bool",
         "Whether the chosen rows of the named column hold exactly one distinct value."},
        {"median", same_three, "Number", "The median of the named feature over the chosen rows."},
        {"mean", same_three, "Number", "The mean of the named feature over the chosen rows."},
        {"quantiles",
         "self, name: str, quantile_vals: List[float], "
         "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''",
         "List[Number]",
         "The quantiles of the named feature over the chosen rows, one for each level in "
         "`quantile_vals` (fractions between 0 and 1), in the order of `quantile_vals`."},
        {"feature_min", same_three, "Any",
         "The smallest value of the named feature in the chosen rows."},
        {"feature_max", same_three, "Any",
         "The largest value of the named feature in the chosen rows."},
        {"feature_combined_std",
         "self, other_dataset: 'AbstractDataset[T, S]', name: str, "
         "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''",
         "float",
         "The standard deviation of the named feature over the chosen rows of this dataset and of "
         "`other_dataset` taken together; both datasets must be held by the same engine (the same "
         "`data_backend`)."},
        {"compare_feature", "self, other_dataset: 'AbstractDataset[T, S]', afeature: str", "bool",
         "Whether the column named `afeature` (a feature, the target or, in a bias dataset, the "
         "protected attribute) holds the same values in this dataset and in `other_dataset`."},
        {"check_column_ordering_violations",
         "self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None",
         "Iterable",
         "The rows that break the ordering in which the value of `gt_feature` is the greater and "
         "that of `lt_feature` the lesser, each identified by the id features named in `ids`."},
        {"check_duplicate_row_violations",
         "self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, "
         "ids: Optional[Tuple[str, ...]] = None",
         "Iterable",
         "The rows that repeat another row over the features named in `duplicate_features_subset`, "
         "each identified by the id features named in `ids`."},
        {"check_missing_ids", "self, id_feature: str, primary_ids: Optional[List[str]] = None",
         "Iterable",
         "The rows whose value in the id feature `id_feature` is missing, each identified by the "
         "id features named in `primary_ids`."},
        {"get_metric_calculation_params", "self, mask: str = ''", "Tuple",
         "The inputs of a metric calculation over the rows that meet `mask`, as one tuple."},
        {"cache_predictions", "self, predictions: T, prediction_name: str, condition: str", "None",
         "Build the prediction cache from the frame `predictions`, whose column `prediction_name` "
         "holds a model's predictions, keeping the rows that meet `condition`; returns None."},
    };
    for (const auto &op : operations) {
        ds.abstractmethod(member(op[0], op[1], op[2], op[3], true));
    }
    ds.method(member("get_predictions_cache", "self", "Optional[PredictionCache[T, S]]",
                     "The prediction cache that the last `cache_predictions` built; this class's "
                     "body returns None (no cache).",
                     true));
    ds.build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.abstract_dataset",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::abstract_dataset
