// tamrix_helmsy.core.datasets.backend: the engine behind a tabular dataset.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::datasets::backend {

namespace py = pybind11;

void init(bridge::Module &m) {
    bridge::import_names(m, "enum", {"Enum"});
    bridge::ClassDef("DataBackend")
        .doc("The engine that holds a tabular dataset's data: PANDAS or SPARK.")
        .bases("Enum")
        .attr("PANDAS", py::int_(0))
        .attr("SPARK", py::int_(1))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.datasets.backend",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::datasets::backend
