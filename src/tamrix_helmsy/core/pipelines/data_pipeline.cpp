// tamrix_helmsy.core.pipelines.data_pipeline: the baseline pipeline of a bias investigation.
//
// A data pipeline binds one bias dataset, its bias parameters, a model and the metric functions
// to its store; its first run builds the four default steps (fit, metrics, KPIs, binning), whose
// results stay in the store for the debias pipeline built on it.
#include <memory>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"

namespace tamrix_helmsy::core::pipelines::data_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNeedsDataset = "A DataPipeline object needs a Dataset object to read data "
                                      "from";
constexpr const char *kNeedsBiasParams =
    "A DataPipeline object needs bias parameters passed in the bias_params variable";

constexpr const char *kConstructorParams =
    "self, dataset: BiasDataset = None, encoder=None, bias_params: BiasParams = None, "
    "model: Optional[BaseModel] = None, metrics: List[Callable] = None, store: Store = None, "
    "steps: List[Union[Pipeline, Step]] = None, refit: bool = False, **kwargs";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The data pipeline: the baseline of a bias investigation";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "Callable", "List", "Optional", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.biasparams", {"BiasParams"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.bias_dataset", {"BiasDataset"});
    bridge::import_names(m, "tamrix_helmsy.core.models.model",
                         {"BaseModel", "DefaultRandomForestClassifier"});
    bridge::import_names(m, "tamrix_helmsy.core.metrics.accuracy", {"true_pos_rate"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(
        m, "tamrix_helmsy.core.pipelines.steps",
        {"BinningStep", "CalculateMetricsStep", "DataPipelineKPIsStep", "FitModelStep"});
    py::dict g = m.attr("__dict__");
    auto cls = std::make_shared<py::object>();

    *cls =
        ClassDef("DataPipeline")
            .bases("Pipeline")
            .doc("The Data Pipeline")
            .attr("TYPE", py::str("data"))
            .method(Function("__init__", kConstructorParams)
                        .impl([g, cls](py::object self, py::object dataset, py::object encoder,
                                       py::object bias_params, py::object model, py::object metrics,
                                       py::object store, py::object steps, py::object refit,
                                       py::dict kwargs) {
                            if (dataset.is_none() || !bridge::truthy(dataset)) {
                                bridge::raise_value_error(kNeedsDataset);
                            }
                            if (bias_params.is_none() || !bridge::truthy(bias_params)) {
                                bridge::raise_value_error(kNeedsBiasParams);
                            }
                            self.attr("model") =
                                model.is_none() ? py::object(g["DefaultRandomForestClassifier"]())
                                                : model;
                            if (metrics.is_none() || !bridge::truthy(metrics)) {
                                py::list defaults;
                                defaults.append(g["true_pos_rate"]);
                                metrics = defaults;
                            }
                            self.attr("metrics") = metrics;
                            if (!bridge::truthy(store)) {
                                store = g["Store"]();
                            }
                            self.attr("refit") = refit;
                            self.attr("encoder") = encoder;
                            store.attr("bias_params") = bias_params;
                            store.attr("encoder") = encoder;
                            store.attr("dataset") = dataset;
                            store.attr("model") = model;
                            store.attr("set_default")("repaired_datasets", py::list());
                            for (const char *mapping : {"computed_metrics", "protected_metrics",
                                                        "diff_metrics", "kpis"}) {
                                store.attr("set_default")(mapping, py::dict());
                            }
                            kwargs["steps"] = steps;
                            kwargs["store"] = store;
                            bridge::call(bridge::super_attr(*cls, self, "__init__"), py::tuple(),
                                         kwargs);
                            self.attr("add_tag")("data pipeline");
                            py::object log = self.attr("log");
                            if (bridge::truthy(self.attr("model").attr("model_fitted"))) {
                                log.attr("warning")(bias::kFittedModelWarning);
                            }
                            if (!py::object(dataset.attr("feature_names"))
                                     .contains(bias_params.attr("protected"))) {
                                log.attr("warning")(bias::kProtectedRemoved);
                            }
                        }))
            .method(Function("init_steps", "self")
                        .returns("None")
                        .doc("Builds the four default steps (fit, metrics, KPIs, binning) on the "
                             "first run, unless steps were given.")
                        .impl([g](py::object self) {
                            if (bridge::truthy(self.attr("steps"))) {
                                return;
                            }
                            py::object store = self.attr("store");
                            py::object dataset = store.attr("dataset");
                            py::list steps;
                            steps.append(g["FitModelStep"](dataset.attr("features_training"),
                                                           dataset.attr("target_training"),
                                                           "refit"_a = self.attr("refit")));
                            steps.append(g["CalculateMetricsStep"](
                                "x"_a = dataset.attr("features_validation"), "pred"_a = py::none(),
                                "label"_a = dataset.attr("target_validation"),
                                "protected"_a = dataset.attr("protected_validation"),
                                "bias_params"_a = store.attr("bias_params"),
                                "metrics"_a = self.attr("metrics")));
                            steps.append(g["DataPipelineKPIsStep"]());
                            steps.append(g["BinningStep"]());
                            self.attr("steps") = steps;
                        }))
            .method(Function("get_model", "self")
                        .returns("Optional[BaseModel]")
                        .doc("The pipeline's model.")
                        .impl([](py::object self) { return self.attr("model"); }))
            .method(Function("get_dataset", "self")
                        .returns("BiasDataset")
                        .doc("The dataset in the pipeline's store.")
                        .impl([](py::object self) { return self.attr("store").attr("dataset"); }))
            .method(
                Function("get_debias_params_all", "self")
                    .returns("BiasParams")
                    .doc("The bias parameters in the pipeline's store.")
                    .impl([](py::object self) { return self.attr("store").attr("bias_params"); }))
            .method(Function("get_model_architecture", "self")
                        .returns("Any")
                        .doc("The model's architecture, or None without a model.")
                        .impl([](py::object self) -> py::object {
                            py::object model = self.attr("model");
                            return bridge::truthy(model)
                                       ? py::object(model.attr("model_architecture"))
                                       : py::none();
                        }))
            .method(Function("get_model_fit", "self")
                        .returns("Any")
                        .doc("The model's fitted classifier, or None without a model.")
                        .impl([](py::object self) -> py::object {
                            py::object model = self.attr("model");
                            return bridge::truthy(model) ? py::object(model.attr("model_fitted"))
                                                         : py::none();
                        }))
            .method(Function("get_debias_params_by_key", "self, key")
                        .returns("Any")
                        .doc("None: the data pipeline keeps no debias parameters by key.")
                        .impl([](py::object, py::object) { return py::none(); }))
            .method(Function("auto_debias", "self")
                        .returns("None")
                        .doc("Does nothing: a data pipeline does not debias.")
                        .impl([](py::object) {}))
            .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.data_pipeline",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::data_pipeline
