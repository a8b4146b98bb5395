// Candidate scores of the recursive bias-issue trees (proxy, correlation, skew) over plain
// buffers; no Python here.
//
// A node of such a tree scores each candidate split of a column by the parts it makes of the
// node's rows: one part per category of a categorical column (rows whose value equals it), two
// parts for a threshold t of a continuous column (rows at most t, rows above t; a missing value
// is in neither). A part is scored by a correlation measure of two variables on its rows (proxy
// tree: the score feature against the protected attribute), by the difference of that measure
// between two row groups (correlation tree: privileged against unprivileged rows, the score
// feature against the target), or by the difference of the positive-outcome rates of two groups
// (skew tree). A split scores as its best counting part, 0.0 when no part counts.
//
// Inputs, read-only and owned by the caller: every variable holds one value per row of the
// table (indexed by row position); a node's rows are ascending row positions; a threshold
// sweep reads the node's rows with a present split value sorted by that value (ties in row
// order) together with those values.
//
// Exactness. Cramér's V, the rank-biserial coefficient and the outcome rates are computed as
// the library's measures compute them, bit for bit. Pearson's r (also the point-biserial
// coefficient) is NumPy's `corrcoef`, whose sums of products go through the BLAS in an order of
// its own: the kernel gives r from compensated sums together with a bound on how far NumPy's
// value can be from it (a few ulps per row, more for badly conditioned data), and it answers
// "unknown" (an infinite bound) where it cannot bound NumPy's value at all: constant parts
// whose mean NumPy does not reproduce exactly, infinite values, magnitudes near the ends of
// the float range. The caller then asks the measure itself for those candidates, and for the
// candidates that come within the bounds of the best one, so that the split chosen is always
// the one the measure's own values choose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "kernels/segment_stats.hpp"

namespace kernels::issue_tree {

enum class Measure : std::uint8_t {
    Pearson,      // NumPy's corrcoef(first, second)[0][1]; NaN below two rows
    CramersV,     // Cramér's V of the cross table of first (rows) and second (columns)
    RankBiserial, // largest-magnitude rank-biserial r of second between categories of first
};

// One variable over every row of the table. Pearson's r reads `numbers` of both variables (NaN
// a missing value); Cramér's V reads `codes` of both, numbered in the ascending order of their
// values (-1 missing); the rank-biserial coefficient reads the first variable's `codes` (any
// numbering, -1 missing: its categories come in order of first appearance) and the second
// variable's `numbers`.
struct Variable {
    const double *numbers = nullptr;
    const segment_stats::Codes *codes = nullptr;
};

// How a tree scores one part of a node: the absolute value of the measure of `first` against
// `second` on the part's rows; or, with groups, the absolute difference between the measure on
// the part's rows in `group_a` and on those in `group_b`. A part counts towards its split's
// score when it holds more than `min_rows` rows (`strictly_more`), else at least `min_rows`.
struct PartRule {
    Measure measure = Measure::Pearson;
    Variable first, second;
    const std::uint8_t *group_a = nullptr;
    const std::uint8_t *group_b = nullptr;
    double min_rows = 0;
    bool strictly_more = false;
};

constexpr double kUnknown = std::numeric_limits<double>::infinity();

// A score as far as the kernel knows it: the measure's own call gives a value within `error`
// of `value` (0: exactly `value`; kUnknown: anything). `from_part`: the value is a part's score
// (a float the measure made), not the 0.0 a split starts from.
struct Score {
    double value = 0.0;
    double error = 0.0;
    bool from_part = false;
};

// The multiway split of `rows` by `split_codes` (one part per code present among them; a
// missing code, -1, makes an empty part, which never counts).
Score categorical_score(const PartRule &rule, const std::int32_t *split_codes,
                        std::span<const std::int64_t> rows);

// The threshold splits at `thresholds` (ascending; NaN leaves both parts empty) of the rows
// `sorted_rows` with present split values `sorted_values`. A split with fewer than two rows on
// either side scores 0.0 exactly.
std::vector<Score> threshold_scores(const PartRule &rule, std::span<const std::int64_t> sorted_rows,
                                    std::span<const double> sorted_values,
                                    std::span<const double> thresholds);

// The rule's value over `rows` (every count counts): a node's own score. NaN (error 0) where
// the measure gives NaN.
Score rows_score(const PartRule &rule, std::span<const std::int64_t> rows);

// The skew tree: per row, whether it is privileged, unprivileged and positive. The skew of a
// set of rows is |positive rate of its unprivileged rows - that of its privileged rows|, a rate
// being 0.0 without rows.
struct SkewFlags {
    const std::uint8_t *privileged = nullptr;
    const std::uint8_t *unprivileged = nullptr;
    const std::uint8_t *positive = nullptr;
};
double skew(const SkewFlags &flags, std::span<const std::int64_t> rows);
// The largest skew of the parts of a multiway split (0.0 without parts).
double skew_categorical(const SkewFlags &flags, const std::int32_t *split_codes,
                        std::span<const std::int64_t> rows);
// Per threshold: the larger skew of its two parts.
std::vector<double> skew_thresholds(const SkewFlags &flags,
                                    std::span<const std::int64_t> sorted_rows,
                                    std::span<const double> sorted_values,
                                    std::span<const double> thresholds);

} // namespace kernels::issue_tree
