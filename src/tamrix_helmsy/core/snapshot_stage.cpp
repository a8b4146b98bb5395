// tamrix_helmsy.core.snapshot_stage: where the model and data of a snapshot stand, and whether
// the snapshot itself is still open.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshot_stage {

namespace py = pybind11;
using bridge::ClassDef;

void init(bridge::Module &m) {
    bridge::import_names(m, "enum", {"Enum"});

    ClassDef("SnapshotStage")
        .doc("The stage of the model and data a snapshot describes: before or in production.")
        .bases("Enum")
        .attr("PRE_PRODUCTION", py::int_(0))
        .attr("PRODUCTION", py::int_(1))
        .build(m);
    ClassDef("SnapshotStatus")
        .doc("The status of a snapshot: initial or final.")
        .bases("Enum")
        .attr("INITIAL", py::int_(0))
        .attr("FINAL", py::int_(1))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshot_stage",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshot_stage
