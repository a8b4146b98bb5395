// Group counts behind the group fairness metrics, over plain buffers; no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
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
    std::size_t negative = 0;           // label == negative
    std::size_t true_negative = 0;      // label == negative and pred == label
};

struct GroupPair {
    GroupCounts privileged;
    GroupCounts unprivileged;
};

// The counts of the privileged and of the unprivileged rows, in one pass. A row may belong to
// both groups or to neither. All spans have the same length.
template <class T>
GroupPair count_groups(std::span<const T> pred, std::span<const T> label,
                       std::span<const bool> privileged, std::span<const bool> unprivileged,
                       T positive, T negative);

} // namespace kernels::fairness
