// Package tamrix_helmsy.core.snapshots: snapshots of a dataset and a model under a project,
// and the scans run on them.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots {

namespace py = pybind11;

void init(bridge::Module& m) {
    m.attr("__doc__") = "Snapshots";
    bridge::lazy_exports(m, {{"SnapshotStage", "tamrix_helmsy.core.snapshot_stage"},
                             {"SnapshotStatus", "tamrix_helmsy.core.snapshot_stage"},
                             {"SnapshotScanType", "tamrix_helmsy.core.snapshots.types"}});
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots",
                                               bridge::ModuleKind::Package, &init};

}  // namespace tamrix_helmsy::core::snapshots
