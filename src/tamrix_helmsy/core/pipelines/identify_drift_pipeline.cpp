// tamrix_helmsy.core.pipelines.identify_drift_pipeline: the feature and target drift threshold
// pipelines, which compare a base with a comparison dataset as wholes, and their steps.
//
// The calculation steps measure every drift measure over all rows of both datasets on the drift
// scans' own road (native kernels for the built-in measures, the measure itself for any other),
// so a pipeline and a scan of the same datasets give the same values. The test steps are the
// scans' threshold test, with the pipeline's interval for every measure its lookup does not
// name, recorded on the pipeline with the store's segments.
#include <memory>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/drift_pipelines_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/drift_road_internal.hpp"

namespace tamrix_helmsy::core::pipelines::identify_drift_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace drift = drift_pipelines;
namespace threshold = snapshots::snapshot_scans::drift_threshold;
using snapshots::snapshot_scans::drift_road::DriftRun;

namespace {

constexpr const char *kFeatureMissing = "An IdentifyFeatureDriftPipeline object needs a pair of "
                                        "Dataset objects from which to read data.";
constexpr const char *kTargetMissing = "An IdentifyTargetDriftPipeline object needs a pair of "
                                       "Dataset objects  from which to read data.";
constexpr const char *kNoCommon =
    "Cannot run feature drift as the datasets  have no features in common.";
constexpr const char *kNoCommonListed = "Cannot run feature drift as the datasets  have no "
                                        "features in common present in  specified feature list.";

// The features both datasets have, in the base dataset's order (so results and issues come in
// the same order in every run), limited to `features` when given; each name once.
py::list common_features(py::object datasets, py::object features) {
    py::object base_names = datasets[py::int_(0)].attr("feature_names");
    py::set other(datasets[py::int_(1)].attr("feature_names"));
    py::object wanted = features.is_none() ? py::object(py::none()) : py::object(py::set(features));
    py::list common;
    py::set taken;
    for (py::handle name : base_names) {
        if (!other.contains(name) || taken.contains(name)) {
            continue;
        }
        if (!wanted.is_none() && !wanted.contains(name)) {
            continue;
        }
        taken.add(name);
        common.append(name);
    }
    if (py::len(common) == 0) {
        bridge::raise_value_error(features.is_none() ? kNoCommon : kNoCommonListed);
    }
    return common;
}

// The measured values of one column: each result unpacked into its name and value.
py::dict named_values(py::list results) {
    py::dict out;
    for (py::handle result : results) {
        auto [name, value] = drift::unpack_two(result);
        out[name] = value;
    }
    return out;
}

void calculate_features(py::object self, py::object log, py::object pipeline) {
    auto [base, comparison] = drift::unpack_two(self.attr("datasets"));
    py::object store = pipeline.attr("store");
    drift::prepare_all(store, base.attr("number_of_samples"));
    DriftRun run(base, comparison, self.attr("drift_measures"), log, self.attr("kwargs"));
    py::object categorical = base.attr("categorical_features");
    py::dict result;
    for (py::handle feature : self.attr("features")) {
        py::object name = py::reinterpret_borrow<py::object>(feature);
        result[name] = py::dict();
        py::object a = base.attr("feature")(name);
        py::object b = comparison.attr("feature")(name);
        result[name] = named_values(run.measure(name, a, b, categorical.contains(name)));
    }
    store.attr("drift_measures") = result;
    log.attr("info")("Calculated drift measures. " + bridge::str(result));
}

void calculate_target(py::object self, py::object log, py::object pipeline) {
    auto [base, comparison] = drift::unpack_two(self.attr("datasets"));
    drift::prepare_all(pipeline.attr("store"), base.attr("number_of_samples"));
    py::list measures(self.attr("drift_measures"));
    py::dict result;
    if (py::len(measures) > 0) {
        DriftRun run(base, comparison, measures, log, self.attr("kwargs"));
        const bool categorical = bridge::truthy(base.attr("target_categorical"));
        // The breakpoints of a continuous target are the same for every measure; each measure
        // reports them as its own.
        result =
            named_values(run.measure(base.attr("target_name"), base.attr("target"),
                                     comparison.attr("target"), categorical, py::len(measures)));
    }
    pipeline.attr("store").attr("target_drift_measure_values") = result;
    log.attr("info")("Calculated target drift measures.");
}

void test_features(py::object self, py::object log, py::object pipeline) {
    log.attr("info")("Identifying drift measure issues.");
    drift::TestStep settings(self, "drift_measures");
    py::object calculated = pipeline.attr("store").attr("drift_measures");
    drift::run_test(settings, pipeline, "feature_drift", true, drift::feature_groups(calculated),
                    {}, [&](const threshold::Measured &entry, py::object interval) {
                        log.attr("info")(bridge::str(entry.measure) + " for " +
                                         bridge::str(entry.feature) + " = " +
                                         bridge::str(entry.value));
                        log.attr("info")("Threshold = " + bridge::str(interval));
                    });
}

void test_target(py::object self, py::object log, py::object pipeline) {
    log.attr("info")("Identifying target drift measure issues.");
    drift::TestStep settings(self, "drift_measures");
    py::object calculated = pipeline.attr("store").attr("target_drift_measure_values");
    std::vector<threshold::Measured> values;
    for (auto item : py::reinterpret_borrow<py::dict>(calculated)) {
        values.push_back({py::none(), py::reinterpret_borrow<py::object>(item.first),
                          py::reinterpret_borrow<py::object>(item.second)});
    }
    drift::run_test(settings, pipeline, "target_drift", true, {{py::none(), values}}, {}, {});
}

// The test steps' constructor: the five settings; a lookup that tests false is a new empty one.
Function test_step_init() {
    return Function(
               "__init__",
               "self, threshold_interval: Tuple[Optional[float], Optional[float]] = (None, None), "
               "threshold_lookup: Dict[str, Tuple[float, float]] = None, "
               "ignore_upper_threshold: Optional[bool] = None, "
               "ignore_lower_threshold: Optional[bool] = None, "
               "drift_measures: List[Callable] = None")
        .impl([](py::object self, py::object interval, py::object lookup, py::object ignore_upper,
                 py::object ignore_lower, py::object measures) {
            self.attr("threshold_interval") = interval;
            self.attr("threshold_lookup") = bridge::truthy(lookup) ? lookup : py::dict();
            self.attr("ignore_upper_threshold") = ignore_upper;
            self.attr("ignore_lower_threshold") = ignore_lower;
            self.attr("drift_measures") = measures;
        });
}

Function execute(void (*body)(py::object, py::object, py::object), bool with_kwargs = true) {
    const char *parameters = with_kwargs ? "self, log: logging.Logger, pipeline: Pipeline, **kwargs"
                                         : "self, log: logging.Logger, pipeline: Pipeline";
    if (with_kwargs) {
        return Function("execute", parameters)
            .returns("None")
            .impl([body](py::object self, py::object log, py::object pipeline, py::dict) {
                body(self, log, pipeline);
            });
    }
    return Function("execute", parameters)
        .returns("None")
        .impl([body](py::object self, py::object log, py::object pipeline) {
            body(self, log, pipeline);
        });
}

// Keeps the drift measures: the given list when it tests true, else the registry itself.
void keep_measures(py::dict g, py::object self, py::object drift_measures) {
    self.attr("drift_measures") =
        bridge::truthy(drift_measures) ? drift_measures : g["REGISTERED_DRIFT_MEASURES"];
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Feature and target drift threshold pipelines and their steps";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "typing", {"Callable", "Dict", "List", "Optional", "Tuple"});
    bridge::import_names(m, "tamrix_helmsy.core.measures", {"DRIFT_MEASURES", "DriftMeasure"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.abstract_dataset", {"AbstractDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    m.attr("REGISTERED_DRIFT_MEASURES") = m.attr("DRIFT_MEASURES");
    py::dict g = m.attr("__dict__");

    ClassDef("CalculateDriftMetricsStep")
        .bases("Step")
        .doc("Step for calculating drift metrics")
        .method(Function("__init__", "self, datasets: Tuple[AbstractDataset, AbstractDataset] = "
                                     "None, drift_measures: List[Callable] = None, "
                                     "features: Optional[List[str]] = None, **kwargs")
                    .impl([](py::object self, py::object datasets, py::object measures,
                             py::object features, py::dict kwargs) {
                        self.attr("kwargs") = kwargs;
                        self.attr("datasets") = datasets;
                        self.attr("drift_measures") = measures;
                        self.attr("features") = common_features(datasets, features);
                    }))
        .method(execute(&calculate_features, false))
        .build(m);

    ClassDef("CalculateTargetDriftMetricsStep")
        .bases("Step")
        .doc("Step for calculating target drift metrics")
        .method(Function("__init__", "self, datasets: Tuple[AbstractDataset, AbstractDataset] = "
                                     "None, drift_measures: List[Callable] = None, **kwargs")
                    .impl([](py::object self, py::object datasets, py::object measures,
                             py::dict kwargs) {
                        self.attr("kwargs") = kwargs;
                        self.attr("datasets") = datasets;
                        self.attr("drift_measures") = measures;
                    }))
        .method(execute(&calculate_target, false))
        .build(m);

    ClassDef("TestDriftMeasureIssue")
        .bases("Step")
        .doc("Step testing every feature's drift measures against their threshold intervals.")
        .method(test_step_init())
        .method(execute(&test_features))
        .build(m);

    ClassDef("TestTargetDriftMeasureIssue")
        .bases("Step")
        .doc("Step testing the target's drift measures against their threshold intervals.")
        .method(test_step_init())
        .method(execute(&test_target))
        .build(m);

    auto feature_cls = std::make_shared<py::object>();
    *feature_cls =
        ClassDef("IdentifyFeatureDriftPipeline")
            .bases("Pipeline")
            .doc("The Feature Drift Pipeline")
            .attr("TYPE", py::str("identify-feature-drift"))
            .method(Function(
                        "__init__",
                        "self, pipeline: Pipeline = None, "
                        "datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
                        "drift_measures: List[Callable] = None, "
                        "threshold_lower: Optional[float] = None, "
                        "threshold_upper: Optional[float] = None, threshold_lookup: Dict = None, "
                        "ignore_upper: Optional[bool] = None, ignore_lower: Optional[bool] = None, "
                        "features: List[str] = None, store: Store = None, "
                        "number_of_bins: int = 10, **kwargs")
                        .impl([g, feature_cls](py::object self, py::object pipeline,
                                               py::object datasets, py::object measures,
                                               py::object lower, py::object upper,
                                               py::object lookup, py::object ignore_upper,
                                               py::object ignore_lower, py::object features,
                                               py::object store, py::object bins, py::dict kwargs) {
                            py::object chosen = drift::keep_common_settings(
                                self, datasets, lower, upper, lookup, ignore_lower, ignore_upper,
                                store, kFeatureMissing);
                            keep_measures(g, self, measures);
                            self.attr("kwargs") = kwargs;
                            self.attr("number_of_bins") = bins;
                            self.attr("features") =
                                features.is_none()
                                    ? py::object(datasets[py::int_(0)].attr("feature_names"))
                                    : features;
                            chosen.attr("set_default")("drift_measures", py::dict());
                            drift::construct_base(*feature_cls, self, py::list(), chosen, pipeline,
                                                  kwargs);
                        }))
            .method(drift::init_steps(g["CalculateDriftMetricsStep"],
                                      {"datasets", "drift_measures", "features", "number_of_bins"},
                                      false, g["TestDriftMeasureIssue"], "drift_measures"))
            .build(m);

    auto target_cls = std::make_shared<py::object>();
    *target_cls =
        ClassDef("IdentifyTargetDriftPipeline")
            .bases("Pipeline")
            .doc("The Target Drift Pipeline")
            .attr("TYPE", py::str("identify-target-drift"))
            .method(Function("__init__",
                             "self, pipeline: Pipeline = None, "
                             "datasets: Tuple[AbstractDataset, AbstractDataset] = None, "
                             "drift_measures: List[Callable] = None, "
                             "threshold_lower: Optional[float] = None, "
                             "threshold_upper: Optional[float] = None, "
                             "threshold_lookup: Dict = None, ignore_upper: Optional[bool] = None, "
                             "ignore_lower: Optional[bool] = None, store: Store = None, **kwargs")
                        .impl([g, target_cls](py::object self, py::object pipeline,
                                              py::object datasets, py::object measures,
                                              py::object lower, py::object upper, py::object lookup,
                                              py::object ignore_upper, py::object ignore_lower,
                                              py::object store, py::dict kwargs) {
                            py::object chosen = drift::keep_common_settings(
                                self, datasets, lower, upper, lookup, ignore_lower, ignore_upper,
                                store, kTargetMissing);
                            keep_measures(g, self, measures);
                            self.attr("kwargs") = kwargs;
                            chosen.attr("set_default")("drift_measures", py::dict());
                            // Its further keywords are its calculation step's, not the
                            // framework's.
                            drift::construct_base(*target_cls, self, py::list(), chosen, pipeline,
                                                  py::dict());
                        }))
            .method(drift::init_steps(g["CalculateTargetDriftMetricsStep"],
                                      {"datasets", "drift_measures"}, true,
                                      g["TestTargetDriftMeasureIssue"], "drift_measures"))
            .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.identify_drift_pipeline", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::identify_drift_pipeline
