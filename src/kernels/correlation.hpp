// Each column's share of SciPy's pairwise correlations, done once per column; no Python.
//
// `scipy.stats.pearsonr(x, y)` centres both columns on their means and scales them to unit
// length before it takes their dot product; `scipy.stats.spearmanr(x, y)` ranks both columns,
// and `np.corrcoef` centres the ranks before it takes the dot products of the pair. Only the dot
// product depends on the pair. These functions do the rest, column by column, with the
// operations NumPy applies, in NumPy's order (pairwise sums as `np.add.reduce` adds a
// contiguous float64 array, every operation rounded on its own), so the values they leave are
// bit for bit those that SciPy hands to the dot product. The caller takes the dot products
// with NumPy itself, whose BLAS order no plain loop reproduces.
//
// Input: a column's values as float64, NaN for a missing value. Columns are independent; the
// caller may prepare several at once on separate threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kernels::correlation {

// A strided column of a NumPy buffer: kind 'f' (float64 only), 'i', 'u' (1 to 8 bytes) or 'b'.
struct Strided {
    const char *data = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride = 0; // in bytes
    char kind = 0;
    std::size_t itemsize = 0;
};

// Copies `column` into `out` as float64 (NumPy's cast). False when an integer does not convert
// exactly (beyond 2^53 in size): ranks and constancy could then differ between the column's
// own type and float64, so such a column takes the library's own road.
bool to_float64(const Strided &column, std::span<double> out);

// What a column brings to each of its pairs.
struct Prepared {
    bool constant = false;      // every value equals the first one (a NaN never does)
    bool has_nan = false;       // at least one NaN
    bool near_constant = false; // Pearson: the spread is tiny beside the mean (SciPy warns)
    // False when NumPy would meet an infinity on the way (an infinite value, or an overflow
    // while centring) and warn: the caller then leaves the column's pairs to SciPy itself.
    bool usable = true;
};

// Pearson: `out` = (x - mean) / (xmax * ||(x - mean) / xmax||), xmax = max |x - mean|, exactly
// as `pearsonr` scales each input before its `vecdot`. Left unwritten for a constant column or
// one with NaN (their pairs are NaN). `near_threshold` is SciPy's eps ** 0.75.
Prepared pearson_prepare(std::span<const double> x, std::span<double> out, double near_threshold);

// Spearman: `out` = average ranks (`scipy.stats.rankdata`, method "average") minus their mean,
// the rows `np.cov` multiplies. Left unwritten for a constant column or one with NaN.
// `order` is scratch space, resized as needed.
Prepared spearman_prepare(std::span<const double> x, std::span<double> out,
                          std::vector<std::pair<double, std::size_t>> &order);

// `rankdata(x, method="average")` of values without NaN: 1 for the smallest, ties sharing the
// mean of their ordinal ranks.
void average_ranks(std::span<const double> x, std::span<double> ranks,
                   std::vector<std::pair<double, std::size_t>> &order);

// The correlation of two prepared Spearman columns from the 2 x 2 product `np.cov` makes of
// them (c00, c10, c11 before its division by n - 1), as `np.corrcoef` finishes it: scaled by
// 1 / (n - 1), divided by both deviations, clipped to [-1, 1].
double spearman_finish(double c00, double c10, double c11, std::size_t n);

// The Pearson correlation from the dot product of two prepared columns: clipped to [-1, 1]
// and, for two values, rounded to -1, 0 or 1 as `pearsonr` does.
double pearson_finish(double dot, std::size_t n);

} // namespace kernels::correlation
