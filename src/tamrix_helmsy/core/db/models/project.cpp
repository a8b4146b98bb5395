// tamrix_helmsy.core.db.models.project: the stored form of the user's projects.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::project {

using bridge::ClassDef;
using bridge::Function;
using namespace pybind11::literals;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Projects";
    record_namespace(m);
    py::tuple fields = py::make_tuple("id", "name", "owner_id", "created", "modified", "owner",
                                      "selection_criteria", "deleted");

    ClassDef("Project")
        .doc("Stored record of a project: its name, owner, KPIs and selection criteria.")
        .bases("Base")
        .attr("__tablename__", py::str("project"))
        .field("id", "Mapped[str]", short_id_column(m, true))
        .field("name", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("deleted", "Mapped[Optional[bool]]",
               expr(m, "mapped_column(Boolean, default=False)"))
        .field("owner_id", "Mapped[Optional[int]]",
               expr(m, "mapped_column(Integer, ForeignKey('users.id'))"))
        .field("created", "Mapped[Optional[datetime]]", created_column(m))
        .field("modified", "Mapped[Optional[datetime]]", modified_column(m))
        .field("selection_criteria", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .attr("owner",
              expr(m, "relationship('User', foreign_keys='Project.owner_id', backref='projects')"))
        .attr("snapshots", expr(m, "relationship('Snapshot', order_by='Snapshot.created', "
                                   "back_populates='project')"))
        .classmethod(Function("to_db", "cls, session, project")
                         .doc("Create a db record from a user project")
                         .impl([](py::object cls, py::object session, py::object project) {
                             py::object name = project.attr("name");
                             py::object owner =
                                 bridge::import_attr("tamrix_helmsy.core.db.models.user", "User")
                                     .attr("get_current_user")(session);
                             py::object criteria = project.attr("_selection_criteria");
                             return cls("name"_a = name, "owner"_a = owner,
                                        "selection_criteria"_a = criteria);
                         }))
        .method(Function("__json__", "self").impl([fields](py::object) { return fields; }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.project",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::project
