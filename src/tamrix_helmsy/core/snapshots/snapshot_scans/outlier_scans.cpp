// tamrix_helmsy.core.snapshots.snapshot_scans.outlier_scans: the continuous columns of a
// snapshot's base dataset that hold values more than a threshold of standard deviations away from
// the column's mean.
//
// The mean and the population deviation of a column come from pandas, as the dataset gives them;
// the values beyond the bound are then counted in a native kernel on the column's own array,
// without the GIL and without building the column of z-scores.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "kernels/data_checks.hpp"
#include "kernels/parallel.hpp"
#include "tamrix_helmsy/core/pipelines/data_issues_pipeline/reads_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/data_quality_internal.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::outlier_scans {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace reads = pipelines::data_issues_pipeline::reads;

namespace {

constexpr const char *kIssueName = "zscore_above_threshold";

// The continuous features in the dataset's order, then a continuous target; narrowed to the
// requested names (each once, in that same order) when `features` is given.
py::list examined_columns(py::object dataset, py::object features) {
    py::list columns = bridge::builtin("list")(dataset.attr("continuous_features"));
    if (bridge::truthy(dataset.attr("is_target_continuous")())) {
        columns.append(dataset.attr("target_name"));
    }
    if (features.is_none()) {
        return columns;
    }
    py::list requested = py::list(features);
    py::list kept;
    for (py::handle name : columns) {
        if (requested.contains(name) && !kept.contains(name)) {
            kept.append(name);
        }
    }
    return kept;
}

std::size_t count_beyond(py::object column, double mean, double deviation, double threshold,
                         kernels::parallel::Pool &pool) {
    using bridge::ArrayView;
    py::object dtype = column.attr("dtype");
    const std::string kind = bridge::str(dtype.attr("kind"));
    std::unique_ptr<ArrayView> view;
    if (py::isinstance(dtype, bridge::import_attr("numpy", "dtype")) &&
        (kind == "f" || kind == "i")) {
        view = ArrayView::values_of(column);
    }
    if (view && view->kind() == ArrayView::Kind::Float64) {
        auto values = view->span<double>();
        py::gil_scoped_release nogil;
        return kernels::data_checks::zscore_outliers(values, mean, deviation, threshold, &pool);
    }
    if (view && view->kind() == ArrayView::Kind::Int64) {
        auto values = view->span<std::int64_t>();
        py::gil_scoped_release nogil;
        return kernels::data_checks::zscore_outliers(values, mean, deviation, threshold, &pool);
    }
    // Nullable and other numbers: pandas computes the z-scores itself.
    py::object z = column.attr("sub")(mean).attr("div")(deviation).attr("abs")();
    return py::int_(z.attr("gt")(threshold).attr("sum")()).cast<std::size_t>();
}

py::object calculate_outliers_per_feature(py::dict g, py::object dataset, py::object threshold,
                                          py::object features) {
    py::list columns = examined_columns(dataset, features);
    py::object handler = data_quality::handler_for(g, "get_outliers_by_zscore", dataset);
    if (!handler.is_none()) {
        py::object result = handler(dataset, threshold, "features"_a = columns);
        if (!py::isinstance(result, bridge::import_attr("collections.abc", "Mapping"))) {
            bridge::raise_value_error("Outlier calculation must return a dictionary. Handler " +
                                      data_quality::handler_name(handler) + " returned a " +
                                      bridge::str(py::type::of(result)) + ".");
        }
        return result;
    }
    if (!data_quality::pandas_backend(g, dataset)) {
        bridge::raise(PyExc_TypeError, "No feature outlier handler for " +
                                           bridge::str(dataset.attr("data_backend")) + ".");
    }
    py::object target_name = dataset.attr("target_name");
    // The library's pandas dataset is read where it stores its columns, and its mean is that
    // column's pandas mean; any other class is asked through its own accessors.
    const bool stored = reads::library_reads(dataset, {"feature", "target", "mean"});
    auto column_of = [&](py::handle name) -> py::object {
        if (stored) {
            return reads::stored_column(dataset, name);
        }
        if (target_name.equal(name)) {
            return dataset.attr("target");
        }
        return dataset.attr("feature")(name);
    };
    const double bound = py::float_(threshold).cast<double>();
    kernels::parallel::Pool pool(kernels::parallel::default_threads());
    py::dict counts;
    for (py::handle name : columns) {
        py::object column = column_of(name);
        const double deviation = py::float_(column.attr("std")("ddof"_a = 0)).cast<double>();
        if (!(deviation > 0.0)) {
            counts[name] = py::int_(0);
            continue;
        }
        const double mean =
            py::float_(stored ? column.attr("mean")() : dataset.attr("mean")(name)).cast<double>();
        counts[name] = py::int_(count_beyond(column, mean, deviation, bound, pool));
    }
    return counts;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for z-score outliers";
    data_quality::import_scan_names(m);
    bridge::import_names(m, "typing", {"Any", "Dict", "List", "Optional"});
    bridge::import_names(m, "tamrix_helmsy.core.calculation_handlers", {"get_calculation_handler"});
    bridge::import_names(m, "tamrix_helmsy.core.datasets.backend", {"DataBackend"});
    py::dict g = m.attr("__dict__");

    bridge::def(m, Function("calculate_outliers_per_feature",
                            "dataset, threshold: float, features: Optional[List[str]] = None")
                       .returns("Dict[str, int]")
                       .doc("Number of values per continuous column whose z-score is above the "
                            "threshold.")
                       .impl([g](py::object dataset, py::object threshold, py::object features) {
                           return calculate_outliers_per_feature(g, dataset, threshold, features);
                       }));

    const char *scan_name = "outlier_scan";
    py::object classmethod = bridge::builtin("classmethod");
    py::object configured = m.attr("use_config_section_for_missing_args")(scan_name);

    ClassDef("OutlierScan")
        .bases("AbstractSnapshotScan")
        .doc("Flags the continuous columns of the base dataset that hold z-score outliers.")
        .attr("SCAN_NAME", py::str(scan_name))
        .attr("DEFAULT_OUTLIER_THRESHOLD", py::float_(3.0))
        .attr("log", m.attr("logging").attr("getLogger")(scan_name))
        .decorated(
            Function("execute", "cls, *, snapshot, threshold: float = 3.0, "
                                "features: Optional[List[str]] = None, **kwargs")
                .returns("ScanResult")
                .impl([g](py::object cls, py::object snapshot, py::object threshold,
                          py::object features, py::dict) {
                    py::object log = cls.attr("log");
                    log.attr("info")("Calculating number of outliers (using zscore) for the base "
                                     "dataset of snapshot " +
                                     bridge::str(snapshot.attr("name")) + ".");
                    py::object counts = g["calculate_outliers_per_feature"](
                        snapshot.attr("dataset"), threshold, "features"_a = features);
                    log.attr("info")("Number of outliers per feature =  " + bridge::str(counts));
                    py::object segment = data_quality::all_segment(g, {kIssueName});
                    py::tuple interval = py::make_tuple(0, threshold);
                    py::object aggregate =
                        g["IssueAggregate"]("name"_a = kIssueName, "threshold"_a = interval);
                    py::object builder = g["IssueBuilder"]();
                    py::list issues;
                    for (py::handle name : counts) {
                        py::object count = counts[name];
                        if (bridge::compare(count, py::int_(0), Py_GT)) {
                            data_quality::report_issue(builder, aggregate, issues, kIssueName, name,
                                                       count, interval);
                        } else {
                            aggregate.attr("add_issue_tested")();
                        }
                    }
                    log.attr("info")("Found " + std::to_string(py::len(issues)) +
                                     " features with outliers using zscore with threshold " +
                                     bridge::str(threshold) + ".");
                    py::list aggregates;
                    aggregates.append(aggregate);
                    return data_quality::one_segment_result(g, segment, issues, aggregates);
                }),
            {configured, classmethod})
        .classmethod(abstract_scan::scan_type_method(g, "OUTLIER"))
        .classmethod(abstract_scan::scan_name_method())
        .classmethod(abstract_scan::description_method(
            "Scan for outliers using zscore. This scans the base dataset for "
            "featureswhich have outliers. An outlier is defined as a feature "
            "sample which hasa zscore above the specified threshold."))
        .classmethod(Function("get_scan_parameters", "cls")
                         .returns("Dict[str, Any]")
                         .impl([](py::object cls) {
                             return py::dict("threshold"_a = cls.attr("DEFAULT_OUTLIER_THRESHOLD"),
                                             "features"_a = py::none());
                         }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.outlier_scans", bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::outlier_scans
