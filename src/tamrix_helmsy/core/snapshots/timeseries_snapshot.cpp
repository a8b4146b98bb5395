// tamrix_helmsy.core.snapshots.timeseries_snapshot: in-memory snapshots of time series.
//
// For now a project only needs its time-series manager to exist; the manager keeps its project
// and nothing else.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::timeseries_snapshot {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshots of time series";
    ClassDef("TimeseriesSnapshotManager")
        .doc("Creates the time-series snapshots of one project.")
        .method(
            Function("__init__", "self, aproject").impl([](py::object self, py::object project) {
                self.attr("_project") = project;
            }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots.timeseries_snapshot",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::timeseries_snapshot
