// Per-segment counts, statistics and correlation measures of the bias-source steps, over plain
// buffers; no Python here.
//
// The steps describe every segment of one table of rows (a split's feature columns with its
// target and protected attribute) by its rows alone: how many rows it holds in each outcome
// group, the mean of every feature, and how every feature relates to another variable (the
// protected attribute or the target) on the segment's rows, or on the rows of the segment that
// also belong to a protected group. The binding layer converts the table once; each segment is a
// boolean row mask over the whole table. Results equal what the library's Python road gives:
//
// - means are NumPy's `mean` bit for bit: a pairwise sum of the selected values in row order,
//   whole numbers summed in NumPy's casting buffers of 8192 values;
// - Cramér's V is the library's measure bit for bit: the counts of pandas' cross table (rows with
//   a missing value on either side left out, both sides' categories ascending) and the same
//   order of operations on them;
// - the rank-biserial coefficient is exact: the Mann-Whitney U of every pair of categories is a
//   count of pairs (ties count half), which SciPy's rank sums give exactly as well;
// - Pearson's r follows NumPy's `corrcoef` step by step, with NumPy's means; only the sums of
//   products are added in another order than NumPy's matrix product, so r agrees to rounding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernels/parallel.hpp"

namespace kernels::segment_stats {

// `rows` float64 values `stride` elements apart (a column of a two-dimensional table).
struct Column {
    const double *data = nullptr;
    std::ptrdiff_t stride = 1;
    double operator[](std::size_t row) const {
        return data[static_cast<std::ptrdiff_t>(row) * stride];
    }
};

// A boolean row mask over every row of the table.
using Mask = const bool *;

// Row positions fit 32 bits: half the memory of the positions of every segment.
using Row = std::uint32_t;

// The table's rows at `rows` (positions), row by row into `out` (rows.size() x columns.size(),
// row-major): what NumPy's `table[rows]` holds.
void take_rows(std::span<const Column> columns, std::span<const std::int64_t> rows, double *out,
               parallel::Pool *pool = nullptr);

// Rows of one segment: all its rows, and those of each of up to four row groups.
struct Volumes {
    std::int64_t rows = 0;
    std::array<std::int64_t, 4> groups{};
};

// Per mask, its volumes; a null group counts nothing.
std::vector<Volumes> volumes(std::span<const Mask> masks, std::size_t rows,
                             std::array<Mask, 4> groups, parallel::Pool *pool = nullptr);

// NumPy's means of every column over all rows, and over the rows of every mask.
struct Means {
    std::vector<double> all;          // per column
    std::vector<double> segments;     // [mask * columns + column]
    std::vector<std::int64_t> counts; // rows per mask
};
// `integral`: the columns hold the values of an integer array, which NumPy's mean sums through
// its casting buffers. The mean of no value is NaN.
Means means(std::span<const Column> columns, std::size_t rows, bool integral,
            std::span<const Mask> masks, parallel::Pool *pool = nullptr);

// Category codes of a column: its distinct values other than NaN numbered from 0 in ascending
// order (0.0 and -0.0 are one value, as pandas groups them), and per row its value's code, -1
// for NaN.
struct Codes {
    std::vector<std::int32_t> code;
    std::size_t distinct = 0;
};
Codes codes_of(Column column, std::size_t rows);

// The library's measures over the rows at `rows` (ascending positions), exactly as they give
// them (NaN where they give NaN):
// - Cramér's V of a height x width table of counts (row-major) whose empty rows and columns are
//   not part of the cross table;
// - Cramér's V of the cross table of the rows' first codes (rows of the table) against their
//   second codes (columns), rows with a missing code on either side not counted; nothing when
//   the table is too large to hold;
// - the rank-biserial coefficient of the second values between the first codes' categories,
//   taken in order of first appearance among the rows; nothing when a first value is missing.
double association(const std::vector<std::int64_t> &table, std::size_t height, std::size_t width);
std::optional<double> cramers_v(const Codes &first, const Codes &second, std::span<const Row> rows);
std::optional<double> rank_biserial(const Codes &first, Column second, std::span<const Row> rows);

enum class Measure : std::uint8_t {
    Call,         // not computed here: the caller calls the measure itself
    Pearson,      // NumPy's corrcoef(first, second)[0][1]; NaN below two rows
    CramersV,     // Cramér's V of the cross table of first (rows) and second (columns)
    RankBiserial, // largest-magnitude rank-biserial r of second between categories of first
};

// How every feature is measured against one other variable, on the rows of every segment, or
// on the rows of every segment that belong to each group in turn.
struct MeasurePlan {
    std::size_t rows = 0;
    std::span<const Column> features;
    Column other;
    std::span<const Measure> measures;           // per feature
    std::span<const std::uint8_t> feature_first; // per feature: the feature is the first argument
    std::vector<Mask> groups;                    // empty: each segment's own rows
    // Codes of the features, kept by the caller for several plans over the same table: an entry
    // is made where a plan needs it and it is missing. Null: made for this plan alone.
    std::vector<Codes> *feature_codes = nullptr;
};

struct MeasureValue {
    double value = 0.0;
    bool call = false; // the caller must call the measure itself for this value
};

// Values indexed [(mask * groups + group) * features + feature], groups counting 1 when the
// plan has none. A Measure::Call feature, and a value the kernel cannot give exactly as the
// measure would (a missing category for the rank-biserial coefficient, a cross table too large
// to hold), come back with `call` set.
std::vector<MeasureValue> measures(const MeasurePlan &plan, std::span<const Mask> masks,
                                   parallel::Pool *pool = nullptr);

} // namespace kernels::segment_stats
