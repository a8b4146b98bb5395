// tamrix_helmsy.core.db.models.scan: scans of snapshots, their kind, configuration and results.
#include "bridge/registry.hpp"
#include "record_support.hpp"

namespace tamrix_helmsy::core::db::models::scan {

using bridge::ClassDef;
using bridge::Function;
using namespace pybind11::literals;

namespace {

// A stored time without zone is UTC; a time with zone is brought to UTC.
py::object as_naive_utc(py::object when) {
    if (when.attr("tzinfo").is_none()) {
        return when;
    }
    return when.attr("astimezone")(bridge::import_attr("datetime", "timezone").attr("utc"))
        .attr("replace")("tzinfo"_a = py::none());
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Information and results about a scan";
    record_namespace(m);
    bridge::import_names(m, "enum", {"Enum"});

    ClassDef("ScanStatus")
        .bases("Enum")
        .doc("An indicator of scan state")
        .attr("STARTED", py::str("started"))
        .attr("COMPLETED", py::str("completed"))
        .attr("FAILED", py::str("failed"))
        .build(m);

    ClassDef("Scan")
        .doc("Stored record of a scan of a snapshot: its type, status, times, results and "
             "configuration.")
        .bases("Base")
        .attr("__tablename__", py::str("scan"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("scantype_id", "Mapped[Optional[int]]",
               expr(m, "mapped_column(Integer, ForeignKey('scantype.id'))"))
        .field("name", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("created", "Mapped[Optional[datetime]]", created_column(m))
        .field("modified", "Mapped[Optional[datetime]]", modified_column(m))
        .field("snapshot_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('snapshot.id'))"))
        .field("start_time", "Mapped[Optional[datetime]]", expr(m, "mapped_column(DateTime)"))
        .field("end_time", "Mapped[Optional[datetime]]", expr(m, "mapped_column(DateTime)"))
        .field("status", "Mapped[Optional[ScanStatus]]",
               expr(m, "mapped_column(SAEnum(ScanStatus))"))
        .field("log", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("meta", "Mapped[Optional[object]]", expr(m, "mapped_column(JSON)"))
        .attr("snapshot", expr(m, "relationship('Snapshot', foreign_keys='Scan.snapshot_id', "
                                  "back_populates='scans')"))
        .attr("type", expr(m, "relationship('ScanType', foreign_keys='Scan.scantype_id')"))
        .attr("config", expr(m, "relationship('ScanConfig', uselist=False)"))
        .property(
            Function("duration", "self")
                .returns("float")
                .impl([](py::object self) {
                    py::object start = self.attr("start_time");
                    py::object end = self.attr("end_time");
                    if (start.is_none() || end.is_none()) {
                        return py::object(py::int_(0));
                    }
                    // A time just set carries the UTC zone, one read back has none: compare in UTC.
                    py::object delta = as_naive_utc(end).attr("__sub__")(as_naive_utc(start));
                    return delta.attr("total_seconds")();
                })
                .doc("The scan's running time in seconds (0 while it has no start or end time)."))
        .build(m);

    ClassDef("ScanConfig")
        .doc("Stored record of the arguments a scan ran with.")
        .bases("Base")
        .attr("__tablename__", py::str("scanconfig"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("scan_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('scan.id'))"))
        .field("config", "Mapped[Optional[object]]", expr(m, "mapped_column(JSON)"))
        .build(m);

    // One row per kind: concurrent first starts of a kind meet on the same row.
    ClassDef("ScanType")
        .doc("The kinds of scan a scan record stores.")
        .bases("Base")
        .attr("__tablename__", py::str("scantype"))
        .field("id", "Mapped[int]", expr(m, "mapped_column(Integer, primary_key=True)"))
        .field("name", "Mapped[Optional[str]]", expr(m, "mapped_column(String, unique=True)"))
        .build(m);

    py::dict scan_types;
    for (const char *kind : {"ACCURACY METRICS RCA", "ACCURACY METRICS"})
        scan_types[kind] = "Accuracy";
    for (const char *kind : {"BIAS METRICS RCA", "BIAS METRICS", "BIAS SOURCES"})
        scan_types[kind] = "Bias";
    for (const char *kind : {"CONCEPT DRIFT METRICS RCA", "CONCEPT DRIFT METRICS"})
        scan_types[kind] = "Drift";
    scan_types["DATA ISSUES"] = "Data";
    for (const char *kind : {"DRIFT METRICS RCA", "DRIFT METRICS"})
        scan_types[kind] = "Drift";
    scan_types["LEAKAGE SOURCES"] = "Leakage";
    m.attr("SCAN_TYPE_MAP") = scan_types;

    ClassDef("Issue")
        .bases("Base")
        .doc("Issues found during a scan")
        .attr("__tablename__", py::str("issue"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("scan_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('scan.id'))"))
        .field("segment_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('segment.id'))"))
        .field("issue", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("feature", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("metric", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("metric_value", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("measure", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("measure_value", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("lower_threshold", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("upper_threshold", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("value", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("record", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .attr("scan",
              expr(m, "relationship('Scan', foreign_keys='Issue.scan_id', backref='issues')"))
        .attr("segment", expr(m, "relationship('Segment', foreign_keys='Issue.segment_id')"))
        .build(m);

    ClassDef("IssueAggregate")
        .bases("Base")
        .doc("Aggregate of same type of issues found during a scan")
        .attr("__tablename__", py::str("issueaggregate"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("scan_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('scan.id'))"))
        .field("issue_name", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("feature_count", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("segment_count", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("issues_tested_count", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("issues_found_count", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("metric", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("measure", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("lower_threshold", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("upper_threshold", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .attr("scan", expr(m, "relationship('Scan', foreign_keys='IssueAggregate.scan_id', "
                              "backref='issuesaggregate')"))
        .field("params", "Mapped[Optional[object]]", expr(m, "mapped_column(JSON)"))
        .build(m);

    ClassDef("Segment")
        .bases("Base")
        .doc("Segments associated with issues")
        .attr("__tablename__", py::str("segment"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("scan_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('scan.id'))"))
        .field("name", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("business_rule", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("volume", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("volume_percent_total", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("parent_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('segment.id'), nullable=True)"))
        .field("metric_tag", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .attr("parent", expr(m, "relationship('Segment', remote_side='Segment.id', "
                                "foreign_keys='Segment.parent_id', backref='children')"))
        .attr("scan",
              expr(m, "relationship('Scan', foreign_keys='Segment.scan_id', backref='segments')"))
        .method(Function("__repr__", "self").returns("str").impl([](py::object self) {
            return "<Segment " + bridge::str(self.attr("id")) + ": " +
                   bridge::str(self.attr("scan_id")) + " " +
                   bridge::str(self.attr("business_rule")) + " " +
                   bridge::str(self.attr("volume_percent_total")) + ">";
        }))
        .build(m);

    ClassDef("Metric")
        .bases("Base")
        .doc("Metric Results")
        .attr("__tablename__", py::str("metric"))
        .field("id", "Mapped[str]", short_id_column(m))
        .field("scan_id", "Mapped[Optional[str]]",
               expr(m, "mapped_column(String, ForeignKey('scan.id'))"))
        .field("name", "Mapped[Optional[str]]", expr(m, "mapped_column(String)"))
        .field("value", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("privileged", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .field("unprivileged", "Mapped[Optional[float]]", expr(m, "mapped_column(Float)"))
        .attr("scan",
              expr(m, "relationship('Scan', foreign_keys='Metric.scan_id', backref='metrics')"))
        .build(m);
}

static bridge::ModuleRegistration registration{"tamrix_helmsy.core.db.models.scan",
                                               bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::db::models::scan
