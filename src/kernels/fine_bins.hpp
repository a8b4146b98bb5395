// An order-preserving split of a numeric range into many small bins, for ordering statistics
// (ranks, the largest gap between two distribution functions) without sorting a whole sample:
// values are counted per bin, and only the bins where the answer can lie are looked into.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kernels/chain.hpp"
#include "kernels/parallel.hpp"
#include "kernels/sample_stats.hpp"

namespace kernels {

struct FineBins {
    double low = 0.0;
    double scale = 0.0;
    std::size_t count = 1;
    // Every bin holds one whole number: the values of a bin are all equal.
    bool exact = false;

    // About `wanted` bins over the summary's range; whole numbers over a narrower range get one
    // bin each. A range without width (or not finite) is one bin.
    static FineBins over(const sample_stats::Summary &summary, std::size_t wanted) {
        FineBins bins;
        bins.low = summary.min;
        const double width = summary.max - summary.min;
        if (!(width > 0) || !std::isfinite(width)) {
            bins.exact = summary.integral;
            return bins;
        }
        if (summary.integral && width < static_cast<double>(wanted)) {
            bins.exact = true;
            bins.scale = 1.0;
            bins.count = static_cast<std::size_t>(width) + 1;
            return bins;
        }
        bins.count = std::max<std::size_t>(wanted, 1);
        bins.scale = static_cast<double>(bins.count) / width;
        return bins;
    }

    // v <= w gives bin(v) <= bin(w): a rounded subtraction and a rounded product by a positive
    // factor both keep order, and so does the cut to an integer.
    std::size_t bin(double v) const {
        const double position = (v - low) * scale;
        if (!(position > 0)) {
            return 0;
        }
        return std::min(static_cast<std::size_t>(position), count - 1);
    }
};

// The values of the chain (NaN left out) whose bins are flagged, gathered per flagged bin.
template <class T>
std::vector<std::vector<T>> gather_bins(const Chain<T> &values, const FineBins &bins,
                                        const std::vector<std::int32_t> &slot, std::size_t slots,
                                        parallel::Pool *pool) {
    const std::size_t n = values.size();
    const std::size_t chunks = parallel::chunk_count(pool, n, std::size_t{1} << 16);
    std::vector<std::vector<std::vector<T>>> partial(chunks, std::vector<std::vector<T>>(slots));
    parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        values.runs(lo, hi, [&](const T *p, std::size_t k, std::size_t) {
            for (std::size_t i = 0; i < k; ++i) {
                const double v = static_cast<double>(p[i]);
                if (std::isnan(v)) {
                    continue;
                }
                const std::int32_t s = slot[bins.bin(v)];
                if (s >= 0) {
                    partial[c][static_cast<std::size_t>(s)].push_back(p[i]);
                }
            }
        });
    });
    std::vector<std::vector<T>> out(slots);
    for (auto &chunk : partial) {
        for (std::size_t s = 0; s < slots; ++s) {
            out[s].insert(out[s].end(), chunk[s].begin(), chunk[s].end());
        }
    }
    return out;
}

// Counts of the chain's values (NaN left out) per bin.
template <class T>
std::vector<std::int64_t> bin_counts(const Chain<T> &values, const FineBins &bins,
                                     parallel::Pool *pool) {
    const std::size_t n = values.size();
    const std::size_t chunks = parallel::table_chunk_count(pool, n, std::size_t{1} << 16);
    std::vector<std::vector<std::int64_t>> partial(chunks);
    parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::vector<std::int64_t> local(bins.count, 0);
        values.runs(lo, hi, [&](const T *p, std::size_t k, std::size_t) {
            for (std::size_t i = 0; i < k; ++i) {
                const double v = static_cast<double>(p[i]);
                if (v == v) {
                    ++local[bins.bin(v)];
                }
            }
        });
        partial[c] = std::move(local);
    });
    return parallel::sum_tables(pool, partial, bins.count);
}

} // namespace kernels
