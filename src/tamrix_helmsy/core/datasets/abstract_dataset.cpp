// tamrix_helmsy.core.datasets.abstract_dataset: the engine-neutral contract of a tabular dataset.
// The classes hold no data and no logic; every member body is empty.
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
                const std::string &doc = "", bool has_doc = false) {
    Function fn(name, params);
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
        .attr("ALL", py::int_(0))
        .attr("TRAINING", py::int_(1))
        .attr("VALIDATION", py::int_(2))
        .attr("TESTING", py::int_(3))
        .build(m);

    ClassDef("PredictionCache")
        .bases("Generic[T, S]")
        .keyword("metaclass", m.attr("ABCMeta"))
        .abstractmethod(member("get_data", "self, condition: str", "T"))
        .abstractmethod(member("get_target", "self, condition: str = ''", "Union[S, str]"))
        .abstractmethod(
            member("get_protected", "self, condition: str = ''", "Optional[Union[S, str]]"))
        .abstractmethod(member("get_predicted", "self, condition: str = ''", "Union[S, str]"))
        .build(m);

    ClassDef ds("AbstractDataset");
    ds.bases("Generic[T, S]")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc("\n    Abstract dataset class\n    ");

    // Identity, sizes and per-split column groups.
    const std::vector<std::pair<const char *, const char *>> shape = {
        {"data_backend", "DataBackend"},
        {"overall_checksum", "str"},
        {"checksum", "Dict[str, str]"},
        {"history", "List[Tuple[str, str, dict]]"},
        {"id", "str"},
        {"name", "str"},
        {"number_of_features", "int"},
        {"number_of_id_features", "int"},
        {"number_of_date_features", "int"},
        {"number_of_samples", "int"},
        {"number_of_training_samples", "int"},
        {"number_of_validation_samples", "int"},
        {"number_of_testing_samples", "int"},
        {"all_features", "T"},
        {"features", "T"},
        {"id_features", "T"},
        {"date_features", "T"},
        {"features_training", "T"},
        {"id_features_training", "T"},
        {"date_features_training", "T"},
        {"target_training", "S"},
        {"features_validation", "T"},
        {"id_features_validation", "T"},
        {"date_features_validation", "T"},
        {"target_validation", "S"},
        {"features_testing", "T"},
        {"id_features_testing", "T"},
        {"date_features_testing", "T"},
        {"target_testing", "S"},
        {"target", "S"},
        {"prediction_name", "Optional[str]"},
        {"has_predictions", "bool"},
        {"prediction", "S"},
        {"prediction_training", "S"},
        {"prediction_validation", "S"},
        {"prediction_testing", "S"},
        {"target_categorical", "bool"},
        {"prediction_categorical", "bool"},
    };
    for (const auto &[name, returns] : shape) {
        ds.abstractproperty(member(name, "self", returns));
    }

    // Feature kinds and name lists.
    const std::string tuple_names = "Tuple[str, ...]";
    ds.abstractproperty(
        member("categorical_features", "self", tuple_names,
               names_doc({"Return the names of the categorical features stored in the dataset"},
                         {"Tuple[str, ...]: A list containing the names of all categorical",
                          "features in the dataset"}),
               true),
        member("categorical_features", "self, value: Sequence[str]", ""));
    ds.abstractproperty(
        member("continuous_features", "self", tuple_names,
               names_doc({"Returns the names of the continuous features stored in the dataset"},
                         {"Tuple[str, ...]: A list containing the names of all continuous",
                          "features in the dataset"}),
               true),
        member("continuous_features", "self, value: Sequence[str]", ""));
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
        {"filter", filter_params, "'AbstractDataset[T,S]'"},
        {"filter_count", filter_params, "int"},
        {"is_target_categorical", "self", "bool"},
        {"is_numerical", "self, afeature: str", "bool"},
        {"is_categorical_feature", "self, afeature: str", "bool"},
        {"is_continuous_feature", "self, afeature: str", "bool"},
        {"is_target_continuous", "self", "bool"},
        {"is_id_feature", "self, afeature: str", "bool"},
        {"is_date_feature", "self, afeature: str", "bool"},
        {"get_restricted_features", "self", "Tuple[str, ...]"},
        {"get_feature_profile", "self, afeature: str, feature_vals: List[Any], atype: FeatureType",
         "FeatureDataProfile"},
        {"generate_data_profile", "self, group_by: Optional[str] = None", "DataProfile"},
        {"histogram", "self, feature_name: str, bins: int = 15", ""},
        {"get_feature_categories", same_three, "Tuple[Any, ...]"},
        {"get_segment_data", same_three, "Union[T, S]"},
        {"all_identical", same_three, "bool"},
        {"median", same_three, "Number"},
        {"mean", same_three, "Number"},
        {"quantiles",
         "self, name: str, quantile_vals: List[float], "
         "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''",
         "List[Number]"},
        {"feature_min", same_three, "Any"},
        {"feature_max", same_three, "Any"},
        {"feature_combined_std",
         "self, other_dataset: 'AbstractDataset[T, S]', name: str, "
         "dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ''",
         "float"},
        {"compare_feature", "self, other_dataset: 'AbstractDataset[T, S]', afeature: str", "bool"},
        {"check_column_ordering_violations",
         "self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None",
         "Iterable"},
        {"check_duplicate_row_violations",
         "self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, "
         "ids: Optional[Tuple[str, ...]] = None",
         "Iterable"},
        {"check_missing_ids", "self, id_feature: str, primary_ids: Optional[List[str]] = None",
         "Iterable"},
        {"get_metric_calculation_params", "self, mask: str = ''", "Tuple"},
        {"cache_predictions", "self, predictions: T, prediction_name: str, condition: str", "None"},
    };
    for (const auto &op : operations) {
        ds.abstractmethod(member(op[0], op[1], op[2]));
    }
    ds.method(member("get_predictions_cache", "self", "Optional[PredictionCache[T, S]]"));
    ds.build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.abstract_dataset",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::abstract_dataset
