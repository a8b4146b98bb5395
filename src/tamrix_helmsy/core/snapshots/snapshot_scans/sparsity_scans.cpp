// tamrix_helmsy.core.snapshots.snapshot_scans.sparsity_scans: the share of a snapshot's base
// dataset that is zero or missing, over every feature cell and the target, and an issue when it
// is above a threshold.
//
// A pandas dataset's cells are counted column by column where they are stored, by the same
// null-or-zero count as the missing-data scan (native for plain NumPy columns, without the GIL):
// no cell table is built. Another dataset class computes the share through its own handler.
#include <cstddef>
#include <limits>
#include <string>

#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/column_counts_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/data_quality_internal.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::sparsity_scans {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;

namespace {

constexpr const char *kIssueName = "sparsity_density_above_threshold";

py::object calculate_sparsity_density(py::dict g, py::object snapshot) {
    py::object dataset = snapshot.attr("dataset");
    py::object handler = data_quality::handler_for(g, "sparsity", dataset);
    if (!handler.is_none()) {
        py::object result = handler(dataset);
        if (!PyFloat_Check(result.ptr())) {
            bridge::raise_value_error("Sparsity density calculation must be a float. Handler " +
                                      data_quality::handler_name(handler) + " returned a " +
                                      bridge::str(py::type::of(result)) + ".");
        }
        return result;
    }
    if (!data_quality::pandas_backend(g, dataset)) {
        bridge::raise(PyExc_TypeError, "No sparsity calculation handler for " +
                                           bridge::str(dataset.attr("data_backend")) + ".");
    }
    missing_data_scans::Columns columns =
        missing_data_scans::columns_to_measure(dataset, py::none());
    const std::size_t cells = columns.rows * py::len(columns.names);
    if (cells == 0) {
        return py::float_(std::numeric_limits<double>::quiet_NaN());
    }
    std::size_t sparse = 0;
    for (py::handle column : columns.series) {
        sparse += missing_data_scans::null_or_zero_count(column);
    }
    return py::float_(static_cast<double>(sparse) / static_cast<double>(cells));
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for sparsity";
    data_quality::import_scan_names(m);
    bridge::import_names(m, "typing", {"Any", "Dict"});
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers", {"get_calculation_handler"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.backend", {"DataBackend"});
    py::dict g = m.attr("__dict__");

    const char *scan_name = "scan_sparsity";
    py::object classmethod = bridge::builtin("classmethod");
    py::object configured = m.attr("use_config_section_for_missing_args")(scan_name);

    ClassDef("SparsityScan")
        .bases("AbstractSnapshotScan")
        .doc("Class for sparsity snapshot scans.")
        .attr("SCAN_NAME", py::str(scan_name))
        .attr("log", m.attr("logging").attr("getLogger")(scan_name))
        .decorated(
            Function("execute", "cls, *, snapshot, threshold: float = 0.9, **kwargs")
                .returns("ScanResult")
                .impl([g](py::object cls, py::object snapshot, py::object threshold, py::dict) {
                    py::object log = cls.attr("log");
                    log.attr("info")("Calculating sparsity density for base dataset of snapshot " +
                                     bridge::str(snapshot.attr("name")) + ".");
                    py::object density =
                        cls.attr("calculate_sparsity_density")("snapshot"_a = snapshot);
                    log.attr("info")("Sparsity density = " + bridge::repr(density));
                    py::object segment = data_quality::all_segment(g, {"sparsity"});
                    py::tuple interval = py::make_tuple(0, threshold);
                    py::object aggregate =
                        g["IssueAggregate"]("name"_a = kIssueName, "threshold"_a = interval);
                    py::list issues;
                    if (bridge::compare(density, threshold, Py_GT)) {
                        data_quality::report_issue(g["IssueBuilder"](), aggregate, issues,
                                                   kIssueName, py::none(), density, interval);
                    } else {
                        aggregate.attr("add_issue_tested")();
                    }
                    log.attr("info")("Found " + std::to_string(py::len(issues)) +
                                     " issues of type \"sparsity density above threshold\" where "
                                     "threshold = " +
                                     bridge::str(threshold) + ".");
                    py::list aggregates;
                    aggregates.append(aggregate);
                    return data_quality::one_segment_result(g, segment, issues, aggregates);
                }),
            {configured, classmethod})
        .classmethod(abstract_scan::scan_type_method(g, "SPARSITY"))
        .classmethod(abstract_scan::scan_name_method())
        .classmethod(abstract_scan::description_method(
            "Scan for sparsity issues. This scans the base dataset for sparsity "
            "issues. An sparsity issue (failed non-sparsity test) is the result of "
            "the dataset having a sparsity above the specified threshold. "))
        .classmethod(
            Function("get_scan_parameters", "cls").returns("Dict[str, Any]").impl([](py::object) {
                return py::dict("threshold"_a = 0.9);
            }))
        .staticmethod(
            Function("calculate_sparsity_density", "snapshot")
                .returns("float")
                .doc("Share of the base dataset's feature and target cells that are "
                     "zero or missing.")
                .impl([g](py::object snapshot) { return calculate_sparsity_density(g, snapshot); }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.sparsity_scans", bridge::ModuleKind::Module,
    &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::sparsity_scans
