// Package tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler: the language-model
// provider and the validator of mined rules. It exports nothing; its modules are imported by their
// full names.
#include "bridge/registry.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::detectors::llm_data_profiler {

void init(bridge::Module &m) {
    m.attr("__doc__") =
        "The language-model provider and the language-model validation of mined rules";
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler",
    bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::detectors::llm_data_profiler
