#include "kernels/issue_tree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kernels::issue_tree {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRound = std::numeric_limits<double>::epsilon() / 2;
constexpr long double kRoundLong = std::numeric_limits<long double>::epsilon() / 2;

// The value of a measure on one part (or one group of a part): NaN where the measure gives NaN
// (error 0), else within `error` of the measure's value.
struct PartValue {
    double value = kNaN;
    double error = 0.0;
};

constexpr PartValue kUndefined{kNaN, 0.0};
constexpr PartValue kUnknownValue{0.0, kUnknown};

bool undefined(const PartValue &v) { return std::isnan(v.value) && v.error == 0.0; }

// Whether NumPy's mean of `n` copies of `v` is `v` again: every partial sum j * v (j <= n) of
// its pairwise summation is then exact, which holds when v's odd significand times n stays
// below 2^53.
bool exact_average(double v, std::int64_t n) {
    if (v == 0.0) {
        return true;
    }
    if (std::fabs(v) * static_cast<double>(n) > 1e300) {
        return false;
    }
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(v), &exponent);
    auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    while ((significand & 1U) == 0) {
        significand >>= 1U;
    }
    return significand < (std::uint64_t{1} << 53) / static_cast<std::uint64_t>(n);
}

// ---------------------------------------------------------------------------------------------
// Pearson's r from sums of the values less a shift (the mean of the node's values), in long
// double, with NumPy's rounding bounded.

struct Moments {
    double shift_a = 0.0, shift_b = 0.0;
    std::int64_t n = 0;
    long double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    double min_a = 0, max_a = 0, min_b = 0, max_b = 0;
    bool nan = false, infinite = false, seen = false;

    void reset() {
        n = 0;
        sa = sb = saa = sbb = sab = 0;
        nan = infinite = seen = false;
    }
    void add(double a, double b) {
        ++n;
        if (std::isnan(a) || std::isnan(b)) {
            nan = true;
            return;
        }
        if (std::isinf(a) || std::isinf(b)) {
            infinite = true;
            return;
        }
        if (!seen) {
            min_a = max_a = a;
            min_b = max_b = b;
            seen = true;
        } else {
            min_a = std::min(min_a, a);
            max_a = std::max(max_a, a);
            min_b = std::min(min_b, b);
            max_b = std::max(max_b, b);
        }
        const long double da = static_cast<long double>(a) - shift_a;
        const long double db = static_cast<long double>(b) - shift_b;
        sa += da;
        sb += db;
        saa += da * da;
        sbb += db * db;
        sab += da * db;
    }

    PartValue value() const {
        if (n < 2 || nan) {
            return kUndefined;
        }
        if (infinite) {
            return kUnknownValue;
        }
        const bool constant_a = min_a == max_a;
        const bool constant_b = min_b == max_b;
        // A constant variable whose mean NumPy reproduces has deviations of exactly 0: 0 / 0.
        if ((constant_a && exact_average(min_a, n)) || (constant_b && exact_average(min_b, n))) {
            return kUndefined;
        }
        if (constant_a || constant_b) {
            return kUnknownValue;
        }
        const auto count = static_cast<long double>(n);
        const long double da = count * saa - sa * sa;
        const long double db = count * sbb - sb * sb;
        const long double cab = count * sab - sa * sb;
        if (!(da > 0) || !(db > 0)) {
            return kUnknownValue;
        }
        double r = static_cast<double>(cab / std::sqrt(da * db));
        r = std::clamp(r, -1.0, 1.0);
        const double sigma_a = static_cast<double>(std::sqrt(da) / count);
        const double sigma_b = static_cast<double>(std::sqrt(db) / count);
        const double top_a = std::max(std::fabs(min_a), std::fabs(max_a));
        const double top_b = std::max(std::fabs(min_b), std::fabs(max_b));
        const double rows = static_cast<double>(n);
        // NumPy's sums must neither overflow nor lose the deviations to underflow.
        if (rows * top_a * top_a > 1e300 || rows * top_b * top_b > 1e300 ||
            sigma_a * sigma_a < 1e-280 || sigma_b * sigma_b < 1e-280) {
            return kUnknownValue;
        }
        // NumPy's mean is off by at most about log2(n) ulps of the largest magnitude; the shift
        // it leaves in the deviations changes r to second order only.
        const double mean_a = (std::log2(rows) + 3) * kRound * top_a / sigma_a;
        const double mean_b = (std::log2(rows) + 3) * kRound * top_b / sigma_b;
        if (mean_a > 1e-4 || mean_b > 1e-4) {
            return kUnknownValue;
        }
        const double numpy_error = (2 * rows + 16) * kRound * (1 + std::fabs(r)) +
                                   4 * (mean_a * mean_a + mean_b * mean_b + mean_a * mean_b);
        // The sums here cancel by the distance of the part's values from the shift.
        const double far_a = std::max(std::fabs(min_a - shift_a), std::fabs(max_a - shift_a));
        const double far_b = std::max(std::fabs(min_b - shift_b), std::fabs(max_b - shift_b));
        const double ka = far_a / sigma_a;
        const double kb = far_b / sigma_b;
        const double own_error =
            16 * (rows + 4) * static_cast<double>(kRoundLong) * (1 + ka * ka + kb * kb + ka * kb);
        return {r, 4 * (numpy_error + own_error)};
    }
};

// The mean of the present values of a variable over rows (a shift for the sums; any value
// near the middle of the data serves).
double shift_of(const double *values, std::span<const std::int64_t> rows) {
    long double sum = 0;
    std::int64_t count = 0;
    for (const std::int64_t r : rows) {
        const double v = values[r];
        if (std::isfinite(v)) {
            sum += v;
            ++count;
        }
    }
    return count == 0 ? 0.0 : static_cast<double>(sum / static_cast<long double>(count));
}

struct PearsonPart {
    Moments m;
    const double *first = nullptr;
    const double *second = nullptr;

    void reset() { m.reset(); }
    void add(std::int64_t row, std::size_t) { m.add(first[row], second[row]); }
    PartValue value() const { return m.value(); }
};

// ---------------------------------------------------------------------------------------------
// Cramér's V from a dense table of counts.

constexpr std::size_t kSweepCells = std::size_t{1} << 16;

struct CramerPart {
    const segment_stats::Codes *first = nullptr;
    const segment_stats::Codes *second = nullptr;
    std::vector<std::int64_t> table;
    std::int64_t n = 0;

    void reset() {
        table.assign(first->distinct * second->distinct, 0);
        n = 0;
    }
    void add(std::int64_t row, std::size_t) {
        ++n;
        const std::int32_t f = first->code[static_cast<std::size_t>(row)];
        const std::int32_t s = second->code[static_cast<std::size_t>(row)];
        if (f >= 0 && s >= 0) {
            ++table[static_cast<std::size_t>(f) * second->distinct + static_cast<std::size_t>(s)];
        }
    }
    PartValue value() const {
        if (n < 2) {
            return kUndefined;
        }
        return {segment_stats::association(table, first->distinct, second->distinct), 0.0};
    }
};

// ---------------------------------------------------------------------------------------------
// The rank-biserial coefficient of parts that grow one row at a time: per category of the
// first variable, a Fenwick tree over the ranks of the second variable's values counts the
// category's values below, at and above a new value, which gives every pair of categories its
// Mann-Whitney U (twice over, ties counting one) as rows arrive.

constexpr std::size_t kSweepCategories = 64;

struct RankPart {
    const segment_stats::Codes *first = nullptr;
    const std::int32_t *rank_at = nullptr; // per index of the sweep's rows
    std::size_t ranks = 0;
    std::size_t k = 0;
    std::vector<std::int32_t> tree;      // k x (ranks + 1)
    std::vector<std::int64_t> count;     // per category
    std::vector<std::int64_t> first_row; // per category: its first row among the part's
    std::vector<std::int64_t> twice_u;   // k x k
    std::int64_t n = 0;

    void reset() {
        k = first->distinct;
        tree.assign(k * (ranks + 1), 0);
        count.assign(k, 0);
        first_row.assign(k, std::numeric_limits<std::int64_t>::max());
        twice_u.assign(k * k, 0);
        n = 0;
    }
    std::int64_t prefix(std::size_t category, std::size_t rank) const {
        // values of the category with rank < `rank`
        const std::int32_t *t = tree.data() + category * (ranks + 1);
        std::int64_t total = 0;
        for (std::size_t i = rank; i > 0; i -= i & (~i + 1)) {
            total += t[i];
        }
        return total;
    }
    void add(std::int64_t row, std::size_t index) {
        ++n;
        const auto c = static_cast<std::size_t>(first->code[static_cast<std::size_t>(row)]);
        const auto q = static_cast<std::size_t>(rank_at[index]);
        for (std::size_t d = 0; d < k; ++d) {
            if (d == c || count[d] == 0) {
                continue;
            }
            const std::int64_t below = prefix(d, q);
            const std::int64_t at_most = prefix(d, q + 1);
            const std::int64_t equal = at_most - below;
            const std::int64_t above = count[d] - at_most;
            twice_u[c * k + d] += 2 * below + equal;
            twice_u[d * k + c] += 2 * above + equal;
        }
        std::int32_t *t = tree.data() + c * (ranks + 1);
        for (std::size_t i = q + 1; i <= ranks; i += i & (~i + 1)) {
            ++t[i];
        }
        ++count[c];
        first_row[c] = std::min(first_row[c], row);
    }
    PartValue value() const {
        if (n < 2) {
            return kUndefined;
        }
        std::vector<std::size_t> order;
        for (std::size_t c = 0; c < k; ++c) {
            if (count[c] > 0) {
                order.push_back(c);
            }
        }
        if (order.size() == 1) {
            return kUndefined;
        }
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return first_row[a] < first_row[b]; });
        bool chosen = false;
        double result = kNaN;
        double largest = kNaN;
        for (std::size_t i = 0; i < order.size(); ++i) {
            for (std::size_t j = i + 1; j < order.size(); ++j) {
                const std::size_t a = order[i];
                const std::size_t b = order[j];
                const double u = static_cast<double>(twice_u[a * k + b]) / 2.0;
                const double pairs = static_cast<double>(count[a] * count[b]);
                const double r = (2.0 * u) / pairs - 1.0;
                const double size = std::fabs(r);
                if (!chosen || size > largest) {
                    chosen = true;
                    result = r;
                    largest = size;
                }
            }
        }
        return {result, 0.0};
    }
};

// ---------------------------------------------------------------------------------------------
// Parts and their groups.

// One measure per part, or its difference between the part's two groups.
template <class Part> struct Grouped {
    Part a, b;
    const std::uint8_t *group_a = nullptr;
    const std::uint8_t *group_b = nullptr;

    void reset() {
        a.reset();
        if (group_a != nullptr) {
            b.reset();
        }
    }
    void add(std::int64_t row, std::size_t index) {
        if (group_a == nullptr) {
            a.add(row, index);
            return;
        }
        if (group_a[row] != 0) {
            a.add(row, index);
        }
        if (group_b[row] != 0) {
            b.add(row, index);
        }
    }
    PartValue value() const {
        const PartValue va = a.value();
        if (group_a == nullptr) {
            return {std::fabs(va.value), va.error};
        }
        const PartValue vb = b.value();
        if (undefined(va) || undefined(vb)) {
            return kUndefined;
        }
        if (va.error == kUnknown || vb.error == kUnknown) {
            return kUnknownValue;
        }
        return {std::fabs(va.value - vb.value), va.error + vb.error};
    }
};

bool counts(const PartRule &rule, std::int64_t rows) {
    const auto n = static_cast<double>(rows);
    return rule.strictly_more ? n > rule.min_rows : n >= rule.min_rows;
}

// A split's score from its parts (rows, value), as the hooks fold them: 0.0 to start, a
// counting part with a defined value replaces the score when larger.
struct Fold {
    Score score;
    bool unknown = false;
    void part(const PartRule &rule, std::int64_t rows, const PartValue &v) {
        if (!counts(rule, rows) || undefined(v)) {
            return;
        }
        if (v.error == kUnknown) {
            unknown = true;
            return;
        }
        score.error = std::max(score.error, v.error);
        if (v.value > score.value) {
            score.value = v.value;
            score.from_part = true;
        }
    }
    Score done() const {
        Score out = score;
        if (unknown) {
            out.error = kUnknown;
        }
        return out;
    }
};

// Forward and backward sweeps over rows sorted by the split value: the part at or below each
// threshold, then the part above it.
template <class Part>
void sweep(Part &part, std::span<const std::int64_t> rows, std::span<const double> values,
           std::span<const double> thresholds, std::vector<PartValue> &below,
           std::vector<PartValue> &above, std::vector<std::int64_t> &below_rows,
           std::vector<std::int64_t> &above_rows) {
    const std::size_t m = rows.size();
    const std::size_t t = thresholds.size();
    below.assign(t, kUndefined);
    above.assign(t, kUndefined);
    below_rows.assign(t, 0);
    above_rows.assign(t, 0);
    part.reset();
    PartValue empty = part.value();
    std::size_t i = 0;
    for (std::size_t k = 0; k < t; ++k) {
        const double threshold = thresholds[k];
        if (std::isnan(threshold)) {
            below[k] = empty;
            continue;
        }
        while (i < m && values[i] <= threshold) {
            part.add(rows[i], i);
            ++i;
        }
        below[k] = part.value();
        below_rows[k] = static_cast<std::int64_t>(i);
    }
    part.reset();
    i = m;
    for (std::size_t k = t; k-- > 0;) {
        const double threshold = thresholds[k];
        if (std::isnan(threshold)) {
            above[k] = empty;
            continue;
        }
        while (i > 0 && values[i - 1] > threshold) {
            --i;
            part.add(rows[i], i);
        }
        above[k] = part.value();
        above_rows[k] = static_cast<std::int64_t>(m - i);
    }
}

template <class Part>
std::vector<Score>
threshold_scores_with(const PartRule &rule, Grouped<Part> &part, std::span<const std::int64_t> rows,
                      std::span<const double> values, std::span<const double> thresholds) {
    std::vector<PartValue> below, above;
    std::vector<std::int64_t> below_rows, above_rows;
    sweep(part, rows, values, thresholds, below, above, below_rows, above_rows);
    std::vector<Score> out(thresholds.size());
    for (std::size_t k = 0; k < thresholds.size(); ++k) {
        if (below_rows[k] < 2 || above_rows[k] < 2) {
            continue; // 0.0, exactly
        }
        Fold fold;
        fold.part(rule, below_rows[k], below[k]);
        fold.part(rule, above_rows[k], above[k]);
        out[k] = fold.done();
    }
    return out;
}

std::vector<Score> all_unknown(std::size_t n) {
    return std::vector<Score>(n, Score{0.0, kUnknown, false});
}

template <class Part> Grouped<Part> grouped(const PartRule &rule, const Part &prototype) {
    Grouped<Part> g;
    g.a = prototype;
    g.b = prototype;
    g.group_a = rule.group_a;
    g.group_b = rule.group_b;
    return g;
}

// The rows of `rows` in each group of the rule (all of them without groups).
std::vector<std::vector<segment_stats::Row>> group_rows(const PartRule &rule,
                                                        std::span<const std::int64_t> rows) {
    std::vector<std::vector<segment_stats::Row>> out(rule.group_a == nullptr ? 1 : 2);
    for (const std::int64_t r : rows) {
        if (rule.group_a == nullptr) {
            out[0].push_back(static_cast<segment_stats::Row>(r));
            continue;
        }
        if (rule.group_a[r] != 0) {
            out[0].push_back(static_cast<segment_stats::Row>(r));
        }
        if (rule.group_b[r] != 0) {
            out[1].push_back(static_cast<segment_stats::Row>(r));
        }
    }
    return out;
}

// The rule's value on one set of rows (ascending), by the library's exact per-rows measures
// for Cramér's V and the rank-biserial coefficient, by moments for Pearson's r.
PartValue rows_value(const PartRule &rule, std::span<const std::int64_t> rows) {
    if (rule.measure == Measure::Pearson) {
        PearsonPart p;
        p.first = rule.first.numbers;
        p.second = rule.second.numbers;
        p.m.shift_a = shift_of(p.first, rows);
        p.m.shift_b = shift_of(p.second, rows);
        Grouped<PearsonPart> g = grouped(rule, p);
        g.reset();
        for (const std::int64_t r : rows) {
            g.add(r, 0);
        }
        return g.value();
    }
    std::vector<PartValue> values;
    for (const auto &part : group_rows(rule, rows)) {
        std::optional<double> v;
        if (rule.measure == Measure::CramersV) {
            v = segment_stats::cramers_v(*rule.first.codes, *rule.second.codes, part);
        } else {
            v = segment_stats::rank_biserial(*rule.first.codes,
                                             segment_stats::Column{rule.second.numbers, 1}, part);
        }
        values.push_back(v ? PartValue{*v, 0.0} : kUnknownValue);
    }
    if (values.size() == 1) {
        return {std::fabs(values[0].value), values[0].error};
    }
    if (undefined(values[0]) || undefined(values[1])) {
        return kUndefined;
    }
    if (values[0].error == kUnknown || values[1].error == kUnknown) {
        return kUnknownValue;
    }
    return {std::fabs(values[0].value - values[1].value), 0.0};
}

// The node's rows in each category of a split column, ascending, in category code order.
std::vector<std::vector<std::int64_t>> category_parts(const std::int32_t *codes,
                                                      std::span<const std::int64_t> rows) {
    std::int32_t top = -1;
    for (const std::int64_t r : rows) {
        top = std::max(top, codes[r]);
    }
    std::vector<std::vector<std::int64_t>> parts(static_cast<std::size_t>(top + 1));
    for (const std::int64_t r : rows) {
        const std::int32_t c = codes[r];
        if (c >= 0) {
            parts[static_cast<std::size_t>(c)].push_back(r);
        }
    }
    return parts;
}

} // namespace

Score categorical_score(const PartRule &rule, const std::int32_t *split_codes,
                        std::span<const std::int64_t> rows) {
    Fold fold;
    for (const auto &part : category_parts(split_codes, rows)) {
        if (part.empty()) {
            continue;
        }
        fold.part(rule, static_cast<std::int64_t>(part.size()), rows_value(rule, part));
    }
    return fold.done();
}

std::vector<Score> threshold_scores(const PartRule &rule, std::span<const std::int64_t> sorted_rows,
                                    std::span<const double> sorted_values,
                                    std::span<const double> thresholds) {
    switch (rule.measure) {
    case Measure::Pearson: {
        PearsonPart p;
        p.first = rule.first.numbers;
        p.second = rule.second.numbers;
        p.m.shift_a = shift_of(p.first, sorted_rows);
        p.m.shift_b = shift_of(p.second, sorted_rows);
        Grouped<PearsonPart> g = grouped(rule, p);
        return threshold_scores_with(rule, g, sorted_rows, sorted_values, thresholds);
    }
    case Measure::CramersV: {
        if (rule.first.codes->distinct * rule.second.codes->distinct > kSweepCells) {
            return all_unknown(thresholds.size());
        }
        CramerPart p;
        p.first = rule.first.codes;
        p.second = rule.second.codes;
        Grouped<CramerPart> g = grouped(rule, p);
        return threshold_scores_with(rule, g, sorted_rows, sorted_values, thresholds);
    }
    case Measure::RankBiserial: {
        const segment_stats::Codes &first = *rule.first.codes;
        if (first.distinct > kSweepCategories) {
            return all_unknown(thresholds.size());
        }
        // The second values' dense ranks among the rows; a missing category or value leaves the
        // coefficient to the measure itself.
        const std::size_t m = sorted_rows.size();
        std::vector<std::size_t> by_value(m);
        std::iota(by_value.begin(), by_value.end(), std::size_t{0});
        for (const std::int64_t r : sorted_rows) {
            if (first.code[static_cast<std::size_t>(r)] < 0 || std::isnan(rule.second.numbers[r])) {
                return all_unknown(thresholds.size());
            }
        }
        std::sort(by_value.begin(), by_value.end(), [&](std::size_t a, std::size_t b) {
            return rule.second.numbers[sorted_rows[a]] < rule.second.numbers[sorted_rows[b]];
        });
        std::vector<std::int32_t> rank_at(m, 0);
        std::int32_t rank = -1;
        double previous = kNaN;
        for (const std::size_t i : by_value) {
            const double v = rule.second.numbers[sorted_rows[i]];
            if (rank < 0 || v != previous) {
                ++rank;
                previous = v;
            }
            rank_at[i] = rank;
        }
        RankPart p;
        p.first = &first;
        p.rank_at = rank_at.data();
        p.ranks = static_cast<std::size_t>(rank + 1);
        Grouped<RankPart> g = grouped(rule, p);
        return threshold_scores_with(rule, g, sorted_rows, sorted_values, thresholds);
    }
    }
    return all_unknown(thresholds.size());
}

Score rows_score(const PartRule &rule, std::span<const std::int64_t> rows) {
    const PartValue v = rows_value(rule, rows);
    return {v.value, v.error, true};
}

// Skew -----------------------------------------------------------------------------------------

namespace {

struct SkewCounts {
    std::int64_t privileged = 0, privileged_positive = 0;
    std::int64_t unprivileged = 0, unprivileged_positive = 0;

    void add(const SkewFlags &f, std::int64_t r) {
        const bool positive = f.positive[r] != 0;
        if (f.privileged[r] != 0) {
            ++privileged;
            privileged_positive += positive ? 1 : 0;
        }
        if (f.unprivileged[r] != 0) {
            ++unprivileged;
            unprivileged_positive += positive ? 1 : 0;
        }
    }
    double value() const {
        const double unprivileged_rate =
            unprivileged > 0
                ? static_cast<double>(unprivileged_positive) / static_cast<double>(unprivileged)
                : 0.0;
        const double privileged_rate = privileged > 0 ? static_cast<double>(privileged_positive) /
                                                            static_cast<double>(privileged)
                                                      : 0.0;
        return std::fabs(unprivileged_rate - privileged_rate);
    }
};

} // namespace

double skew(const SkewFlags &flags, std::span<const std::int64_t> rows) {
    SkewCounts c;
    for (const std::int64_t r : rows) {
        c.add(flags, r);
    }
    return c.value();
}

double skew_categorical(const SkewFlags &flags, const std::int32_t *split_codes,
                        std::span<const std::int64_t> rows) {
    double best = 0.0;
    for (const auto &part : category_parts(split_codes, rows)) {
        best = std::max(skew(flags, part), best);
    }
    return best;
}

std::vector<double> skew_thresholds(const SkewFlags &flags,
                                    std::span<const std::int64_t> sorted_rows,
                                    std::span<const double> sorted_values,
                                    std::span<const double> thresholds) {
    const std::size_t m = sorted_rows.size();
    const std::size_t t = thresholds.size();
    std::vector<double> below(t, 0.0), above(t, 0.0);
    SkewCounts c;
    std::size_t i = 0;
    for (std::size_t k = 0; k < t; ++k) {
        if (std::isnan(thresholds[k])) {
            continue;
        }
        while (i < m && sorted_values[i] <= thresholds[k]) {
            c.add(flags, sorted_rows[i++]);
        }
        below[k] = c.value();
    }
    c = SkewCounts{};
    i = m;
    for (std::size_t k = t; k-- > 0;) {
        if (std::isnan(thresholds[k])) {
            continue;
        }
        while (i > 0 && sorted_values[i - 1] > thresholds[k]) {
            c.add(flags, sorted_rows[--i]);
        }
        above[k] = c.value();
    }
    std::vector<double> out(t);
    for (std::size_t k = 0; k < t; ++k) {
        out[k] = std::max(above[k], std::max(below[k], 0.0));
    }
    return out;
}

} // namespace kernels::issue_tree
