// Whole-column reads of the data-issue checks over the library's pandas datasets, shared by the
// dataset comparison and the check steps.
//
// A pandas dataset whose class keeps the library's own reading of a column is read straight
// from its stored columns, each column whole and once, by the native kernels; any other dataset
// is asked through its own methods, so that a class that changes how its data is read is heard.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "bridge/arrays.hpp"
#include "bridge/py.hpp"
#include "kernels/data_checks.hpp"
#include "kernels/parallel.hpp"

namespace tamrix_helmsy::core::pipelines::data_issues_pipeline::reads {

namespace py = pybind11;

// Whether `dataset` is a pandas dataset whose class takes every one of `methods` from the
// library's pandas dataset unchanged.
bool library_reads(py::handle dataset, std::initializer_list<const char *> methods);

// The column of a feature, or of the target, over all splits, as the dataset stores it.
py::object stored_column(py::handle dataset, py::handle name);

// (minimum, maximum) of each column with missing values left out, as NumPy's `min` and `max` of
// the column without its missing values give them; NaN for a column without values.
std::vector<std::pair<py::object, py::object>> column_ranges(const std::vector<py::object> &columns,
                                                             kernels::parallel::Pool *pool);

// The present values of `base` that `comparison` lacks and those of `comparison` that `base`
// lacks, each sorted ascending; values are told apart as dictionary keys are, and missing values
// take part in neither.
std::pair<py::list, py::list> category_differences(py::handle base, py::handle comparison,
                                                   kernels::parallel::Pool *pool);

// The positions as a NumPy int64 array.
py::object int_positions(const std::vector<std::size_t> &rows);

// The rows of the dataset's features and target at `positions`, side by side: the frame that the
// dataset's own checks read, for a few rows only (the column types, and so the values that a
// row-wise pass sees, are the whole frame's).
py::object features_and_target_rows(py::object dataset, py::object positions);

// The compared columns as the duplicate-row kernel reads them; the arrays they point into are
// held.
struct KeyColumns {
    std::vector<kernels::data_checks::KeyColumn> columns;
    std::vector<std::unique_ptr<bridge::ArrayView>> views;
    std::vector<std::vector<std::int32_t>> codes;
};

// The stored columns of `compared` (features or the target) as kernel keys: plain numbers read in
// place, other values as class codes (equal values, one code).
KeyColumns key_columns(py::object dataset, py::list compared, kernels::parallel::Pool *pool);

} // namespace tamrix_helmsy::core::pipelines::data_issues_pipeline::reads
