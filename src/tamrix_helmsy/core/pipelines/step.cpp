// tamrix_helmsy.core.pipelines.step: the unit of work that a pipeline runs.
//
// A step keeps its own options in fields set by its own constructor and reads and writes the
// data of a run through the pipeline it is handed: the pipeline's store and its recording
// operations.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::core::pipelines::step {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kStepDoc = "A step in a pipeline\n"
                                 "\n"
                                 "    Sub-classes must implement `execute`.\n"
                                 "    ";
constexpr const char *kExecuteDoc =
    "The computation done by the step.\n"
    "\n"
    "        :param log: the logger of the running pipeline, to which the step reports.\n"
    "        :param pipeline: the pipeline being run; inputs and outputs go through its store\n"
    "            and its recording operations.\n"
    "        ";

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "The step contract of the pipeline framework";
    bridge::postpone_annotations(m);
    bridge::import_module_as(m, "logging");
    bridge::import_names(m, "abc", {"ABCMeta", "abstractmethod"});

    ClassDef("Step")
        .keyword("metaclass", m.attr("ABCMeta"))
        .doc(kStepDoc)
        .abstractmethod(
            Function("execute", "self, log: logging.Logger, pipeline: Pipeline, **kwargs")
                .returns("None")
                .doc(kExecuteDoc)
                .impl([](py::object, py::object, py::object, py::dict) {}))
        .method(Function("__repr__", "self").returns("str").impl([](py::object self) {
            return "<Step: " + bridge::str(py::type::of(self).attr("__name__")) + ">";
        }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.pipelines.step",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::pipelines::step
