// Package tamrix_helmsy.core.issues: the one import point of the result vocabulary.
#include <string>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::issues {

namespace py = pybind11;

void init(bridge::Module &m) {
    bridge::import_names(m, "tamrix_helmsy.core.issues.data_issues",
                         {"DataIssue", "DataIssueBuilder"});
    bridge::import_names(m, "tamrix_helmsy.core.issues.issues",
                         {"DEFAULT_ISSUE_LIMIT", "Issue", "IssueAggregate", "IssueBuilder",
                          "Segment", "SegmentBuilder", "find_segment_parent"});
    py::list exports;
    for (const char *name :
         {"Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder",
          "find_segment_parent", "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT"}) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.issues",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::issues
