// The column reads behind the data-issue checks of a dataset: the range of a column and the
// rows that repeat each other on a set of columns; no Python.
//
// Every function reads each column whole, once, spread over a pool; nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernels/parallel.hpp"

namespace kernels::data_checks {

// The smallest and largest value of a column, missing values (NaN) left out.
template <class T> struct Range {
    T min{};
    T max{};
    std::size_t present = 0; // values that are not NaN; min and max mean nothing when 0
};

// T is double or std::int64_t.
template <class T> Range<T> range(std::span<const T> values, parallel::Pool *pool = nullptr);

// Number of values v with |(v - mean) / deviation| > threshold; NaN values never count. The
// caller hands a deviation greater than 0. T is double or std::int64_t.
template <class T>
std::size_t zscore_outliers(std::span<const T> values, double mean, double deviation,
                            double threshold, parallel::Pool *pool = nullptr);

// One column of the rows compared for duplicates. Numbers are told apart by value (0.0 and
// -0.0 are one value), a NaN is a missing value; `codes` are class codes made by the caller
// (equal values, one code), kMissingCode a missing value.
struct KeyColumn {
    enum class Kind { Float64, Int64, Bool, Codes };
    Kind kind = Kind::Float64;
    const void *data = nullptr;
};

constexpr std::int32_t kMissingCode = -1;

struct Duplicates {
    // The rows that belong to a group of at least two rows equal on every column, in row order.
    std::vector<std::size_t> rows;
    // Per row of `rows`: the size of its group.
    std::vector<std::size_t> group_sizes;
    // Whether some row has a missing value in a compared column (and so is in no group).
    bool any_missing = false;
};

// The duplicated rows of `n` rows over `columns`. Rows are grouped by a 64-bit hash of their
// values and every grouped row is then compared with its group's first row; should two rows
// that differ share a hash, nothing is claimed and the result is empty (nullopt), so that the
// caller counts the groups another way.
std::optional<Duplicates> duplicate_rows(const std::vector<KeyColumn> &columns, std::size_t n,
                                         parallel::Pool *pool = nullptr);

} // namespace kernels::data_checks
