// The two-sample Kolmogorov-Smirnov statistic without sorting the samples; no Python.
//
// Both samples are counted on fine bins of their common range. The distribution functions are
// then known exactly at every bin's end, which bounds how far apart they can be inside it; only
// the few bins where the largest gap can lie are ordered value by value.
#pragma once

#include <span>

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

} // namespace kernels::ks
