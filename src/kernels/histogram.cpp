#include "kernels/histogram.hpp"

#include <algorithm>
#include <cmath>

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

} // namespace kernels::histogram
