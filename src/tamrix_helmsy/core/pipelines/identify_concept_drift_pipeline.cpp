// tamrix_helmsy.core.pipelines.identify_concept_drift_pipeline: the concept drift threshold
// pipeline, which tests two datasets as wholes for a change in how the target depends on each
// feature, and its two steps.
//
// The calculation step takes the concept drift scan's road: the tables of target shares per
// class of every feature are counted natively once, laid on the target classes of both datasets,
// and every measure compares the two distributions of each class. A feature's value for a
// measure is the largest of its classes' distances, a NaN distance replacing the running value
// (and being replaced by the next one). The test step is the drift scans' threshold test.
#include <memory>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/drift_pipelines_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/drift_road_internal.hpp"

namespace tamrix_helmsy::core::pipelines::identify_concept_drift_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace drift = drift_pipelines;
namespace threshold = snapshots::snapshot_scans::drift_threshold;
namespace road = snapshots::snapshot_scans::drift_road;

namespace {

constexpr const char *kMissing = "An IdentifyConceptDriftPipeline object needs a pair of Dataset "
                                 "objects from which to read data.";

void calculate(py::object self, py::object log, py::object pipeline) {
    py::object datasets = self.attr("datasets");
    py::object base = datasets[py::int_(0)];
    py::object comparison = datasets[py::int_(1)];
    py::object store = pipeline.attr("store");
    drift::prepare_all(store, base.attr("number_of_samples"));
    py::dict result = road::concept_distances(base, comparison, self.attr("concept_drift_measures"),
                                              self.attr("number_of_bins"), road::Largest::Plain);
    store.attr("concept_drift_measure_values") = result;
    log.attr("info")("Calculated concept drift measures");
}

void test(py::object self, py::object log, py::object pipeline) {
    log.attr("info")("Identifying concept drift issues.");
    drift::TestStep settings(self, "concept_drift_measures");
    py::object calculated = pipeline.attr("store").attr("concept_drift_measure_values");
    drift::run_test(settings, pipeline, "concept_drift", false, drift::feature_groups(calculated),
                    [&](py::object feature) {
                        log.attr("info")("Testing concept drift for " + bridge::str(feature));
                    },
                    {});
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Concept drift threshold pipeline and its steps";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"Callable", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.measures",
                         {"CONCEPT_DRIFT_MEASURES", "DriftMeasure"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset", {"AbstractDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    m.attr("REGISTERED_DRIFT_MEASURES") = m.attr("CONCEPT_DRIFT_MEASURES");
    py::dict g = m.attr("__dict__");

    ClassDef("CalculateConceptDriftMetricsStep")
        .bases("Step")
        .doc("Step for calculating concept drift metrics: per feature and measure, the largest "
             "distance between the two datasets' distributions of the target within a class of "
             "the feature.")
        .method(Function("__init__",
                         "self, datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
                         "concept_drift_measures: List[Callable] = None, "
                         "threshold_on_significance: bool = False, number_of_bins: int = 10, "
                         "**kwargs")
                    .impl([](py::object self, py::object datasets, py::object measures,
                             py::object significance, py::object bins, py::dict kwargs) {
                        self.attr("datasets") = datasets;
                        self.attr("concept_drift_measures") = measures;
                        self.attr("threshold_on_siginificance") = significance;
                        self.attr("number_of_bins") = bins;
                        self.attr("kwargs") = kwargs;
                    }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline")
                    .returns("None")
                    .impl(&calculate))
        .build(m);

    ClassDef("TestConceptDriftMeasureIssue")
        .bases("Step")
        .doc("Step testing every feature's concept drift measures against their threshold "
             "intervals.")
        .method(
            Function("__init__",
                     "self, threshold_interval: Tuple[Optional[float], Optional[float]] = "
                     "(None, None), "
                     "threshold_lookup: Dict[str, Tuple[float, float]] = None, "
                     "concept_drift_measures: List[Callable] = None, "
                     "ignore_upper_threshold: Optional[bool] = None, "
                     "ignore_lower_threshold: Optional[bool] = None")
                .impl([](py::object self, py::object interval, py::object lookup,
                         py::object measures, py::object ignore_upper, py::object ignore_lower) {
                    self.attr("threshold_interval") = interval;
                    self.attr("threshold_lookup") = bridge::truthy(lookup) ? lookup : py::dict();
                    self.attr("concept_drift_measures") = measures;
                    self.attr("ignore_upper_threshold") = ignore_upper;
                    self.attr("ignore_lower_threshold") = ignore_lower;
                }))
        .method(Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                    .returns("None")
                    .impl([](py::object self, py::object log, py::object pipeline, py::dict) {
                        test(self, log, pipeline);
                    }))
        .build(m);

    auto cls = std::make_shared<py::object>();
    *cls = ClassDef("IdentifyConceptDriftPipeline")
               .bases("Pipeline")
               .doc("The Concept Drift Pipeline: tests, for every feature, the change of the "
                    "target's distribution given the feature between two datasets against "
                    "threshold intervals.")
               .attr("TYPE", py::str("identify-concept-drift"))
               .method(
                   Function("__init__",
                            "self, pipeline: Pipeline = None, "
                            "datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
                            "concept_drift_measures: List[Callable] = None, "
                            "threshold_lower: Optional[float] = None, "
                            "threshold_upper: Optional[float] = None, "
                            "threshold_lookup: Dict = None, store: Store = None, "
                            "number_of_bins: int = 10, ignore_lower: Optional[bool] = None, "
                            "ignore_upper: Optional[bool] = None, **kwargs")
                       .impl([g, cls](py::object self, py::object pipeline, py::object datasets,
                                      py::object measures, py::object lower, py::object upper,
                                      py::object lookup, py::object store, py::object bins,
                                      py::object ignore_lower, py::object ignore_upper,
                                      py::dict kwargs) {
                           py::object chosen = drift::keep_common_settings(
                               self, datasets, lower, upper, lookup, ignore_lower, ignore_upper,
                               store, kMissing);
                           self.attr("concept_drift_measures") =
                               bridge::truthy(measures) ? measures : g["REGISTERED_DRIFT_MEASURES"];
                           self.attr("kwargs") = kwargs;
                           self.attr("number_of_bins") = bins;
                           chosen.attr("set_default")("concept_drift_measures", py::dict());
                           drift::construct_base(*cls, self, py::list(), chosen, pipeline, kwargs);
                       }))
               .method(drift::init_steps(g["CalculateConceptDriftMetricsStep"],
                                         {"datasets", "concept_drift_measures", "number_of_bins"},
                                         true, g["TestConceptDriftMeasureIssue"],
                                         "concept_drift_measures"))
               .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.identify_concept_drift_pipeline", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::pipelines::identify_concept_drift_pipeline
