// The binning behind the default histogram handler, shared with the drift measures' own
// histogram function (both compute the same shares for the same arguments).
#pragma once

#include "bridge/py.hpp"
#include "kernels/parallel.hpp"

namespace tamrix_helmsy::core::calculation_handlers {

namespace py = pybind11;

// `input` rescaled in place so that its smallest element becomes `min` and its largest `max`;
// returns `input`.
py::object scale_range(py::object input, py::object min, py::object max);

// Bucket shares of two samples over common buckets: (expected shares, new shares). Categorical
// samples get one bucket per distinct value in order of first appearance (lists of floats);
// numeric samples get buckets between `breakpoints`, or between edges computed over both
// samples (NumPy arrays of floats). `scale_range` rescales the percentage grid to equal-width
// edges. A sample without values gives an empty list.
py::object histogram_shares(py::object expected_dist, py::object new_dist,
                            py::object number_of_bins, py::object bucket_type,
                            py::object is_categorical, py::object breakpoints,
                            py::object scale_range);

// Bucket counts of a sample over ascending edges divided by the sample's length (NaN and
// values outside the edges count only in the length): NumPy's histogram shares, counted
// natively for plain float64 and int64 buffers, on `pool` when one is given.
py::object numeric_shares(py::handle sample, py::handle edges,
                          kernels::parallel::Pool *pool = nullptr);

} // namespace tamrix_helmsy::core::calculation_handlers
