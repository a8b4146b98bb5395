// Package tamrix_helmsy.core.metrics.mixed_datatypes: the public names of the mixed-data-type
// metric family. The seven content checks are reached through the module or the registry.
#include <string>
#include <vector>

#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::metrics::mixed_datatypes {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Mixed-data-type metrics";
    const std::vector<std::string> names = {"MIXED_DATATYPES_METRICS_REGISTRY",
                                            "MixedDatatypesMetric",
                                            "proxy_mixed_datatypes_metric",
                                            "get_proxy_metric_handler",
                                            "with_handler",
                                            "register_mixed_datatypes_metric",
                                            "mixed_datatypes_metric",
                                            "reset_metric_registry",
                                            "proportion_of_invalid_dates",
                                            "count_date_string_formats"};
    bridge::import_names(m, "tamrix_helmsy.core.metrics.mixed_datatypes.metrics", names);
    py::list exports;
    for (const std::string &name : names) {
        exports.append(name);
    }
    m.attr("__all__") = exports;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.metrics.mixed_datatypes",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::metrics::mixed_datatypes
