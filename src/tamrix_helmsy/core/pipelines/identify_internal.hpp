// What the identify pipelines (identify_pipeline.cpp, identify_pipeline_auto.cpp) share: the
// pipeline whose model they examine, the hand-over of that model to their steps, the read
// accessors of their store and the factory on a debias pipeline.
//
// Every pipeline shares the id -1, so the registry by id cannot tell which pipeline that is:
// the pipeline given at construction (or handed over by the debias pipeline that runs this one)
// is remembered weakly in the defining module's `_given_parents` and asked first, and a
// pipeline never counts as its own parent.
#pragma once

#include <string>

#include "bridge/py.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"

namespace tamrix_helmsy::core::pipelines::identify {

namespace py = pybind11;
using namespace pybind11::literals;

// The pipeline whose model and algorithm `self` reports: the one given (while it lives), else
// the framework's parent, never the pipeline itself. `g` is the defining module's namespace.
inline py::object parent_of(py::dict g, py::object self) {
    py::object ref = g["_given_parents"].attr("get")(self);
    if (!ref.is_none()) {
        py::object given = ref();
        if (!given.is_none()) {
            return given;
        }
    }
    py::object parent = self.attr("parent");
    return parent.is(self) ? py::object(py::none()) : parent;
}

inline void remember_parent(py::dict g, py::object self, py::object pipeline) {
    if (!pipeline.is_none()) {
        g["_given_parents"][self] = bridge::import_attr("weakref", "ref")(pipeline);
    }
}

// The parent's model becomes this pipeline's and that of every step or nested pipeline that
// carries one; the others are left alone.
inline void take_parent_model(py::dict g, py::object self) {
    py::object parent = parent_of(g, self);
    if (parent.is_none() || !py::hasattr(parent, "model")) {
        return;
    }
    self.attr("log").attr("info")("Using parent model");
    py::object model = parent.attr("model");
    self.attr("model") = model;
    py::object steps = self.attr("steps");
    if (!bridge::truthy(steps)) {
        return;
    }
    for (py::handle step : steps) {
        if (py::hasattr(step, "model")) {
            step.attr("model") = model;
        }
    }
}

// Accessors the identify pipelines share: plain reads of the current store.
inline bridge::ClassDef &add_accessors(bridge::ClassDef &def) {
    using bridge::Function;
    return def
        .method(Function("get_debias_params_by_key", "self, key: str")
                    .returns("Any")
                    .doc("The field `key` of the store's bias parameters, or None without one.")
                    .impl([](py::object self, py::object key) {
                        return bridge::builtin("getattr")(self.attr("store").attr("bias_params"),
                                                          key, py::none());
                    }))
        .method(Function("get_debias_params_all", "self")
                    .returns("BiasParams")
                    .doc("The bias parameters in the store.")
                    .impl([](py::object self) { return self.attr("store").attr("bias_params"); }))
        .method(
            Function("get_issues", "self")
                .returns("Any")
                .doc("The issue summary the run left in the store.")
                .impl([](py::object self) { return self.attr("store").attr("issues_summary"); }))
        .method(Function("get_profile", "self")
                    .returns("pd.DataFrame")
                    .doc("The profile of the five top-ranked features of every segment.")
                    .impl([](py::object self) {
                        return self.attr("store").attr("profiler_dataframe_top5");
                    }))
        .method(Function("get_dataset", "self")
                    .returns("Any")
                    .doc("The dataset examined.")
                    .impl([](py::object self) { return self.attr("store").attr("dataset"); }));
}

// `get_issues_all` of the leakage pipelines: the target leakage rows, then the demographic ones.
inline bridge::Function leakage_issues_all() {
    return bridge::Function("get_issues_all", "self")
        .returns("Any")
        .doc("The rows of every segment and feature examined: target leakage, then demographic "
             "leakage.")
        .impl([](py::object self) {
            py::object store = self.attr("store");
            return py::make_tuple(store.attr("target_leakage_data"),
                                  store.attr("demographic_leakage_data"));
        });
}

// `from_debias_pipeline` of an identify pipeline class: a new pipeline that examines the newest
// repaired dataset of a debias pipeline, built on its data pipeline. `g` holds `Store` and
// `DefaultRandomForestClassifier`.
inline bridge::Function from_debias_pipeline(py::dict g) {
    using bridge::Function;
    return Function("from_debias_pipeline",
                    "cls, debias_pipeline, identify_model: Model = None, **kwargs")
        .doc("A new pipeline that examines the newest repaired dataset of a debias pipeline, "
             "built on its data pipeline.")
        .impl([g](py::object cls, py::object debias, py::object identify_model, py::dict kwargs) {
            if (identify_model.is_none()) {
                identify_model = g["DefaultRandomForestClassifier"]();
            }
            py::object parent_store = debias.attr("store");
            py::object store = g["Store"]("parent_store"_a = parent_store);
            store.attr("dataset") = parent_store.attr("repaired_datasets")[py::int_(-1)];
            for (const char *name : {"pipeline", "identify_model", "store"}) {
                if (kwargs.contains(name)) {
                    bridge::raise(PyExc_TypeError,
                                  bridge::str(cls.attr("__name__")) +
                                      "() got multiple values for keyword argument '" + name + "'");
                }
            }
            kwargs["pipeline"] = debias.attr("data_pipeline");
            kwargs["identify_model"] = identify_model;
            kwargs["store"] = store;
            return bridge::call(cls, py::tuple(), kwargs);
        });
}

// Construction of the bias-source pipelines -------------------------------------------------------

// The four measure settings, kept on the pipeline under their parameters' names.
inline constexpr const char *kMeasureSettings[] = {
    "continuous_continuous_measure", "categorical_categorical_measure", "binary_continuous_measure",
    "categorical_continuous_measure"};

// The model and metric settings of a bias-source pipeline from its constructor's arguments: the
// given model, else a default random forest; the given fit metrics, else accuracy; the given bias
// metric, else the true positive rate; and the random seed.
inline void keep_model_settings(py::dict g, py::object self, const bridge::NamedArgs &a) {
    py::object identify_model = a["identify_model"];
    self.attr("model") = bridge::truthy(identify_model)
                             ? identify_model
                             : py::object(g["DefaultRandomForestClassifier"]());
    py::object fit_metrics = a["fit_metrics"];
    if (!bridge::truthy(fit_metrics)) {
        fit_metrics = py::list();
        fit_metrics.attr("append")(g["accuracy"]);
    }
    self.attr("fit_metrics") = fit_metrics;
    py::object bias_metric = a["bias_metric"];
    self.attr("bias_metric") = bridge::truthy(bias_metric) ? bias_metric : g["true_pos_rate"];
    self.attr("random_seed") = a["random_seed"];
}

// The issue thresholds the bias-source pipelines report.
inline void keep_default_thresholds(py::object self) {
    py::dict thresholds;
    thresholds["proxy_issue"] = py::make_tuple(0.0, 0.5);
    thresholds["correlation_issue"] = py::make_tuple(0.0, 0.2);
    thresholds["skew_threshold"] = py::make_tuple(0.0, 0.2);
    thresholds["limited_features_threshold"] = py::make_tuple(0.0, 0.2);
    thresholds["sampling_threshold"] = py::make_tuple(0.8, 1.0);
    self.attr("thresholds") = thresholds;
}

// The default steps of a bias-source search after `segmentation` (the step that finds the
// segments): the model fitted and ranked per segment, the profile and the protected statistics.
// The profile counts segments of `profile_group_threshold` rows; the protected statistics take
// the pipeline's measures when `stats_measures` holds, else their own defaults.
inline py::list bias_source_steps(py::dict g, py::object self, const bridge::NamedArgs &a,
                                  py::object segmentation, py::object profile_group_threshold,
                                  bool stats_measures) {
    py::object min_cluster_size = a["min_cluster_size"];
    py::list steps;
    steps.append(segmentation);
    steps.append(g["FitSegmentStep"]("model"_a = self.attr("model"),
                                     "fit_metrics"_a = self.attr("fit_metrics"),
                                     "bias_metric"_a = self.attr("bias_metric"),
                                     "train_model_segment"_a = a["train_model_segment"]));
    steps.append(g["RankBiasedSegmentsStep"]("cutoff"_a = a["cutoff"]));
    steps.append(g["ProfilerStep"]("descriptive_metric"_a = g["np"].attr("mean"),
                                   "index_threshold"_a = 20, "limited_features_threshold"_a = 0.2,
                                   "group_threshold"_a = profile_group_threshold));
    py::dict stats("low_priv_sample_threshold"_a = 0.8, "low_unpriv_sample_threshold"_a = 0.8,
                   "priv_skew_threshold"_a = 0.2, "unpriv_skew_threshold"_a = 0.2,
                   "limited_features_threshold"_a = 0.2, "correlation_threshold"_a = 0.2,
                   "proxy_threshold"_a = 0.5, "group_threshold"_a = min_cluster_size);
    if (stats_measures) {
        for (const char *measure : kMeasureSettings) {
            stats[measure] = self.attr(measure);
        }
    }
    steps.append(bridge::call(g["ProtectedStatsStep"], py::tuple(), stats));
    return steps;
}

// The rest of a bias-source pipeline's construction: its store (a child of the given pipeline's
// when it has none), the metric defaults, the remembered parent, the base constructor of `cls`
// and the warning about a model that arrives fitted.
inline void finish_bias_source_pipeline(py::dict g, const py::object &cls, py::object self,
                                        const bridge::NamedArgs &a, py::object steps) {
    py::object pipeline = a["pipeline"];
    py::object store = bias::child_store(a["store"], pipeline);
    bias::set_metric_defaults(store);
    remember_parent(g, self, pipeline);
    py::dict kwargs = a["kwargs"];
    bias::init_base(cls, self, kwargs, steps, store, pipeline);
    if (bridge::truthy(self.attr("model").attr("model_fitted"))) {
        self.attr("log").attr("warning")(bias::kFittedModelWarning);
    }
}

} // namespace tamrix_helmsy::core::pipelines::identify
