// Per-value anomaly scores of one numeric column; no Python here.
//
// Input: the column as float64, NaN at each missing value. Output: one score per value, in
// order. Missing values never enter a mean, deviation, median or quartile.
#pragma once

#include <span>
#include <vector>

namespace kernels::anomaly {

// |x - mean| / sample standard deviation (divisor n - 1); a missing score (missing value, one
// present value, zero over zero) is 0.
std::vector<double> zscore(std::span<const double> values);

// |x - median| / median of |x - median| (not rescaled); a missing score is 0, a value off the
// median over a zero deviation is infinite.
std::vector<double> mad(std::span<const double> values);

// Distance outside the quartiles of the present values (NumPy's linear interpolation) in units
// of their range: 0 between the quartiles, bounds included. A missing value scores NaN; with
// no present value, or equal quartiles, zero over zero is NaN as well.
std::vector<double> iqr(std::span<const double> values);

// NumPy's quantile (method "linear") of ascending `sorted`, which must not be empty.
double quantile_sorted(std::span<const double> sorted, double q);

} // namespace kernels::anomaly
