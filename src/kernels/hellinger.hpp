// The Hellinger distance between the class frequencies of two samples, from class counts; no
// Python.
//
// The frequencies are each count divided by its sample's size; the distance is the square root
// of the sum, over the classes in the order given, of the squared differences of their square
// roots, divided by the square root of 2. The sum is NumPy's pairwise sum over that order, so
// the result is the one NumPy gives for the same frequency lists, bit for bit.
#pragma once

#include <cstdint>
#include <span>

namespace kernels::hellinger {

// `members` lists the classes to sum over, in order; `counts1` and `counts2` are indexed by
// class. A size of 0 makes every frequency of that sample NaN (the callers check sizes first).
double distance(std::span<const std::int32_t> members, std::span<const std::int64_t> counts1,
                std::int64_t size1, std::span<const std::int64_t> counts2, std::int64_t size2);

// The counts, per class, of the values of `codes` at the positions where `selected` is
// non-zero; `counts` is cleared first. Positions past the end of `codes` are not read.
void count_selected(std::span<const std::int32_t> codes, std::span<const std::uint8_t> selected,
                    std::span<std::int64_t> counts);

} // namespace kernels::hellinger
