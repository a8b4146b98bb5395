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

// Adds one row's indicators to a group's counts when `member` is 1 (branch-free).
inline void add(GroupCounts &c, std::size_t member, std::size_t correct, std::size_t pred_pos,
                std::size_t pos, std::size_t neg) {
    c.rows += member;
    c.correct += member & correct;
    c.predicted_positive += member & pred_pos;
    c.positive += member & pos;
    c.true_positive += member & pos & correct;
    c.negative += member & neg;
    c.true_negative += member & neg & correct;
}

} // namespace

template <class T>
GroupPair count_groups(std::span<const T> pred, std::span<const T> label,
                       std::span<const bool> privileged, std::span<const bool> unprivileged,
                       T positive, T negative) {
    GroupPair out;
    const std::size_t n = pred.size();
    const T *p = pred.data();
    const T *l = label.data();
    const bool *a = privileged.data();
    const bool *b = unprivileged.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t correct = static_cast<std::size_t>(p[i] == l[i]);
        const std::size_t pred_pos = static_cast<std::size_t>(p[i] == positive);
        const std::size_t pos = static_cast<std::size_t>(l[i] == positive);
        const std::size_t neg = static_cast<std::size_t>(l[i] == negative);
        add(out.privileged, static_cast<std::size_t>(a[i]), correct, pred_pos, pos, neg);
        add(out.unprivileged, static_cast<std::size_t>(b[i]), correct, pred_pos, pos, neg);
    }
    return out;
}

#define TAMRIX_FAIRNESS_INSTANTIATE(T)                                                             \
    template std::size_t count_value<T>(std::span<const T>, T);                                    \
    template GroupPair count_groups<T>(std::span<const T>, std::span<const T>,                     \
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
