// tamrix_helmsy.engine.anomaly_detection.core.base_interpreter: the published interface of an
// interpreter, which turns test results into expectations or interpretations.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::core::base_interpreter {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Interface of the interpreters of test results";
    bridge::import_names(m, "abc", {"ABC", "abstractmethod"});
    bridge::import_names(m, "typing", {"Any", "Dict"});

    ClassDef("BaseInterpreter")
        .bases("ABC")
        .doc("Interface of an interpreter: `interpret` turns test results into expectations or "
             "interpretations")
        .abstractmethod(Function("interpret", "self, results: Dict[str, Any], **kwargs")
                            .returns("Any")
                            .doc("Interpret the test results and produce expectations or "
                                 "interpretations")
                            .impl([](py::object, py::object, py::kwargs) {}))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.anomaly_detection.core.base_interpreter", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::core::base_interpreter
