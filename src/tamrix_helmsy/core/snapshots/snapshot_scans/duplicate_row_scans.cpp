// tamrix_helmsy.core.snapshots.snapshot_scans.duplicate_row_scans: the groups of identical rows
// of a snapshot's base dataset, each group one issue.
//
// The library's pandas dataset hands its duplicated rows over as one frame: the rows are found by
// the native duplicate-row kernel on the stored columns, and only those rows are taken out of the
// data. A dataset class with its own duplicate check has the rows it yields walked one by one.
// Either way pandas groups the duplicated rows, so groups, order and counts are pandas' own; the
// text of a group's row is made only for the issues that are kept.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/data_checks.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/pipelines/data_issues_pipeline/reads_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/data_quality_internal.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::duplicate_row_scans {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace reads = pipelines::data_issues_pipeline::reads;

namespace {

constexpr const char *kIssueName = "duplicate_row_issue";
constexpr const char *kRecordId = "duplicate_record_id";
constexpr const char *kCheck = "check_duplicate_row_violations";

// The duplicated rows as the library's pandas dataset would yield them, as one frame; nothing
// when the dataset is to be asked through its own check.
std::optional<py::object> library_duplicate_frame(py::object dataset, py::list compared) {
    if (py::len(compared) == 0 ||
        !reads::library_reads(
            dataset, {kCheck, "all_features", "target", "id_feature_names", "target_name"})) {
        return std::nullopt;
    }
    py::list known = bridge::builtin("list")(dataset.attr("all_feature_names"));
    known.append(dataset.attr("target_name"));
    py::list unique;
    for (py::handle name : compared) {
        // Unknown columns get the dataset's own error; a repeated one the grouping's.
        if (!known.contains(name) || unique.contains(name)) {
            return std::nullopt;
        }
        unique.append(name);
    }
    std::optional<kernels::data_checks::Duplicates> duplicates;
    {
        kernels::parallel::Pool pool(kernels::parallel::default_threads());
        reads::KeyColumns keys = reads::key_columns(dataset, compared, &pool);
        const std::size_t n = py::len(dataset.attr("all_features"));
        py::gil_scoped_release nogil;
        duplicates = kernels::data_checks::duplicate_rows(keys.columns, n, &pool);
    }
    if (!duplicates) {
        return std::nullopt;
    }
    const std::size_t kept = duplicates->rows.size();
    py::object frame =
        reads::features_and_target_rows(dataset, reads::int_positions(duplicates->rows));
    frame.attr("index") = bridge::import_attr("pandas", "RangeIndex")(kept);
    // The identifier is never missing, so the group table counts rows with it: its values play
    // no part in the scan.
    frame[kRecordId] = bridge::builtin("range")(kept);
    return frame;
}

py::object walked_duplicate_frame(py::object dataset, py::object compared) {
    py::list rows;
    for (py::handle pair : dataset.attr(kCheck)("duplicate_features_subset"_a = compared)) {
        rows.append(py::reinterpret_borrow<py::object>(pair)[py::int_(1)]);
    }
    py::object frame_class = bridge::import_attr("pandas", "DataFrame");
    if (py::len(rows) == 0) {
        return frame_class("columns"_a = py::list(compared));
    }
    py::list records;
    for (py::handle row : rows) {
        records.append(bridge::builtin("dict")(row));
    }
    return frame_class(records);
}

py::object execute(py::dict g, py::object cls, py::object snapshot, py::object features,
                   py::object limit) {
    py::object dataset = snapshot.attr("dataset");
    py::list compared;
    if (features.is_none()) {
        compared = bridge::builtin("list")(dataset.attr("all_feature_names"));
        compared.append(dataset.attr("target_name"));
    } else {
        compared = bridge::builtin("list")(features);
    }
    py::object log = cls.attr("log");
    log.attr("info")("Getting duplicate rows for the base dataset of snapshot " +
                     bridge::str(snapshot.attr("name")) + ".");
    std::optional<py::object> found = library_duplicate_frame(dataset, compared);
    py::object frame =
        found
            ? *found
            : walked_duplicate_frame(dataset, features.is_none() ? py::object(compared) : features);

    py::object segment = data_quality::all_segment(g, {"duplicate_rows"});
    py::tuple interval = py::make_tuple(0, 1);
    py::object aggregate = g["IssueAggregate"]("name"_a = kIssueName, "threshold"_a = interval);

    // Only the value combinations that occur are groups: a category column would otherwise add
    // every unseen combination of its categories as a group of none.
    py::object table =
        frame.attr("groupby")(compared, "observed"_a = true).attr("count")().attr("reset_index")();
    table = table.attr("rename")("columns"_a = py::dict(py::arg(kRecordId) = "duplicate_count"));
    const std::size_t groups = py::len(table);
    log.attr("info")("Found " + std::to_string(groups) + " case(s) of duplicate rows.");

    // At most `issue_storage_limit` groups become issues, in group order; the aggregate counts
    // every group.
    std::size_t room = groups;
    if (!limit.is_none()) {
        const long long asked = py::int_(limit).cast<long long>();
        room = asked < 0 ? 0 : std::min(groups, static_cast<std::size_t>(asked));
    }
    py::list issues;
    py::object builder = g["IssueBuilder"]();
    if (room > 0) {
        py::object head = table.attr("head")(room);
        py::list counts = head["duplicate_count"].attr("tolist")();
        std::size_t i = 0;
        for (py::handle row : head.attr("itertuples")("index"_a = false)) {
            builder.attr("reset")();
            builder.attr("add_issue_name")(kIssueName);
            builder.attr("add_segment")("all");
            builder.attr("add_value")(counts[i++]);
            builder.attr("add_threshold")(interval);
            builder.attr("add_record")(bridge::repr(row));
            py::object issue = builder.attr("build")();
            issues.append(issue);
            aggregate.attr("add_issue_found")(issue);
        }
    }
    aggregate.attr("issues_found") = py::int_(groups);
    if (groups > 0) {
        aggregate.attr("segments").attr("add")("all");
    }
    aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
    py::list aggregates;
    aggregates.append(aggregate);
    return data_quality::one_segment_result(g, segment, issues, aggregates);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for duplicate rows";
    data_quality::import_scan_names(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    bridge::import_names(m, "tamrix_helmsy.core.snapshots.snapshot_scans.abstract_scan",
                         {"DEFAULT_ISSUE_LIMIT"});
    py::dict g = m.attr("__dict__");

    const char *scan_name = "scan_duplicate_rows";
    py::object classmethod = bridge::builtin("classmethod");
    py::object configured = m.attr("use_config_section_for_missing_args")(scan_name);

    ClassDef("DatasetDuplicateRowScan")
        .bases("AbstractSnapshotScan")
        .doc("Reports each group of identical rows of the base dataset as one issue.")
        .attr("SCAN_NAME", py::str(scan_name))
        .attr("log", m.attr("logging").attr("getLogger")(scan_name))
        .decorated(Function("execute", "cls, *, snapshot, features: Optional[List[str]] = None, "
                                       "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs")
                       .returns("ScanResult")
                       .impl([g](py::object cls, py::object snapshot, py::object features,
                                 py::object limit,
                                 py::dict) { return execute(g, cls, snapshot, features, limit); }),
                   {configured, classmethod})
        .classmethod(abstract_scan::scan_type_method(g, "DUPLICATE_ROWS"))
        .classmethod(abstract_scan::scan_name_method())
        .classmethod(abstract_scan::description_method(
            "Scan for duplicate rows. This scans the base dataset for duplicate "
            "rows."))
        .classmethod(
            Function("get_scan_parameters", "cls").returns("Dict[str, Any]").impl([](py::object) {
                return py::dict("features"_a = py::none());
            }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.duplicate_row_scans", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::duplicate_row_scans
