#include "kernels/ks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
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

// One stretch of the ordered values: counts of each sample in it, and before it.
struct Stretch {
    std::int64_t k1 = 0, k2 = 0; // values of each sample inside
    std::int64_t c1 = 0, c2 = 0; // values of each sample before
    bool single = false;         // all its values are equal
};

// A second split of the bins that may hold the largest gap, each into parts of about 16 values
// by the same order-keeping rule; or the values themselves, gathered per part that may still
// hold it.
constexpr std::int64_t kGatherLimit = std::int64_t{1} << 15;

std::size_t sub_count(std::int64_t inside, std::size_t open) {
    const auto per_bin = static_cast<std::size_t>(inside) / std::max<std::size_t>(open, 1);
    std::size_t sub = 8;
    while (sub < 1024 && sub * 16 < per_bin && (sub * 2) * open <= (std::size_t{1} << 16)) {
        sub *= 2;
    }
    return sub;
}

std::size_t sub_bin(const FineBins &bins, double v, std::size_t bin, std::size_t sub) {
    const double position = (v - bins.low) * bins.scale - static_cast<double>(bin);
    const double scaled = position * static_cast<double>(sub);
    if (!(scaled > 0)) {
        return 0;
    }
    return std::min(static_cast<std::size_t>(scaled), sub - 1);
}

// Scans stretches in order: raises `found` to the gap at every stretch's end and returns the
// stretches whose inside can hold a larger gap (those of more than one value).
template <class Share1, class Share2>
std::vector<std::size_t> open_stretches(const std::vector<Stretch> &stretches, double &found,
                                        const Share1 &share1, const Share2 &share2) {
    for (const Stretch &s : stretches) {
        if (s.k1 + s.k2 > 0) {
            found = std::max(found, std::fabs(share1(s.c1 + s.k1) - share2(s.c2 + s.k2)));
        }
    }
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        const Stretch &s = stretches[i];
        if (s.k1 + s.k2 > 1 && !s.single) {
            const double up = share1(s.c1 + s.k1) - share2(s.c2);
            const double down = share2(s.c2 + s.k2) - share1(s.c1);
            if (std::max(up, down) > found) {
                open.push_back(i);
            }
        }
    }
    return open;
}

std::vector<Stretch> stretches_of(const std::vector<std::int64_t> &counts1,
                                  const std::vector<std::int64_t> &counts2, std::int64_t c1,
                                  std::int64_t c2) {
    std::vector<Stretch> out(counts1.size());
    for (std::size_t k = 0; k < counts1.size(); ++k) {
        out[k] = {counts1[k], counts2[k], c1, c2};
        c1 += counts1[k];
        c2 += counts2[k];
    }
    return out;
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
    const std::vector<Stretch> level =
        stretches_of(bin_counts(first, bins, pool), bin_counts(second, bins, pool), 0, 0);
    // The gap at the last value of each bin is a gap at a value of the samples; inside a bin
    // it is bounded by the counts before and after the bin (rounding is monotone and keeps the
    // bound). Only bins whose bound passes what was found are looked into.
    double found = 0.0;
    std::vector<std::size_t> open = open_stretches(level, found, share1, share2);
    if (bins.exact || open.empty()) {
        return found; // a bin of one whole number holds one value only
    }
    std::int64_t inside = 0;
    for (std::size_t i : open) {
        inside += level[i].k1 + level[i].k2;
    }
    // Wide bins (skewed data) hold many values: split them once more before ordering values.
    std::vector<std::int32_t> slot(bins.count, -1);
    for (std::size_t s = 0; s < open.size(); ++s) {
        slot[open[s]] = static_cast<std::int32_t>(s);
    }
    std::vector<Stretch> parts;        // the stretches looked into, in order
    std::vector<std::int32_t> part_of; // per (open bin, sub bin) or per open bin: a part
    const bool split = inside > kGatherLimit;
    const std::size_t sub = sub_count(inside, open.size());
    if (split) {
        // Counts per part of the split, and each part's smallest and largest value: a part of
        // equal values (ties) needs no ordering.
        const std::size_t cells = open.size() * sub;
        struct Table {
            std::vector<std::int64_t> k1, k2;
            std::vector<double> low, high;
        };
        const std::size_t chunks =
            parallel::table_chunk_count(pool, a.size() + b.size(), std::size_t{1} << 16);
        std::vector<Table> partial(chunks);
        const Chain<T> joined(a, b);
        parallel::for_chunks(
            pool, joined.size(), chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
                Table &t = partial[c];
                t.k1.assign(cells, 0);
                t.k2.assign(cells, 0);
                t.low.assign(cells, std::numeric_limits<double>::infinity());
                t.high.assign(cells, -std::numeric_limits<double>::infinity());
                joined.part_runs(
                    lo, hi, [&](std::size_t which, const T *p, std::size_t k, std::size_t) {
                        std::int64_t *counts = which == 0 ? t.k1.data() : t.k2.data();
                        for (std::size_t i = 0; i < k; ++i) {
                            const double v = static_cast<double>(p[i]);
                            const std::size_t bin = bins.bin(v);
                            const std::int32_t s = slot[bin];
                            if (s < 0) {
                                continue;
                            }
                            const std::size_t cell =
                                static_cast<std::size_t>(s) * sub + sub_bin(bins, v, bin, sub);
                            ++counts[cell];
                            t.low[cell] = std::min(t.low[cell], v);
                            t.high[cell] = std::max(t.high[cell], v);
                        }
                    });
            });
        Table total = std::move(partial[0]);
        for (std::size_t c = 1; c < chunks; ++c) {
            for (std::size_t k = 0; k < cells; ++k) {
                total.k1[k] += partial[c].k1[k];
                total.k2[k] += partial[c].k2[k];
                total.low[k] = std::min(total.low[k], partial[c].low[k]);
                total.high[k] = std::max(total.high[k], partial[c].high[k]);
            }
        }
        const std::vector<std::int64_t> &sub1 = total.k1;
        const std::vector<std::int64_t> &sub2 = total.k2;
        std::vector<Stretch> subs;
        for (std::size_t s = 0; s < open.size(); ++s) {
            const Stretch &whole = level[open[s]];
            std::vector<std::int64_t> k1(sub1.begin() + static_cast<std::ptrdiff_t>(s * sub),
                                         sub1.begin() + static_cast<std::ptrdiff_t>((s + 1) * sub));
            std::vector<std::int64_t> k2(sub2.begin() + static_cast<std::ptrdiff_t>(s * sub),
                                         sub2.begin() + static_cast<std::ptrdiff_t>((s + 1) * sub));
            std::vector<Stretch> pieces = stretches_of(k1, k2, whole.c1, whole.c2);
            for (std::size_t k = 0; k < sub; ++k) {
                pieces[k].single = total.low[s * sub + k] == total.high[s * sub + k];
            }
            subs.insert(subs.end(), pieces.begin(), pieces.end());
        }
        const std::vector<std::size_t> still = open_stretches(subs, found, share1, share2);
        part_of.assign(subs.size(), -1);
        for (std::size_t i : still) {
            part_of[i] = static_cast<std::int32_t>(parts.size());
            parts.push_back(subs[i]);
        }
    } else {
        part_of.assign(open.size(), -1);
        for (std::size_t s = 0; s < open.size(); ++s) {
            part_of[s] = static_cast<std::int32_t>(s);
            parts.push_back(level[open[s]]);
        }
    }
    if (parts.empty()) {
        return found;
    }
    // The values of the parts left, ordered: the gap at each of their values.
    auto gather = [&](const Chain<T> &values) {
        const std::size_t chunks = parallel::chunk_count(pool, values.size(), std::size_t{1} << 16);
        std::vector<std::vector<std::vector<T>>> partial(chunks,
                                                         std::vector<std::vector<T>>(parts.size()));
        parallel::for_chunks(
            pool, values.size(), chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
                values.runs(lo, hi, [&](const T *p, std::size_t k, std::size_t) {
                    for (std::size_t i = 0; i < k; ++i) {
                        const double v = static_cast<double>(p[i]);
                        const std::size_t bin = bins.bin(v);
                        const std::int32_t s = slot[bin];
                        if (s < 0) {
                            continue;
                        }
                        const std::size_t cell =
                            split ? static_cast<std::size_t>(s) * sub + sub_bin(bins, v, bin, sub)
                                  : static_cast<std::size_t>(s);
                        const std::int32_t part = part_of[cell];
                        if (part >= 0) {
                            partial[c][static_cast<std::size_t>(part)].push_back(p[i]);
                        }
                    }
                });
            });
        std::vector<std::vector<T>> out(parts.size());
        for (auto &chunk : partial) {
            for (std::size_t s = 0; s < parts.size(); ++s) {
                out[s].insert(out[s].end(), chunk[s].begin(), chunk[s].end());
            }
        }
        return out;
    };
    auto values1 = gather(first);
    auto values2 = gather(second);
    for (std::size_t s = 0; s < parts.size(); ++s) {
        auto &v1 = values1[s];
        auto &v2 = values2[s];
        std::sort(v1.begin(), v1.end());
        std::sort(v2.begin(), v2.end());
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < v1.size() || j < v2.size()) {
            const T x = (j >= v2.size() || (i < v1.size() && v1[i] <= v2[j])) ? v1[i] : v2[j];
            while (i < v1.size() && v1[i] <= x) {
                ++i;
            }
            while (j < v2.size() && v2[j] <= x) {
                ++j;
            }
            const double gap = std::fabs(share1(parts[s].c1 + static_cast<std::int64_t>(i)) -
                                         share2(parts[s].c2 + static_cast<std::int64_t>(j)));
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

RankedSample rank_counts(std::span<const std::int32_t> ranks, std::int32_t distinct) {
    RankedSample out;
    out.size = static_cast<std::int64_t>(ranks.size());
    out.at_or_below.assign(static_cast<std::size_t>(std::max<std::int32_t>(distinct, 0)), 0);
    for (const std::int32_t r : ranks) {
        ++out.at_or_below[static_cast<std::size_t>(r)];
    }
    std::int64_t running = 0;
    for (std::int64_t &count : out.at_or_below) {
        running += count;
        count = running;
    }
    return out;
}

double part_statistic(const RankedSample &whole, std::span<const std::int32_t> part) {
    const auto n = static_cast<double>(whole.size);
    const auto k = static_cast<double>(part.size());
    // At the whole's last value both shares are 1: the gap there is 0.
    double found = 0.0;
    std::int64_t below = 0;
    std::size_t i = 0;
    while (i < part.size()) {
        const std::int32_t r = part[i];
        std::size_t j = i;
        while (j < part.size() && part[j] == r) {
            ++j;
        }
        if (r > 0) {
            // The end of the stretch before this value, where the whole's share is largest.
            const double share = static_cast<double>(whole.at_or_below[r - 1]) / n;
            found = std::max(found, std::fabs(share - static_cast<double>(below) / k));
        }
        below += static_cast<std::int64_t>(j - i);
        const double share = static_cast<double>(whole.at_or_below[r]) / n;
        found = std::max(found, std::fabs(share - static_cast<double>(below) / k));
        i = j;
    }
    return found;
}

double reported_statistic(double statistic, std::int64_t n1, std::int64_t n2) {
    constexpr std::int64_t kMaxExact = 10000;
    if (std::max(n1, n2) > kMaxExact) {
        return statistic;
    }
    const std::int64_t g = std::gcd(n1, n2);
    const std::int64_t lcm = (n1 / g) * n2;
    const double h = std::nearbyint(statistic * static_cast<double>(lcm));
    return h * 1.0 / static_cast<double>(lcm);
}

} // namespace kernels::ks
