// tamrix_helmsy.core.pipelines.steps: the target and demographic leakage steps.
#include <string>

#include "bridge/libraries.hpp"
#include "bridge/py.hpp"
#include "tamrix_helmsy/core/issues/leakage_issue_internal.hpp"
#include "tamrix_helmsy/core/pipelines/steps_internal.hpp"

namespace tamrix_helmsy::core::pipelines::steps {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::numpy;
using bridge::pandas;

// Per segment and feature, the measure between the feature and the target (or the protected
// attribute); a measure beyond the threshold in a segment of at least `group_threshold` rows is
// an issue. The rows of every pair land in the store, the issues and one aggregate in the
// pipeline.
void find_leakage(py::object self, py::object pipeline, bool demographic, py::dict g) {
    const char *step = demographic ? "DemographicLeakageStep" : "TargetLeakageStep";
    const char *issue_name = demographic ? "demographic_leakage_issue" : "target_leakage_issue";
    const char *kind = demographic ? "demographic" : "target";
    py::object store = pipeline.attr("store");
    record_thresholds(self, store, step, {"group_threshold", "issue_threshold", "issue_metric"});
    pipeline.attr("add_tag")(demographic ? "Identify Data Leakage - Demographic leakage"
                                         : "Identify Data Leakage - Target leakage");
    py::object metric = self.attr("issue_metric");
    py::object issue_threshold = self.attr("issue_threshold");
    py::object group_threshold = self.attr("group_threshold");
    py::list rows;
    py::object aggregate = g["IssueAggregate"](
        "name"_a = issue_name, "threshold"_a = py::make_tuple(py::int_(0), issue_threshold));
    py::object builder = g["IssueBuilder"]();
    py::object dataset = store.attr("dataset");
    const bool training = training_rows(dataset);
    py::object data = split_part(dataset, training, "features");
    py::object other = split_part(dataset, training, demographic ? "protected" : "target");
    py::object absolute = numpy().attr("absolute");
    py::object masks = store.attr("segment_masks");
    py::object feature_names = dataset.attr("feature_names");
    py::str no_issue("no_issue"), low_volume("low_volume_group"), leak(issue_name);
    for (py::handle label : masks) {
        py::object mask = masks[label];
        py::object segment_rows = data[mask];
        py::object segment_other = other[mask];
        py::int_ volume(py::len(segment_rows));
        const bool large = bridge::compare(volume, group_threshold, Py_GT);
        const bool enough = bridge::compare(volume, group_threshold, Py_GE);
        std::size_t i = 0;
        for (py::handle feature : feature_names) {
            py::object column = segment_rows[py::make_tuple(
                py::slice(py::none(), py::none(), py::none()), py::int_(i++))];
            py::object value = metric(column, segment_other)[py::int_(0)][py::int_(1)];
            const bool leaks = bridge::compare(absolute(value), issue_threshold, Py_GT);
            if (leaks && enough) {
                py::object issue = core::issues::leakage_issue(builder, leak, feature, label,
                                                               issue_threshold, metric, value);
                aggregate.attr("add_issue_found")(issue);
                pipeline.attr("add_issue")(issue);
            } else {
                aggregate.attr("measure") = metric;
                aggregate.attr("add_issue_tested")();
            }
            rows.append(py::make_tuple(label, feature, value, leaks ? leak : no_issue, volume,
                                       large ? no_issue : low_volume));
        }
    }
    py::list selected;
    for (py::handle row : rows) {
        if (py::object(py::reinterpret_borrow<py::tuple>(row)[3]).equal(leak)) {
            selected.append(row);
        }
    }
    store.attr((std::string(kind) + "_leakage_data").c_str()) = rows;
    store.attr((std::string(kind) + "_leakage_issues").c_str()) = selected;
    if (demographic) {
        // A new list: the target step's rows stay as that step left them.
        py::list summary;
        for (py::handle row : store.attr("target_leakage_issues")) {
            summary.append(row);
        }
        for (py::handle row : selected) {
            summary.append(row);
        }
        store.attr("issues_summary") = summary;
    }
    pipeline.attr("add_aggregate_issue")(aggregate);
}

} // namespace tamrix_helmsy::core::pipelines::steps
