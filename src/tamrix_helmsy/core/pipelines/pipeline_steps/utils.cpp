// tamrix_helmsy.core.pipelines.pipeline_steps.utils: recording the outcome of a root-cause
// segment search on a running pipeline.
//
// Every label of the search becomes a segment of the pipeline; every label whose segment crosses
// the threshold also becomes an issue about that segment. An optional aggregate counts each
// label once, as tested or as found.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::pipeline_steps::utils {

namespace py = pybind11;
using bridge::Function;

namespace {

constexpr const char *kUpdateSegmentsDoc =
    "Record the segments of a root-cause search, and an issue for each critical one, on a "
    "pipeline.\n"
    "\n"
    "    :param segment_masks: the labels to record, in order (only the keys are read).\n"
    "    :param segment_business_rules: the business rule of each label.\n"
    "    :param all_segments: every segment summary of the search, keyed by business rule.\n"
    "    :param critical_segments: the summaries that cross the threshold (only the keys are "
    "read).\n"
    "    :param pipeline: the pipeline that receives the segments and issues.\n"
    "    :param issue_name: the name of every issue built.\n"
    "    :param athreshold_interval: the (lower, upper) threshold stored on every issue.\n"
    "    :param feature: the feature name stored on every issue.\n"
    "    :param metric: the metric whose values the scores are.\n"
    "    :param measure: the measure whose values the scores are.\n"
    "    :param issue_aggregate: counts every label as tested or as found.\n"
    "    ";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Helpers shared by the steps of the library's pipelines";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Callable", "Dict", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.issues",
                         {"IssueAggregate", "IssueBuilder", "SegmentBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.algorithms.segment_types",
                         {"SegmentSummary", "SegmentSummaryDict"});
    py::dict g = m.attr("__dict__");

    bridge::def(
        m, Function("update_segments",
                    "segment_masks: Dict[int, SegmentSummary], "
                    "segment_business_rules: Dict[int, str], all_segments: SegmentSummaryDict, "
                    "critical_segments: SegmentSummaryDict, pipeline: Pipeline, issue_name: str, "
                    "athreshold_interval: Tuple[float, float], feature: Optional[str] = None, "
                    "metric: Optional[Callable] = None, measure: Optional[Callable] = None, "
                    "issue_aggregate: Optional[IssueAggregate] = None")
               .returns("None")
               .doc(kUpdateSegmentsDoc)
               .impl([g](py::object segment_masks, py::object business_rules,
                         py::object all_segments, py::object critical_segments, py::object pipeline,
                         py::object issue_name, py::object threshold, py::object feature,
                         py::object metric, py::object measure, py::object aggregate) {
                   py::object segment_builder = g["SegmentBuilder"]();
                   py::object issue_builder = g["IssueBuilder"]();
                   py::object tag = py::none();
                   if (!metric.is_none()) {
                       tag = metric.attr("__name__");
                   } else if (!measure.is_none()) {
                       tag = measure.attr("__name__");
                   }
                   for (py::handle label : py::iter(segment_masks)) {
                       py::object rule = business_rules[label];
                       py::object summary = all_segments[rule];
                       segment_builder.attr("reset")()
                           .attr("add_name")(label)
                           .attr("add_business_rule")(rule)
                           .attr("add_mask")(summary.attr("business_rule_or_mask"))
                           .attr("add_raw_business_rule")(summary.attr("raw_business_rule"))
                           .attr("add_parent_business_rule")(summary.attr("parent_business_rule"))
                           .attr("add_number_of_samples")(summary.attr("number_of_samples"))
                           .attr("add_total_number_of_samples")(
                               summary.attr("total_number_of_samples"));
                       if (!tag.is_none()) {
                           py::set tags;
                           tags.add(tag);
                           segment_builder.attr("add_tag")(tags);
                       }
                       py::object name =
                           pipeline.attr("add_segment")(segment_builder.attr("build")());
                       if (bridge::truthy(critical_segments.attr("__contains__")(rule))) {
                           issue_builder.attr("reset")()
                               .attr("add_issue_name")(issue_name)
                               .attr("add_segment")(name)
                               .attr("add_threshold")(threshold);
                           if (!metric.is_none()) {
                               issue_builder.attr("add_metric")(metric, summary.attr("score"));
                           }
                           if (!measure.is_none()) {
                               issue_builder.attr("add_measure")(measure, summary.attr("score"));
                           }
                           if (!feature.is_none()) {
                               issue_builder.attr("add_feature_name")(feature);
                           }
                           py::object issue = issue_builder.attr("build")();
                           pipeline.attr("add_issue")(issue);
                           if (!aggregate.is_none()) {
                               aggregate.attr("add_issue_found")(issue);
                           }
                       } else if (!aggregate.is_none()) {
                           aggregate.attr("add_issue_tested")();
                       }
                   }
               }));
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.pipeline_steps.utils",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::pipeline_steps::utils
