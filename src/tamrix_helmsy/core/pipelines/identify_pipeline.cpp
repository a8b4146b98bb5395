// tamrix_helmsy.core.pipelines.identify_pipeline: the pipelines that identify the sources of bias
// and feature leakage in a bias dataset.
//
// Both take the model of the pipeline whose data they examine (see identify_internal.hpp).
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"
#include "tamrix_helmsy/core/pipelines/identify_internal.hpp"

namespace tamrix_helmsy::core::pipelines::identify_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;

namespace {

using identify::add_accessors;
using identify::bias_source_steps;
using identify::finish_bias_source_pipeline;
using identify::keep_default_thresholds;
using identify::keep_model_settings;
using identify::kMeasureSettings;
using identify::parent_of;
using identify::remember_parent;
using identify::take_parent_model;

py::list strings(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *item : items) {
        out.append(item);
    }
    return out;
}

constexpr const char *kBiasSourcesParams =
    "self, pipeline: Pipeline = None, identify_model: Model = None, "
    "train_model_segment: bool = False, nr_groups: int = None, cluster_labels=None, "
    "group_def: List[str] = None, steps: List[Union[Step, Pipeline]] = None, store: Store = None, "
    "fit_metrics: List[Callable] = None, bias_metric: Callable = None, cutoff: float = 0.4, "
    "random_seed: int = 4, continuous_continuous_measure: MeasureCallback = pearsons, "
    "categorical_categorical_measure: MeasureCallback = cramersv, "
    "binary_continuous_measure: MeasureCallback = pointbiserial, "
    "categorical_continuous_measure: MeasureCallback = rankbiserial, "
    "min_cluster_size: int = 1000, **kwargs";

constexpr const char *kLeakageParams =
    "self, pipeline: Pipeline = None, nr_groups: int = None, cluster_labels=None, "
    "group_def: List[str] = None, steps: List[Union[Step, Pipeline]] = None, store: Store = None, "
    "issue_metric: Callable = None, random_seed: int = 4, issue_threshold: float = 0.9, "
    "group_threshold: int = 1000, **kwargs";

constexpr const char *kCustomLeakageParams =
    "self, pipeline: Pipeline = None, nr_groups: int = None, cluster_labels=None, "
    "group_def: List[str] = None, steps: List[Union[Step, Pipeline]] = None, store: Store = None, "
    "cont_cont_measure: MeasureCallback = pearsons, cat_cat_measure: MeasureCallback = cramersv, "
    "cat_cont_measure: MeasureCallback = rankbiserial, "
    "binary_cont_measure: MeasureCallback = pointbiserial, random_seed: int = 4, "
    "{threshold}: float = 0.9, group_threshold: int = 1000, **kwargs";

// One segment per group that the label step left in the store, each with `tags`.
void save_group_segments(py::object self, py::set tags) {
    py::object store = self.attr("store");
    py::object builder = bridge::import_attr("tamrix_helmsy.core.issues", "SegmentBuilder")();
    py::object masks = store.attr("segment_masks");
    for (py::handle name : masks) {
        builder.attr("reset")();
        builder.attr("add_name")(name);
        builder.attr("add_tag")(py::set(tags));
        builder.attr("add_business_rule")(store.attr("segment_business_rules")[name]);
        builder.attr("add_mask")(masks[name]);
        self.attr("add_segment")(builder.attr("build")());
    }
}

// The name of the measure the leakage step used last, as a tag set. Caller-supplied steps have
// no `leakage_step`: the last step that measured anything says which measure it used.
py::set measure_tags(py::object self) {
    py::list candidates;
    if (py::hasattr(self, "leakage_step")) {
        candidates.append(self.attr("leakage_step"));
    } else {
        for (py::handle step : self.attr("steps")) {
            if (py::hasattr(step, "issue_measure_used")) {
                candidates.append(step);
            }
        }
    }
    py::set tags;
    if (py::len(candidates) == 0) {
        return tags;
    }
    py::object used = candidates[py::len(candidates) - 1].attr("issue_measure_used");
    if (!used.is_none()) {
        tags.add(used.attr("__name__"));
    }
    return tags;
}

struct CustomLeakage {
    const char *cls;
    const char *threshold; // the constructor's name for the issue threshold
    const char *step;
    const char *doc;
};

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Pipelines that identify the sources of bias and feature leakage";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Union"});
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
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"SegmentBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.steps",
                         {"DemographicLeakageStep", "FitSegmentStep", "GetGroupLabelStep",
                          "ProfilerStep", "ProtectedStatsStep", "RankBiasedSegmentsStep",
                          "TargetLeakageStep"});
    // identify pipeline -> weak reference to the pipeline it was built on or handed over to.
    m.attr("_given_parents") = bridge::import_attr("weakref", "WeakKeyDictionary")();
    py::dict g = m.attr("__dict__");

    // IdentifyBiasSources -------------------------------------------------------------------
    auto sources = std::make_shared<py::object>();
    ClassDef sources_def("IdentifyBiasSources");
    sources_def.bases("Pipeline")
        .doc("Identifies the sources of bias in the training rows: segments them, fits and ranks "
             "the model per segment, profiles the features and compares the protected groups.")
        .attr("TYPE", py::str("identify"))
        .method(Function("__init__", kBiasSourcesParams)
                    .returns("None")
                    .impl([g, sources](NamedArgs a) {
                        py::object self = a["self"];
                        keep_model_settings(g, self, a);
                        for (const char *measure : kMeasureSettings) {
                            self.attr(measure) = a[measure];
                        }
                        keep_default_thresholds(self);
                        py::object steps = a["steps"];
                        if (!bridge::truthy(steps)) {
                            py::object group_def = a["group_def"];
                            if (group_def.is_none()) {
                                group_def = strings({"unsupervised", "feature_level"});
                            }
                            py::object segmentation = g["GetGroupLabelStep"](
                                "group_def"_a = group_def, "nr_groups"_a = a["nr_groups"],
                                "cluster_labels"_a = a["cluster_labels"]);
                            steps =
                                bias_source_steps(g, self, a, segmentation, py::int_(1000), true);
                        }
                        finish_bias_source_pipeline(g, *sources, self, a, steps);
                    }))
        .method(Function("run", "self")
                    .returns("None")
                    .doc("Runs the steps with the parent pipeline's model, when there is one.")
                    .impl([g, sources](py::object self) {
                        take_parent_model(g, self);
                        bridge::super_attr(*sources, self, "run")();
                    }))
        .method(Function("init_steps", "self")
                    .returns("None")
                    .doc("Checks that the pipeline has steps.")
                    .impl([](py::object self) {
                        if (!bridge::truthy(self.attr("steps"))) {
                            bridge::raise(PyExc_NotImplementedError, bias::kMustDefineSteps);
                        }
                    }))
        .method(Function("get_algorithm_class_name", "self")
                    .returns("Optional[str]")
                    .doc("The algorithm of the pipeline whose data this one examines, or None.")
                    .impl([g](py::object self) -> py::object {
                        py::object parent = parent_of(g, self);
                        return parent.is_none()
                                   ? py::object(py::none())
                                   : py::object(parent.attr("get_algorithm_class_name")());
                    }))
        .classmethod(identify::from_debias_pipeline(g))
        .method(Function("auto_debias", "self")
                    .returns("None")
                    .doc("Does nothing.")
                    .impl([](py::object) {}));
    *sources = add_accessors(sources_def).build(m);

    // IdentifyLeakagePipeline ---------------------------------------------------------------
    auto leakage = std::make_shared<py::object>();
    ClassDef leakage_def("IdentifyLeakagePipeline");
    leakage_def.bases("Pipeline")
        .doc("Identifies features that leak the target or the protected attribute, segment by "
             "segment.")
        .attr("TYPE", py::str("identify-feature-leak"))
        .method(Function("__init__", kLeakageParams)
                    .returns("None")
                    .impl([g, leakage](py::object self, py::object pipeline, py::object nr_groups,
                                       py::object cluster_labels, py::object group_def,
                                       py::object steps, py::object store, py::object issue_metric,
                                       py::object random_seed, py::object issue_threshold,
                                       py::object group_threshold, py::dict kwargs) {
                        if (issue_metric.is_none()) {
                            issue_metric = g["np"].attr("corrcoef");
                        }
                        self.attr("issue_metric") = issue_metric;
                        self.attr("random_seed") = random_seed;
                        self.attr("issue_threshold") = issue_threshold;
                        self.attr("group_threshold") = group_threshold;
                        if (!bridge::truthy(steps)) {
                            if (group_def.is_none()) {
                                group_def = strings({"cluster_level", "feature_level"});
                            }
                            py::list defaults;
                            defaults.append(g["GetGroupLabelStep"](
                                "group_def"_a = group_def, "nr_groups"_a = nr_groups,
                                "cluster_labels"_a = cluster_labels));
                            for (const char *step :
                                 {"TargetLeakageStep", "DemographicLeakageStep"}) {
                                defaults.append(g[step]("issue_metric"_a = issue_metric,
                                                        "issue_threshold"_a = issue_threshold,
                                                        "group_threshold"_a = group_threshold));
                            }
                            steps = defaults;
                        }
                        store = bias::child_store(store, pipeline);
                        bias::set_metric_defaults(store);
                        remember_parent(g, self, pipeline);
                        bias::init_base(*leakage, self, kwargs, steps, store, pipeline);
                        self.attr("add_tag")("IdentifyDataLeakage");
                    }))
        .method(Function("run", "self")
                    .returns("None")
                    .doc("Runs the steps with the parent pipeline's model, then keeps one segment "
                         "per group.")
                    .impl([g, leakage](py::object self) {
                        take_parent_model(g, self);
                        bridge::super_attr(*leakage, self, "run")();
                        self.attr("save_segments")();
                    }))
        .method(Function("save_segments", "self")
                    .returns("None")
                    .doc("Adds one segment per group the label step left in the store, tagged "
                         "with the leakage measure's name.")
                    .impl([](py::object self) {
                        py::set tags;
                        tags.add(self.attr("issue_metric").attr("__name__"));
                        save_group_segments(self, tags);
                    }))
        .method(identify::leakage_issues_all());
    *leakage = add_accessors(leakage_def).build(m);

    // Target and demographic custom-measure leakage pipelines --------------------------------
    const CustomLeakage custom[] = {
        {"IdentifyTargetLeakagePipeline", "leak_threshold", "TargetCustomMetricLeakageStep",
         "Identifies features that leak the target, segment by segment, with a measure chosen by "
         "the kinds of the feature and the target."},
        {"IdentifyDemographicLeakagePipeline", "issue_threshold",
         "DemographicCustomMetricLeakageStep",
         "Identifies features that leak the protected attribute, segment by segment, with a "
         "measure chosen by the kinds of the feature and the protected attribute."},
    };
    for (const CustomLeakage &c : custom) {
        auto cls = std::make_shared<py::object>();
        std::string params = kCustomLeakageParams;
        params.replace(params.find("{threshold}"), 11, c.threshold);
        const std::string step_class = c.step;
        const std::string data_key = std::string(c.step).rfind("Target", 0) == 0
                                         ? "target_leakage_data"
                                         : "demographic_leakage_data";
        ClassDef def(c.cls);
        def.bases("Pipeline")
            .doc(c.doc)
            .attr("TYPE", py::str("identify-feature-leak"))
            .method(
                Function("__init__", params)
                    .returns("None")
                    .impl([g, cls, step_class, threshold = std::string(c.threshold)](NamedArgs a) {
                        py::object self = a["self"], pipeline = a["pipeline"],
                                   nr_groups = a["nr_groups"];
                        py::object cluster_labels = a["cluster_labels"], group_def = a["group_def"],
                                   steps = a["steps"];
                        py::object store = a["store"];
                        py::dict kwargs = a["kwargs"];
                        self.attr("random_seed") = a["random_seed"];
                        self.attr("issue_threshold") = a[threshold];
                        self.attr("group_threshold") = a["group_threshold"];
                        if (!bridge::truthy(steps)) {
                            if (group_def.is_none()) {
                                group_def = strings({"cluster_level", "feature_level"});
                            }
                            self.attr("label_step") = g["GetGroupLabelStep"](
                                "group_def"_a = group_def, "nr_groups"_a = nr_groups,
                                "cluster_labels"_a = cluster_labels);
                            self.attr("leakage_step") = bridge::import_attr(
                                "tamrix_helmsy.core.pipelines.pipeline_steps.leakage_steps",
                                step_class.c_str())(
                                "cont_cont_measure"_a = a["cont_cont_measure"],
                                "cat_cat_measure"_a = a["cat_cat_measure"],
                                "cat_cont_measure"_a = a["cat_cont_measure"],
                                "binary_cont_measure"_a = a["binary_cont_measure"],
                                "issue_threshold"_a = self.attr("issue_threshold"),
                                "group_threshold"_a = self.attr("group_threshold"));
                            py::list defaults;
                            defaults.append(self.attr("label_step"));
                            defaults.append(self.attr("leakage_step"));
                            steps = defaults;
                        }
                        store = bias::child_store(store, pipeline);
                        bias::set_metric_defaults(store);
                        remember_parent(g, self, pipeline);
                        bias::init_base(*cls, self, kwargs, steps, store, pipeline);
                        self.attr("add_tag")("IdentifyDataLeakage");
                    }))
            .method(Function("run", "self")
                        .returns("None")
                        .doc("Runs the steps with the parent pipeline's model, then keeps one "
                             "segment per group.")
                        .impl([g, cls](py::object self) {
                            take_parent_model(g, self);
                            bridge::super_attr(*cls, self, "run")();
                            self.attr("save_segments")();
                        }))
            .method(
                Function("save_segments", "self")
                    .returns("None")
                    .doc("Adds one segment per group the label step left in the store, "
                         "tagged with the name of the measure used.")
                    .impl([](py::object self) { save_group_segments(self, measure_tags(self)); }))
            .method(Function("get_issues_all", "self")
                        .returns("Any")
                        .doc("The rows of every segment and feature examined.")
                        .impl([data_key](py::object self) {
                            return self.attr("store").attr(data_key.c_str());
                        }));
        *cls = add_accessors(def).build(m);
    }
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.identify_pipeline",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::identify_pipeline
