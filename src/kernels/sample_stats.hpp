// Statistics of numeric samples as NumPy and pandas compute them, bit for bit; no Python.
//
// The drift measures compare a base and a comparison column; their statistics are those of the
// two columns taken together. A Chain reads both buffers as one sample, so nothing is joined or
// copied, and every function below gives exactly the number that NumPy or pandas would give on
// the joined float64 array: sums in NumPy's pairwise order, pandas' two-pass deviation, NumPy's
// linear quantiles. Order statistics come from counts on fine bins: only the few bins that hold
// a wanted rank are ordered, never the whole sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kernels/chain.hpp"
#include "kernels/parallel.hpp"

namespace kernels::sample_stats {

struct Summary {
    std::size_t size = 0;                                  // values, NaN included
    std::size_t missing = 0;                               // NaN values
    double min = std::numeric_limits<double>::infinity();  // of the values that are not NaN
    double max = -std::numeric_limits<double>::infinity(); // (inf and -inf when there is none)
    bool integral = true; // every value that is not NaN is a whole number below 2^53 in size

    std::size_t present() const { return size - missing; }
    void merge(const Summary &other);
};

template <class T> Summary summarize(const Chain<T> &values, parallel::Pool *pool = nullptr);

// One pass for what the pooled statistics of several parts start from: each part's summary,
// and nan_sum of the joined sample.
struct Moments {
    std::vector<Summary> parts;
    double nan_sum = 0.0;

    Summary joined() const;
};
template <class T> Moments moments(const Chain<T> &values, parallel::Pool *pool = nullptr);

// np.add.reduce of the joined sample as float64 with NaN read as 0: NumPy's pairwise summation
// in NumPy's order.
template <class T> double nan_sum(const Chain<T> &values, parallel::Pool *pool = nullptr);

// pandas' standard deviation with ddof 0 of the joined sample, NaN left out (what
// `Series.std(ddof=0)` gives after `pd.concat` of the parts); NaN when no value is left.
// `summary` is the sample's own. Finite values whose squares leave the range of doubles (beyond
// about 1e154) get the deviation of the values scaled by a power of two, scaled back: finite
// where pandas' would be infinite.
template <class T>
double pooled_std(const Chain<T> &values, const Summary &summary, parallel::Pool *pool = nullptr);
// The same from the sample's moments (one pass fewer).
template <class T>
double pooled_std(const Chain<T> &values, const Moments &moments, parallel::Pool *pool = nullptr);

// The values at the given 0-based ranks of the sample's values that are not NaN, sorted
// ascending; every rank must be below summary.present().
template <class T>
std::vector<T> order_statistics(const Chain<T> &values, const Summary &summary,
                                std::span<const std::size_t> ranks, parallel::Pool *pool = nullptr);

// np.quantile of the sample's values that are not NaN at `levels` (NumPy's default linear
// method, results as float64); all NaN when no value is left.
template <class T>
std::vector<double> quantiles(const Chain<T> &values, const Summary &summary,
                              std::span<const double> levels, parallel::Pool *pool = nullptr);

} // namespace kernels::sample_stats
