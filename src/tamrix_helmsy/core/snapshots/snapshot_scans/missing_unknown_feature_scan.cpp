// tamrix_helmsy.core.snapshots.snapshot_scans.missing_unknown_feature_scan: the categories of the
// categorical features that the comparison dataset lacks (missing) or that only it has
// (unknown), measured against the snapshot's base dataset.
//
// Each feature's categories are read once from each dataset and compared as hash sets. Missing
// values are no category: a NaN on both sides would otherwise be reported missing and unknown at
// once, since two NaNs never compare equal.
#include <cstddef>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/data_quality_internal.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::missing_unknown_feature_scan {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kMissing = "Missing Category";
constexpr const char *kUnknown = "Unknown Category";

py::list candidates(py::object dataset) {
    py::list names = bridge::builtin("list")(dataset.attr("categorical_features"));
    if (bridge::truthy(dataset.attr("target_categorical"))) {
        names.append(dataset.attr("target_name"));
    }
    return names;
}

// The distinct present categories of one column of a dataset.
py::set categories(py::object dataset, py::handle name) {
    py::object isna = bridge::import_attr("pandas", "isna");
    py::set out;
    for (py::handle value : dataset.attr("get_feature_categories")(name)) {
        py::object missing = isna(value);
        if (PyBool_Check(missing.ptr()) ||
            py::isinstance(missing, bridge::import_attr("numpy", "bool_"))) {
            if (bridge::truthy(missing)) {
                continue;
            }
        }
        out.add(value);
    }
    return out;
}

void add_new(py::list into, py::object values) {
    for (py::handle value : values) {
        if (!into.contains(value)) {
            into.append(value);
        }
    }
}

py::tuple find_missing_and_unknown(py::object snapshot, py::object features) {
    py::object base = snapshot.attr("dataset");
    py::object comparison = snapshot.attr("comparison_dataset");
    if (comparison.is_none()) {
        bridge::raise_value_error("Unable to scan for missing or unknown categories on this "
                                  "snapshot as it has no comparison dataset.");
    }
    py::dict found, counts;
    py::list compared_names = candidates(comparison);
    py::object sorted = bridge::builtin("sorted");
    for (py::handle name : candidates(base)) {
        if (!compared_names.contains(name)) {
            continue;
        }
        if (!features.is_none() && !py::list(features).contains(name)) {
            continue;
        }
        if (!found.contains(name)) {
            found[name] = py::make_tuple(py::list(), py::list());
        }
        py::set in_base = categories(base, name);
        py::set in_comparison = categories(comparison, name);
        if (!counts.contains(name)) {
            counts[name] = py::make_tuple(py::len(in_base), py::len(in_comparison));
        }
        py::tuple entry = found[name];
        add_new(entry[0], sorted(in_base.attr("difference")(in_comparison)));
        add_new(entry[1], sorted(in_comparison.attr("difference")(in_base)));
    }
    return py::make_tuple(found, counts);
}

py::object execute(py::dict g, py::object cls, py::object snapshot, py::object features) {
    py::object log = cls.attr("log");
    log.attr("info")("Searching for missing/unknown categories " +
                     bridge::str(snapshot.attr("name")) + ".");
    py::tuple both =
        g["find_missing_and_unknown_categoies"]("snapshot"_a = snapshot, "features"_a = features);
    py::dict found = both[0];
    py::dict counts = both[1];
    log.attr("info")("Missing/Unknown Category Map = " + bridge::str(found));

    py::object dataset = snapshot.attr("dataset");
    py::object segment_builder = g["SegmentBuilder"]();
    py::set tags;
    tags.add(py::str("missing value"));
    tags.add(py::str("unknown value"));
    segment_builder.attr("reset")();
    segment_builder.attr("add_name")("all");
    segment_builder.attr("add_tag")(tags);
    segment_builder.attr("add_business_rule")("all");
    segment_builder.attr("add_global_tag")(true);
    segment_builder.attr("add_mask")(py::list());
    segment_builder.attr("add_number_of_samples")(dataset.attr("number_of_samples"));
    py::object segment = segment_builder.attr("build")();

    py::tuple zero = py::make_tuple(0, 0);
    py::object missing_aggregate = g["IssueAggregate"]("name"_a = kMissing, "threshold"_a = zero);
    py::object unknown_aggregate = g["IssueAggregate"]("name"_a = kUnknown, "threshold"_a = zero);
    py::object builder = g["IssueBuilder"]();
    py::list missing_issues, unknown_issues;
    py::object missing_total = py::int_(0), unknown_total = py::int_(0);
    auto report = [&](const char *kind, py::handle feature, py::handle value, py::list into,
                      py::object aggregate) {
        builder.attr("add_issue_name")(kind);
        builder.attr("add_feature_name")(feature);
        builder.attr("add_value")(value);
        builder.attr("add_segment")("all");
        py::object issue = builder.attr("build")();
        into.append(issue);
        aggregate.attr("add_issue_found")(issue);
    };
    for (auto item : found) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item.second);
        py::tuple count = counts[item.first];
        for (py::handle value : py::list(pair[0])) {
            report(kMissing, item.first, value, missing_issues, missing_aggregate);
        }
        missing_total = missing_total + count[0];
        for (py::handle value : py::list(pair[1])) {
            report(kUnknown, item.first, value, unknown_issues, unknown_aggregate);
        }
        unknown_total = unknown_total + count[1];
    }
    missing_aggregate.attr("total_issues_tested") = missing_total;
    unknown_aggregate.attr("total_issues_tested") = unknown_total;
    log.attr("info")("Found " + std::to_string(py::len(missing_issues)) +
                     " issues where features had missing categories.");
    log.attr("info")("Found " + std::to_string(py::len(unknown_issues)) +
                     " issues where features had unknown categories.");
    py::list issues = missing_issues;
    for (py::handle issue : unknown_issues) {
        issues.append(issue);
    }
    py::list aggregates;
    aggregates.append(missing_aggregate);
    aggregates.append(unknown_aggregate);
    return data_quality::one_segment_result(g, segment, issues, aggregates);
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for missing and unknown categories";
    data_quality::import_scan_names(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional", "Tuple"});
    py::dict g = m.attr("__dict__");

    bridge::def(m, Function("find_missing_and_unknown_categoies",
                            "snapshot, features: Optional[List[str]] = None")
                       .returns("Tuple[Dict[str, Tuple[List, List]], Dict[str, Tuple[int, int]]]")
                       .doc("Per categorical feature of both datasets: the categories missing "
                            "from and unknown to the comparison dataset (ascending), and the "
                            "number of distinct categories on each side.")
                       .impl([](py::object snapshot, py::object features) {
                           return find_missing_and_unknown(snapshot, features);
                       }));

    const char *scan_name = "missing_or_unknown_feature_category";
    py::object classmethod = bridge::builtin("classmethod");
    py::object configured = m.attr("use_config_section_for_missing_args")(scan_name);

    ClassDef("MissingUnknownFeatureCategoryScan")
        .bases("AbstractSnapshotScan")
        .doc("Reports the categories of the base dataset that the comparison dataset lacks, and "
             "those only the comparison dataset has.")
        .attr("SCAN_NAME", py::str(scan_name))
        .attr("log", m.attr("logging").attr("getLogger")(scan_name))
        .decorated(
            Function("execute", "cls, *, snapshot, features: Optional[List[str]] = None, **kwargs")
                .returns("ScanResult")
                .impl([g](py::object cls, py::object snapshot, py::object features, py::dict) {
                    return execute(g, cls, snapshot, features);
                }),
            {configured, classmethod})
        .classmethod(abstract_scan::scan_type_method(g, "MISSING_DATA"))
        .classmethod(abstract_scan::scan_name_method())
        .classmethod(abstract_scan::description_method(
            "Scan for missing or unknown categories. This compares the categories "
            "of the categorical features of the base and comparison datasets and "
            "reports the categories missing from or unknown to the comparison "
            "dataset."))
        .classmethod(
            Function("get_scan_parameters", "cls").returns("Dict[str, Any]").impl([](py::object) {
                return py::dict("features"_a = py::none());
            }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.missing_unknown_feature_scan",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::missing_unknown_feature_scan
