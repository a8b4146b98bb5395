// The statistics of the data differential, shared by the class that publishes them one by one
// and by the chain walks that compare every captured frame with its parent.
//
// A walk meets most frames twice (as a child and as the next step's parent) and the raw
// statistics and the differences read the same per-frame values, so a walk hands a `FrameMemo`
// to every call: each statistic of one frame is computed once per walk and the same object is
// reused wherever it is needed. Without a memo every call computes afresh.
#pragma once

#include <string>

#include "bridge/py.hpp"

namespace tamrix_helmsy::engine::rca::data_diff::data_differential {

namespace py = pybind11;

// Per-frame statistics of one walk, keyed by the frame's identity and the statistic's name. The
// memo keeps the frames alive, so an identity is never reused while the memo lives.
class FrameMemo {
public:
    // The value kept for the frame, the statistic and its argument, or an empty object.
    py::object find(py::handle frame, const char *kind, py::handle argument) const;
    void keep(py::handle frame, const char *kind, py::handle argument, py::handle value);

private:
    py::dict values_;
};

py::object calc_moments(py::handle df, py::handle exclude_col, FrameMemo *memo);
py::object calc_mi(py::handle df, py::handle label_col, py::handle discrete_features,
                   FrameMemo *memo);
py::object calc_corr_matrix(py::handle df, py::handle exclude_col, FrameMemo *memo);
py::object calc_corr_det_val(py::handle df, py::handle exclude_col, FrameMemo *memo);

py::object diff_moments(py::handle child, py::handle parent, py::handle exclude_col,
                        FrameMemo *memo);
py::object diff_mi(py::handle child, py::handle parent, py::handle label_col, FrameMemo *memo);
py::object diff_corr_matrix(py::handle child, py::handle parent, py::handle exclude_col,
                            FrameMemo *memo);
py::object diff_corr_det(py::handle child, py::handle parent, py::handle exclude_col,
                         FrameMemo *memo);
py::object corr_avg_distance(py::handle child, py::handle parent, py::handle exclude_col,
                             FrameMemo *memo);
py::object diff_cv(py::handle child, py::handle parent, py::handle exclude_col, py::handle alpha,
                   FrameMemo *memo);
py::object diff_target_corr_fisher(py::handle child, py::handle parent, py::handle target);

// Two-sided p-value of a z statistic under the standard normal distribution.
py::object two_sided_p(py::handle z);

} // namespace tamrix_helmsy::engine::rca::data_diff::data_differential
