// Agreement counts of predicted against actual labels, over plain buffers; no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kernels::accuracy {

// Number of positions where `pred[i] == label[i]` (IEEE equality: NaN equals nothing). Both
// spans have the same length.
template <class T> std::size_t count_equal(std::span<const T> pred, std::span<const T> label);

struct OutcomeCounts {
    std::size_t correct = 0; // label == outcome and pred == label
    std::size_t total = 0;   // label == outcome
};

// Counts of one outcome: how often the label holds it, and how often the prediction agrees
// there. Both spans have the same length.
template <class T>
OutcomeCounts count_outcome(std::span<const T> pred, std::span<const T> label, T outcome);

} // namespace kernels::accuracy
