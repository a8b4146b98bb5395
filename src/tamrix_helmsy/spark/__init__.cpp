// Package tamrix_helmsy.spark: the Spark back end, loaded only when imported (importing
// tamrix_helmsy never loads PySpark). The registration of its calculation handlers and metrics
// into the core registries is not part of this version yet.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::spark {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") =
        "Spark back end of tamrix_helmsy: datasets over Spark frames "
        "(tamrix_helmsy.spark.datasets). The registration of the Spark calculation handlers and "
        "metrics is not available yet in this version of tamrix_helmsy.";
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.spark", bridge::ModuleKind::Package,
                                               &init};

} // namespace tamrix_helmsy::spark
