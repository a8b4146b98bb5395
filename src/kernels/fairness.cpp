#include "kernels/fairness.hpp"

namespace kernels::fairness {

template <class T> std::size_t count_value(std::span<const T> values, T value) {
    const T *v = values.data();
    const std::size_t n = values.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        count += static_cast<std::size_t>(v[i] == value);
    }
    return count;
}

namespace {

// A row's code: which of the indicators hold for it, and the groups it belongs to.
enum Bit : unsigned {
    kCorrect = 1,       // pred == label
    kPredPositive = 2,  // pred == positive
    kPredNegative = 4,  // pred == negative
    kPositive = 8,      // label == positive
    kNegative = 16,     // label == negative
    kPrivileged = 32,   // in the privileged group
    kUnprivileged = 64, // in the unprivileged group
};
constexpr unsigned kCodes = 128;

// The counts of the rows whose code has every bit of `group` set.
GroupCounts counts_of(const std::size_t *histogram, unsigned group) {
    GroupCounts c;
    for (unsigned code = 0; code < kCodes; ++code) {
        if ((code & group) != group) {
            continue;
        }
        const std::size_t rows = histogram[code];
        auto has = [code](unsigned bits) { return (code & bits) == bits; };
        c.rows += rows;
        c.correct += has(kCorrect) ? rows : 0;
        c.predicted_positive += has(kPredPositive) ? rows : 0;
        c.positive += has(kPositive) ? rows : 0;
        c.true_positive += has(kPositive | kCorrect) ? rows : 0;
        c.false_negative += has(kPositive | kPredNegative) ? rows : 0;
        c.negative += has(kNegative) ? rows : 0;
        c.true_negative += has(kNegative | kCorrect) ? rows : 0;
    }
    return c;
}

} // namespace

// One histogram of row codes; every count is a sum over it. Four interleaved tables keep
// consecutive rows of one code from waiting on each other's increments.
template <class T>
GroupTotals count_groups(std::span<const T> pred, std::span<const T> label,
                         std::span<const bool> privileged, std::span<const bool> unprivileged,
                         T positive, T negative) {
    const std::size_t n = pred.size();
    const T *p = pred.data();
    const T *l = label.data();
    const bool *a = privileged.data();
    const bool *b = unprivileged.data();
    std::size_t tables[4][kCodes] = {};
    auto code = [&](std::size_t i) {
        return static_cast<unsigned>(p[i] == l[i]) * kCorrect |
               static_cast<unsigned>(p[i] == positive) * kPredPositive |
               static_cast<unsigned>(p[i] == negative) * kPredNegative |
               static_cast<unsigned>(l[i] == positive) * kPositive |
               static_cast<unsigned>(l[i] == negative) * kNegative |
               static_cast<unsigned>(a[i]) * kPrivileged |
               static_cast<unsigned>(b[i]) * kUnprivileged;
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++tables[0][code(i)];
        ++tables[1][code(i + 1)];
        ++tables[2][code(i + 2)];
        ++tables[3][code(i + 3)];
    }
    for (; i < n; ++i) {
        ++tables[0][code(i)];
    }
    std::size_t histogram[kCodes];
    for (unsigned c = 0; c < kCodes; ++c) {
        histogram[c] = tables[0][c] + tables[1][c] + tables[2][c] + tables[3][c];
    }
    return {counts_of(histogram, kPrivileged), counts_of(histogram, kUnprivileged),
            counts_of(histogram, 0)};
}

template <class T>
void group_masks(std::span<const T> values, std::span<const T> privileged,
                 std::span<const T> unprivileged, bool *in_privileged, bool *in_unprivileged) {
    const std::size_t n = values.size();
    const T *v = values.data();
    // A group of one value (the usual case) is one comparison per row.
    auto fill = [&](std::span<const T> group, bool *out) {
        if (group.size() == 1) {
            const T only = group[0];
            for (std::size_t i = 0; i < n; ++i) {
                out[i] = v[i] == only;
            }
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            bool hit = false;
            for (const T candidate : group) {
                hit = hit || v[i] == candidate;
            }
            out[i] = hit;
        }
    };
    fill(privileged, in_privileged);
    fill(unprivileged, in_unprivileged);
}

#define TAMRIX_FAIRNESS_INSTANTIATE(T)                                                             \
    template void group_masks<T>(std::span<const T>, std::span<const T>, std::span<const T>,       \
                                 bool *, bool *);                                                  \
    template std::size_t count_value<T>(std::span<const T>, T);                                    \
    template GroupTotals count_groups<T>(std::span<const T>, std::span<const T>,                   \
                                         std::span<const bool>, std::span<const bool>, T, T);

TAMRIX_FAIRNESS_INSTANTIATE(bool)
TAMRIX_FAIRNESS_INSTANTIATE(std::int8_t)
TAMRIX_FAIRNESS_INSTANTIATE(std::int16_t)
TAMRIX_FAIRNESS_INSTANTIATE(std::int32_t)
TAMRIX_FAIRNESS_INSTANTIATE(std::int64_t)
TAMRIX_FAIRNESS_INSTANTIATE(std::uint8_t)
TAMRIX_FAIRNESS_INSTANTIATE(std::uint16_t)
TAMRIX_FAIRNESS_INSTANTIATE(std::uint32_t)
TAMRIX_FAIRNESS_INSTANTIATE(std::uint64_t)
TAMRIX_FAIRNESS_INSTANTIATE(float)
TAMRIX_FAIRNESS_INSTANTIATE(double)

#undef TAMRIX_FAIRNESS_INSTANTIATE

namespace {

bool in_range(std::int64_t index, std::size_t size) {
    return index >= 0 && static_cast<std::uint64_t>(index) < size;
}

} // namespace

std::optional<double> neighbour_consistency(std::span<const double> pred, Neighbours neighbours,
                                            std::size_t width) {
    const std::size_t rows = neighbours.rows();
    if (rows != pred.size() || width == 0 || width > neighbours.k) {
        return std::nullopt;
    }
    const double *p = pred.data();
    double gaps = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::int64_t *list = neighbours.index.data() + i * neighbours.k;
        double sum = 0.0;
        for (std::size_t j = 0; j < width; ++j) {
            if (!in_range(list[j], rows)) {
                return std::nullopt;
            }
            sum += p[list[j]];
        }
        const double gap = p[i] - sum / static_cast<double>(width);
        gaps += gap < 0 ? -gap : gap;
    }
    return 1.0 - gaps / static_cast<double>(rows);
}

std::optional<CounterfactualCounts> counterfactual_counts(std::span<const bool> selected,
                                                          std::span<const bool> counterfactual,
                                                          Neighbours neighbours) {
    const std::size_t rows = neighbours.rows();
    if (selected.size() != rows || counterfactual.size() != rows) {
        return std::nullopt;
    }
    CounterfactualCounts counts;
    for (std::size_t i = 0; i < rows; ++i) {
        if (!selected[i]) {
            continue;
        }
        ++counts.selected;
        const std::int64_t *list = neighbours.index.data() + i * neighbours.k;
        bool found = false;
        for (std::size_t j = 0; j < neighbours.k; ++j) {
            if (!in_range(list[j], rows)) {
                return std::nullopt;
            }
            found = found || counterfactual[list[j]];
        }
        counts.with_counterfactual += found ? 1 : 0;
    }
    return counts;
}

} // namespace kernels::fairness
