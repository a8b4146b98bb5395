// Missing-value counts over plain buffers; no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kernels::missing {

// Number of entries that are missing or zero: NaN or == 0 for floating types (so -0.0 counts
// as zero), == 0 for integers, false for booleans.
template <class T> std::size_t count_null_or_zero(std::span<const T> values);

} // namespace kernels::missing
