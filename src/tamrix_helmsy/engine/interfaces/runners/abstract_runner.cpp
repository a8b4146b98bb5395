// tamrix_helmsy.engine.interfaces.runners.abstract_runner: the contracts of a test runner.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::runners::abstract_runner {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contracts of the test runners";
    // The declared types stay text, so loading the contracts loads no other module.
    bridge::postpone_annotations(m);
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "typing", {"Optional"});

    ClassDef("AbstractRunner")
        .bases("ABC")
        .doc("A runner operation without arguments")
        .abstractmethod(Function("run", "self")
                            .returns("EntityTestResult")
                            .doc("Run and answer the result")
                            .impl([](py::object) {}))
        .build(m);
    ClassDef("ContextAwareAbstractRunner")
        .bases("ABC")
        .doc("Runs one configured test on the captured states of a code scan")
        .abstractmethod(Function("run", "self, test_config: EntityTest, "
                                        "line_no: Optional[int] = None, "
                                        "logs_storage: Optional[StorageTestLogs] = None")
                            .returns("EntityTestResult")
                            .doc("Run the test, record it in `logs_storage` when given, and "
                                 "answer its result")
                            .impl([](py::object, py::object, py::object, py::object) {}))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.interfaces.runners.abstract_runner", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::interfaces::runners::abstract_runner
