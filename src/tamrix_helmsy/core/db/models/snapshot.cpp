// tamrix_helmsy.core.db.models.snapshot: the stored form of snapshots.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::snapshot {

using bridge::ClassDef;
using bridge::Function;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshots";
    record_namespace(m);
    bridge::import_names(m, "tamrix_helmsy.core.snapshot_stage",
                         {"SnapshotStage", "SnapshotStatus"});
    py::tuple fields = py::make_tuple("id", "pipeline_id", "run_id", "created", "name",
                                      "project_id", "model_id", "data_id", "comparison_data_id",
                                      "stage", "status", "significant_features", "meta");

    ClassDef("Snapshot")
        .doc("Stored record of a snapshot: its data, comparison data, model and project.")
        .bases("Base")
        .attr("__tablename__", py::str("snapshot"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("pipeline_id", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("run_id", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("created", "Mapped[Optional[datetime]]", created_column(m))
        .field("name", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("project_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('project.id'))"))
        .field("model_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('model.id'))"))
        .field("data_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('data.id'))"))
        .field("comparison_data_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('data.id'))"))
        .field("stage", "Mapped[Optional[SnapshotStage]]",
               expr(m, "mapped_column(SAEnum(SnapshotStage))"))
        .field("status", "Mapped[Optional[SnapshotStatus]]",
               expr(m, "mapped_column(SAEnum(SnapshotStatus))"))
        .field("significant_features", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("meta", "Mapped[Optional[object]]", expr(m, "mapped_column(JSON)"))
        .attr("project", expr(m, "relationship('Project', foreign_keys='Snapshot.project_id', "
                                 "back_populates='snapshots')"))
        .attr("model", expr(m, "relationship('Model', foreign_keys='Snapshot.model_id')"))
        .attr("data", expr(m, "relationship('Data', foreign_keys='Snapshot.data_id')"))
        .attr("comparison_data",
              expr(m, "relationship('Data', foreign_keys='Snapshot.comparison_data_id')"))
        .attr("scans",
              expr(m, "relationship('Scan', order_by='Scan.created', back_populates='snapshot', "
                      "foreign_keys='Scan.snapshot_id')"))
        .method(Function("__json__", "self")
                    .doc("Fields which are serialised to JSON")
                    .impl([fields](py::object) { return fields; }))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.snapshot",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::snapshot
