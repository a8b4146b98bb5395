// tamrix_helmsy.core.db.models.config: the key-value settings kept in the library database.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models {

using bridge::ClassDef;
using namespace pybind11::literals;
using bridge::Function;

py::object define_config_record(bridge::Module &m, bool text_is_repr) {
    return ClassDef("Config")
        .bases("Base")
        .doc("Persistent user configuration lives in this database")
        .attr("__tablename__", py::str("config"))
        .attr("CURRENT_PROJECT", py::str("current-project"))
        .attr("UUID", py::str("uuid"))
        .attr("TELEMETRY_ENABLED", py::str("telemetry-enabled"))
        .field("key", "Mapped[str]", expr(m, "mapped_column(String, primary_key=True)"))
        .field("value", "Mapped[Optional[object]]", expr(m, "mapped_column(JSON)"))
        .classmethod(Function("get", "cls, session, key: str")
                         .returns("Optional[str]")
                         .doc("Get configuration value\n\n"
                              "        :param session: the database session\n"
                              "        :param key: the configuration item to fetch\n"
                              "        ")
                         .impl([](py::object cls, py::object session, py::object key) {
                             py::object row = session.attr("get")(cls, key);
                             return row.is_none() ? py::object(py::none())
                                                  : py::object(row.attr("value"));
                         }))
        .classmethod(
            Function("set", "cls, session, key: str, value: Optional[str]")
                .returns("None")
                .doc("Set a configuration value and commit")
                .impl([](py::object cls, py::object session, py::object key, py::object value) {
                    py::object row = session.attr("get")(cls, key);
                    if (row.is_none()) {
                        session.attr("add")(cls("key"_a = key, "value"_a = value));
                    } else {
                        row.attr("value") = value;
                    }
                    session.attr("commit")();
                }))
        .classmethod(
            Function("get_current_project_id", "cls, session")
                .returns("Optional[int]")
                .doc("Get the current project id")
                .impl([](py::object cls, py::object session) {
                    try {
                        py::object row = session.attr("query")(cls)
                                             .attr("filter")(cls.attr("key").attr("__eq__")(
                                                 cls.attr("CURRENT_PROJECT")))
                                             .attr("one")();
                        return py::object(row.attr("value"));
                    } catch (py::error_already_set &e) {
                        if (!e.matches(bridge::import_attr("sqlalchemy.exc", "NoResultFound"))) {
                            throw;
                        }
                        return py::object(py::none());
                    }
                }))
        .method(Function(text_is_repr ? "__repr__" : "__str__", "self")
                    .returns("str")
                    .impl([](py::object self) {
                        return "<TAMRIX:Config " + bridge::str(self.attr("key")) + "=" +
                               bridge::str(self.attr("value")) + ">";
                    }))
        .build(m);
}

namespace config {

void init(bridge::Module &m) {
    m.attr("__doc__") = "Persistent configuration of the library database";
    record_namespace(m);
    define_config_record(m, true);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.config",
                                               bridge::ModuleKind::Module, &init};

} // namespace config

} // namespace tamrix_helmsy::core::db::models
