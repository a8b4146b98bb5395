// tamrix_helmsy.core.pipelines.identify_pipeline_auto: the automatic bias-source and feature-leak
// searches, whose segments come from the proxy, correlation and skew issue trees instead of a
// grouping the user chooses. The bias-source search runs the bias-source chain of steps
// (segments, per-segment fits, ranking, profile, protected statistics) with the model of the
// pipeline whose data it examines, handed to its steps as the bias-source pipeline hands it (see
// identify_internal.hpp); the feature-leak search runs the target and demographic leakage steps
// over the trees' segments.
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"
#include "tamrix_helmsy/core/pipelines/identify_internal.hpp"

namespace tamrix_helmsy::core::pipelines::identify_pipeline_auto {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kParams =
    "self, pipeline: Pipeline = None, identify_model: Model = None, "
    "train_model_segment: bool = False, steps: List[Step] = None, store: Store = None, "
    "fit_metrics: List[Callable] = None, bias_metric: Callable = None, cutoff: float = 0.4, "
    "random_seed: int = 4, min_cluster_size: int = 1000, "
    "continuous_continuous_measure: MeasureCallback = pearsons, "
    "categorical_categorical_measure: MeasureCallback = cramersv, "
    "binary_continuous_measure: MeasureCallback = pointbiserial, "
    "categorical_continuous_measure: MeasureCallback = rankbiserial, **kwargs";

void construct(py::dict g, const py::object &cls, const bridge::NamedArgs &a) {
    py::object self = a["self"];
    self.attr("continuous_continuous_measure") = a["continuous_continuous_measure"];
    self.attr("categorical_continuous_measure") = a["categorical_continuous_measure"];
    self.attr("binary_continuous_measure") = a["binary_continuous_measure"];
    self.attr("categorical_categorical_measure") = a["categorical_categorical_measure"];
    identify::keep_model_settings(g, self, a);
    identify::keep_default_thresholds(self);
    py::object steps = a["steps"];
    if (!bridge::truthy(steps)) {
        py::object segmentation = g["GetTreeSegmentLabelStep"](
            "proxy_threshold"_a = 0.5, "skew_threshold"_a = 0.2, "correlation_threshold"_a = 0.2,
            "group_threshold"_a = a["min_cluster_size"], "max_tree_depth"_a = 5,
            "continuous_continuous_measure"_a = self.attr("continuous_continuous_measure"),
            "categorical_categorical_measure"_a = self.attr("categorical_categorical_measure"),
            "categorical_continuous_measure"_a = self.attr("categorical_continuous_measure"),
            "binary_continuous_measure"_a = self.attr("binary_continuous_measure"));
        steps = identify::bias_source_steps(g, self, a, segmentation, a["min_cluster_size"], false);
    }
    identify::finish_bias_source_pipeline(g, cls, self, a, steps);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The automatic bias-source search over segments found by decision trees";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.models.model",
                         {"Model", "DefaultRandomForestClassifier"});
    bridge::import_names(
        m, "tamrix_helmsy.core.measures",
        {"MeasureCallback", "pearsons", "cramersv", "pointbiserial", "rankbiserial"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy", {"accuracy", "true_pos_rate"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.steps",
                         {"DemographicLeakageStep", "FitSegmentStep", "GetTreeSegmentLabelStep",
                          "ProfilerStep", "ProtectedStatsStep", "RankBiasedSegmentsStep",
                          "TargetLeakageStep"});
    // pipeline -> weak reference to the pipeline it was built on or handed over to.
    m.attr("_given_parents") = bridge::import_attr("weakref", "WeakKeyDictionary")();
    py::dict g = m.attr("__dict__");

    auto cls = std::make_shared<py::object>();
    ClassDef def("IdentifyBiasSourcesAuto");
    def.bases("Pipeline")
        .doc("Identifies the sources of bias in the training rows without a grouping chosen by "
             "the user: segments them with proxy, correlation and skew decision trees, fits and "
             "ranks the model per segment, profiles the features and compares the protected "
             "groups.")
        .attr("TYPE", py::str("identify"))
        .method(Function("__init__", kParams).returns("None").impl([g, cls](bridge::NamedArgs a) {
            construct(g, *cls, a);
        }))
        .method(Function("run", "self")
                    .returns("None")
                    .doc("Runs the steps with the parent pipeline's model, when there is one.")
                    .impl([g, cls](py::object self) {
                        identify::take_parent_model(g, self);
                        bridge::super_attr(*cls, self, "run")();
                    }))
        .classmethod(identify::from_debias_pipeline(g))
        .method(Function("auto_debias", "self")
                    .returns("None")
                    .doc("Does nothing.")
                    .impl([](py::object) {}));
    *cls = identify::add_accessors(def).build(m);

    auto leak = std::make_shared<py::object>();
    ClassDef leak_def("IdentifyFeatureLeakPipelineAuto");
    leak_def.bases("Pipeline")
        .doc("Identifies features that leak the target or the protected attribute within "
             "segments found by proxy, correlation and skew decision trees.")
        .attr("TYPE", py::str("identify-feature-leak-auto"))
        .method(Function("__init__", "self, pipeline: Pipeline = None, steps: List[Step] = None, "
                                     "store: Store = None, issue_metric: Callable = None, "
                                     "random_seed: int = 4, **kwargs")
                    .returns("None")
                    .impl([g, leak](py::object self, py::object pipeline, py::object steps,
                                    py::object store, py::object issue_metric,
                                    py::object random_seed, py::dict kwargs) {
                        if (!bridge::truthy(issue_metric)) {
                            issue_metric = g["np"].attr("corrcoef");
                        }
                        self.attr("issue_metric") = issue_metric;
                        self.attr("random_seed") = random_seed;
                        if (!bridge::truthy(steps)) {
                            py::list defaults;
                            defaults.append(g["GetTreeSegmentLabelStep"](
                                "proxy_threshold"_a = 0.6, "skew_threshold"_a = 0.2,
                                "correlation_threshold"_a = 0.2, "group_threshold"_a = 1000,
                                "max_tree_depth"_a = 5));
                            for (const char *step :
                                 {"TargetLeakageStep", "DemographicLeakageStep"}) {
                                defaults.append(g[step]("issue_metric"_a = issue_metric,
                                                        "issue_threshold"_a = 0.9,
                                                        "group_threshold"_a = 1000));
                            }
                            steps = defaults;
                        }
                        store = bias::child_store(store, pipeline);
                        bias::set_metric_defaults(store);
                        identify::remember_parent(g, self, pipeline);
                        bias::init_base(*leak, self, kwargs, steps, store, pipeline);
                        self.attr("add_tag")("IdentifyDataLeakageAuto");
                    }))
        .method(identify::leakage_issues_all());
    *leak = identify::add_accessors(leak_def).build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.identify_pipeline_auto", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::identify_pipeline_auto
