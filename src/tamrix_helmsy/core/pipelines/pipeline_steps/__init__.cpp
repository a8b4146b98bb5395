// Package tamrix_helmsy.core.pipelines.pipeline_steps: helpers shared by the steps of the
// library's pipelines.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::core::pipelines::pipeline_steps {

namespace py = pybind11;

void init(bridge::Module &m) { m.attr("__doc__") = "Helpers shared by pipeline steps"; }

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.pipeline_steps",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::pipelines::pipeline_steps
