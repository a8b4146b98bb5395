// The measuring road of the drift scans, shared with the drift threshold pipelines: both compare
// a base and a comparison dataset with the same measures, so both take the same native road for
// the built-in measures (and the per-call road for any other), and give the same values.
#pragma once

#include <cstddef>
#include <memory>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_road {

namespace py = pybind11;

// One measuring run of drift measures over two datasets. The native road's threads are used
// when the further keywords are none that the built-in measures or their binning read with
// breakpoints given (those only a user's measure takes), and its shortcut to the pooled
// statistics when both datasets are plain pandas datasets.
class DriftRun {
public:
    DriftRun(py::object base, py::object comparison, py::object functions, py::object log,
             py::dict kwargs);
    ~DriftRun();
    DriftRun(const DriftRun &) = delete;
    DriftRun &operator=(const DriftRun &) = delete;

    const py::object &base() const;
    const py::object &comparison() const;
    bool debug() const;

    // Every measure's result (what the measure returns, a DriftMeasure for the registered ones)
    // for the column `name` (a feature, or the target) between its values a and b, in the order
    // of the measures. A continuous column's breakpoints are logged at debug level `logged`
    // times. With `later`, a Kolmogorov-Smirnov statistic is counted on a thread of its own
    // while further columns are measured, and its place in the list holds None until finish().
    py::list measure(py::object name, py::object a, py::object b, bool categorical,
                     std::size_t logged = 1, bool later = false);

    // Fills in the p-values of every list measure() gave with `later`.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// How the distances of a feature's classes make the feature's value for one concept drift
// measure: the largest of them, the running value kept only while it is strictly greater than
// the next one. `MissingAsZero` reads a missing distance as 0 first; `Plain` does not, so a NaN
// replaces the running value and is replaced by the next distance.
enum class Largest { MissingAsZero, Plain };

// Per feature (in the base dataset's feature order) and concept drift measure, the largest
// distance between the two datasets' distributions of the target within a class of the feature.
// The two tables of a feature are laid on the target classes of both datasets (a class one of
// them lacks is a row of zeros there). A feature without a class has NaN for every measure.
py::dict concept_distances(py::object base, py::object comparison, py::object functions,
                           py::object number_of_bins, Largest rule);

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::drift_road
