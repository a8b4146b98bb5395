// tamrix_helmsy.engine.interfaces.db.storage_test_logs: the contract of a test log, which
// records finished test runs and gives recorded runs back.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::db::storage_test_logs {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contract of the test log";
    bridge::import_names(m, "abc", {"ABC"});
    bridge::import_names(m, "typing", {"List", "Union"});
    bridge::import_names(m, "tamrix_helmsy.engine.db.models", {"ModelTestLogs"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.results", {"EntityTestResult"});

    ClassDef("StorageTestLogs")
        .bases("ABC")
        .doc("A test log: records finished test runs and gives recorded runs back")
        .abstractmethod(
            Function("store", "self, test_results: Union[EntityTestResult, List[EntityTestResult]]")
                .doc("Record one test result, or a list of them, durably")
                .impl([](py::object, py::object) {}))
        .abstractmethod(Function("get", "self, *args, **kwargs")
                            .returns("List[ModelTestLogs]")
                            .doc("The recorded runs that the keyword filters select")
                            .impl([](py::object, py::args, py::kwargs) {}))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.interfaces.db.storage_test_logs", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::interfaces::db::storage_test_logs
