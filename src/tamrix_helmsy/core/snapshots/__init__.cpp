// Package tamrix_helmsy.core.snapshots: the snapshot kinds, their managers and the scan kinds.
// Every name is defined in its own module and resolved on first use, so importing one snapshot
// module does not load all the others.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshots of datasets and models, and their managers";
    const std::vector<std::pair<std::string, std::string>> exports = {
        {"SnapshotStage", "tamrix_helmsy.core.snapshot_stage"},
        {"SnapshotStatus", "tamrix_helmsy.core.snapshot_stage"},
        {"SnapshotManager", "tamrix_helmsy.core.snapshots.snapshots"},
        {"Snapshot", "tamrix_helmsy.core.snapshots.snapshots"},
        {"RecommenderSnapshotManager", "tamrix_helmsy.core.snapshots.recommender_snapshots"},
        {"RecommenderSnapshot", "tamrix_helmsy.core.snapshots.recommender_snapshots"},
        {"EmbeddingsSnapshotManager", "tamrix_helmsy.core.snapshots.embeddings_snapshots"},
        {"EmbeddingsSnapshot", "tamrix_helmsy.core.snapshots.embeddings_snapshots"},
        {"TimeseriesSnapshotManager", "tamrix_helmsy.core.snapshots.timeseries_snapshot"},
        {"TimeseriesSnapshot", "tamrix_helmsy.core.snapshots.timeseries_snapshot"},
        {"SnapshotScanType", "tamrix_helmsy.core.snapshots.types"},
    };
    bridge::lazy_exports(m, exports);
    py::list all;
    for (const auto &entry : exports) {
        all.append(entry.first);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::snapshots
