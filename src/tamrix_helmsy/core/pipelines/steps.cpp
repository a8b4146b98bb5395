// tamrix_helmsy.core.pipelines.steps: the step library of the bias pipelines.
//
// Every class is a plain Python subclass of `Step` whose constructor keeps its settings as
// attributes named like its parameters; `execute` takes its inputs from the running pipeline's
// store and model and leaves its results in the store. A missing input that a step tolerates (a
// name missing from the store, no repaired dataset, no model) is logged through the pipeline
// logger's `exception`, with the traceback of the error that revealed it, and the step returns;
// every other error fails the pipeline.
//
// This file holds the class table; the steps' work lives beside it, one file per subject, behind
// steps_internal.hpp: the model steps (steps_models.cpp), the KPIs (steps_kpis.cpp), binning
// (steps_binning.cpp), what the segment steps share (steps_views.cpp), segmentation
// (steps_segments.cpp), profiling (steps_profiles.cpp), protected statistics
// (steps_protected_stats.cpp), resampling (steps_resampling.cpp), leakage (steps_leakage.cpp)
// and the tree segments (steps_tree_segments.cpp).
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
using bridge::NamedArgs;

namespace {

// Derived datasets ---------------------------------------------------------------------------

// A new bias dataset from split parts that continues the parent's history and keeps its target's
// name and kind.
py::object derived_dataset(py::handle parent, py::dict kwargs) {
    kwargs["history"] = parent.attr("history");
    kwargs["target_name"] = parent.attr("target_name");
    kwargs["target_categorical"] = parent.attr("target_categorical");
    return bridge::call(
        bridge::import_attr("tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset",
                            "BiasPandasDataset"),
        py::tuple(), kwargs);
}

// The split parts and settings of a derived dataset's constructor, from the parameters
// `x_train<suffix>`, `y_train<suffix>`, ..., `col` and `name`.
py::dict split_parts(const NamedArgs &a, const std::string &suffix) {
    py::dict kwargs;
    for (const char *split : {"train", "valid", "test"}) {
        for (const char *part : {"x_", "y_", "protected_"}) {
            const std::string key = std::string(part) + split;
            kwargs[key.c_str()] = a[key + suffix];
        }
    }
    kwargs["col"] = a["col"];
    kwargs["name"] = a["name"];
    return kwargs;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The steps of the bias, debias, bias-source, repair and leakage pipelines";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "collections", {"Counter"});
    bridge::import_names(m, "logging", {"Logger"});
    bridge::import_names(m, "typing", {"Callable", "List"});
    bridge::import_module_as(m, "numpy", "np");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.models.model", {"Model"});
    bridge::import_names(m, "tamrix_helmsy.core.utils", {"flag_biased_groups", "split_dataset"});
    bridge::import_names(m, "tamrix_helmsy.core.issues",
                         {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.pandas.bias_pandas_dataset",
                         {"BiasPandasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.measures",
                         {"Measure", "pearsons", "cramersv", "pointbiserial", "rankbiserial"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy", {"accuracy", "true_pos_rate"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.bias", {"equal_opportunity"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.metrics",
                         {"metric_diff", "metric_protected", "predictions_changed"});

    const std::string execute_params = "self, log: Logger, pipeline: Pipeline, **kwargs";
    const std::string execute_plain = "self, log: Logger, pipeline: Pipeline";
    // `execute` of a step: `body(self, log, pipeline)`, with or without further keywords.
    using Body = std::function<void(py::object, py::object, py::object)>;
    auto execute = [&](bool with_kwargs, Body body) {
        if (with_kwargs) {
            return Function("execute", execute_params)
                .returns("None")
                .impl([body](py::object self, py::object log, py::object pipeline, py::dict) {
                    body(self, log, pipeline);
                });
        }
        return Function("execute", execute_plain)
            .returns("None")
            .impl([body](py::object self, py::object log, py::object pipeline) {
                body(self, log, pipeline);
            });
    };
    // A constructor that stores its parameters as attributes, under the names `attributes`
    // gives (in that order, each naming the parameter whose value it takes; default: all
    // parameters under their own names, in order), then runs `finish`.
    using Finish = std::function<void(py::object)>;
    auto storing = [](const std::string &params,
                      std::vector<std::pair<std::string, std::string>> attributes = {},
                      Finish finish = nullptr) {
        if (attributes.empty()) {
            std::vector<std::string> names = bridge::parameter_names(params);
            for (auto name = names.begin() + 1; name != names.end(); ++name) {
                attributes.emplace_back(*name, *name);
            }
        }
        return Function("__init__", params).returns("None").impl([attributes, finish](NamedArgs a) {
            py::object self = a["self"];
            for (const auto &[attribute, parameter] : attributes) {
                self.attr(attribute.c_str()) = a[parameter];
            }
            if (finish) {
                finish(self);
            }
        });
    };
    // Replaces a list setting that tests false by a new list of `items`.
    auto default_list = [](const char *attribute, std::function<py::list()> items) {
        return [attribute, items](py::object self) {
            if (!bridge::truthy(self.attr(attribute))) {
                self.attr(attribute) = items();
            }
        };
    };
    py::dict g = m.attr("__dict__");
    auto list_of = [g](const char *name) {
        return [g, name]() {
            py::list items;
            items.append(g[name]);
            return items;
        };
    };
    auto step = [](const char *name, const char *doc) {
        ClassDef def(name);
        def.bases("Step").doc(doc);
        return def;
    };

    py::list default_metrics;
    default_metrics.append(m.attr("true_pos_rate"));

    step("FitModelStep", "Fits the pipeline's model on the given features and target.")
        .method(storing("self, x, y, refit=True"))
        .method(execute(true, &fit_model))
        .build(m);

    step("CalculateMetricsStep", "Computes metrics of one split overall, per protected group and "
                                 "as the difference between the groups.")
        .method(storing("self, x=None, pred=None, label=None, protected=None, bias_params=None, "
                        "metrics: List = _default_metrics")
                    .scope("_default_metrics", default_metrics))
        .method(execute(true, &calculate_metrics))
        .build(m);

    step("GetGroupLabelStep", "Divides the training rows into segments by clustering, by labels "
                              "the user supplies, or by the levels of the categorical features.")
        .method(storing("self, nr_groups=None, cluster_labels=None, group_def=None"))
        .method(execute(false, [g](py::object self, py::object log,
                                   py::object pipeline) { group_labels(g, self, log, pipeline); }))
        .build(m);

    bridge::def(m, Function("generate_cluster_labels", "data, seed=2, **kwargs")
                       .doc("K-means cluster labels of the rows of `data` (nr_groups clusters, 10 "
                            "by default), as a NumPy array.")
                       .impl(&cluster_labels_of));

    step("FitSegmentStep", "Fits a model to every segment of the training data and computes "
                           "per-segment fit metrics and the bias metric that ranks the segments.")
        .method(storing("self, model: Model, fit_metrics: List = None, "
                        "bias_metric: Callable = true_pos_rate, train_model_segment: bool = False",
                        {}, default_list("fit_metrics", list_of("accuracy"))))
        .method(execute(false, &fit_segments))
        .build(m);

    step("RankBiasedSegmentsStep", "Flags the most biased segments from the per-segment bias "
                                   "metric.")
        .method(storing("self, cutoff=0.4"))
        .method(execute(true, &rank_biased_segments))
        .build(m);

    step("ResampleBiasedSegmentsStep",
         "Equalises the outcome counts of the privileged and unprivileged rows in the segments "
         "named in feature_list or flagged as biased.")
        .method(storing("self, ratio_resample=1, feature_list=None"))
        .method(execute(true,
                        [g](py::object self, py::object log, py::object pipeline) {
                            resample_segments(self, log, pipeline, Resampled::Biased,
                                              g["make_repaired_dataset"]);
                        }))
        .build(m);

    step("ResampleUnbiasedSegmentsStep",
         "Equalises the outcome counts of the privileged and unprivileged rows in the segments "
         "named in feature_list or not flagged as biased.")
        .method(storing("self, ratio_resample=1, feature_list=None"))
        .method(execute(true,
                        [g](py::object self, py::object log, py::object pipeline) {
                            resample_segments(self, log, pipeline, Resampled::Unbiased,
                                              g["make_repaired_dataset"]);
                        }))
        .build(m);

    step("ResampleCustomSegmentsStep",
         "Equalises the outcome counts of the privileged and unprivileged rows in segments the "
         "user defines as masks.")
        .method(storing("self, ratio_resample=1, segment_masks=None"))
        .method(execute(true,
                        [g](py::object self, py::object log, py::object pipeline) {
                            resample_segments(self, log, pipeline, Resampled::Custom,
                                              g["make_repaired_dataset"]);
                        }))
        .build(m);

    bridge::def(m, Function("resample_group",
                            "data, label, protected, positive_outcome, negative_outcome, "
                            "privileged, unprivileged, ratio, random_seed")
                       .doc("Resamples one segment's rows so that, for each outcome, the "
                            "privileged and unprivileged rows reach one common count.")
                       .impl(&resample_group));

    step("FitRepairedModelStep", "Fits the pipeline's model to a repaired dataset held in the "
                                 "store.")
        .method(storing("self, repaired_dataset_index=None, repaired_dataset_id=None, refit=True",
                        {{"refit", "refit"},
                         {"repaired_dataset_index", "repaired_dataset_index"},
                         {"repaired_dataset_id", "repaired_dataset_id"}}))
        .method(execute(true, &fit_repaired_model))
        .build(m);

    step("CalculateRepairedMetricsStep", "Computes the pipeline's metrics on a repaired dataset "
                                         "held in the store.")
        .method(storing("self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None, "
                        "step_metrics: List = None"))
        .method(execute(true, &calculate_repaired_metrics))
        .build(m);

    step("CalculatePipelineChangeStatsStep",
         "Summarises how the validation predictions change between a baseline pipeline and the "
         "pipeline with a repaired dataset.")
        .method(storing("self, baseline_pipeline=None, metrics: List = None",
                        {{"metrics", "metrics"}, {"baseline_pipeline", "baseline_pipeline"}},
                        default_list("metrics", list_of("predictions_changed"))))
        .method(execute(true, &calculate_change_stats))
        .build(m);

    py::object make_binned = bridge::def(
        m,
        Function("make_binned_dataset",
                 "parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b, "
                 "protected_valid_b, x_test_b, y_test_b, protected_test_b, col, name")
            .doc(" create a binned dataset")
            .impl([](NamedArgs a) {
                return derived_dataset(a["parent_dataset"], split_parts(a, "_b"));
            }));

    step("BinningStep", "Replaces the continuous features of the dataset by the numbers of their "
                        "quantile bins.")
        .method(storing("self, binning_quantiles: List = None", {},
                        default_list("binning_quantiles",
                                     [] {
                                         py::list levels;
                                         levels.append(py::int_(0));
                                         for (int i = 1; i < 10; ++i) {
                                             levels.append(py::float_(i / 10.0));
                                         }
                                         return levels;
                                     })))
        .method(execute(false,
                        [make_binned](py::object self, py::object log, py::object pipeline) {
                            bin_dataset(self, log, pipeline, make_binned);
                        }))
        .build(m);

    bridge::def(m, Function("make_repaired_dataset",
                            "parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, "
                            "y_valid_r, protected_valid_r, x_test_r, protected_test_r, y_test_r, "
                            "col, name")
                       .doc("A repaired dataset: the given splits, continuing the parent's history "
                            "under its protected attribute's name.")
                       .impl([](NamedArgs a) {
                           py::object parent = a["parent_dataset"];
                           py::dict kwargs = split_parts(a, "_r");
                           kwargs["protected_name"] = parent.attr("protected_name");
                           return derived_dataset(parent, kwargs);
                       }));

    step("NearestNeighborsStep", "Finds the nearest neighbours of the training rows and writes "
                                 "their indices and distances to the store.")
        .method(storing("self, n_neighbors=10, scale_data=True",
                        {{"nr_neighbors", "n_neighbors"}, {"scale_data", "scale_data"}}))
        .method(execute(false, &nearest_neighbors))
        .build(m);

    step("ProfilerStep", "Profiles every segment and feature of the training data against all "
                         "rows: entropy, relative entropy and a descriptive statistic.")
        .method(storing("self, descriptive_metric: Callable = np.mean, index_threshold=20, "
                        "limited_features_threshold=0.2, group_threshold=1000"))
        .method(execute(false, &profile_segments))
        .build(m);

    const std::string measure_params = "continuous_continuous_measure: Callable = pearsons, "
                                       "categorical_categorical_measure: Callable = cramersv, "
                                       "binary_continuous_measure: Callable = pointbiserial, "
                                       "categorical_continuous_measure: Callable = rankbiserial";
    step("ProtectedStatsStep",
         "Compares unprivileged with privileged rows in every segment and reports issues of six "
         "kinds.")
        .method(storing("self, low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, "
                        "priv_skew_threshold=0.2, unpriv_skew_threshold=0.2, "
                        "limited_features_threshold=0.2, correlation_threshold=0.2, "
                        "proxy_threshold=0.5, group_threshold=1000, " +
                        measure_params))
        .method(execute(false, &protected_stats))
        .build(m);

    step("DataPipelineKPIsStep", "Computes the key performance indicators of a data pipeline.")
        .method(Function("__init__", "self").returns("None").impl([](py::object self) {
            self.attr("type") = py::str("data pipeline");
        }))
        .method(execute(false, [](py::object, py::object log,
                                  py::object pipeline) { data_pipeline_kpis(log, pipeline); }))
        .build(m);

    step("DebiasPipelineKPIsStep", "Computes the key performance indicators of a debias pipeline.")
        .method(Function("__init__", "self").returns("None").impl([](py::object self) {
            self.attr("type") = py::str("debias pipeline");
        }))
        .method(execute(false, [](py::object, py::object log,
                                  py::object pipeline) { debias_pipeline_kpis(log, pipeline); }))
        .build(m);

    const std::string leakage_params =
        "self, issue_metric: Callable = np.corrcoef, issue_threshold=0.9, group_threshold=1000";
    const std::vector<std::pair<std::string, std::string>> leakage_attributes = {
        {"group_threshold", "group_threshold"},
        {"issue_threshold", "issue_threshold"},
        {"issue_metric", "issue_metric"}};
    step("TargetLeakageStep", "Finds features used by the model that are highly correlated with "
                              "the target.")
        .method(storing(leakage_params, leakage_attributes))
        .method(
            execute(false, [g](py::object self, py::object,
                               py::object pipeline) { find_leakage(self, pipeline, false, g); }))
        .build(m);
    step("DemographicLeakageStep", "Finds features used by the model that are highly correlated "
                                   "with the protected attribute.")
        .method(storing(leakage_params, leakage_attributes))
        .method(execute(false, [g](py::object self, py::object,
                                   py::object pipeline) { find_leakage(self, pipeline, true, g); }))
        .build(m);

    step("GetTreeSegmentLabelStep",
         "Finds segments with the proxy, correlation and skew issue trees.")
        .method(storing("self, proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2, "
                        "group_threshold=1000, max_tree_depth=5, " +
                        measure_params))
        .method(execute(false, &tree_segment_labels))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.steps",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::steps
