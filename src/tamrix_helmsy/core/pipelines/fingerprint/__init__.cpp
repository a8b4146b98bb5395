// Package tamrix_helmsy.core.pipelines.fingerprint: dataset fingerprints, their comparison and
// the fingerprint pipeline, exported from the module of the same name.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::fingerprint {

namespace py = pybind11;

void init(bridge::Module &m) {
    const char *exported[] = {"FingerprintPipeline", "FingerprintStep", "compare_datasets",
                              "ValidationType", "guess_table_relations"};
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.fingerprint.fingerprint",
                         {exported[0], exported[1], exported[2], exported[3], exported[4]});
    py::list all;
    for (const char *name : exported) {
        all.append(name);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.fingerprint",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::pipelines::fingerprint
