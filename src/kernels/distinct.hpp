// Counting distinct values over plain buffers, stopping once a bound is reached; no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kernels::distinct {

// The number of distinct values of `values`, or `limit` when there are at least that many:
// counting stops there, so a column whose answer is known early is not read to its end. NaN
// counts once however often it occurs and whatever its sign and payload; -0.0 and 0.0 are one
// value (as a hash table of the frame library counts them).
template <class T> std::size_t count_up_to(std::span<const T> values, std::size_t limit);

} // namespace kernels::distinct
