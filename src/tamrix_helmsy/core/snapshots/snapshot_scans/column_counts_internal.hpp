// Cell counts over the columns of a snapshot's pandas dataset, shared by the missing-data and
// sparsity scans: both count the cells that are null or equal to the number 0.
#pragma once

#include <cstddef>

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::snapshots::snapshot_scans::missing_data_scans {

namespace py = pybind11;

// Null-or-zero count of one column (a pandas Series). Plain NumPy numbers and booleans are
// counted natively without the GIL; other columns as pandas' `isna() | eq(0)` decides.
std::size_t null_or_zero_count(py::handle column);

// The columns of every feature and of the target (last), over all splits, joined by row label.
struct Columns {
    py::list names;
    py::list series;
    std::size_t rows = 0;
};

// `features` None: every feature column and the target; otherwise the named columns.
Columns columns_to_measure(py::object dataset, py::object features);

} // namespace tamrix_helmsy::core::snapshots::snapshot_scans::missing_data_scans
