// tamrix_helmsy.core.snapshots.embeddings_snapshots: snapshots of embedding vectors.
//
// For now a project only needs its embeddings manager to exist; the manager keeps its project
// and nothing else.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::snapshots::embeddings_snapshots {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshots of embeddings datasets";
    ClassDef("EmbeddingsSnapshotManager")
        .doc("Creates the embeddings snapshots of one project.")
        .method(
            Function("__init__", "self, _project").impl([](py::object self, py::object project) {
                self.attr("_project") = project;
            }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.snapshots.embeddings_snapshots",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::embeddings_snapshots
