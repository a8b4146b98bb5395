// tamrix_helmsy.core.algorithms.drift_dataset_decision_tree: the segments of a base dataset in
// which one feature drifts against a comparison dataset, searched over condition strings so
// that every dataset back end serves.
//
// A segment's score is the drift measure between the score feature's values in the base rows
// and in the comparison rows that meet the segment's condition; both datasets answer the same
// condition.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/algorithms/dataset_tree_internal.hpp"
#include "tamrix_helmsy/core/algorithms/scoring_tree_internal.hpp"

namespace tamrix_helmsy::core::algorithms::drift_dataset_decision_tree {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kDoc =
    "Dataset tree of the segments of `base_dataset` in which `score_feature` drifts against\n"
    "    `comparison_dataset`: a segment's score is `measure` (by default psi) between the\n"
    "    feature's base values and comparison values under the segment's condition.\n"
    "    ";

py::object score_condition(py::object self, py::object condition) {
    py::object feature = self.attr("score_feature");
    py::object segment = self.attr("dataset_segment");
    auto values = [&](const char *dataset) {
        return self.attr(dataset).attr("get_segment_data")("name"_a = feature, "mask"_a = condition,
                                                           "dataset_segment"_a = segment);
    };
    py::object base = values("base_dataset");
    py::object comparison = values("comparison_dataset");
    return bridge::call(self.attr("drift_measure"), py::make_tuple(base, comparison),
                        self.attr("kwargs"))
        .attr("value");
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Drift decision tree over datasets";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Callable", "Optional", "Sequence", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset",
                         {"AbstractDataset", "DatasetSegment"});
    bridge::import_names(m, "tamrix_helmsy.core.measures.drift_measures", {"psi"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.abstract_dataset_decision_tree",
                         {"SplitMode", "TamrixBaseDecisionTree", "TreeNode"});

    py::object all_rows = m.attr("DatasetSegment").attr("ALL");
    py::object percentiles = m.attr("SplitMode").attr("PERCENTILES");
    auto cls = std::make_shared<py::object>();
    const std::vector<Function> scored =
        dataset_tree::condition_scored_methods(true, "drift of the score feature");
    *cls =
        ClassDef("TamrixDriftDecisionTree")
            .bases("TamrixBaseDecisionTree")
            .doc(kDoc)
            .method(Function("__init__",
                             "self, base_dataset: AbstractDataset, comparison_dataset: "
                             "AbstractDataset, score_feature: str, measure: Callable = psi, "
                             "maximize: bool = True, threshold: float = 0.5, "
                             "stop_min_threshold: Optional[float] = None, "
                             "stop_max_threshold: Optional[float] = None, min_samples: int = 2, "
                             "max_depth: int = -1, find_most_granular: bool = False, "
                             "split_on_features: Optional[Sequence[str]] = None, **kwargs")
                        .impl([cls, all_rows, percentiles](
                                  py::object self, py::object base, py::object comparison,
                                  py::object score_feature, py::object measure, py::object maximize,
                                  py::object threshold, py::object stop_min, py::object stop_max,
                                  py::object min_samples, py::object max_depth, py::object granular,
                                  py::object split_on, py::dict kwargs) {
                            py::dict fixed(
                                "x"_a = base, "y"_a = comparison, "threshold"_a = threshold,
                                "stop_min_threshold"_a = stop_min,
                                "stop_max_threshold"_a = stop_max, "min_samples"_a = min_samples,
                                "max_depth"_a = max_depth, "maximize"_a = maximize,
                                "find_most_granular"_a = granular, "disjoint_mask"_a = true,
                                "dataset_segment"_a = all_rows, "cont_split_mode"_a = percentiles,
                                "split_on_features"_a = split_on);
                            bridge::call_with_keywords(bridge::super_attr(*cls, self, "__init__"),
                                                       fixed, kwargs);
                            self.attr("base_dataset") = base;
                            self.attr("comparison_dataset") = comparison;
                            self.attr("score_feature") = score_feature;
                            self.attr("drift_measure") = measure;
                            self.attr("kwargs") = kwargs;
                            if (bridge::compare(self.attr("x").attr("number_of_samples"),
                                                py::int_(0), Py_EQ)) {
                                bridge::raise_value_error(
                                    "The dataset has no data to use for drift calculation.");
                            }
                        }))
            .method(Function("is_split_feature", "self, acolumn: str")
                        .returns("bool")
                        .doc("Whether the feature is split on: one of split_on_features other "
                             "than the score feature.")
                        .impl([cls](py::object self, py::object column) {
                            return split_feature_unless(*cls, self, column, {"score_feature"});
                        }))
            .method(scored[0])
            .method(scored[1])
            .method(Function("score_condition", "self, condition: str")
                        .returns("float")
                        .doc("The drift measure between the score feature's base values and "
                             "comparison values that meet the condition.")
                        .impl(&score_condition))
            .method(Function("get_title", "self")
                        .returns("str")
                        .doc("The title of the tree's DOT picture.")
                        .impl([](py::object self) {
                            return py::str("Feature [" + bridge::str(self.attr("score_feature")) +
                                           "] Drift RCA Decision Tree");
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.algorithms.drift_dataset_decision_tree", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::algorithms::drift_dataset_decision_tree
