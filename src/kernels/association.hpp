// Association statistics between two features, over plain float64 arrays; no Python.
//
// Inputs are contiguous float64 values; a missing value is NaN. Nothing here allocates Python
// objects or takes locks, so the callers run these with the interpreter lock released. Sums are
// plain left-to-right loops (the two-pass Pearson coefficient, the chi-squared cells), except the
// per-group rank sums of the Kruskal-Wallis statistic, which add as NumPy's `sum` adds.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kernels::association {

// Dense ranks from 1.0: values in ascending order (NaN after every number), the rank growing by
// 1.0 whenever a value differs from the one before it, so ties share a rank and every NaN gets a
// rank of its own. `values` must not be empty; `ranks` has its size.
void dense_ranks(std::span<const double> values, std::span<double> ranks);

// The two-pass product-moment coefficient over the first x.size() values of both arrays (y must
// hold at least as many); 0.0 when the square root of the product of the two sums of squared
// deviations is 0. x must not be empty.
double pearson(std::span<const double> x, std::span<const double> y);

// Pearson's coefficient of the dense ranks of x and y (equal, non-zero lengths).
double spearman(std::span<const double> x, std::span<const double> y);

// Every element (i, j) of the Spearman matrix of `n_vars` columns of `n_rows` values each, laid
// out one column after the other in `columns`; `out` receives n_vars * n_vars values row-major.
// Each column is ranked once. n_rows must be at least 1 when n_vars is.
void spearman_matrix(std::span<const double> columns, std::size_t n_rows, std::size_t n_vars,
                     std::span<double> out);

// Pearson's chi-squared statistic of independence of a rows x cols table (row-major), without
// continuity correction; cells whose expected count is not above 0 add nothing.
double chi_squared(std::span<const double> cells, std::size_t rows, std::size_t cols);

// Cramér's V with Bergsma's bias correction of a rows x cols table (row-major); 0.0 when the
// total is at most 1 or the corrected denominator is not above 0.
double cramers_v(std::span<const double> cells, std::size_t rows, std::size_t cols);

// The Kruskal-Wallis H statistic without tie correction, from the ranks of all values (the groups
// one after the other) and each group's size: 12 / (N (N + 1)) * sum(R_g^2 / n_g) - 3 (N + 1).
double kruskal_h(std::span<const double> ranks, std::span<const std::size_t> group_sizes);

} // namespace kernels::association
