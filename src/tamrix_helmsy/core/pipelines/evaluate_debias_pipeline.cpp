// tamrix_helmsy.core.pipelines.evaluate_debias_pipeline: the evaluation of a finished debias run.
//
// Its one default step re-runs the debias run's identify method on the first repaired dataset
// and copies the results into this pipeline's store, so that every identify result can be read
// before the repair (from the debias pipeline's store) and after it (from this one's).
#include <memory>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/pipelines/bias_pipelines_internal.hpp"

namespace tamrix_helmsy::core::pipelines::evaluate_debias_pipeline {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kNeedsDebias = "The debias_pipeline parameter cannot be None";
constexpr const char *kNoLabels = "there is no mask available for the segment";
constexpr const char *kNoMask = "There is no mask available for the segment";

constexpr const char *kListEntries[] = {"segment_masks",
                                        "segment_business_rules",
                                        "all_segment_labels",
                                        "repaired_datasets",
                                        "profiler_dataframe_clean",
                                        "profiler_dataframe_top5",
                                        "sampling_dataframe_clean",
                                        "proxy_dataframe_clean",
                                        "corr_dataframe_clean",
                                        "issues_dataframe_final",
                                        "issues_summary"};
constexpr const char *kMappingEntries[] = {"computed_metrics", "protected_metrics", "diff_metrics",
                                           "compared_pred_metrics"};

struct Pair {
    const char *entry;
    const char *before;
    const char *after;
    const char *what;
};
constexpr Pair kPairs[] = {
    {"issues_dataframe_final", "get_issues_list_before_repair", "get_issues_list_after_repair",
     "the bias-source issues of every segment"},
    {"corr_dataframe_clean", "get_corr_summary_before_repair", "get_corr_summary_after_repair",
     "the correlation measures of every segment and feature"},
    {"proxy_dataframe_clean", "get_proxy_summary_before_repair", "get_proxy_summary_after_repair",
     "the proxy measures of every segment and feature"},
    {"profiler_dataframe_clean", "get_profiler_before_repair", "get_profiler_after_repair",
     "the profile of every segment and feature"},
    {"profiler_dataframe_top5", "get_profiler_top5_before_repair", "get_profiler_top5_after_repair",
     "the profile of the five top-ranked features of each "
     "segment"},
    {"issues_summary", "get_issues_summary_before_repair", "get_issues_summary_after_repair",
     "the summary of the bias-source issues"},
};

py::object store_read(py::handle self, const char *name) { return self.attr("store").attr(name); }

[[noreturn]] void raise_attribute_error_for(py::error_already_set &e, const char *message) {
    if (!e.matches(PyExc_AttributeError)) {
        throw;
    }
    bridge::raise(PyExc_AttributeError, message);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The pipeline that evaluates a debias run before and after its repair";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "typing", {"Any", "List", "Optional", "Tuple", "Union"});
    bridge::import_names(m, "tamrix_helmsy.core.store", {"Store"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.pipeline", {"Pipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.step", {"Step"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.data_pipeline", {"DataPipeline"});
    bridge::import_names(m, "tamrix_helmsy.core.pipelines.debias_pipeline",
                         {"DebiasPipeline", "EvaluateSourcesBiasStep"});
    py::dict g = m.attr("__dict__");
    auto cls = std::make_shared<py::object>();

    ClassDef def("EvaluateDebiasPipeline");
    def.bases("Pipeline")
        .doc("Evaluates a finished debias run: re-runs its identify method on the first repaired "
             "dataset and offers every identify result before and after the repair.")
        .attr("TYPE", py::str("evaluate-debias"))
        .method(Function("__init__",
                         "self, data_pipeline: DataPipeline = None, "
                         "debias_pipeline: DebiasPipeline = None, identify_pipeline: Pipeline = "
                         "None, steps: List[Union[Pipeline, Step]] = None, store: Store = None, "
                         "random_seed: Optional[int] = 4, **kwargs")
                    .returns("None")
                    .impl([g, cls](py::object self, py::object data_pipeline, py::object debias,
                                   py::object identify, py::object steps, py::object store,
                                   py::object random_seed, py::dict kwargs) {
                        if (debias.is_none() || !bridge::truthy(debias)) {
                            bridge::raise_value_error(kNeedsDebias);
                        }
                        self.attr("debias_pipeline") = debias;
                        self.attr("data_pipeline") = bridge::truthy(data_pipeline)
                                                         ? data_pipeline
                                                         : debias.attr("data_pipeline");
                        self.attr("identify_pipeline") =
                            bridge::truthy(identify)
                                ? identify
                                : py::getattr(debias, "identify_pipeline", py::none());
                        self.attr("random_seed") = random_seed;
                        if (!bridge::truthy(store)) {
                            store = g["Store"]();
                        }
                        if (!bridge::truthy(steps)) {
                            py::list defaults;
                            defaults.append(g["EvaluateSourcesBiasStep"]());
                            steps = defaults;
                        }
                        for (const char *name : kListEntries) {
                            store.attr("set_default")(name, py::list());
                        }
                        for (const char *name : kMappingEntries) {
                            store.attr("set_default")(name, py::dict());
                        }
                        bias::init_base(*cls, self, kwargs, steps, store, debias);
                    }))
        .method(Function("init_steps", "self")
                    .returns("None")
                    .doc("Does nothing: the steps are chosen when the pipeline is built.")
                    .impl([](py::object) {}))
        .method(Function("get_debias_params_all", "self")
                    .returns("Any")
                    .doc("The bias parameters in the pipeline's store.")
                    .impl([](py::object self) { return store_read(self, "bias_params"); }))
        .method(Function("get_dataset", "self")
                    .returns("Any")
                    .doc("The dataset in the pipeline's store.")
                    .impl([](py::object self) { return store_read(self, "dataset"); }))
        .method(Function("auto_debias", "self")
                    .returns("None")
                    .doc("Does nothing.")
                    .impl([](py::object) {}))
        .method(Function("get_identify_segment_labels", "self")
                    .returns("Any")
                    .doc("The segment masks of the re-run, by segment label.")
                    .impl([](py::object self) { return store_read(self, "segment_masks"); }))
        .method(Function("get_identify_segment_all_labels", "self")
                    .returns("List")
                    .doc("The labels of the segments the re-run defined.")
                    .impl([](py::object self) -> py::object {
                        try {
                            return store_read(self, "all_segment_labels");
                        } catch (py::error_already_set &e) {
                            raise_attribute_error_for(e, kNoLabels);
                        }
                    }))
        .method(Function("get_identify_segment_by_label", "self, name")
                    .returns("Tuple")
                    .doc("The training features, target and protected values of the segment "
                         "labelled `name`.")
                    .impl([](py::object self, py::object name) -> py::object {
                        py::object labels = store_read(self, "all_segment_labels");
                        if (!labels.contains(name)) {
                            py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
                                bridge::builtin("str")(name),
                                " not in the segments definedby the identify "
                                "method");
                            PyErr_SetObject(PyExc_ValueError, error.ptr());
                            throw py::error_already_set();
                        }
                        try {
                            py::object mask = store_read(self, "segment_masks")[name];
                            py::object dataset = store_read(self, "dataset");
                            return py::make_tuple(dataset.attr("features_training")[mask],
                                                  dataset.attr("target_training")[mask],
                                                  dataset.attr("protected_training")[mask]);
                        } catch (py::error_already_set &e) {
                            raise_attribute_error_for(e, kNoMask);
                        }
                    }));
    for (const Pair &pair : kPairs) {
        const char *entry = pair.entry;
        def.method(Function(pair.before, "self")
                       .returns("Any")
                       .doc(std::string("Before the repair: ") + pair.what +
                            ", from the debias pipeline's store.")
                       .impl([entry](py::object self) {
                           return self.attr("debias_pipeline").attr("store").attr(entry);
                       }))
            .method(Function(pair.after, "self")
                        .returns("Any")
                        .doc(std::string("After the repair: ") + pair.what +
                             ", from this pipeline's store.")
                        .impl([entry](py::object self) { return store_read(self, entry); }));
    }
    *cls = def.build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.pipelines.evaluate_debias_pipeline", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::evaluate_debias_pipeline
