#include "kernels/histogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kernels::histogram {

namespace {

// Index of the bin holding `v`, or -1; `edges` has at least two entries.
std::ptrdiff_t search_bin(std::span<const double> edges, double v) {
    if (!(v >= edges.front() && v <= edges.back())) {
        return -1; // also NaN
    }
    auto it = std::upper_bound(edges.begin(), edges.end(), v);
    std::ptrdiff_t bin = (it - edges.begin()) - 1;
    const auto last = static_cast<std::ptrdiff_t>(edges.size()) - 2;
    return std::min(bin, last); // the last bin is closed on the right
}

} // namespace

std::vector<std::int64_t> counts(std::span<const double> values, std::span<const double> edges) {
    if (edges.size() < 2) {
        return {};
    }
    std::vector<std::int64_t> out(edges.size() - 1, 0);
    for (double v : values) {
        std::ptrdiff_t bin = search_bin(edges, v);
        if (bin >= 0) {
            ++out[static_cast<std::size_t>(bin)];
        }
    }
    return out;
}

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
    std::vector<std::int64_t> out(bins, 0);
    const double scale = static_cast<double>(bins) / (high - low);
    const auto last = static_cast<std::ptrdiff_t>(bins) - 1;
    for (double v : values) {
        if (!(v >= low && v <= high)) {
            continue;
        }
        auto bin = static_cast<std::ptrdiff_t>((v - low) * scale);
        bin = std::clamp<std::ptrdiff_t>(bin, 0, last);
        // Rounding can put a value next to a border into the neighbouring bin: settle it
        // against the real edges.
        if (v < edges[static_cast<std::size_t>(bin)] ||
            (bin < last && v >= edges[static_cast<std::size_t>(bin) + 1])) {
            bin = search_bin(edges, v);
        }
        ++out[static_cast<std::size_t>(bin)];
    }
    return out;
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
