// tamrix_helmsy.engine.interfaces.rca.abstract_rca_runner: the contract of a root-cause runner,
// called on the class for one complete analysis.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::rca::abstract_rca_runner {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contract of the root-cause runner";
    // The declared types stay text, so loading the contract loads no other module.
    bridge::postpone_annotations(m);
    bridge::import_names(m, "abc", {"ABC", "abstractmethod"});
    bridge::import_names(m, "typing", {"Optional"});

    ClassDef("AbstractRCARunner")
        .bases("ABC")
        .doc("Runs one root-cause analysis along the captured data lineage")
        .decorated(Function("run", "cls, rca_config: RCAConfig, "
                                   "test_context: TamrixTestContext, "
                                   "code_scanner_result: AbstractCodeScannerResult, "
                                   "logs_storage: Optional[StorageTestLogs] = None")
                       .returns("RCAResults")
                       .doc("Run the analysis and answer every node test's result")
                       .impl([](py::object, py::object, py::object, py::object, py::object) {}),
                   {m.attr("abstractmethod"), bridge::builtin("classmethod")})
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.interfaces.rca.abstract_rca_runner", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::interfaces::rca::abstract_rca_runner
