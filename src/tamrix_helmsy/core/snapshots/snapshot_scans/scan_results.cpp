// tamrix_helmsy.core.snapshots.snapshot_scans.scan_results: what a scan class's run returns.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::scan_results {

namespace py = pybind11;
using bridge::ClassDef;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Result of a snapshot scan";
    bridge::import_names(m, "typing", {"Dict", "List", "NamedTuple"});
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"Issue", "IssueAggregate", "Segment"});
    ClassDef("ScanResult")
        .bases("NamedTuple")
        .field("segments", "List[Segment]")
        .field("issues", "List[Issue]")
        .field("aggregate_issues", "List[IssueAggregate]")
        .field("metrics", "Dict[str, float]")
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.scan_results", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::scan_results
