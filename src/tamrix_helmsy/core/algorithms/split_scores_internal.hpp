// The side-size rule by which every scoring tree turns the scores of a split's two sides into
// the split's score, shared by the trees over feature tables and over datasets.
#pragma once

#include "bridge/py.hpp"

namespace tamrix_helmsy::core::algorithms {

namespace py = pybind11;

// Both sides with at least `min_samples` rows, or both with fewer: the other side's score where
// one is None, else the larger (maximize) or smaller score, the right one only when it compares
// strictly better, so equal scores and NaN keep the left. Otherwise the score of the side that
// reaches `min_samples`.
inline py::object combine_sides(py::handle tree, py::object left, py::object right,
                                py::handle left_rows, py::handle right_rows) {
    py::object m = tree.attr("min_samples");
    const bool left_large = bridge::compare(left_rows, m, Py_GE);
    const bool right_large = bridge::compare(right_rows, m, Py_GE);
    if (left_large == right_large) {
        if (left.is_none()) {
            return right;
        }
        if (right.is_none()) {
            return left;
        }
        const bool maximize = bridge::truthy(tree.attr("maximize"));
        return bridge::compare(right, left, maximize ? Py_GT : Py_LT) ? right : left;
    }
    return left_large ? left : right;
}

} // namespace tamrix_helmsy::core::algorithms
