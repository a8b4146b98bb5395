// tamrix_helmsy.core.snapshots.snapshot_scans.concept_drift_metrics_scan: the concept drift
// scan, a change between two datasets in how the target depends on each feature.
//
// For every feature, both datasets give the distribution of the target's classes within each
// category or quantile bin of the feature (tables computed once per scan, natively); every
// selected concept drift measure compares the two distributions of each category or bin, and
// the largest comparison is the feature's value for that measure. A binned target fills its
// bins differently in the two datasets, so the two tables of a feature are laid on the target
// classes of both before they are compared: a class one dataset lacks is a row of zeros there.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "bridge/registry.hpp"
#include "bridge/toolkit.hpp"
#include "tamrix_helmsy/core/datasets/utils_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/abstract_scan_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/drift_road_internal.hpp"
#include "tamrix_helmsy/core/snapshots/snapshot_scans/drift_threshold.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::concept_drift_metrics_scan {

namespace py = pybind11;
using namespace pybind11::literals;
using bridge::ClassDef;
using bridge::Function;
namespace threshold = drift_threshold;

namespace {

constexpr const char *kNoDatasets = "A concept drift scan requires a snapshot with a dataset and "
                                    "a matching comparison dataset.";
constexpr const char *kNoMeasures = "No appplicable concept drift measures available.";

// A table laid on `rows` (ascending target class ids): its own rows where it has the class,
// zeros elsewhere.
py::object aligned(py::object table, const std::vector<std::size_t> &own,
                   const std::vector<std::size_t> &rows) {
    if (own == rows) {
        return table;
    }
    py::object np = bridge::import_module("numpy");
    py::tuple shape = table.attr("shape");
    py::object out = np.attr("zeros")(py::make_tuple(rows.size(), shape[1]));
    for (std::size_t r = 0; r < own.size(); ++r) {
        const auto at = std::lower_bound(rows.begin(), rows.end(), own[r]) - rows.begin();
        out[py::int_(at)] = table[py::int_(r)];
    }
    return out;
}

// The SciPy function behind a built-in concept measure that takes whole tables, or None. One
// call over many class columns (the tables transposed and stacked, so that each column's values
// lie together as a lone column's do, and reduced along axis 1) gives each column the value one
// call per column gives it: its steps are elementwise, and every sum runs over one column's
// values in their order.
py::object whole_table_function(py::handle measure) {
    py::object measures = bridge::import_module("tamrix_helmsy.core.measures.drift_measures");
    if (measure.is(measures.attr("kl_divergence"))) {
        return bridge::import_attr("scipy.stats", "entropy");
    }
    if (measure.is(measures.attr("jensen_shannon_distance"))) {
        return bridge::import_attr("scipy.spatial.distance", "jensenshannon");
    }
    return py::none();
}

py::object calculate_concept_drift_measures(py::object snapshot, py::object functions,
                                            py::object log, py::object number_of_bins) {
    py::dict result = drift_road::concept_distances(
        snapshot.attr("dataset"), snapshot.attr("comparison_dataset"), functions, number_of_bins,
        drift_road::Largest::MissingAsZero);
    log.attr("info")("Calculated concept drift measures.");
    return result;
}

} // namespace

void init(bridge::Module &m) {
    m.attr("__doc__") = "Snapshot scan for concept drift";
    metric_threshold::import_scan_names(m, "tamrix_helmsy.core.measures", "CONCEPT_DRIFT_MEASURES",
                                        "DriftMeasure");
    bridge::import_names(m, "tamrix_helmsy.core.datasets.utils", {"calculate_conditional_probs"});
    bridge::import_names(m, "tamrix_helmsy.core.issues", {"IssueAggregate"});
    py::dict g = m.attr("__dict__");

    threshold::def_threshold_functions(m, "concept_drift");
    bridge::def(m, Function("calculate_concept_drift_measures",
                            "snapshot, drift_functions: List[Callable[..., DriftMeasure]], log, "
                            "number_of_bins: int = 10, **kwargs")
                       .returns("Dict[str, Dict[str, float]]")
                       .doc("Per feature and measure, the largest comparison of the target's "
                            "distribution within a category or bin of the feature between the "
                            "base and the comparison dataset.")
                       .impl([](py::object snapshot, py::object functions, py::object log,
                                py::object bins, py::dict) {
                           return calculate_concept_drift_measures(snapshot, functions, log, bins);
                       }));

    const char *scan_name = "scan_concept_drift_metrics";
    ClassDef("ConceptDriftMetricScan")
        .bases("AbstractSnapshotScan")
        .doc("Class for concept drift metrics snapshot scans.")
        .attr("SCAN_NAME", py::str(scan_name))
        .attr("log", m.attr("logging").attr("getLogger")(scan_name))
        .decorated(
            Function("execute",
                     "cls, *, snapshot, "
                     "thresholds: Optional[Dict[str, Tuple[float, float]]] = None, "
                     "concept_drift_measures: Optional[List[str]] = None, "
                     "ignore_lower_threshold: Optional[bool] = None, "
                     "ignore_upper_threshold: Optional[bool] = None, "
                     "issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, number_of_bins: int = 10, "
                     "**kwargs")
                .returns("ScanResult")
                .impl([g](py::object cls, py::object snapshot, py::object thresholds,
                          py::object names, py::object ignore_lower, py::object ignore_upper,
                          py::object limit, py::object bins, py::dict kwargs) {
                    py::object log = cls.attr("log");
                    log.attr("info")("Starting scan execution.");
                    if (snapshot.attr("dataset").is_none() ||
                        snapshot.attr("comparison_dataset").is_none()) {
                        bridge::raise_value_error(kNoDatasets);
                    }
                    py::list selected = threshold::select(g["CONCEPT_DRIFT_MEASURES"], names);
                    if (py::len(selected) == 0) {
                        bridge::raise_value_error(kNoMeasures);
                    }
                    log.attr("info")("Calculating concept drift metrics for dataset.");
                    py::dict call_kwargs;
                    call_kwargs["snapshot"] = snapshot;
                    call_kwargs["drift_functions"] = selected;
                    call_kwargs["log"] = log;
                    call_kwargs["number_of_bins"] = bins;
                    py::object calculated = threshold::call_with_extras(
                        g["calculate_concept_drift_measures"], "calculate_concept_drift_measures",
                        call_kwargs, kwargs);
                    log.attr("info")("Computed concept drift metrics for the snapshot " +
                                     bridge::str(calculated) + ".");
                    log.attr("debug")("Metrics = " + bridge::str(calculated));
                    py::object tested = cls.attr("test_metrics")(
                        "drift_measures"_a = selected, "calculated_measures"_a = calculated,
                        "threshold_lookup"_a = thresholds,
                        "ignore_thresholds"_a = py::make_tuple(ignore_lower, ignore_upper));
                    log.attr("info")("Completed scan execution.");
                    return threshold::cut(tested, limit);
                }),
            {m.attr("use_config_section_for_missing_args")(scan_name),
             bridge::builtin("classmethod")})
        .classmethod(abstract_scan::scan_type_method(g, "DRIFT_METRICS"))
        .classmethod(abstract_scan::scan_name_method())
        .classmethod(abstract_scan::description_method(
            "Scan for concept drift issues. This scans for issues in drift of a "
            "feature between the base dataset and a comparison dataset."))
        .classmethod(
            Function("get_scan_parameters", "cls").returns("Dict[str, Any]").impl([g](py::object) {
                return threshold::measure_scan_parameters(g["CONCEPT_DRIFT_MEASURES"],
                                                          "concept_drift_measures");
            }))
        .staticmethod(
            Function("test_metrics",
                     "drift_measures: List[Callable[..., DriftMeasure]], "
                     "calculated_measures: Dict[str, Dict[str, float]], "
                     "threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None, "
                     "ignore_thresholds: Tuple[bool, bool] = (False, False)")
                .returns("ScanResult")
                .doc("Tests every feature's value of every measure against the measure's "
                     "interval: one segment 'all', an issue per value outside, the aggregates.")
                .impl([](py::object measures, py::object calculated, py::object lookup,
                         py::object ignore) {
                    return threshold::test(measures, threshold::feature_values(calculated, false),
                                           lookup, ignore, "concept_drift");
                }))
        .build(m);
}

static bridge::ModuleRegistration registration{
    "tamrix_helmsy.core.snapshots.snapshot_scans.concept_drift_metrics_scan",
    bridge::ModuleKind::Module, &init};

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::concept_drift_metrics_scan

namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_road {

using namespace concept_drift_metrics_scan;

py::dict concept_distances(py::object base_dataset, py::object comparison_dataset,
                           py::object functions, py::object number_of_bins, Largest rule) {
    datasets::utils::ConditionalProbs probs =
        datasets::utils::conditional_probs(base_dataset, comparison_dataset, number_of_bins);
    std::vector<std::size_t> rows = probs.base_rows;
    rows.insert(rows.end(), probs.comparison_rows.begin(), probs.comparison_rows.end());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    // Every feature's two tables laid on those rows.
    struct Tables {
        py::object key;
        py::object base;
        py::object comparison;
        long columns = 0;
        long offset = 0; // of its first class column among all features' class columns
    };
    std::vector<Tables> features;
    py::list base_columns;
    py::list comparison_columns;
    long offset = 0;
    for (auto item : probs.tables) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item.second);
        Tables tables;
        tables.key = py::reinterpret_borrow<py::object>(item.first);
        tables.base = aligned(pair[0], probs.base_rows, rows);
        tables.comparison = aligned(pair[1], probs.comparison_rows, rows);
        tables.columns = py::tuple(tables.base.attr("shape"))[1].cast<long>();
        tables.offset = offset;
        offset += tables.columns;
        if (tables.columns > 0) {
            base_columns.append(tables.base.attr("T"));
            comparison_columns.append(tables.comparison.attr("T"));
        }
        features.push_back(std::move(tables));
    }

    // The built-in measures that take whole tables: one call over the class columns of all
    // features at once, one column per row.
    py::object np = bridge::import_module("numpy");
    std::vector<py::object> whole;
    for (py::handle measure : functions) {
        py::object function =
            rows.empty() || offset == 0 ? py::none() : whole_table_function(measure);
        if (!function.is_none()) {
            // In row order, so that NumPy sums each row's values one after another as it sums
            // a lone column (joined transposed tables would keep the columns' order).
            auto stacked = [&](py::list parts) {
                return np.attr("ascontiguousarray")(np.attr("concatenate")(parts));
            };
            function = function(stacked(base_columns), stacked(comparison_columns), "axis"_a = 1);
        }
        whole.push_back(function);
    }

    py::object all_rows = py::slice(py::none(), py::none(), py::none());
    py::dict result;
    for (const Tables &tables : features) {
        const long columns = tables.columns;
        py::dict inner;
        std::size_t index = 0;
        for (py::handle measure : functions) {
            const py::object &values = whole[index++];
            if (columns == 0) {
                // A feature without a single value in either dataset has nothing to compare.
                inner[measure.attr("__name__")] = py::float_(std::nan(""));
                continue;
            }
            auto column = [&](py::object table, long j) {
                return py::object(table[py::make_tuple(all_rows, j)]);
            };
            auto value_of = [&](long j) -> py::object {
                if (!values.is_none()) {
                    return values[py::int_(tables.offset + j)];
                }
                return measure(column(tables.base, j), column(tables.comparison, j)).attr("value");
            };
            py::object name;
            py::object running;
            if (!values.is_none()) {
                name = measure.attr("__name__");
                running = value_of(0);
            } else {
                py::tuple first = measure(column(tables.base, 0), column(tables.comparison, 0));
                name = first[0];
                running = first[1];
            }
            for (long j = 1; j < columns; ++j) {
                py::object value = value_of(j);
                if (rule == Largest::MissingAsZero && threshold::is_missing(value)) {
                    value = py::float_(0.0);
                }
                // Kept only while strictly greater, as max(value, running) keeps it.
                if (!(running > value)) {
                    running = value;
                }
            }
            inner[name] = running;
        }
        result[tables.key] = inner;
    }
    return result;
}

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_road
