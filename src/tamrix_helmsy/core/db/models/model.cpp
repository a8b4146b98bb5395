// tamrix_helmsy.core.db.models.model: the models snapshots were taken with.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::model {

using bridge::ClassDef;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Models of snapshots";
    record_namespace(m);
    // One row per pair of kind and label, so concurrent stores of one model share a row.
    ClassDef("Model")
        .doc("Stored record of a model: its architecture and label.")
        .bases("Base")
        .attr("__tablename__", py::str("model"))
        .attr(
            "__table_args__",
            expr(
                m,
                "(UniqueConstraint('architecture', 'label', name='uq_model_architecture_label'),)"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("architecture", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("label", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("created", "Mapped[Optional[datetime]]", created_column(m))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.model",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::model
