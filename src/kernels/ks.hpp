// The two-sample Kolmogorov-Smirnov statistic without sorting the samples; no Python.
//
// Both samples are counted on fine bins of their common range. The distribution functions are
// then known exactly at every bin's end, which bounds how far apart they can be inside it; only
// the few bins where the largest gap can lie are ordered value by value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/parallel.hpp"
#include "kernels/sample_stats.hpp"

namespace kernels::ks {

// SciPy's two-sided ks_2samp statistic: the largest |c1/n1 - c2/n2| over every value x of
// either sample, c1 and c2 the numbers of values of each sample at or below x, each share
// rounded to a double as SciPy rounds it. Neither sample may be empty or hold NaN; `both` is
// the summary of the two samples together.
template <class T>
double statistic(std::span<const T> a, std::span<const T> b, const sample_stats::Summary &both,
                 parallel::Pool *pool = nullptr);

// A whole sample ranked once, so that many parts of it can be compared with it: for every
// distinct value (rank 0 the smallest) the number of the sample's values at or below it.
struct RankedSample {
    std::int64_t size = 0;
    std::vector<std::int64_t> at_or_below;
};

// The counts of a sample given as one dense rank per value (0 <= rank < `distinct`).
RankedSample rank_counts(std::span<const std::int32_t> ranks, std::int32_t distinct);

// SciPy's two-sided ks_2samp statistic between the whole sample and a part of it, the part
// given as the ranks of its values in ascending order (repeats kept), not empty. Every value
// of the part is one of the whole's, so the distribution functions are compared at the whole's
// distinct values; between two values of the part the gap can only be largest at an end, so
// the work is one pass over the part.
double part_statistic(const RankedSample &whole, std::span<const std::int32_t> part);

// The statistic as SciPy's ks_2samp reports it for samples of `n1` and `n2` values in its
// automatic mode: when neither sample holds more than 10000 values it takes the exact road,
// which rounds the statistic to the nearest multiple of 1 / lcm(n1, n2) (halves to even).
double reported_statistic(double statistic, std::int64_t n1, std::int64_t n2);

} // namespace kernels::ks
