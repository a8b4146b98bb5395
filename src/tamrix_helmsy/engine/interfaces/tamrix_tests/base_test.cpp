// tamrix_helmsy.engine.interfaces.tamrix_tests.base_test: the contract of a built-in data test,
// a stateless callable that answers the three result tables of a scan.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::interfaces::tamrix_tests::base_test {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contract of the built-in tests";
    bridge::import_names(m, "abc", {"ABC"});
    m.attr("pd") = bridge::import_module("pandas");

    ClassDef("TamrixV2Test")
        .bases("ABC")
        .doc("A built-in data test: called with a captured data state as `dataset` and the "
             "test's parameters, it answers (segments, issues, issue summary)")
        // Declared only: each concrete test names itself, and that name is its registry key.
        .field("name", "str")
        .abstractmethod(Function("__call__", "self, *args, **kwargs")
                            .returns("tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]")
                            .doc("Run the test and answer its three result tables")
                            .impl([](py::object, py::args, py::kwargs) {}))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.interfaces.tamrix_tests.base_test", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::interfaces::tamrix_tests::base_test
