// Counting distinct values over plain buffers, stopping once a bound is reached; no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/parallel.hpp"

namespace kernels::distinct {

// The number of distinct values of `values`, or `limit` when there are at least that many:
// counting stops there, so a column whose answer is known early is not read to its end. NaN
// counts once however often it occurs and whatever its sign and payload; -0.0 and 0.0 are one
// value (as a hash table of the frame library counts them).
template <class T> std::size_t count_up_to(std::span<const T> values, std::size_t limit);

// What a column's distinct count leaves out.
template <class T> struct Skipped {
    std::span<const std::uint8_t> mask; // entries whose flag is set (empty: none)
    bool nan = true;                    // NaN entries (floats); otherwise all NaN are one value
    bool has_sentinel = false;          // entries equal to `sentinel` (a missing time)
    T sentinel{};
};

// The number of distinct values of `values` that are not skipped, counted exactly (the frame
// library's `nunique`): values are shared out over the pool's threads by their hash, each thread
// keeping a table of its own share only. -0.0 and 0.0 are one value.
template <class T>
std::size_t count_distinct(std::span<const T> values, const Skipped<T> &skipped,
                           parallel::Pool *pool = nullptr);

// The same per group: `groups` holds each entry's group (from 0; a negative group leaves the
// entry out); the result has `ngroups` counts.
template <class T>
std::vector<std::int64_t> count_distinct_per_group(std::span<const T> values,
                                                   std::span<const std::int64_t> groups,
                                                   std::size_t ngroups, const Skipped<T> &skipped,
                                                   parallel::Pool *pool = nullptr);

} // namespace kernels::distinct
