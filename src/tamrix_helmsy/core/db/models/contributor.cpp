// tamrix_helmsy.core.db.models.contributor: links users to the projects they work on.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::contributor {

using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Contributors of projects";
    record_namespace(m);
    py::tuple fields = py::make_tuple("id", "user_id", "project_id", "read_only");

    ClassDef("Contributor")
        .doc("Stored record of a user's access to a project (read-only or not).")
        .bases("Base")
        .attr("__tablename__", py::str("contributor"))
        .field("id", "Mapped[int]", expr(m, "mapped_column(Integer, primary_key=True, index=True)"))
        .field("user_id", "Mapped[Optional[int]]",
               expr(m, "mapped_column(Integer, ForeignKey('users.id'))"))
        .field("project_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('project.id'))"))
        .field("read_only", "Mapped[Optional[bool]]",
               expr(m, "mapped_column(Boolean, default=False)"))
        .attr("user",
              expr(m, "relationship('User', foreign_keys='Contributor.user_id', backref='users')"))
        .attr("project", expr(m, "relationship('Project', foreign_keys='Contributor.project_id', "
                                 "backref='contributors')"))
        .method(Function("__json__", "self").impl([fields](py::object) { return fields; }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.contributor",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::contributor
