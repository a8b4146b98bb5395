#include "kernels/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace kernels::histogram {

namespace {

// Finds the bin of values inside [edges.front(), edges.back()]: a first guess from the value's
// position in the range (exact for equal-width edges, close for near-equal ones), then a walk
// to the neighbour that holds it. Edges far from equal width make the walk long, so after a
// few steps it gives way to a binary search.
class Locator {
public:
    explicit Locator(std::span<const double> edges) : edges_(edges) {
        last_ = static_cast<std::ptrdiff_t>(edges.size()) - 2;
        const double width = edges.back() - edges.front();
        scale_ = width > 0 && std::isfinite(width) ? static_cast<double>(last_ + 1) / width : 0.0;
    }

    // Index of the bin holding `v`, or -1 (NaN and values outside the edges).
    std::ptrdiff_t bin(double v) const {
        if (!(v >= edges_.front() && v <= edges_.back())) {
            return -1;
        }
        auto guess = static_cast<std::ptrdiff_t>((v - edges_.front()) * scale_);
        guess = std::clamp<std::ptrdiff_t>(guess, 0, last_);
        for (int step = 0; step < 4; ++step) {
            if (guess > 0 && v < edges_[static_cast<std::size_t>(guess)]) {
                --guess;
            } else if (guess < last_ && v >= edges_[static_cast<std::size_t>(guess) + 1]) {
                ++guess;
            } else {
                return guess;
            }
        }
        auto it = std::upper_bound(edges_.begin(), edges_.end(), v);
        return std::min<std::ptrdiff_t>((it - edges_.begin()) - 1, last_);
    }

private:
    std::span<const double> edges_;
    std::ptrdiff_t last_ = 0;
    double scale_ = 0.0;
};

template <class T> double as_double(T v) { return static_cast<double>(v); }

} // namespace

template <class T>
std::vector<std::int64_t> counts(std::span<const T> values, std::span<const double> edges,
                                 parallel::Pool *pool) {
    if (edges.size() < 2) {
        return {};
    }
    const std::size_t bins = edges.size() - 1;
    const Locator locate(edges);
    const std::size_t chunks = parallel::table_chunk_count(pool, values.size(), 1 << 16);
    std::vector<std::vector<std::int64_t>> partial(chunks);
    parallel::for_chunks(pool, values.size(), chunks,
                         [&](std::size_t c, std::size_t lo, std::size_t hi) {
                             std::vector<std::int64_t> local(bins, 0);
                             for (std::size_t i = lo; i < hi; ++i) {
                                 const std::ptrdiff_t bin = locate.bin(as_double(values[i]));
                                 if (bin >= 0) {
                                     ++local[static_cast<std::size_t>(bin)];
                                 }
                             }
                             partial[c] = std::move(local);
                         });
    return parallel::sum_tables(pool, partial, bins);
}

template <class T>
void digitize(std::span<const T> values, std::span<const double> edges, std::span<std::int32_t> out,
              std::int32_t missing, parallel::Pool *pool, std::int32_t shift) {
    // A handful of edges: counting them is as quick as a search, and counting one edge over a
    // block of values at a time lets the compiler compare several values at once.
    constexpr std::size_t kBlock = 512;
    const std::size_t chunks = parallel::chunk_count(pool, values.size(), 1 << 16);
    parallel::for_chunks(pool, values.size(), chunks,
                         [&](std::size_t, std::size_t lo, std::size_t hi) {
                             double block[kBlock];
                             std::int32_t below[kBlock];
                             for (std::size_t start = lo; start < hi; start += kBlock) {
                                 const std::size_t k = std::min(kBlock, hi - start);
                                 for (std::size_t j = 0; j < k; ++j) {
                                     block[j] = as_double(values[start + j]);
                                     below[j] = shift;
                                 }
                                 for (double edge : edges) {
                                     for (std::size_t j = 0; j < k; ++j) {
                                         below[j] += edge <= block[j] ? 1 : 0; // NaN counts no edge
                                     }
                                 }
                                 for (std::size_t j = 0; j < k; ++j) {
                                     out[start + j] = std::isnan(block[j]) ? missing : below[j];
                                 }
                             }
                         });
}

template std::vector<std::int64_t> counts<double>(std::span<const double>, std::span<const double>,
                                                  parallel::Pool *);
template std::vector<std::int64_t> counts<std::int64_t>(std::span<const std::int64_t>,
                                                        std::span<const double>, parallel::Pool *);
template void digitize<double>(std::span<const double>, std::span<const double>,
                               std::span<std::int32_t>, std::int32_t, parallel::Pool *,
                               std::int32_t);
template void digitize<std::int64_t>(std::span<const std::int64_t>, std::span<const double>,
                                     std::span<std::int32_t>, std::int32_t, parallel::Pool *,
                                     std::int32_t);

std::vector<double> equal_width_edges(double low, double high, std::size_t bins) {
    std::vector<double> edges(bins + 1);
    const double step = (high - low) / static_cast<double>(bins);
    for (std::size_t i = 0; i <= bins; ++i) {
        edges[i] = low + static_cast<double>(i) * step;
    }
    edges[bins] = high;
    return edges;
}

std::vector<std::int64_t> equal_width_counts(std::span<const double> values, double low,
                                             double high, std::size_t bins) {
    if (bins == 0) {
        return {};
    }
    const std::vector<double> edges = equal_width_edges(low, high, bins);
    return counts<double>(values, edges);
}

ColumnSummary summarize(std::span<const double> values, std::size_t distinct_limit) {
    ColumnSummary out;
    std::vector<double> seen; // the distinct finite values while there are few of them
    bool tracking = distinct_limit > 0;
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (double v : values) {
        if (std::isnan(v)) {
            continue;
        }
        if (std::isinf(v)) {
            ++(v > 0 ? out.pos_inf : out.neg_inf);
            continue;
        }
        ++out.finite;
        low = std::min(low, v);
        high = std::max(high, v);
        if (!tracking) {
            continue;
        }
        // Few distinct values are the case that matters (integer codes); a linear look among at
        // most distinct_limit values is cheap next to a hash for so few.
        if (std::find(seen.begin(), seen.end(), v) == seen.end()) {
            if (seen.size() == distinct_limit) {
                tracking = false;
                out.distinct = distinct_limit + 1;
                continue;
            }
            seen.push_back(v);
            out.integral = out.integral && std::trunc(v) == v;
        }
    }
    if (tracking) {
        out.distinct = seen.size();
    } else if (distinct_limit == 0 && out.finite > 0) {
        out.distinct = 1;
    }
    out.min = low;
    out.max = high;
    return out;
}

std::vector<std::int64_t> right_closed_counts(std::span<const double> values,
                                              std::span<const double> edges) {
    if (edges.size() < 2) {
        return {};
    }
    const std::size_t bins = edges.size() - 1;
    std::vector<std::int64_t> out(bins, 0);
    // Past the first edge the edges are equally spaced: a multiplication finds the bin, the
    // edges themselves settle values next to a border.
    const double start = edges.size() > 2 ? edges[1] : edges[0];
    const double width =
        bins > 1 ? (edges[bins] - edges[1]) / static_cast<double>(bins - 1) : edges[1] - edges[0];
    const bool arithmetic = std::isfinite(width) && width > 0 && std::isfinite(start);
    const auto last = static_cast<std::ptrdiff_t>(bins) - 1;
    for (double v : values) {
        if (!(v >= edges[0] && v <= edges[bins])) {
            continue; // NaN, infinite or outside the edges
        }
        std::ptrdiff_t bin = 0;
        if (arithmetic) {
            const double position = (v - start) / width;
            bin = position <= 0 ? 0
                                : std::min<std::ptrdiff_t>(
                                      last, static_cast<std::ptrdiff_t>(std::ceil(position)));
            if (bins == 1) {
                bin = 0;
            }
        } else {
            bin = std::lower_bound(edges.begin(), edges.end(), v) - edges.begin() - 1;
        }
        while (bin > 0 && v <= edges[static_cast<std::size_t>(bin)]) {
            --bin;
        }
        while (bin < last && v > edges[static_cast<std::size_t>(bin) + 1]) {
            ++bin;
        }
        bin = std::clamp<std::ptrdiff_t>(bin, 0, last);
        ++out[static_cast<std::size_t>(bin)];
    }
    return out;
}

} // namespace kernels::histogram
