// tamrix_helmsy.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline:
// the embeddings drift scan. Its calculation step computes the encoding metrics on the
// embedding frames of a base and a comparison dataset; its test step tests each value against
// its threshold interval (by default only the lower bound: a small overlap or a large drift is
// set by the caller's per-metric thresholds).
//
// Further keyword arguments travel unchanged to the base pipeline, both steps and every metric
// call; each takes the names it knows, and a name the pipeline passes itself is refused as a
// repeated argument.
#include <memory>
#include <string>

#include "bridge/keywords.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/metrics/encodings/summaries_internal.hpp"
#include "tamrix_helmsy/core/pipelines/metric_calculation_internal.hpp"
#include "tamrix_helmsy/core/pipelines/metric_issue_test_internal.hpp"

namespace tamrix_helmsy::core::pipelines::embeddings_pipelines::
    identify_embeddings_drift_issues_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kTag = "Scan encodings drift pipeline.";

void calculate(py::dict g, py::object self, py::object log, py::object pipeline) {
    py::object chosen = metric_calculation::choose_metrics(self, g["ENCODING_METRICS_REGISTRY"]);
    py::dict named("base_embedding"_a = self.attr("base_embeddings"),
                   "comparison_embedding"_a = self.attr("comparison_embeddings"),
                   "index_feature"_a = self.attr("index_feature"));
    py::dict call = bridge::add_keywords(named, self.attr("kwargs"), "metric");
    py::dict values;
    // The metrics read the same two sets: each set's summary is made once.
    tamrix_helmsy::core::metrics::encodings::metrics::SharedSummaries shared;
    for (py::handle metric : chosen) {
        py::object result = bridge::call(metric, py::tuple(), call);
        values[metric.attr("__name__")] = result.attr("value");
    }
    metric_calculation::keep_values(log, pipeline, values,
                                    "Computed drift metrics for the encodings dataset");
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Embeddings drift scan pipeline and its steps";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_module_as(m, "pandas", "pd");
    bridge::import_names(m, "typing", {"Any", "Callable", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_embeddings_dataset",
                         {"AbstractEmbeddingsDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"DEFAULT_ISSUE_LIMIT"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.encodings", {"ENCODING_METRICS_REGISTRY"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    py::dict g = m.attr("__dict__");

    ClassDef("CalculateEmbeddingsDriftMetrics")
        .bases("Step")
        .doc("Step computing the encoding metrics of the registry (or those named in "
             "`metric_filter`) between the base and the comparison embeddings; the values go to "
             "the store's `metrics`.")
        .method(Function("__init__", "self, base_embeddings, comparison_embeddings, "
                                     "index_feature: str, "
                                     "metric_filter: Optional[List[str]] = None, **kwargs")
                    .impl([](py::object self, py::object base, py::object comparison,
                             py::object index_feature, py::object filter, py::dict kwargs) {
                        self.attr("base_embeddings") = base;
                        self.attr("comparison_embeddings") = comparison;
                        self.attr("metric_filter") = filter;
                        self.attr("index_feature") = index_feature;
                        self.attr("kwargs") = kwargs;
                    }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([g](py::object self, py::object log, py::object pipeline, py::dict) {
                        calculate(g, self, log, pipeline);
                    }))
        .build(m);

    metric_issue_test::define_keyword_step(
        m,
        "Step testing each computed encoding metric against its threshold interval (bounds "
        "inclusive): one issue on the segment \"all\" per metric outside it, one aggregate per "
        "metric and tested side, and the issues summary in the store.",
        true, true);

    auto cls = std::make_shared<py::object>();
    *cls =
        ClassDef("EmbeddingsDriftScanPipeline")
            .bases("Pipeline")
            .doc("Pipeline comparing two sets of embeddings: computes the encoding metrics "
                 "between a base and a comparison embeddings dataset, then tests them against "
                 "threshold intervals.")
            .attr("TYPE", py::str("embeddings-drift-metrics-issue"))
            .method(
                Function("__init__", "self, *, dataset: AbstractEmbeddingsDataset, "
                                     "comparison_dataset: AbstractEmbeddingsDataset, "
                                     "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, "
                                     "ignore_lower_threshold: bool = False, "
                                     "ignore_upper_threshold: bool = True, "
                                     "metric_filter: Optional[List[str]] = None, **kwargs")
                    .impl([g, cls](py::object self, py::object dataset, py::object comparison,
                                   py::object limit, py::object ignore_lower,
                                   py::object ignore_upper, py::object filter, py::dict kwargs) {
                        if (bridge::truthy(ignore_lower) && bridge::truthy(ignore_upper)) {
                            bridge::raise_value_error(metric_issue_test::kBothIgnored);
                        }
                        py::object store = g["Store"]();
                        self.attr("dataset") = dataset;
                        self.attr("comparison_dataset") = comparison;
                        self.attr("metric_filter") = filter;
                        self.attr("ignore_lower_threshold") = ignore_lower;
                        self.attr("ignore_upper_threshold") = ignore_upper;
                        self.attr("kwargs") = kwargs;
                        py::dict base = bridge::add_keywords(
                            py::dict("store"_a = store, "issue_storage_limit"_a = limit), kwargs,
                            "__init__");
                        bridge::call(bridge::super_attr(*cls, self, "__init__"), py::tuple(), base);
                        self.attr("add_tag")(kTag);
                    }))
            .method(Function("init_steps", "self")
                        .returns("None")
                        .doc("Builds the calculation step and the threshold test step from the "
                             "two datasets on the first run, unless steps were given.")
                        .impl([g](py::object self) {
                            if (bridge::truthy(self.attr("steps"))) {
                                return;
                            }
                            py::object dataset = self.attr("dataset");
                            py::object kwargs = self.attr("kwargs");
                            py::dict calculate_args(
                                "base_embeddings"_a = dataset.attr("embedding_values"),
                                "comparison_embeddings"_a =
                                    self.attr("comparison_dataset").attr("embedding_values"),
                                "index_feature"_a = dataset.attr("item_identifier"),
                                "metric_filter"_a = self.attr("metric_filter"));
                            py::dict test_args(
                                "metrics_list"_a = g["ENCODING_METRICS_REGISTRY"],
                                "ignore_lower_threshold"_a = self.attr("ignore_lower_threshold"),
                                "ignore_upper_threshold"_a = self.attr("ignore_upper_threshold"));
                            py::list steps;
                            steps.append(bridge::call(
                                g["CalculateEmbeddingsDriftMetrics"], py::tuple(),
                                bridge::add_keywords(calculate_args, kwargs,
                                                     "CalculateEmbeddingsDriftMetrics")));
                            steps.append(bridge::call(
                                g["TestMetricIssue"], py::tuple(),
                                bridge::add_keywords(test_args, kwargs, "TestMetricIssue")));
                            self.attr("steps") = steps;
                        }))
            .method(Function("get_issues_summary", "self")
                        .returns("pd.DataFrame")
                        .doc("The summary table of the issues found by the latest run (columns "
                             "issue, feature, metric, segment).")
                        .impl([](py::object self) -> py::object {
                            return self.attr("store").attr("issues_summary");
                        }))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline",
    bridge::ModuleKind::Module, &init};

} // namespace
  // tamrix_helmsy::core::pipelines::embeddings_pipelines::identify_embeddings_drift_issues_pipeline
