// Package tamrix_helmsy.engine.entities.test_config: the test configuration records, resolved
// from their module on first use.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::entities::test_config {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Test configuration records";
    const std::string module = "tamrix_helmsy.engine.entities.test_config.entity_test";
    bridge::lazy_exports(m,
                         {{"Category", module}, {"EntityTest", module}, {"FeatureType", module}});
    py::list all;
    for (const char *name : {"Category", "EntityTest", "FeatureType"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.entities.test_config",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::entities::test_config
