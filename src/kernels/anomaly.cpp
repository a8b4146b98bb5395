#include "kernels/anomaly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kernels::anomaly {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> present_sorted(std::span<const double> values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (double v : values) {
        if (!std::isnan(v)) {
            out.push_back(v);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

double median_sorted(const std::vector<double> &sorted) {
    if (sorted.empty()) {
        return kNaN;
    }
    const std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

double zero_if_missing(double v) { return std::isnan(v) ? 0.0 : v; }

} // namespace

double quantile_sorted(std::span<const double> sorted, double q) {
    const double index = q * static_cast<double>(sorted.size() - 1);
    const double below = std::floor(index);
    const double t = index - below;
    const auto lo = static_cast<std::size_t>(below);
    const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
    const double a = sorted[lo], b = sorted[hi];
    // NumPy's interpolation, which approaches the nearer end for exact results there.
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

std::vector<double> zscore(std::span<const double> values) {
    double sum = 0.0;
    std::size_t n = 0;
    for (double v : values) {
        if (!std::isnan(v)) {
            sum += v;
            ++n;
        }
    }
    const double mean = n > 0 ? sum / static_cast<double>(n) : kNaN;
    double squares = 0.0;
    for (double v : values) {
        if (!std::isnan(v)) {
            squares += (v - mean) * (v - mean);
        }
    }
    const double sd = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : kNaN;
    std::vector<double> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = zero_if_missing(std::fabs(values[i] - mean) / sd);
    }
    return out;
}

std::vector<double> mad(std::span<const double> values) {
    const double median = median_sorted(present_sorted(values));
    std::vector<double> deviations(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        deviations[i] = std::fabs(values[i] - median);
    }
    const double spread = median_sorted(present_sorted(deviations));
    for (double &d : deviations) {
        d = zero_if_missing(d / spread);
    }
    return deviations;
}

std::vector<double> iqr(std::span<const double> values) {
    const std::vector<double> sorted = present_sorted(values);
    std::vector<double> out(values.size(), kNaN);
    if (sorted.empty()) {
        return out;
    }
    const double q1 = quantile_sorted(sorted, 0.25);
    const double q3 = quantile_sorted(sorted, 0.75);
    const double range = q3 - q1;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            continue;
        }
        // Clipping at 0 keeps a NaN (zero over zero) as NaN.
        const double below = (q1 - v) / range;
        const double above = (v - q3) / range;
        out[i] = (below < 0.0 ? 0.0 : below) + (above < 0.0 ? 0.0 : above);
    }
    return out;
}

} // namespace kernels::anomaly
