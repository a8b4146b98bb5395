// tamrix_helmsy.core.db.models.data: datasets, known by name and overall checksum, and the
// argument configuration each was built with.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::data {

using bridge::ClassDef;

void init(bridge::Module &m) {
    m.attr("__doc__") = "Datasets and their configurations";
    record_namespace(m);

    ClassDef("DataConfig")
        .doc("Stored record of the configuration a dataset was built with.")
        .bases("Base")
        .attr("__tablename__", py::str("dataconfig"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("data_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('data.id'))"))
        .field("config_details", "Mapped[Optional[object]]", expr(m, "mapped_column(JSON)"))
        .attr("data", expr(m, "relationship('Data', foreign_keys='DataConfig.data_id', "
                              "back_populates='config')"))
        .build(m);

    // One row per pair of name and checksum: the unique key lets concurrent writers of the
    // same dataset meet on one row instead of leaving duplicates that break later look-ups.
    ClassDef("Data")
        .doc("Stored record of a dataset: its name and checksum.")
        .bases("Base")
        .attr("__tablename__", py::str("data"))
        .attr("__table_args__",
              expr(m, "(UniqueConstraint('name', 'hash', name='uq_data_name_hash'),)"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("name", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("hash", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("config", "Mapped[Optional[DataConfig]]",
               expr(m, "relationship('DataConfig', uselist=False, back_populates='data')"))
        // Profiles are shared by every data row of the same checksum: the join is by value.
        .attr("feature_profiles",
              expr(m, "relationship('DataFeatureProfile', "
                      "primaryjoin='Data.hash == foreign(DataFeatureProfile.hash)', viewonly=True, "
                      "backref=backref('data', uselist=False, viewonly=True))"))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.data",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::data
