// tamrix_helmsy.engine.anomaly_detection.core.base_test: the contract of a statistical column
// test. A test is configured through its constructor only; `run_test` takes the frame and
// answers a dictionary of results, keyed by column for the tests that look at one column at a
// time.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::anomaly_detection::core::base_test {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

constexpr const char *kTestTypeMessage = "test_type must be either 'anomaly' or 'regularity'";

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contract of the statistical column tests";
    bridge::postpone_annotations(m);
    bridge::import_names(m, "abc", {"ABC", "abstractmethod"});
    bridge::import_names(m, "typing", {"Any", "Dict", "List"});
    // Named by the annotations only, which stay text: pandas loads with the first test module.
    bridge::lazy_exports(m, {{"pd", "pandas:"}});

    ClassDef("BaseTest")
        .bases("ABC")
        .doc("A statistical test over the columns of a pandas DataFrame: `test_type` says whether "
             "it finds values outside what is acceptable (\"anomaly\") or a pattern the columns "
             "follow (\"regularity\")")
        .method(Function("__init__", "self, test_type: str")
                    .doc("Record the test kind: \"anomaly\" or \"regularity\", checked here")
                    .impl([](py::object self, py::object test_type) {
                        if (!py::make_tuple("anomaly", "regularity").contains(test_type)) {
                            bridge::raise_value_error(kTestTypeMessage);
                        }
                        self.attr("test_type") = test_type;
                    }))
        .abstractmethod(Function("run_test", "self, data: pd.DataFrame")
                            .returns("Dict[str, Any]")
                            .doc("Run the test on `data` and answer its results")
                            .impl([](py::object, py::object) {}))
        .abstractmethod(Function("get_relevant_columns", "self, data: pd.DataFrame")
                            .returns("List[str]")
                            .doc("The labels of the columns of `data` that the test applies to")
                            .impl([](py::object, py::object) {}))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.engine.anomaly_detection.core.base_test", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::anomaly_detection::core::base_test
