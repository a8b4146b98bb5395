#include "kernels/sample_stats.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernels/fine_bins.hpp"
#include "kernels/pairwise.hpp"

namespace kernels::sample_stats {

namespace {

constexpr double kExactLimit = 9007199254740992.0; // 2^53
constexpr std::size_t kBlock = 128;                // NumPy's pairwise block size
constexpr std::size_t kGrain = 1 << 16;

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

template <class T> double as_double(T v) { return static_cast<double>(v); }

// NumPy's pairwise summation of n transformed values; `load` fills a block of at most 128.
template <class Load> double pairwise(std::size_t lo, std::size_t n, const Load &load) {
    if (n > kBlock) {
        const std::size_t half = pairwise_half(n);
        return pairwise(lo, half, load) + pairwise(lo + half, n - half, load);
    }
    double a[kBlock];
    load(lo, n, a);
    return pairwise_block(a, n);
}

// The subtrees of the pairwise order down to `depth` levels, left to right.
void subtrees(std::size_t lo, std::size_t n, int depth,
              std::vector<std::pair<std::size_t, std::size_t>> &out) {
    if (depth == 0 || n <= kBlock) {
        out.emplace_back(lo, n);
        return;
    }
    const std::size_t half = pairwise_half(n);
    subtrees(lo, half, depth - 1, out);
    subtrees(lo + half, n - half, depth - 1, out);
}

double join(std::size_t n, int depth, const std::vector<double> &sums, std::size_t &next) {
    if (depth == 0 || n <= kBlock) {
        return sums[next++];
    }
    const std::size_t half = pairwise_half(n);
    const double left = join(half, depth - 1, sums, next);
    const double right = join(n - half, depth - 1, sums, next);
    return left + right;
}

template <class T> void summarize_run(const T *p, std::size_t k, Summary &s);

// np.add.reduce over the transformed joined sample: 0.0 plus the pairwise sum. The top levels of
// the tree are summed in parallel and joined in the same order, so the result does not depend
// on the number of threads. With `parts`, each part's summary is taken on the way.
template <class T, class F>
double reduce(const Chain<T> &values, const F &transform, parallel::Pool *pool,
              std::vector<Summary> *parts = nullptr) {
    const std::size_t n = values.size();
    int depth = 0;
    if (pool != nullptr && pool->size() > 1 && n >= 2 * kGrain) {
        while ((std::size_t{1} << depth) < static_cast<std::size_t>(pool->size()) * 4 &&
               (n >> depth) > kGrain) {
            ++depth;
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> trees;
    subtrees(0, n, depth, trees);
    std::vector<double> sums(trees.size(), 0.0);
    const std::size_t part_count = values.parts().size();
    std::vector<std::vector<Summary>> seen(parts != nullptr ? trees.size() : 0,
                                           std::vector<Summary>(part_count));
    auto task = [&](std::size_t k) {
        Summary *local = parts != nullptr ? seen[k].data() : nullptr;
        auto load = [&](std::size_t lo, std::size_t count, double *out) {
            values.part_runs(lo, lo + count,
                             [&](std::size_t part, const T *p, std::size_t m, std::size_t offset) {
                                 double *dst = out + (offset - lo);
                                 for (std::size_t i = 0; i < m; ++i) {
                                     dst[i] = transform(as_double(p[i]));
                                 }
                                 if (local != nullptr) {
                                     summarize_run(p, m, local[part]);
                                 }
                             });
        };
        sums[k] = pairwise(trees[k].first, trees[k].second, load);
    };
    if (pool != nullptr && trees.size() > 1) {
        pool->run(trees.size(), task);
    } else {
        for (std::size_t k = 0; k < trees.size(); ++k) {
            task(k);
        }
    }
    if (parts != nullptr) {
        parts->assign(part_count, Summary());
        for (const auto &local : seen) {
            for (std::size_t p = 0; p < part_count; ++p) {
                (*parts)[p].merge(local[p]);
            }
        }
    }
    std::size_t next = 0;
    return 0.0 + join(n, depth, sums, next);
}

template <class T> void summarize_run(const T *p, std::size_t k, Summary &s) {
    s.size += k;
    double low = s.min;
    double high = s.max;
    std::size_t missing = 0;
    bool integral = s.integral;
    for (std::size_t i = 0; i < k; ++i) {
        const double v = as_double(p[i]);
        if (v != v) {
            ++missing;
            continue;
        }
        low = v < low ? v : low;
        high = v > high ? v : high;
        // A whole number below 2^53 survives the round trip through a 64-bit integer.
        integral = integral && std::fabs(v) < kExactLimit &&
                   static_cast<double>(static_cast<std::int64_t>(v)) == v;
    }
    s.min = low;
    s.max = high;
    s.missing += missing;
    s.integral = integral;
}

} // namespace

void Summary::merge(const Summary &other) {
    size += other.size;
    missing += other.missing;
    min = std::min(min, other.min);
    max = std::max(max, other.max);
    integral = integral && other.integral;
}

template <class T> Summary summarize(const Chain<T> &values, parallel::Pool *pool) {
    const std::size_t n = values.size();
    const std::size_t chunks = parallel::chunk_count(pool, n, kGrain);
    std::vector<Summary> partial(chunks);
    parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        values.runs(lo, hi, [&](const T *p, std::size_t k, std::size_t) {
            summarize_run(p, k, partial[c]);
        });
    });
    Summary out;
    for (const auto &part : partial) {
        out.merge(part);
    }
    return out;
}

Summary Moments::joined() const {
    Summary out;
    for (const Summary &part : parts) {
        out.merge(part);
    }
    return out;
}

template <class T> Moments moments(const Chain<T> &values, parallel::Pool *pool) {
    Moments out;
    out.nan_sum = reduce(values, [](double v) { return v != v ? 0.0 : v; }, pool, &out.parts);
    return out;
}

template <class T> double nan_sum(const Chain<T> &values, parallel::Pool *pool) {
    return reduce(values, [](double v) { return std::isnan(v) ? 0.0 : v; }, pool);
}

namespace {

// pandas: the mean of the values with NaN as 0 over the count of the others, then the squared
// distances (NaN as 0 again), both summed by NumPy.
template <class T>
double deviation(const Chain<T> &values, std::size_t present, double sum, parallel::Pool *pool) {
    if (present == 0) {
        return nan();
    }
    const double count = static_cast<double>(present);
    const double avg = sum / count;
    const double squares = reduce(
        values,
        [avg](double v) {
            if (std::isnan(v)) {
                return 0.0;
            }
            const double d = avg - v;
            return d * d;
        },
        pool);
    return std::sqrt(squares / count);
}

// The deviation of values whose squares (or sum) leave the range of doubles: the same steps on
// the values scaled by a power of two, which is exact, and the result scaled back. Values within
// range never come here, so their deviation stays pandas' own.
template <class T>
double scaled_deviation(const Chain<T> &values, std::size_t present, const Summary &summary,
                        parallel::Pool *pool) {
    const double largest = std::max(std::fabs(summary.min), std::fabs(summary.max));
    if (present == 0 || !std::isfinite(largest) || largest == 0.0) {
        return nan();
    }
    int exponent = 0;
    std::frexp(largest, &exponent);
    const double factor = std::ldexp(1.0, -exponent);
    const double count = static_cast<double>(present);
    const double sum =
        reduce(values, [factor](double v) { return std::isnan(v) ? 0.0 : v * factor; }, pool);
    const double avg = sum / count;
    const double squares = reduce(
        values,
        [avg, factor](double v) {
            if (std::isnan(v)) {
                return 0.0;
            }
            const double d = avg - v * factor;
            return d * d;
        },
        pool);
    return std::ldexp(std::sqrt(squares / count), exponent);
}

template <class T>
double finite_deviation(const Chain<T> &values, std::size_t present, double sum,
                        const Summary &summary, parallel::Pool *pool) {
    const double found = deviation(values, present, sum, pool);
    if (std::isfinite(found) || present == 0 || !std::isfinite(summary.min) ||
        !std::isfinite(summary.max)) {
        return found;
    }
    return scaled_deviation(values, present, summary, pool);
}

} // namespace

template <class T>
double pooled_std(const Chain<T> &values, const Summary &summary, parallel::Pool *pool) {
    if (summary.present() == 0) {
        return nan();
    }
    return finite_deviation(values, summary.present(), nan_sum(values, pool), summary, pool);
}

template <class T>
double pooled_std(const Chain<T> &values, const Moments &moments, parallel::Pool *pool) {
    const Summary joined = moments.joined();
    return finite_deviation(values, joined.present(), moments.nan_sum, joined, pool);
}

template <class T>
std::vector<T> order_statistics(const Chain<T> &values, const Summary &summary,
                                std::span<const std::size_t> ranks, parallel::Pool *pool) {
    std::vector<T> out(ranks.size());
    if (ranks.empty()) {
        return out;
    }
    const std::size_t present = summary.present();
    const bool finite = std::isfinite(summary.min) && std::isfinite(summary.max);
    if (present <= 4096 || !finite) {
        std::vector<T> all;
        all.reserve(present);
        values.runs(0, values.size(), [&](const T *p, std::size_t k, std::size_t) {
            for (std::size_t i = 0; i < k; ++i) {
                if (!std::isnan(as_double(p[i]))) {
                    all.push_back(p[i]);
                }
            }
        });
        std::sort(all.begin(), all.end());
        for (std::size_t r = 0; r < ranks.size(); ++r) {
            out[r] = all[ranks[r]];
        }
        return out;
    }
    const FineBins bins = FineBins::over(summary, std::size_t{1} << 14);
    const std::vector<std::int64_t> counts = bin_counts(values, bins, pool);
    // For each rank: its bin and its place inside the bin.
    std::vector<std::size_t> bin_of(ranks.size());
    std::vector<std::size_t> place(ranks.size());
    std::vector<std::int32_t> slot(bins.count, -1);
    std::vector<std::size_t> slot_bin;
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        std::size_t before = 0;
        std::size_t b = 0;
        while (before + static_cast<std::size_t>(counts[b]) <= ranks[r]) {
            before += static_cast<std::size_t>(counts[b]);
            ++b;
        }
        bin_of[r] = b;
        place[r] = ranks[r] - before;
        if (slot[b] < 0 && !bins.exact) {
            slot[b] = static_cast<std::int32_t>(slot_bin.size());
            slot_bin.push_back(b);
        }
    }
    if (bins.exact) {
        // One whole number per bin: the bin gives the value.
        for (std::size_t r = 0; r < ranks.size(); ++r) {
            out[r] = static_cast<T>(bins.low + static_cast<double>(bin_of[r]));
        }
        return out;
    }
    std::vector<std::vector<T>> gathered = gather_bins(values, bins, slot, slot_bin.size(), pool);
    for (auto &bin_values : gathered) {
        std::sort(bin_values.begin(), bin_values.end());
    }
    for (std::size_t r = 0; r < ranks.size(); ++r) {
        out[r] = gathered[static_cast<std::size_t>(slot[bin_of[r]])][place[r]];
    }
    return out;
}

template <class T>
std::vector<double> quantiles(const Chain<T> &values, const Summary &summary,
                              std::span<const double> levels, parallel::Pool *pool) {
    const std::size_t n = summary.present();
    std::vector<double> out(levels.size(), nan());
    if (n == 0 || levels.empty()) {
        return out;
    }
    // NumPy: virtual index (n - 1) * q, its floor and the next index; at or past the last index
    // both neighbours are the last value (and the weight is taken against index -1).
    const double last = static_cast<double>(n - 1);
    std::vector<std::size_t> previous(levels.size()), next(levels.size());
    std::vector<double> gamma(levels.size());
    std::vector<std::size_t> ranks;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const double index = last * levels[k];
        double below = std::floor(index);
        if (index >= last) {
            previous[k] = next[k] = n - 1;
            below = -1.0;
        } else if (index < 0) {
            previous[k] = next[k] = 0;
            below = 0.0;
        } else {
            previous[k] = static_cast<std::size_t>(below);
            next[k] = previous[k] + 1;
        }
        gamma[k] = index - below;
        ranks.push_back(previous[k]);
        ranks.push_back(next[k]);
    }
    std::vector<std::size_t> wanted = ranks;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    const std::vector<T> found = order_statistics(values, summary, wanted, pool);
    auto value_at = [&](std::size_t rank) {
        return found[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), rank) -
                                              wanted.begin())];
    };
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const T a = value_at(previous[k]);
        const T b = value_at(next[k]);
        const double t = gamma[k];
        // NumPy's _lerp: the difference in the values' own type, then a + d*t, or b - d*(1-t)
        // from the upper neighbour when t >= 0.5.
        const double diff = as_double(static_cast<T>(b - a));
        double result = as_double(a) + diff * t;
        if (t >= 0.5) {
            result = as_double(b) - diff * (1 - t);
        }
        out[k] = result;
    }
    return out;
}

template Summary summarize<double>(const Chain<double> &, parallel::Pool *);
template Summary summarize<std::int64_t>(const Chain<std::int64_t> &, parallel::Pool *);
template double nan_sum<double>(const Chain<double> &, parallel::Pool *);
template double nan_sum<std::int64_t>(const Chain<std::int64_t> &, parallel::Pool *);
template Moments moments<double>(const Chain<double> &, parallel::Pool *);
template Moments moments<std::int64_t>(const Chain<std::int64_t> &, parallel::Pool *);
template double pooled_std<double>(const Chain<double> &, const Moments &, parallel::Pool *);
template double pooled_std<std::int64_t>(const Chain<std::int64_t> &, const Moments &,
                                         parallel::Pool *);
template double pooled_std<double>(const Chain<double> &, const Summary &, parallel::Pool *);
template double pooled_std<std::int64_t>(const Chain<std::int64_t> &, const Summary &,
                                         parallel::Pool *);
template std::vector<double> order_statistics<double>(const Chain<double> &, const Summary &,
                                                      std::span<const std::size_t>,
                                                      parallel::Pool *);
template std::vector<std::int64_t> order_statistics<std::int64_t>(const Chain<std::int64_t> &,
                                                                  const Summary &,
                                                                  std::span<const std::size_t>,
                                                                  parallel::Pool *);
template std::vector<double> quantiles<double>(const Chain<double> &, const Summary &,
                                               std::span<const double>, parallel::Pool *);
template std::vector<double> quantiles<std::int64_t>(const Chain<std::int64_t> &, const Summary &,
                                                     std::span<const double>, parallel::Pool *);

} // namespace kernels::sample_stats
