// tamrix_helmsy.engine.test_pool.config_test_pool: the catalogue of configured tests, read
// lazily from the JSON files in the folder "config" beside this module and kept for the life of
// the pool.
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"

namespace tamrix_helmsy::engine::test_pool::config_test_pool {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "The pool of configured tests";
    bridge::import_names(m, "typing", {"Dict", "List", "Union"});
    bridge::import_names(m, "pathlib", {"Path"});
    bridge::import_names(m, "tamrix_helmsy.engine.entities.test_config",
                         {"Category", "EntityTest"});
    m.attr("CategoryTestLookup") = bridge::eval_in(m, "Dict[Category, List[EntityTest]]");
    py::object category = m.attr("Category");

    ClassDef("ConfigTestPool")
        .doc("Class for loading and maintaining all EntityTests.")
        .method(Function("__init__", "self").returns("None").impl([](py::object self) {
            self.attr("_lookup_dict") = py::dict();
            self.attr("_all_configs") = py::list();
        }))
        .property(Function("lookup_dict", "self")
                      .returns("CategoryTestLookup")
                      .doc("The configured tests by category, loaded on first use")
                      .impl([](py::object self) {
                          if (py::len(self.attr("_lookup_dict")) == 0) {
                              self.attr("_lookup_dict") =
                                  self.attr("_create_lookup_dict")(self.attr("_load_configs")());
                          }
                          return self.attr("_lookup_dict");
                      }))
        .property(Function("list_all_configs", "self")
                      .returns("List[EntityTest]")
                      .doc("Every distinct configured test once, in no defined order")
                      .impl([category](py::object self) {
                          py::list configs = self.attr("_all_configs");
                          if (py::len(configs) == 0) {
                              py::object lookup = self.attr("lookup_dict");
                              for (py::handle member : category) {
                                  configs.attr("extend")(lookup[member]);
                              }
                          }
                          // Tests whose JSON forms are identical appear once; the first kept.
                          self.attr("_all_configs") =
                              bridge::builtin("list")(bridge::builtin("set")(configs));
                          return self.attr("_all_configs");
                      }))
        .method(Function("_load_configs", "self")
                    .returns("List[EntityTest]")
                    .doc("The tests of every configuration file, file by file")
                    .impl([m](py::object self) {
                        // The folder "config" beside this module's own file.
                        py::object folder = bridge::eval_in(m, "Path(__file__).parent / 'config'");
                        py::list tests;
                        for (py::handle path : folder.attr("glob")("*.json")) {
                            tests.attr("extend")(self.attr("_load_config")(path));
                        }
                        return tests;
                    }))
        .method(Function("_load_config", "self, config_path: Union[str, Path]")
                    .returns("List[EntityTest]")
                    .doc("The tests of one configuration file")
                    .impl([m](py::object, py::object config_path) {
                        // The packaged files are written in UTF-8, whatever the locale says.
                        py::object file =
                            bridge::builtin("open")(config_path, "r", "encoding"_a = "utf-8");
                        py::object content;
                        try {
                            content = bridge::import_attr("json", "load")(file);
                        } catch (...) {
                            file.attr("close")();
                            throw;
                        }
                        file.attr("close")();
                        py::object adapter = bridge::import_attr("pydantic", "TypeAdapter")(
                            bridge::eval_in(m, "List[EntityTest]"));
                        return adapter.attr("validate_python")(content["tests"]);
                    }))
        .method(Function("_create_lookup_dict", "self, configs: List[EntityTest]")
                    .returns("CategoryTestLookup")
                    .doc("The tests grouped by category; every category has a list")
                    .impl([category](py::object, py::object configs) {
                        py::dict lookup;
                        for (py::handle member : category) {
                            lookup[member] = py::list();
                        }
                        for (py::handle config : configs) {
                            py::object kind = config.attr("category");
                            for (py::handle member : category) {
                                if (py::reinterpret_borrow<py::object>(member).equal(kind)) {
                                    lookup[member].attr("append")(config);
                                }
                            }
                        }
                        return lookup;
                    }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.engine.test_pool.config_test_pool",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::engine::test_pool::config_test_pool
