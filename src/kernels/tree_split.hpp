// Split search of the array decision trees over typed column buffers; no Python here.
//
// A tree splits a node by searching, for every split column, (1) the candidate values among the
// node's rows, and (2) for every candidate, what the two sides of the split hold. These kernels
// do both in plain loops, so that a search costs a few passes over the node's rows per column
// instead of one interpreter round trip, one mask and one scoring call per candidate.
//
// Inputs, all read-only and owned by the caller:
// - a column: `Column<T>`, `size` values `stride` elements apart (a column of a C-ordered
//   two-dimensional table is strided). Three element types:
//     double        numbers; NaN is a missing value;
//     std::int64_t  whole numbers; nothing is missing;
//     std::int32_t  category codes of a categorical column: 0..categories-1 in the categories'
//                   ascending order (so "ascending codes" is "ascending categories"), any
//                   negative code (`kMissingCode`) a missing value;
// - a node's rows: ascending row positions (`positions` turns a full-length row mask into them);
// - companion codes: one small integer per row of the table (indexed by row position), in
//   0..classes-1, or the same codes already gathered in the order of a node's rows (as many as
//   the rows): what a scoring tree needs to know of a row, e.g.
//   label * 2 + prediction for an accuracy, the bin of a score feature for a drift measure, or
//   target class * feature classes + feature class for a conditional table. An empty span with
//   `classes` 0 asks for the row counts alone.
//
// Candidates:
// - categorical columns: `distinct_values`, the ascending distinct present values of the node;
// - continuous columns: `present_sorted` then `thresholds`, NumPy's linear `quantile` of the
//   node's present values at the levels i * step (i = 1 .. floor(1 / step) - 1), bit for bit
//   (NumPy's own interpolation order, see `linear_quantiles`), deduplicated and ascending; when
//   there is no level, the median, or the mean when the median is the maximum (NumPy's `median`
//   and `mean` of the present values, bit for bit as well).
// Missing values never become candidates and never enter a quantile, median, maximum or mean.
//
// Sides of a candidate (`equal_side_counts`, `less_equal_side_counts`): the left side of
// candidate k holds the node's rows whose value equals candidate k (categorical) or is at most
// threshold k (continuous); the right side holds every other row of the node, rows with a
// missing value included, exactly the rows that the negated mask of a scoring hook selects. For
// each candidate: the row count of each side and, per side, the histogram of the companion
// codes. A tree with a second table (a disjoint comparison sample) calls the same kernel over
// that table's column, rows and codes with the same candidates.
//
// Children (`child_mask`): parent AND the comparison, over all rows of the table; a missing
// value satisfies "!=" only, so its rows go to the "!=" child and to neither continuous child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kernels::tree_split {

template <class T> struct Column {
    const T *data = nullptr;
    std::ptrdiff_t stride = 1; // in elements
    std::size_t size = 0;
    T operator[](std::size_t row) const { return data[static_cast<std::ptrdiff_t>(row) * stride]; }
};

constexpr std::int32_t kMissingCode = -1;

// Ascending positions of the non-zero entries of a row mask.
std::vector<std::int64_t> positions(std::span<const std::uint8_t> mask);

enum class Comparison { Equal, NotEqual, LessEqual, Greater };

// child[r] = parent[r] && (column[r] op value) for every row r. Spans cover the whole table.
template <class T>
void child_mask(std::span<const std::uint8_t> parent, Column<T> column, Comparison op, T value,
                std::span<std::uint8_t> child);
// Numbers against a floating value, as NumPy compares a whole-number array with a float.
void child_mask(std::span<const std::uint8_t> parent, Column<std::int64_t> column, Comparison op,
                double value, std::span<std::uint8_t> child);

// Working memory of the sorts, kept by a caller across calls so that a search of many columns
// allocates (and the system zeroes) it once.
struct SortScratch {
    std::vector<std::uint64_t> keys, spare;
    // The bucket tables of a select.
    std::vector<std::uint32_t> counts;
    std::vector<std::size_t> start;
    std::vector<std::int32_t> slot;
};

// Ascending distinct present values among `rows`; `first_row[k]` is the first of `rows` holding
// `values[k]` (filled only when asked for).
template <class T> struct Distinct {
    std::vector<T> values;
    std::vector<std::int64_t> first_row;
};
template <class T>
Distinct<T> distinct_values(Column<T> column, std::span<const std::int64_t> rows,
                            bool with_first_row, SortScratch &scratch);

// The present values among `rows`, ascending, into `sorted` (whose memory is reused); whether
// they hold two distinct values.
template <class T>
bool present_sorted(Column<T> column, std::span<const std::int64_t> rows, std::vector<T> &sorted,
                    SortScratch &scratch);

// i * step for i = 1 .. floor(1 / step) - 1, each one product.
std::vector<double> quantile_levels(double step);

// NumPy's 'linear' quantile of ascending values at each level: h = (n - 1) * q, j = floor(h),
// g = h - j; a + (b - a) * g when g < 0.5, else b - (b - a) * (1 - g), with b - a taken in the
// values' own type (as NumPy subtracts before it multiplies by the float weight).
template <class T>
std::vector<double> linear_quantiles(std::span<const T> sorted, std::span<const double> levels);
// NumPy's median of ascending values and NumPy's mean of values in their row order (pairwise
// summation; whole numbers are summed as float64 in NumPy's 8192-value buffers).
template <class T> double median(std::span<const T> sorted);
template <class T> double mean(std::span<const T> values);

struct Thresholds {
    std::vector<double> levels;
    std::vector<double> values; // ascending, distinct
    bool median_fallback = false;
    bool median_at_maximum = false; // then `values` holds the mean
};
// Thresholds of a continuous column: `sorted` is `present_sorted(column, rows).sorted`.
template <class T>
Thresholds thresholds(Column<T> column, std::span<const std::int64_t> rows,
                      std::span<const T> sorted, double step);

// The same thresholds without sorting the node's values: the few order statistics that the
// quantiles (or the median) read are found by a radix select on order-preserving keys, in a
// couple of passes over the values. Nothing when the rows hold fewer than two distinct present
// values (where `present_sorted` answers false).
template <class T>
std::optional<Thresholds> select_thresholds(Column<T> column, std::span<const std::int64_t> rows,
                                            double step, SortScratch &scratch);

// Per candidate k: row counts of both sides and histograms (candidates x classes, row-major).
struct SideCounts {
    std::size_t candidates = 0;
    std::size_t classes = 0;
    std::vector<std::int64_t> left_rows, right_rows;
    std::vector<std::int64_t> left, right;
};

// Dense ranks of a numeric column, worked out once per table so that a node's thresholds and
// the sides of all of them come from one counting pass over the node's rows: `distinct` holds
// the column's distinct present values ascending (by their bits' order, so 0.0 and -0.0 are two
// values, as the order statistics of the sort are), `rank[r]` the index of row r's value among
// them, `kMissingRank` for a missing value.
template <class T> struct RankedColumn {
    std::vector<T> distinct;
    std::vector<std::uint16_t> rank;
};
constexpr std::uint16_t kMissingRank = 0xFFFF;
constexpr std::size_t kMaxRanks = kMissingRank; // more distinct values: no ranks

// The ranks of a column, or nothing when it holds more than `kMaxRanks` distinct values.
template <class T>
std::optional<RankedColumn<T>> rank_column(Column<T> column, SortScratch &scratch);

// Whether counting a node of `rows` rows over a ranked column's table of (distinct + 1) x
// `classes` cells costs less than searching its values.
bool ranked_pays(std::size_t distinct, std::size_t classes, std::size_t rows);

// A node's rows and their companion codes in narrow types, for tables of fewer than 2^32 rows
// and fewer than 256 code classes: the counting passes read them instead of the 64-bit ones
// (a third of the bytes). `codes` is gathered in the rows' order, empty without codes.
struct NarrowRows {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint8_t> codes;
};

// `select_thresholds` and, when `sides` is given, `less_equal_side_counts` at the thresholds
// found, both from the node's counts per (rank, code): the same values and counts, bit for bit.
// `column` is the ranked column itself (read for a mean only).
template <class T>
std::optional<Thresholds>
ranked_thresholds(const RankedColumn<T> &ranked, Column<T> column,
                  std::span<const std::int64_t> rows, double step,
                  std::span<const std::int64_t> codes, std::size_t classes, SideCounts *sides,
                  SortScratch &scratch, const NarrowRows *narrow = nullptr);

// Index of the first companion code outside 0..classes-1, or `codes.size()` when all fit.
std::size_t first_code_out_of_range(std::span<const std::int64_t> codes, std::size_t classes);

// The present codes among `rows` (ascending) with, per code, the sides of the split at that
// code: `equal_side_counts` over `distinct_values` in a single pass over the rows. `limit`, when
// not 0, is above every code of the column.
std::pair<Distinct<std::int32_t>, SideCounts>
code_side_counts(Column<std::int32_t> column, std::span<const std::int64_t> rows,
                 std::span<const std::int64_t> codes, std::size_t classes, std::size_t limit = 0,
                 const NarrowRows *narrow = nullptr);
// One above the largest code of a column (0 when none is present).
std::size_t code_limit(Column<std::int32_t> column);

// Left side of candidate k: rows whose value equals `candidates[k]` (ascending, distinct).
template <class T>
SideCounts equal_side_counts(Column<T> column, std::span<const std::int64_t> rows,
                             std::span<const T> candidates, std::span<const std::int64_t> codes,
                             std::size_t classes);
// Left side of candidate k: rows whose value is at most `thresholds[k]` (ascending, distinct).
template <class T>
SideCounts less_equal_side_counts(Column<T> column, std::span<const std::int64_t> rows,
                                  std::span<const double> thresholds,
                                  std::span<const std::int64_t> codes, std::size_t classes);

} // namespace kernels::tree_split
