// tamrix_helmsy.core.db.models.charting: chart summaries and feature profiles of datasets,
// both keyed by the dataset's overall checksum.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::charting {

using bridge::ClassDef;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Chart data derived from datasets";
    record_namespace(m);

    // One summary per checksum: the unique key lets writers of the same content meet on one
    // row instead of leaving duplicates.
    ClassDef("ChartSubmission")
        .doc("Stored record of a chart (a summary histogram) made of a dataset.")
        .bases("Base")
        .attr("__tablename__", py::str("chartsubmission"))
        .attr("__table_args__",
              expr(m, "(UniqueConstraint('hash', name='uq_chartsubmission_hash'),)"))
        .field("id", "Mapped[int]", expr(m, "mapped_column(Integer, primary_key=True)"))
        .field("hash", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("created", "Mapped[Optional[datetime]]",
               expr(m, "mapped_column(TIMESTAMP, default=_local_now)"))
        .field("summary", "Mapped[Optional[dict]]", expr(m, "mapped_column(JSON)"))
        .build(m);

    // `hash` joins the data rows of the same checksum (see Data.feature_profiles); several data
    // rows may share a checksum, so it cannot be a foreign key to them.
    ClassDef("DataFeatureProfile")
        .doc("Stored record of one feature's data profile.")
        .bases("Base")
        .attr("__tablename__", py::str("datafeatureprofile"))
        .field("id", "Mapped[int]", expr(m, "mapped_column(Integer, primary_key=True)"))
        .field("hash", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("created", "Mapped[Optional[datetime]]",
               expr(m, "mapped_column(TIMESTAMP, default=_local_now)"))
        .field("feature", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("condition", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("type", "Mapped[Optional[int]]", expr(m, "mapped_column(Integer)"))
        .field("distinct_values", "Mapped[Optional[int]]", expr(m, "mapped_column(Integer)"))
        .field("maximum_value", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("minimum_value", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("num_missing_values", "Mapped[Optional[int]]",
               expr(m, "mapped_column(Integer, default=0)"))
        .field("percentage_missing_values", "Mapped[Optional[float]]",
               expr(m, "mapped_column(Float, default=0.0)"))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.charting",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::charting
