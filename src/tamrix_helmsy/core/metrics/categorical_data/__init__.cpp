// Package tamrix_helmsy.core.metrics.categorical_data: the family lives in its module `metrics`;
// the package itself exports nothing.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::categorical_data {

void init(bridge::Module &m) { m.attr("__doc__") = "Categorical-data metrics"; }

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.categorical_data",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::categorical_data
