// Package tamrix_helmsy.core.measures: the one import point of the drift, concept drift and
// correlation measures. Importing it loads the drift module, then the correlation module, and
// so fills the three registries; every name is the very object of its module.
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::measures {

namespace py = pybind11;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Drift, concept drift and correlation measures";
    bridge::import_names(m, "tamrix_helmsy.core.measures.drift_measures",
                         {"CONCEPT_DRIFT_MEASURES", "DRIFT_MEASURES", "DriftMeasure",
                          "binarguments", "concept_drift_measure", "created_expected_new_histogram",
                          "drift_measure", "earth_mover_distance", "jensen_shannon",
                          "jensen_shannon_distance", "kl_divergence", "kolmogorov_smirnov", "psi",
                          "scale_range", "sub_psi"});
    bridge::import_names(m, "tamrix_helmsy.core.measures.measures",
                         {"CORRELATION_MEASURES", "Measure", "MeasureCallback", "cramersv",
                          "epsilonSquare", "pearsons", "pointbiserial", "rankbiserial",
                          "spearmans"});
    py::list all;
    for (const char *name : {"CORRELATION_MEASURES",
                             "DriftMeasure",
                             "Measure",
                             "MeasureCallback",
                             "cramersv",
                             "spearmans",
                             "epsilonSquare",
                             "pearsons",
                             "pointbiserial",
                             "rankbiserial",
                             "DRIFT_MEASURES",
                             "CONCEPT_DRIFT_MEASURES",
                             "binarguments",
                             "drift_measure",
                             "concept_drift_measure",
                             "scale_range",
                             "created_expected_new_histogram",
                             "sub_psi",
                             "psi",
                             "jensen_shannon",
                             "kolmogorov_smirnov",
                             "earth_mover_distance",
                             "jensen_shannon_distance",
                             "kl_divergence"}) {
        all.append(name);
    }
    m.attr("__all__") = all;
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.measures",
                                               bridge::ModuleKind::Package, &init};

} // namespace tamrix_helmsy::core::measures
