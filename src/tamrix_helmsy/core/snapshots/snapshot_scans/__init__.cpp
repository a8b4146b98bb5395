// Package tamrix_helmsy.core.snapshots.snapshot_scans: the scan classes run on snapshots.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans {

namespace py = pybind11;

void init(bridge::Module& m) {
    m.attr("__doc__") = "Scans of snapshots";
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan",
                         {"AbstractSnapshotScan"});
    py::list all;
    all.append("AbstractSnapshotScan");
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots.snapshot_scans",
                                               bridge::ModuleKind::Package, &init};

}  // namespace tamrix_helmsy::core::snapshots::snapshot_scans
