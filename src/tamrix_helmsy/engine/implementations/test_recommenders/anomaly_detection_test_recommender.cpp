// tamrix_helmsy.engine.implementations.test_recommenders.anomaly_detection_test_recommender:
// data-pattern tests mined from a captured frame with the rule engine, reviewed by the language
// model data profiler and bound to the state. Not among the daemon's recommenders.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "recommenders_internal.hpp"

#include <string>

namespace tamrix_helmsy::engine::implementations::test_recommenders::
    anomaly_detection_test_recommender {

using namespace pybind11::literals;
using bridge::Function;

constexpr const char *kModule =
    "tamrix_helmsy.engine.implementations.test_recommenders.anomaly_detection_test_recommender";

py::list mined_tests(py::object self, py::object state, py::object optimizer) {
    py::object module = bridge::import_module(kModule);
    py::object frame = state.attr("dataframe");
    py::object identifiers = state.attr("id_features_in_lineage");
    py::object mined = frame;
    if (bridge::truthy(identifiers)) {
        py::object present =
            py::set(identifiers).attr("intersection")(py::set(frame.attr("columns")));
        mined = frame.attr("drop")("columns"_a = bridge::builtin("list")(present));
    }
    if (py::len(mined.attr("columns")) < 2 ||
        bridge::compare(py::int_(py::len(mined)), module.attr("MININUM_SAMPLE_SIZE"), Py_LT)) {
        return py::list();
    }
    py::object engine = module.attr("RuleEngine")("dataframe"_a = mined, "optimizer"_a = optimizer);
    py::object expectations = engine.attr("generate_expectations")(
        "min_confidence_threshold"_a = 0.9,
        "min_support_threshold"_a = module.attr("MININUM_SUPPORT"));
    py::object profiler_class = module.attr("DataProfiler");
    py::object profiler = profiler_class(state.attr("value"));
    if (!py::isinstance<py::list>(expectations)) {
        bridge::raise_value_error("Unexpected output from rules engine");
    }
    py::list fields;
    for (py::handle test : expectations) {
        fields.append(test.attr("model_dump")());
    }
    py::object reviewed = profiler_class.attr("filter_expectations")("expectations"_a = fields,
                                                                     "profiler"_a = profiler);
    py::object entity = module.attr("EntityTest");
    py::list tests;
    for (py::handle mapping : py::reinterpret_borrow<py::iterable>(reviewed)) {
        tests.append(entity.attr("model_validate")(mapping));
    }
    for (py::handle test : tests) {
        test.attr("parameters")[py::str("dataset")] = state.attr("object_id");
    }
    return tests;
}

py::list recommend(py::object self, py::object state) {
    py::object data_state = bridge::import_attr(kModule, "AbstractDataState");
    if (!py::isinstance(state, data_state) || bridge::truthy(state.attr("is_lazy"))) {
        return py::list();
    }
    // Failures of mining and review cost this state its recommendations, nothing more; an
    // interruption (Ctrl-C, exit, cancellation) is not such a failure and goes on to the caller.
    py::object optimizer;
    // The optimiser may keep its models in a temporary folder of its own; it goes with the call.
    auto release = [&optimizer]() {
        if (optimizer && bridge::truthy(bridge::builtin("hasattr")(optimizer, "temp_model_dir"))) {
            optimizer.attr("temp_model_dir").attr("cleanup")();
        }
    };
    try {
        optimizer = bridge::import_attr(kModule, "RulesEngineParamOptimizer")();
        py::list tests = mined_tests(self, state, optimizer);
        release();
        return tests;
    } catch (py::error_already_set &error) {
        release();
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
        self.attr("logger").attr("error")(
            "Error " + bridge::str(error.value()) + " while finding recommendations for " +
            bridge::str(state.attr("names")) + ". No recommendations obtained.");
        return py::list();
    }
}

void init(bridge::Module &m) {
    m.attr("__doc__") = "Data-pattern tests mined from a captured frame and reviewed by a model";
    m.attr("MININUM_SAMPLE_SIZE") = 1000;
    m.attr("MININUM_SUPPORT") = 0.05;
    bridge::import_names(m, "tamrix_helmsy.engine.anomaly_detection.core.wrapper_classes",
                         {"RuleEngine"});
    bridge::import_names(m,
                         "tamrix_helmsy.engine.anomaly_detection.detectors.rules_engine."
                         "rules_optimizer",
                         {"RulesEngineParamOptimizer"});
    bridge::import_names(m,
                         "tamrix_helmsy.engine.anomaly_detection.detectors.llm_data_profiler."
                         "llm_data_profiler",
                         {"DataProfiler"});
    recommender_class(m, "AnomalyDetectionTestRecommender",
                      "Recommends data-pattern tests mined from a data state's frame with the "
                      "rule engine and reviewed by the language-model data profiler",
                      "AbstractDataState", kStateParameters,
                      "The reviewed data-pattern tests of `state`'s frame, bound to it as "
                      "\"dataset\"; an empty list for other states, lazy or small frames, or "
                      "when mining or review fails (logged)",
                      &recommend)
        .build(m);
}

static bridge::ModuleRegistration registration{kModule, bridge::ModuleKind::Module, &init};

} // namespace
  // tamrix_helmsy::engine::implementations::test_recommenders::anomaly_detection_test_recommender
  // anomaly_detection_test_recommender
