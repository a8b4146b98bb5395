// Group counts behind the group fairness metrics, over plain buffers; no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kernels::fairness {

// Number of entries equal to `value` (IEEE equality: NaN equals nothing).
template <class T> std::size_t count_value(std::span<const T> values, T value);

// What the group metrics of one group of rows are made of.
struct GroupCounts {
    std::size_t rows = 0;               // rows of the group
    std::size_t correct = 0;            // pred == label
    std::size_t predicted_positive = 0; // pred == positive
    std::size_t positive = 0;           // label == positive
    std::size_t true_positive = 0;      // label == positive and pred == label
    std::size_t false_negative = 0;     // label == positive and pred == negative
    std::size_t negative = 0;           // label == negative
    std::size_t true_negative = 0;      // label == negative and pred == label
};

struct GroupTotals {
    GroupCounts privileged;
    GroupCounts unprivileged;
    GroupCounts overall; // every row, in a group or not
};

// The counts of the privileged rows, of the unprivileged rows and of all rows, in one pass. A
// row may belong to both groups or to neither. All spans have the same length.
template <class T>
GroupTotals count_groups(std::span<const T> pred, std::span<const T> label,
                         std::span<const bool> privileged, std::span<const bool> unprivileged,
                         T positive, T negative);

// Group membership of every row, as NumPy's `isin` tests it: `in_privileged[i]` is whether
// `values[i]` equals one of `privileged` (IEEE equality: NaN equals nothing), `in_unprivileged[i]`
// the same for `unprivileged`. The outputs hold `values.size()` entries.
template <class T>
void group_masks(std::span<const T> values, std::span<const T> privileged,
                 std::span<const T> unprivileged, bool *in_privileged, bool *in_unprivileged);

// Neighbour lists: `rows` lists of `k` row indices each, row-major (what a nearest-neighbour
// search of every row among the same rows gives, nearest first, the row itself included).
struct Neighbours {
    std::span<const std::int64_t> index;
    std::size_t k = 0;
    std::size_t rows() const { return k == 0 ? 0 : index.size() / k; }
};

// 1 - mean over rows i of |pred[i] - mean(pred[j] for j in the first `width` entries of row i's
// list)|. Empty when an index falls outside `pred` or `pred` has another length than the lists.
std::optional<double> neighbour_consistency(std::span<const double> pred, Neighbours neighbours,
                                            std::size_t width);

struct CounterfactualCounts {
    std::size_t selected = 0;            // rows selected
    std::size_t with_counterfactual = 0; // of them, rows with a counterfactual neighbour
};

// For the `selected` rows: whether any entry of the row's whole list is a `counterfactual` row.
// Empty when an index falls outside the masks or the masks have another length than the lists.
std::optional<CounterfactualCounts> counterfactual_counts(std::span<const bool> selected,
                                                          std::span<const bool> counterfactual,
                                                          Neighbours neighbours);

} // namespace kernels::fairness
