// tamrix_helmsy.core.pipelines.repair_pipeline: the repair phase of a debias run.
//
// By default it resamples the segments the identify phase did not flag as biased; built on
// another pipeline, its store reads through to that pipeline's store, so the repaired dataset
// lands in the list the other pipeline already holds.
#include <memory>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"

namespace tamrix_helmsy::core::pipelines::repair_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The repair pipeline: resampling repair of a bias dataset";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "List", "Optional", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.steps", {"ResampleUnbiasedSegmentsStep"});
    py::dict g = m.attr("__dict__");
    auto cls = std::make_shared<py::object>();

    *cls =
        ClassDef("RepairResamplePipeline")
            .bases("Pipeline")
            .doc("Repairs a bias dataset by resampling segments so that the privileged and the "
                 "unprivileged rows of each outcome are balanced.")
            .attr("TYPE", py::str("repair"))
            .method(Function("__init__", "self, pipeline: Pipeline = None, "
                                         "steps: List[Union[Step, Pipeline]] = None, "
                                         "store: Store = None, debias_metrics=None, "
                                         "random_seed: Optional[int] = 4, **kwargs")
                        .returns("None")
                        .impl([g, cls](py::object self, py::object pipeline, py::object steps,
                                       py::object store, py::object debias_metrics,
                                       py::object random_seed, py::dict kwargs) {
                            self.attr("debias_metrics") = debias_metrics;
                            self.attr("random_seed") = random_seed;
                            store = bias::child_store(store, pipeline);
                            bias::set_metric_defaults(store);
                            if (!bridge::truthy(steps)) {
                                py::list defaults;
                                defaults.append(
                                    g["ResampleUnbiasedSegmentsStep"]("ratio_resample"_a = 1));
                                steps = defaults;
                            }
                            bias::init_base(*cls, self, kwargs, steps, store, pipeline);
                        }))
            .method(Function("get_dataset", "self")
                        .returns("Any")
                        .doc("The dataset in the pipeline's store (or a store it reads through).")
                        .impl([](py::object self) { return self.attr("store").attr("dataset"); }))
            .method(Function("get_debias_params_all", "self")
                        .returns("List")
                        .doc("A new empty list: the repair pipeline logs no bias-parameter "
                             "artefacts.")
                        .impl([](py::object) { return py::list(); }))
            .method(Function("get_debias_params_by_key", "self, key")
                        .returns("Any")
                        .doc("None: the repair pipeline logs no bias-parameter artefacts by name.")
                        .impl([](py::object, py::object) { return py::none(); }))
            .method(Function("auto_debias", "self")
                        .returns("None")
                        .doc("Does nothing.")
                        .impl([](py::object) {}))
            .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.repair_pipeline",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::repair_pipeline
