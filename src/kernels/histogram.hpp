// Histogram counting over plain buffers; no Python anywhere below this folder.
//
// Bucket membership is NumPy's for an array of edges (np.histogram, np.digitize), so counts
// made here equal the ones NumPy gives for the same values and edges. Integer values are
// compared with the edges as doubles, as NumPy compares them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/parallel.hpp"

namespace kernels::histogram {

// Counts `values` into the bins given by ascending `edges` (n + 1 edges make n bins) with
// NumPy's rule: every bin is half-open [a, b) except the last, which is closed [a, b]; of equal
// edges the value goes to the bin after the last of them. NaN values and values outside
// [edges.front(), edges.back()] are not counted. Spread over `pool` when one is given.
template <class T>
std::vector<std::int64_t> counts(std::span<const T> values, std::span<const double> edges,
                                 parallel::Pool *pool = nullptr);

// The number of `edges` (ascending) that are less than or equal to each value, NumPy's
// np.digitize(values, edges) (0 below the first edge, edges.size() at or above the last), plus
// `shift`. NaN values get `missing`.
template <class T>
void digitize(std::span<const T> values, std::span<const double> edges, std::span<std::int32_t> out,
              std::int32_t missing, parallel::Pool *pool = nullptr, std::int32_t shift = 0);

// The same counts for `bins` equal-width bins over [low, high]: one multiplication per value
// instead of a search. Falls back to the edge search near bin borders so that results equal
// `counts`.
std::vector<std::int64_t> equal_width_counts(std::span<const double> values, double low,
                                             double high, std::size_t bins);

// Bin edges NumPy gives for `bins` equal-width bins over [low, high] (np.linspace).
std::vector<double> equal_width_edges(double low, double high, std::size_t bins);

// What one pass over a numeric column tells the summary histogram: NaN is skipped, infinities
// are only counted, and the distinct finite values are followed up to `distinct_limit` (past
// it, `distinct` is distinct_limit + 1 and `integral` no longer tracked).
struct ColumnSummary {
    std::size_t finite = 0;
    std::size_t neg_inf = 0;
    std::size_t pos_inf = 0;
    double min = 0.0; // of the finite values (meaningless when finite == 0)
    double max = 0.0;
    std::size_t distinct = 0;
    bool integral = true; // every distinct finite value is a whole number
};

ColumnSummary summarize(std::span<const double> values, std::size_t distinct_limit);

// Counts of the finite values in right-closed bins over ascending `edges`: bin i holds
// (edges[i], edges[i + 1]], and the first bin also edges[0] itself, as the frame library cuts
// with its lowest edge included. Other values are not counted.
std::vector<std::int64_t> right_closed_counts(std::span<const double> values,
                                              std::span<const double> edges);

} // namespace kernels::histogram
