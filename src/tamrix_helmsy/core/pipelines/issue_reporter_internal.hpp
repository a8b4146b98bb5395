// Issues of one kind reported into a pipeline and counted in their aggregate. An issue is built
// only while the pipeline still keeps issues (its storage limit); past it, issues are counted in
// the aggregate as it counts every issue it is given, and nothing is built for them.
#pragma once

#include <cstddef>
#include <utility>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::pipelines {

namespace py = pybind11;

class IssueReporter {
public:
    // Issues named after `aggregate`, with `threshold`, in the segment "all".
    IssueReporter(py::object pipeline, py::object aggregate, py::object threshold)
        : pipeline_(std::move(pipeline)), aggregate_(std::move(aggregate)),
          threshold_(std::move(threshold)),
          issue_(bridge::import_attr("tamrix_helmsy.core.issues", "Issue")),
          name_(aggregate_.attr("name")) {}

    // How many more issues the pipeline keeps.
    std::size_t room() const {
        const long long limit = py::int_(pipeline_.attr("issue_storage_limit")).cast<long long>();
        const auto kept = static_cast<long long>(py::len(pipeline_.attr("issues")));
        return limit > kept ? static_cast<std::size_t>(limit - kept) : 0;
    }

    void report(py::object feature, py::object value, py::object record) {
        using namespace pybind11::literals;
        py::object issue =
            issue_("name"_a = name_, "feature"_a = feature, "segment"_a = "all", "value"_a = value,
                   "threshold"_a = threshold_, "record"_a = record);
        pipeline_.attr("add_issue")(issue);
        aggregate_.attr("add_issue_found")(issue);
    }

    // `n` more issues of `feature` that the pipeline would not keep: found and tested, in the
    // segment "all", without metric or measure.
    void count(std::size_t n, py::object feature) {
        if (n == 0) {
            return;
        }
        aggregate_.attr("metric") = py::none();
        aggregate_.attr("measure") = py::none();
        for (const char *field : {"total_issues_tested", "issues_found"}) {
            aggregate_.attr(field) = py::object(aggregate_.attr(field)) + py::int_(n);
        }
        if (!feature.is_none()) {
            aggregate_.attr("features").attr("add")(feature);
        }
        aggregate_.attr("segments").attr("add")("all");
    }

private:
    py::object pipeline_;
    py::object aggregate_;
    py::object threshold_;
    py::object issue_;
    py::object name_;
};

} // namespace tamrix_helmsy::core::pipelines
