#include "kernels/ks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/chain.hpp"
#include "kernels/fine_bins.hpp"

namespace kernels::ks {

namespace {

// About 16 values per bin, between 2^10 and 2^14 bins: the counts of a thread stay in its
// cache, and the few bins looked into hold a few hundred values at most.
std::size_t wanted_bins(std::size_t values) {
    std::size_t bins = 1024;
    while (bins < (std::size_t{1} << 14) && bins * 16 < values) {
        bins *= 2;
    }
    return bins;
}

} // namespace

template <class T>
double statistic(std::span<const T> a, std::span<const T> b, const sample_stats::Summary &both,
                 parallel::Pool *pool) {
    if (!(both.max > both.min)) {
        return 0.0; // one value only: both functions jump from 0 to 1 together
    }
    const double n1 = static_cast<double>(a.size());
    const double n2 = static_cast<double>(b.size());
    auto share1 = [n1](std::int64_t c) { return static_cast<double>(c) / n1; };
    auto share2 = [n2](std::int64_t c) { return static_cast<double>(c) / n2; };

    const Chain<T> first(a);
    const Chain<T> second(b);
    const FineBins bins = FineBins::over(both, wanted_bins(a.size() + b.size()));
    const std::vector<std::int64_t> counts1 = bin_counts(first, bins, pool);
    const std::vector<std::int64_t> counts2 = bin_counts(second, bins, pool);

    // The gap at the last value of each bin is a gap at a value of the samples.
    double found = 0.0;
    {
        std::int64_t c1 = 0;
        std::int64_t c2 = 0;
        for (std::size_t k = 0; k < bins.count; ++k) {
            if (counts1[k] + counts2[k] == 0) {
                continue;
            }
            c1 += counts1[k];
            c2 += counts2[k];
            found = std::max(found, std::fabs(share1(c1) - share2(c2)));
        }
    }
    // Inside a bin the gap is bounded by the counts before and after it; rounding keeps the
    // bound, since it is monotone. Bins whose bound exceeds what was found are looked into.
    std::vector<std::int32_t> slot(bins.count, -1);
    std::vector<std::pair<std::int64_t, std::int64_t>> before;
    {
        std::int64_t c1 = 0;
        std::int64_t c2 = 0;
        for (std::size_t k = 0; k < bins.count; ++k) {
            const std::int64_t k1 = counts1[k];
            const std::int64_t k2 = counts2[k];
            if (!bins.exact && k1 + k2 > 1) {
                const double up = share1(c1 + k1) - share2(c2);
                const double down = share2(c2 + k2) - share1(c1);
                if (std::max(up, down) > found) {
                    slot[k] = static_cast<std::int32_t>(before.size());
                    before.emplace_back(c1, c2);
                }
            }
            c1 += k1;
            c2 += k2;
        }
    }
    if (before.empty()) {
        return found;
    }
    auto values1 = gather_bins(first, bins, slot, before.size(), pool);
    auto values2 = gather_bins(second, bins, slot, before.size(), pool);
    for (std::size_t s = 0; s < before.size(); ++s) {
        auto &v1 = values1[s];
        auto &v2 = values2[s];
        std::sort(v1.begin(), v1.end());
        std::sort(v2.begin(), v2.end());
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < v1.size() || j < v2.size()) {
            T x;
            if (j >= v2.size() || (i < v1.size() && v1[i] <= v2[j])) {
                x = v1[i];
            } else {
                x = v2[j];
            }
            while (i < v1.size() && v1[i] <= x) {
                ++i;
            }
            while (j < v2.size() && v2[j] <= x) {
                ++j;
            }
            const double gap = std::fabs(share1(before[s].first + static_cast<std::int64_t>(i)) -
                                         share2(before[s].second + static_cast<std::int64_t>(j)));
            found = std::max(found, gap);
        }
    }
    return found;
}

template double statistic<double>(std::span<const double>, std::span<const double>,
                                  const sample_stats::Summary &, parallel::Pool *);
template double statistic<std::int64_t>(std::span<const std::int64_t>,
                                        std::span<const std::int64_t>,
                                        const sample_stats::Summary &, parallel::Pool *);

} // namespace kernels::ks
