// The array and frame libraries as module files use them: imported on first use (never when the
// extension loads), and the text of a histogram bin key that several modules share.
#pragma once

#include "bridge/py.hpp"

namespace bridge {

namespace py = pybind11;

// The numpy and pandas modules.
py::object numpy();
py::object pandas();

// The text of a histogram bin key: for a pandas Interval, its midpoint rounded to a whole number
// with `use_int_bins`, else its left bound rounded to two places (Python's rounding, ties to
// even); any other key as its text.
py::object str_index(py::object index, py::object use_int_bins);

} // namespace bridge
