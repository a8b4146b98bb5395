// tamrix_helmsy.engine.rca.rca_config_pool: the root-cause configuration recommended for each
// test that a root-cause analysis can explain, read once from JSON and found by test name.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::rca::rca_config_pool {

namespace py = pybind11;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The pool of root-cause configurations";
    bridge::import_names(m, "pathlib", {"Path"});
    bridge::import_names(m, "typing", {"List", "Optional", "Union"});
    bridge::import_names(m, "pydantic", {"TypeAdapter"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.rca_config", {"RCARecommenderConfig"});

    ClassDef("RCAConfigTestPool")
        .doc("The root-cause configurations by test name, read from the JSON files of a folder "
             "(by default the packaged folder 'config') or from JSON text")
        .method(Function("__init__", "self, config_or_path: Optional[Union[Path, str]] = None")
                    .returns("None")
                    .impl([m](py::object self, py::object source) {
                        py::list cfgs;
                        self.attr("cfgs") = cfgs;
                        py::object adapter =
                            m.attr("TypeAdapter")(bridge::eval_in(m, "List[RCARecommenderConfig]"));
                        py::object path_cls = m.attr("Path");
                        if (source.is_none()) {
                            source = bridge::eval_in(m, "Path(__file__).parent / 'config'");
                        }
                        if (py::isinstance(source, path_cls)) {
                            for (py::handle file : source.attr("glob")("*.json")) {
                                py::object handle = bridge::builtin("open")(file, "r");
                                py::object text;
                                try {
                                    text = handle.attr("read")();
                                } catch (...) {
                                    handle.attr("close")();
                                    throw;
                                }
                                handle.attr("close")();
                                cfgs.attr("extend")(adapter.attr("validate_json")(text));
                            }
                        } else {
                            cfgs.attr("extend")(adapter.attr("validate_json")(source));
                        }
                        py::dict lookup;
                        for (py::handle entry : cfgs) {
                            lookup[entry.attr("test_name")] = entry;
                        }
                        self.attr("cfgs_lookup") = lookup;
                    }))
        .method(Function("__getitem__", "self, index: str")
                    .returns("RCARecommenderConfig")
                    .doc("The entry kept under this test name")
                    .impl([](py::object self, py::object index) {
                        return py::object(self.attr("cfgs_lookup")[index]);
                    }))
        .method(Function("__contains__", "self, index: str")
                    .returns("bool")
                    .doc("Whether the pool holds an entry under this test name")
                    .impl([](py::object self, py::object index) {
                        return self.attr("cfgs_lookup").contains(index);
                    }))
        .method(Function("__len__", "self")
                    .returns("int")
                    .doc("The number of distinct test names")
                    .impl([](py::object self) { return py::len(self.attr("cfgs_lookup")); }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.rca.rca_config_pool",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::rca::rca_config_pool
