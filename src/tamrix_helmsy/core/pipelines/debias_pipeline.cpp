// tamrix_helmsy.core.pipelines.debias_pipeline: the second stage of a bias investigation.
//
// Built on a data pipeline, it runs an identify phase, a repair phase or both on the baseline's
// data, then refits, measures, compares and computes KPIs. Its store reads through to the data
// pipeline's, so the lists and mappings the data pipeline made are shared and extended in place.
// A repair flow refits the model on the repaired data: it works on a copy of the baseline's
// model, so the comparison with the baseline sees two different fits and the baseline keeps its
// own.
//
// The evaluate-sources-bias step re-runs the identify method of a finished debias run on the
// first dataset its repair produced, with a new data pipeline and a new debias pipeline, and
// copies the results into the evaluating pipeline's store. The re-run examines the model that
// the evaluated run fitted on the repaired data (its own copy), and its identify phase takes
// that model from the new data pipeline for the time of the re-run.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"

namespace tamrix_helmsy::core::pipelines::debias_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNeedsDataPipeline =
    "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated";
constexpr const char *kNoLabels = "there is no mask available for the segment";
constexpr const char *kNoMask = "There is no mask available for the segment";

constexpr const char *kConstructorParams =
    "self, data_pipeline: DataPipeline = None, metrics: List[Callable] = None, "
    "store: Store = None, steps: List[Union[Pipeline, Step]] = None, "
    "identify_pipeline: Pipeline = None, repair_pipeline: Pipeline = None, random_seed=4, "
    "refit=False, **kwargs";

// The thresholds the identify phase's profiling steps record, with their definitions.
struct ThresholdDefinition {
    const char *name;
    const char *definition;
};
constexpr ThresholdDefinition kThresholds[] = {
    {"index_threshold", "%, used in profiler method: if a group indexes for a feature above this "
                        "threshold relative to the average, then it is highlighted as such"},
    {"limited_features_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unprivileged "
     "class is lower than that for the privileged class by more than this threshold, then issue "
     "detected"},
    {"group_threshold", "integer, used in IdentifyBiasSources pipeline: if the group volume is "
                        "lower than this threshold, then any findings for this group are "
                        "inconclusive"},
    {"low_priv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class in this "
     "group is outside this threshold then issue found"},
    {"low_unpriv_sample_threshold",
     "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged class in this "
     "group is outside this threshold then issue found"},
    {"priv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out of "
     "total unprivileged vs. its privileged equivalent is outside this threshold of difference "
     "then issue found"},
    {"unpriv_skew_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out of "
     "total privileged vs. its unprivileged equivalent is outside this threshold of difference "
     "then issue found"},
    {"correlation_threshold",
     "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for "
     "unprivileged group vs. privileged group outside this threshold then issue identified, see "
     "docs"},
    {"proxy_threshold", "ratio, Used in IdentifyBiasSources pipeline: if correlation between "
                        "feature and demographic outside this threshold then feature possible "
                        "proxy for demographic, see docs"},
};

py::object thresholds_frame(py::object store) {
    py::object pd = bridge::import_module("pandas");
    py::object thresholds = store.attr("thresholds");
    pd.attr("set_option")("display.max_colwidth", 200);
    py::set pairs;
    for (py::handle entry : thresholds) {
        std::vector<py::object> item = bridge::unpack(entry, 3);
        const py::object &step = item[0];
        const py::object &name = item[1];
        if (!step.equal(py::str("ProfilerStep")) && !step.equal(py::str("ProtectedStatsStep"))) {
            continue;
        }
        for (const ThresholdDefinition &known : kThresholds) {
            if (name.equal(py::str(known.name))) {
                pairs.add(py::make_tuple(name, item[2]));
                break;
            }
        }
    }
    py::list names, definitions;
    for (const ThresholdDefinition &known : kThresholds) {
        names.append(known.name);
        definitions.append(known.definition);
    }
    py::object defined =
        pd.attr("DataFrame")(py::dict("threshold"_a = names, "definition"_a = definitions));
    py::list columns;
    columns.append("threshold");
    columns.append("value");
    py::object values = pd.attr("DataFrame")(py::list(pairs), "columns"_a = columns);
    return values.attr("merge")(defined, "how"_a = "left", "on"_a = "threshold");
}

py::object store_read(py::object self, const char *name) { return self.attr("store").attr(name); }

// The store entries the re-run hands to the evaluating pipeline, in the order they are copied.
constexpr const char *kCopiedEntries[] = {"segment_masks",           "all_segment_labels",
                                          "repaired_datasets",       "profiler_dataframe_clean",
                                          "profiler_dataframe_top5", "sampling_dataframe_clean",
                                          "proxy_dataframe_clean",   "corr_dataframe_clean",
                                          "issues_dataframe_final",  "issues_summary",
                                          "computed_metrics",        "diff_metrics",
                                          "protected_metrics"};

// The value of `name` in `store` or a store it reads through, or nothing.
py::object optional_entry(py::handle store, const char *name) {
    try {
        return store.attr(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) {
            throw;
        }
    }
    return py::object();
}

// Points an identify pipeline at `parent` (the pipeline whose data and model it examines) while
// it lives, then back at the pipeline it had before.
class ExaminedParent {
public:
    ExaminedParent(py::object identify, py::object parent) : identify_(std::move(identify)) {
        if (identify_.is_none()) {
            return;
        }
        py::object module =
            bridge::import_module(bridge::str(py::type::of(identify_).attr("__module__")).c_str());
        py::object given = py::getattr(module, "_given_parents", py::none());
        if (given.is_none()) {
            return;
        }
        given_ = given;
        previous_ = given.attr("get")(identify_);
        bridge::set_item(given_, identify_, bridge::import_attr("weakref", "ref")(parent));
    }
    ExaminedParent(const ExaminedParent &) = delete;
    ExaminedParent &operator=(const ExaminedParent &) = delete;
    ~ExaminedParent() {
        if (!given_) {
            return;
        }
        // Restoring must not mask the error that ends the run, if any.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        try {
            if (previous_.is_none()) {
                given_.attr("pop")(identify_, py::none());
            } else {
                bridge::set_item(given_, identify_, previous_);
            }
        } catch (py::error_already_set &) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, traceback);
    }

private:
    py::object identify_;
    py::object given_;
    py::object previous_;
};

void evaluate_sources_bias(py::dict g, py::object pipeline) {
    py::object debias = pipeline.attr("debias_pipeline");
    py::object baseline = pipeline.attr("data_pipeline");
    py::object repaired = debias.attr("store").attr("repaired_datasets")[py::int_(0)];
    // The evaluated run fitted its own copy of the model on the repaired data: that copy is
    // the repaired model to examine.
    py::object model = py::getattr(debias, "model", py::none());
    if (model.is_none()) {
        model = baseline.attr("model");
    }
    py::object data_class = g["DataPipeline"];
    py::object data = data_class("dataset"_a = repaired,
                                 "bias_params"_a = baseline.attr("store").attr("bias_params"),
                                 "model"_a = model, "metrics"_a = baseline.attr("metrics"),
                                 "encoder"_a = baseline.attr("encoder"), "record_to_db"_a = false);
    data.attr("run")();
    py::object identify = pipeline.attr("identify_pipeline");
    py::object rerun =
        g["DebiasPipeline"]("data_pipeline"_a = data, "metrics"_a = debias.attr("metrics"),
                            "identify_pipeline"_a = identify, "record_to_db"_a = false);
    py::object encoder = optional_entry(debias.attr("store"), "encoder");
    if (encoder) {
        rerun.attr("store").attr("encoder") = encoder;
    }
    {
        ExaminedParent examined(identify, data);
        rerun.attr("run")();
    }
    py::object store = pipeline.attr("store");
    py::object source = rerun.attr("store");
    for (const char *name : kCopiedEntries) {
        store.attr(name) = source.attr(name);
    }
    py::object own_name = pipeline.attr("name");
    py::object rerun_name = rerun.attr("name");
    for (const char *name : {"computed_metrics", "diff_metrics", "protected_metrics"}) {
        py::object mapping = store.attr(name);
        bridge::set_item(mapping, own_name, mapping[rerun_name]);
        mapping.attr("__delitem__")(rerun_name);
    }
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The debias pipeline: identify, repair, refit and compare";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Tuple", "Union"});
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.models.model", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy", {"true_pos_rate"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.data_pipeline", {"DataPipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.steps",
                         {"CalculateMetricsStep", "CalculatePipelineChangeStatsStep",
                          "CalculateRepairedMetricsStep", "DebiasPipelineKPIsStep", "FitModelStep",
                          "FitRepairedModelStep"});
    py::dict g = m.attr("__dict__");
    auto cls = std::make_shared<py::object>();

    ClassDef def("DebiasPipeline");
    def.bases("Pipeline")
        .doc("Runs an identify phase and/or a repair phase on a data pipeline's dataset, then "
             "refits the model, computes its metrics, compares it with the baseline and "
             "computes the KPIs.")
        .attr("TYPE", py::str("debias"))
        .method(
            Function("__init__", kConstructorParams)
                .returns("None")
                .impl([g, cls](py::object self, py::object data_pipeline, py::object metrics,
                               py::object store, py::object steps, py::object identify,
                               py::object repair, py::object random_seed, py::object refit,
                               py::dict kwargs) {
                    if (!bridge::truthy(metrics)) {
                        metrics = py::list();
                        metrics.attr("append")(g["true_pos_rate"]);
                    }
                    self.attr("metrics") = metrics;
                    if (!bridge::truthy(data_pipeline)) {
                        bridge::raise_value_error(kNeedsDataPipeline);
                    }
                    py::object model = data_pipeline.attr("get_model")();
                    self.attr("model") = bridge::truthy(repair) ? bias::working_copy(model) : model;
                    self.attr("random_seed") = random_seed;
                    self.attr("data_pipeline") = data_pipeline;
                    self.attr("identify_pipeline") = identify;
                    self.attr("repair_pipeline") = repair;
                    store = bias::child_store(store, data_pipeline);
                    const bool identifying = bridge::truthy(identify);
                    const bool repairing = bridge::truthy(repair);
                    if (identifying || repairing) {
                        py::list chosen;
                        if (identifying) {
                            chosen.append(identify);
                        }
                        if (repairing) {
                            chosen.append(repair);
                            chosen.append(g["FitRepairedModelStep"]());
                            chosen.append(g["CalculateRepairedMetricsStep"]());
                            chosen.append(g["CalculatePipelineChangeStatsStep"](
                                "baseline_pipeline"_a = data_pipeline));
                        } else {
                            py::object dataset = store.attr("dataset");
                            chosen.append(g["FitModelStep"](dataset.attr("features_training"),
                                                            dataset.attr("target_training"),
                                                            "refit"_a = refit));
                            chosen.append(g["CalculateMetricsStep"](
                                "x"_a = dataset.attr("features_validation"), "pred"_a = py::none(),
                                "label"_a = dataset.attr("target_validation"),
                                "protected"_a = dataset.attr("protected_validation"),
                                "bias_params"_a = store.attr("bias_params"),
                                "metrics"_a = metrics));
                        }
                        if (identifying) {
                            chosen.append(g["DebiasPipelineKPIsStep"]());
                        }
                        steps = chosen;
                    }
                    store.attr("set_default")("repaired_datasets", py::list());
                    store.attr("set_default")("thresholds", py::list());
                    for (const char *mapping : {"computed_metrics", "protected_metrics",
                                                "diff_metrics", "compared_pred_metrics"}) {
                        store.attr("set_default")(mapping, py::dict());
                    }
                    bias::init_base(*cls, self, kwargs, steps, store, data_pipeline);
                    py::object pipeline_class = g["Pipeline"];
                    for (py::object phase : {identify, repair}) {
                        if (py::isinstance(phase, pipeline_class) &&
                            !bridge::truthy(phase.attr("parent_id"))) {
                            phase.attr("parent_id") = self.attr("id");
                        }
                    }
                    // An identify phase built without a pipeline examines the baseline's model:
                    // the pipeline ids cannot name it (they are all the same).
                    if (py::isinstance(identify, pipeline_class)) {
                        py::object module = bridge::import_module(
                            bridge::str(py::type::of(identify).attr("__module__")).c_str());
                        if (py::hasattr(module, "_given_parents")) {
                            module.attr("_given_parents")
                                .attr("setdefault")(
                                    identify, bridge::import_attr("weakref", "ref")(data_pipeline));
                        }
                    }
                    self.attr("add_tag")("debias pipeline");
                    // The user's model says whether a fitted model is evaluated: the working
                    // copy a repair refits has its fit cleared.
                    if (!model.is_none() && bridge::truthy(model.attr("model_fitted"))) {
                        self.attr("log").attr("warning")(bias::kFittedModelWarning);
                    }
                }))
        .method(Function("init_steps", "self")
                    .returns("None")
                    .doc("Checks that the pipeline has phases or steps to run.")
                    .impl([](py::object self) {
                        if (!bridge::truthy(self.attr("steps"))) {
                            bridge::raise(PyExc_NotImplementedError, bias::kMustDefineSteps);
                        }
                    }))
        .method(Function("get_debias_params_by_key", "self, key")
                    .returns("Any")
                    .doc("None: the debias pipeline keeps no parameters by key.")
                    .impl([](py::object, py::object) { return py::none(); }))
        .method(Function("get_debias_params_all", "self")
                    .returns("BiasParams")
                    .doc("The bias parameters in the store.")
                    .impl([](py::object self) { return store_read(self, "bias_params"); }))
        .method(Function("get_dataset", "self")
                    .returns("Any")
                    .doc("The dataset in the store: the data pipeline's.")
                    .impl([](py::object self) { return store_read(self, "dataset"); }))
        .method(Function("get_repaired_dataset", "self")
                    .returns("Any")
                    .doc("The first repaired dataset in the store.")
                    .impl([](py::object self) {
                        return store_read(self, "repaired_datasets")[py::int_(0)];
                    }))
        .method(Function("get_model_architecture", "self")
                    .returns("Any")
                    .doc("The model's architecture.")
                    .impl([](py::object self) {
                        return self.attr("model").attr("model_architecture");
                    }))
        .method(Function("get_model_fit", "self")
                    .returns("Any")
                    .doc("The model's fitted estimator.")
                    .impl([](py::object self) { return self.attr("model").attr("model_fitted"); }))
        .method(Function("get_model", "self")
                    .returns("Model")
                    .doc("The pipeline's model.")
                    .impl([](py::object self) { return self.attr("model"); }))
        .method(Function("auto_debias", "self")
                    .returns("None")
                    .doc("Does nothing.")
                    .impl([](py::object) {}))
        .method(Function("get_thresholds", "self")
                    .returns("pd.DataFrame")
                    .doc("The thresholds the profiling steps ran with, with their definitions.")
                    .impl([](py::object self) { return thresholds_frame(self.attr("store")); }))
        .method(Function("get_thresholds_json", "self")
                    .returns("str")
                    .doc("get_thresholds as JSON text in the \"split\" orientation.")
                    .impl([](py::object self) {
                        return thresholds_frame(self.attr("store"))
                            .attr("to_json")("orient"_a = "split");
                    }));
    struct Read {
        const char *method;
        const char *name;
        const char *doc;
    };
    for (const Read &read :
         {Read{"get_profiler", "profiler_dataframe_clean",
               "The profile of every segment and feature."},
          Read{"get_profiler_top5", "profiler_dataframe_top5",
               "The profile of the five top-ranked features of each segment."},
          Read{"get_issues_summary", "issues_summary", "The summary of the bias-source issues."},
          Read{"get_issues_list", "issues_dataframe_final",
               "The bias-source issues of every segment."},
          Read{"get_sampling_summary", "sampling_dataframe_clean",
               "The sampling statistics of every segment."},
          Read{"get_proxy_summary", "proxy_dataframe_clean",
               "The proxy measures of every segment and feature."},
          Read{"get_corr_summary", "corr_dataframe_clean",
               "The correlation measures of every segment and feature."},
          Read{"get_kpis", "kpis", "The key performance indicators."}}) {
        const char *name = read.name;
        def.method(Function(read.method, "self")
                       .returns("Any")
                       .doc(read.doc)
                       .impl([name](py::object self) { return store_read(self, name); }));
    }
    def.method(Function("get_identify_segment_all_labels", "self")
                   .returns("List")
                   .doc("The labels of the segments the identify phase defined.")
                   .impl([](py::object self) -> py::object {
                       try {
                           return store_read(self, "all_segment_labels");
                       } catch (py::error_already_set &e) {
                           if (!e.matches(PyExc_AttributeError)) {
                               throw;
                           }
                       }
                       bridge::raise(PyExc_AttributeError, kNoLabels);
                   }))
        .method(Function("get_identify_segment_by_label", "self, name")
                    .returns("Tuple")
                    .doc("The training features, target and protected values of one segment.")
                    .impl([](py::object self, py::object name) -> py::object {
                        py::object labels, masks, dataset;
                        try {
                            labels = store_read(self, "all_segment_labels");
                            masks = store_read(self, "segment_masks");
                            dataset = store_read(self, "dataset");
                        } catch (py::error_already_set &e) {
                            if (!e.matches(PyExc_AttributeError)) {
                                throw;
                            }
                            labels = py::object();
                        }
                        if (!labels) {
                            bridge::raise(PyExc_AttributeError, kNoMask);
                        }
                        if (!labels.contains(name)) {
                            bridge::raise_value_error(bridge::str(name) +
                                                      " not in the segments definedby the "
                                                      "identify method");
                        }
                        py::object mask = masks[name];
                        return py::make_tuple(dataset.attr("features_training")[mask],
                                              dataset.attr("target_training")[mask],
                                              dataset.attr("protected_training")[mask]);
                    }));
    *cls = def.build(m);

    ClassDef("EvaluateSourcesBiasStep")
        .bases("Step")
        .doc("Apply an identify method on a repaired dataset")
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .doc("Re-runs the identify method of the evaluating pipeline's debias run on "
                         "the run's first repaired dataset and copies the results (segments, "
                         "profiles, issue tables and metrics) into the evaluating pipeline's "
                         "store.")
                    .impl([g](py::object, py::object, py::object pipeline, py::dict) {
                        evaluate_sources_bias(g, pipeline);
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.debias_pipeline",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::debias_pipeline
