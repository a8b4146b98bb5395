// Histogram counting over plain buffers; no Python anywhere below this folder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kernels::histogram {

// Counts `values` into the bins given by ascending `edges` (n + 1 edges make n bins) with
// NumPy's rule: every bin is half-open [a, b) except the last, which is closed [a, b].
// NaN values and values outside [edges.front(), edges.back()] are not counted.
std::vector<std::int64_t> counts(std::span<const double> values, std::span<const double> edges);

// The same for `bins` equal-width bins over [low, high]: one multiplication per value instead of
// a search. Falls back to the edge search near bin borders so that results equal `counts`.
std::vector<std::int64_t> equal_width_counts(std::span<const double> values, double low,
                                             double high, std::size_t bins);

// Bin edges NumPy gives for `bins` equal-width bins over [low, high] (np.linspace).
std::vector<double> equal_width_edges(double low, double high, std::size_t bins);

} // namespace kernels::histogram
