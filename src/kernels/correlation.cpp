#include "kernels/correlation.hpp"

#include "kernels/pairwise.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kernels::correlation {

namespace {

template <class T> bool cast_column(const Strided &column, std::span<double> out) {
    // Integers beyond 2^53 in size may round to a neighbour.
    constexpr double kExact = 9007199254740992.0;
    bool exact = true;
    const char *p = column.data;
    for (std::size_t i = 0; i < column.size; ++i, p += column.stride) {
        T value;
        std::memcpy(&value, p, sizeof(T));
        const double converted = static_cast<double>(value);
        if constexpr (std::is_integral_v<T> && sizeof(T) >= 8) {
            exact = exact && std::fabs(converted) <= kExact;
        }
        out[i] = converted;
    }
    return exact;
}

bool all_equal_first(std::span<const double> x) {
    const double first = x[0];
    for (double v : x) {
        if (!(v == first)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool to_float64(const Strided &column, std::span<double> out) {
    switch (column.kind) {
    case 'f':
        return cast_column<double>(column, out);
    case 'b':
        return cast_column<bool>(column, out);
    case 'i':
        switch (column.itemsize) {
        case 1:
            return cast_column<std::int8_t>(column, out);
        case 2:
            return cast_column<std::int16_t>(column, out);
        case 4:
            return cast_column<std::int32_t>(column, out);
        default:
            return cast_column<std::int64_t>(column, out);
        }
    default:
        switch (column.itemsize) {
        case 1:
            return cast_column<std::uint8_t>(column, out);
        case 2:
            return cast_column<std::uint16_t>(column, out);
        case 4:
            return cast_column<std::uint32_t>(column, out);
        default:
            return cast_column<std::uint64_t>(column, out);
        }
    }
}

Prepared pearson_prepare(std::span<const double> x, std::span<double> out, double near_threshold) {
    Prepared prep;
    const std::size_t n = x.size();
    if (n == 0) {
        return prep;
    }
    // SciPy first replaces a constant column by NaN: its pairs are NaN whatever the partner.
    prep.constant = all_equal_first(x);
    if (prep.constant) {
        return prep;
    }
    for (double v : x) {
        if (std::isnan(v)) {
            prep.has_nan = true;
        } else if (std::isinf(v)) {
            prep.usable = false;
        }
    }
    if (prep.has_nan || !prep.usable) {
        return prep;
    }
    // np.mean: the pairwise sum divided by the count.
    const double mean = pairwise_sum(x.data(), n) / static_cast<double>(n);
    double xmax = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double centred = x[i] - mean;
        if (std::isinf(centred)) {
            prep.usable = false; // NumPy would warn of the overflow
            return prep;
        }
        xmax = std::max(xmax, std::fabs(centred));
    }
    // np.linalg.norm along the axis: sqrt of the pairwise sum of the squares of xm / xmax.
    for (std::size_t i = 0; i < n; ++i) {
        const double scaled = (x[i] - mean) / xmax;
        out[i] = scaled * scaled;
    }
    const double norm = xmax * std::sqrt(pairwise_sum(out.data(), n));
    prep.near_constant = norm < near_threshold * std::fabs(mean);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = (x[i] - mean) / norm;
    }
    return prep;
}

void average_ranks(std::span<const double> x, std::span<double> ranks,
                   std::vector<std::pair<double, std::size_t>> &order) {
    const std::size_t n = x.size();
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = {x[i], i};
    }
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    // A run of equal values (as `!=` sees them, so -0.0 and 0.0 tie) starting at ordinal rank
    // `first` with `count` members gets first + (count - 1) / 2, as rankdata computes it.
    std::size_t start = 0;
    while (start < n) {
        std::size_t end = start + 1;
        while (end < n && !(order[end].first != order[start].first)) {
            ++end;
        }
        const double rank =
            static_cast<double>(start + 1) + (static_cast<double>(end - start) - 1.0) / 2.0;
        for (std::size_t k = start; k < end; ++k) {
            ranks[order[k].second] = rank;
        }
        start = end;
    }
}

Prepared spearman_prepare(std::span<const double> x, std::span<double> out,
                          std::vector<std::pair<double, std::size_t>> &order) {
    Prepared prep;
    const std::size_t n = x.size();
    if (n == 0) {
        return prep;
    }
    prep.constant = all_equal_first(x);
    prep.has_nan = std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
    if (prep.constant || prep.has_nan) {
        return prep;
    }
    average_ranks(x, out, order);
    const double mean = pairwise_sum(out.data(), n) / static_cast<double>(n);
    for (double &r : out) {
        r -= mean;
    }
    return prep;
}

double spearman_finish(double c00, double c10, double c11, std::size_t n) {
    // np.cov multiplies by true_divide(1, n - 1); np.corrcoef divides by the row's deviation,
    // then by the column's, and clips.
    const double scale = 1.0 / static_cast<double>(n - 1);
    const double sd0 = std::sqrt(c00 * scale);
    const double sd1 = std::sqrt(c11 * scale);
    const double r = (c10 * scale) / sd1 / sd0;
    if (std::isnan(r)) {
        return r;
    }
    return std::min(1.0, std::max(-1.0, r));
}

double pearson_finish(double dot, std::size_t n) {
    if (std::isnan(dot)) {
        return dot;
    }
    double r = std::min(1.0, std::max(-1.0, dot));
    if (n == 2) {
        r = std::nearbyint(r);
    }
    return r;
}

} // namespace kernels::correlation
