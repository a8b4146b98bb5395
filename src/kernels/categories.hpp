// Category codes of sample values, and counts by code; no Python.
//
// A categorical column of a drift comparison is a list of buckets in the order in which each
// value first appears (base rows first), or a table of classes against the target's classes.
// Values are told apart by their bits: numbers by value (0.0 and -0.0 are one value), objects
// by identity. The caller merges identities of equal objects afterwards, with the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/chain.hpp"
#include "kernels/parallel.hpp"

namespace kernels::categories {

constexpr std::int32_t kMissing = -1;

struct Encoding {
    // Per value: its code, codes counted from 0 in order of first appearance; NaN is kMissing.
    std::vector<std::int32_t> codes;
    // Per code: the index of its first value.
    std::vector<std::size_t> first;
};

// T is double, std::int64_t, std::uint8_t (booleans) or std::uintptr_t (object identities).
template <class T> Encoding encode(const Chain<T> &values, parallel::Pool *pool = nullptr);

// How often each code in [0, distinct) occurs in `codes` (kMissing is not counted).
std::vector<std::int64_t> code_counts(std::span<const std::int32_t> codes, std::size_t distinct,
                                      parallel::Pool *pool = nullptr);

// A rows x cols table (row-major) counting the pairs (row_map[row_codes[i] + 1],
// col_map[col_codes[i] + 1]): the maps take a code (kMissing first) to its row or column;
// pairs with a negative row or column are not counted.
std::vector<std::int64_t> joint_counts(std::span<const std::int32_t> row_codes,
                                       std::span<const std::int32_t> col_codes,
                                       std::span<const std::int32_t> row_map,
                                       std::span<const std::int32_t> col_map, std::size_t rows,
                                       std::size_t cols, parallel::Pool *pool = nullptr);

} // namespace kernels::categories
