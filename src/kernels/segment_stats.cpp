#include "kernels/segment_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "kernels/pairwise.hpp"

namespace kernels::segment_stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_rows(std::size_t rows) {
    if (rows > std::numeric_limits<Row>::max()) {
        throw std::length_error("segment statistics take at most 2^32 - 1 rows");
    }
}

// Ascending positions of the rows where `mask` (and `group`, when given) hold.
std::vector<Row> positions(Mask mask, Mask group, std::size_t rows) {
    std::vector<Row> out;
    for (std::size_t r = 0; r < rows; ++r) {
        if (mask[r] && (group == nullptr || group[r])) {
            out.push_back(static_cast<Row>(r));
        }
    }
    return out;
}

// The positions of every mask (crossed with every group, when there are groups), made in
// parallel: [mask * groups + group].
std::vector<std::vector<Row>> all_positions(std::span<const Mask> masks,
                                            const std::vector<Mask> &groups, std::size_t rows,
                                            parallel::Pool *pool) {
    const std::size_t per_mask = groups.empty() ? 1 : groups.size();
    std::vector<std::vector<Row>> out(masks.size() * per_mask);
    parallel::for_chunks(
        pool, out.size(), out.size(), [&](std::size_t i, std::size_t, std::size_t) {
            out[i] = positions(masks[i / per_mask], groups.empty() ? nullptr : groups[i % per_mask],
                               rows);
        });
    return out;
}

void gather(Column column, std::span<const Row> rows, std::vector<double> &out) {
    out.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out[i] = column[rows[i]];
    }
}

double numpy_mean(const double *values, std::size_t n, bool integral) {
    if (n == 0) {
        return kNaN;
    }
    const double sum = integral ? buffered_pairwise_sum(values, n) : pairwise_sum(values, n);
    return sum / static_cast<double>(n);
}

} // namespace

Codes codes_of(Column column, std::size_t rows) {
    // A categorical column holds few values: they are collected in a small sorted list; beyond
    // kFew of them, from a sort of the whole column.
    constexpr std::size_t kFew = 64;
    std::vector<double> values;
    bool few = true;
    for (std::size_t r = 0; r < rows && few; ++r) {
        const double v = column[r];
        if (std::isnan(v)) {
            continue;
        }
        const auto at = std::lower_bound(values.begin(), values.end(), v);
        if (at == values.end() || *at != v) {
            values.insert(at, v);
            few = values.size() <= kFew;
        }
    }
    if (!few) {
        values.clear();
        values.reserve(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            const double v = column[r];
            if (!std::isnan(v)) {
                values.push_back(v);
            }
        }
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
    }
    Codes c;
    c.distinct = values.size();
    c.code.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const double v = column[r];
        c.code[r] = std::isnan(v)
                        ? -1
                        : static_cast<std::int32_t>(
                              std::lower_bound(values.begin(), values.end(), v) - values.begin());
    }
    return c;
}

namespace {

// Scratch memory of one worker thread, reused across the tasks it runs.
struct Scratch {
    std::vector<double> a, c;
    std::vector<std::int32_t> first_map, second_map; // code -> compact index, -1 when unused
    std::vector<std::int32_t> first_used, second_used;
    std::vector<std::int64_t> table;
    std::vector<std::vector<double>> samples;
};

Scratch &scratch() {
    thread_local Scratch s;
    return s;
}

// The calling thread outlives the computation (the pool's workers do not): its scratch memory,
// the size of a large segment, is given back at the end.
void release_scratch() { scratch() = Scratch{}; }

// What Pearson's r needs of the other variable on one set of rows, the same for every feature:
// its deviations from its NumPy mean, row by row, and the sum of their squares.
struct OtherMoments {
    std::vector<double> deviations;
    double squares = kNaN;
};

OtherMoments other_moments(Column other, std::span<const Row> rows) {
    OtherMoments m;
    const std::size_t n = rows.size();
    if (n < 2) {
        return m;
    }
    gather(other, rows, m.deviations);
    const double mean = pairwise_sum(m.deviations.data(), n) / static_cast<double>(n);
    std::vector<double> &squares = scratch().c;
    squares.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        m.deviations[i] -= mean;
        squares[i] = m.deviations[i] * m.deviations[i];
    }
    m.squares = pairwise_sum(squares.data(), n);
    return m;
}

// Pairwise sums of d[i] * o[i] and d[i] * d[i].
std::pair<double, double> deviation_products(const double *d, const double *o, std::size_t n) {
    if (n > 128) {
        std::size_t half = n / 2;
        half -= half % 8;
        const auto [a1, b1] = deviation_products(d, o, half);
        const auto [a2, b2] = deviation_products(d + half, o + half, n - half);
        return {a1 + a2, b1 + b2};
    }
    double cross[4] = {0, 0, 0, 0};
    double own[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        cross[i % 4] += d[i] * o[i];
        own[i % 4] += d[i] * d[i];
    }
    return {(cross[0] + cross[1]) + (cross[2] + cross[3]), (own[0] + own[1]) + (own[2] + own[3])};
}

// numpy.corrcoef on the rows, of the feature and the other variable in the given order: NumPy's
// means, the deviations' sums of products scaled by 1 / (n - 1), the off-diagonal entry divided
// by the first variable's deviation, then by the second's, clipped to [-1, 1].
double pearson(Column feature, const OtherMoments &moments, bool feature_first,
               std::span<const Row> rows) {
    const std::size_t n = rows.size();
    if (n < 2) {
        return kNaN;
    }
    std::vector<double> &d = scratch().a;
    gather(feature, rows, d);
    const double mean = pairwise_sum(d.data(), n) / static_cast<double>(n);
    for (double &v : d) {
        v -= mean;
    }
    const auto [cross, own] = deviation_products(d.data(), moments.deviations.data(), n);
    const double factor = 1.0 / static_cast<double>(n - 1);
    const double c_cross = cross * factor;
    const double c_feature = own * factor;
    const double c_other = moments.squares * factor;
    const double first = std::sqrt(feature_first ? c_feature : c_other);
    const double second = std::sqrt(feature_first ? c_other : c_feature);
    double r = c_cross / first;
    r = r / second;
    if (r < -1.0) {
        r = -1.0;
    } else if (r > 1.0) {
        r = 1.0;
    }
    return r;
}

// Numbers the codes used by the rows compactly, in ascending code order; returns how many.
std::size_t compact(std::vector<std::int32_t> &map, std::vector<std::int32_t> &used,
                    std::size_t distinct) {
    if (map.size() < distinct) {
        map.resize(distinct, -1);
    }
    std::sort(used.begin(), used.end());
    for (std::size_t k = 0; k < used.size(); ++k) {
        map[static_cast<std::size_t>(used[k])] = static_cast<std::int32_t>(k);
    }
    return used.size();
}

void release(std::vector<std::int32_t> &map, std::vector<std::int32_t> &used) {
    for (const std::int32_t code : used) {
        map[static_cast<std::size_t>(code)] = -1;
    }
    used.clear();
}

// Marks `code` as used by the rows (map entries of used codes are 0 until compacted).
void mark(std::vector<std::int32_t> &map, std::vector<std::int32_t> &used, std::int32_t code,
          std::size_t distinct) {
    if (map.size() < distinct) {
        map.resize(distinct, -1);
    }
    std::int32_t &entry = map[static_cast<std::size_t>(code)];
    if (entry < 0) {
        entry = 0;
        used.push_back(code);
    }
}

constexpr std::size_t kDenseCells = std::size_t{1} << 16;
constexpr std::size_t kMaxTableCells = std::size_t{1} << 22;

} // namespace

// Cramér's V of a height x width table of counts (row-major) whose empty rows and columns are
// not part of the cross table, as the library computes it from pandas' table: Pearson's
// chi-square without correction over the cells in row-major order (one pairwise sum), divided by
// the count and by the smaller side less one, square root.
double association(const std::vector<std::int64_t> &table, std::size_t height, std::size_t width) {
    std::vector<std::int64_t> row_sum(height, 0), col_sum(width, 0);
    for (std::size_t i = 0; i < height; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            row_sum[i] += table[i * width + j];
            col_sum[j] += table[i * width + j];
        }
    }
    std::vector<std::size_t> present_rows, present_cols;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < height; ++i) {
        if (row_sum[i] > 0) {
            present_rows.push_back(i);
            total += row_sum[i];
        }
    }
    for (std::size_t j = 0; j < width; ++j) {
        if (col_sum[j] > 0) {
            present_cols.push_back(j);
        }
    }
    if (present_cols.size() < 2 || present_rows.size() < 2) {
        return kNaN;
    }
    const double n = static_cast<double>(total);
    std::vector<double> &cells = scratch().c;
    cells.clear();
    for (const std::size_t i : present_rows) {
        for (const std::size_t j : present_cols) {
            const double expected = static_cast<double>(row_sum[i] * col_sum[j]) / n;
            const double difference = static_cast<double>(table[i * width + j]) - expected;
            cells.push_back((difference * difference) / expected);
        }
    }
    const double chi2 = pairwise_sum(cells.data(), cells.size());
    const double phi = chi2 / n;
    const double smaller =
        static_cast<double>(std::min(present_rows.size(), present_cols.size()) - 1);
    return std::sqrt(phi / smaller);
}

// Cramér's V of the cross table of the rows' first codes (rows of the table) against their
// second codes (columns); rows with a missing code on either side are not counted. Empty when
// the table is too large to hold.
std::optional<double> cramers_v(const Codes &first, const Codes &second,
                                std::span<const Row> rows) {
    if (rows.size() < 2) {
        return kNaN;
    }
    Scratch &s = scratch();
    if (first.distinct * second.distinct <= kDenseCells) {
        // Few categories: one pass counting into a table of every pair of codes.
        const std::size_t width = second.distinct;
        s.table.assign(first.distinct * width, 0);
        for (const Row r : rows) {
            const std::int32_t f = first.code[r];
            const std::int32_t g = second.code[r];
            if (f >= 0 && g >= 0) {
                ++s.table[static_cast<std::size_t>(f) * width + static_cast<std::size_t>(g)];
            }
        }
        return association(s.table, first.distinct, width);
    }
    // Many categories: the table of the codes that the rows use.
    for (const Row r : rows) {
        const std::int32_t f = first.code[r];
        const std::int32_t g = second.code[r];
        if (f >= 0 && g >= 0) {
            mark(s.first_map, s.first_used, f, first.distinct);
            mark(s.second_map, s.second_used, g, second.distinct);
        }
    }
    const std::size_t height = compact(s.first_map, s.first_used, first.distinct);
    const std::size_t width = compact(s.second_map, s.second_used, second.distinct);
    std::optional<double> value;
    if (height * width <= kMaxTableCells) {
        s.table.assign(height * width, 0);
        for (const Row r : rows) {
            const std::int32_t f = first.code[r];
            const std::int32_t g = second.code[r];
            if (f >= 0 && g >= 0) {
                ++s.table[static_cast<std::size_t>(s.first_map[static_cast<std::size_t>(f)]) *
                              width +
                          static_cast<std::size_t>(s.second_map[static_cast<std::size_t>(g)])];
            }
        }
        value = association(s.table, height, width);
    }
    release(s.first_map, s.first_used);
    release(s.second_map, s.second_used);
    return value;
}

namespace {

// Mann-Whitney U of sorted `a` against sorted `b`: the pairs with a's value above b's, ties
// counting half; twice U, a whole number.
std::int64_t twice_u(const std::vector<double> &a, const std::vector<double> &b) {
    std::int64_t total = 0;
    std::size_t below = 0;   // values of b below the current value of a
    std::size_t at_most = 0; // values of b at most the current value of a
    for (const double x : a) {
        while (below < b.size() && b[below] < x) {
            ++below;
        }
        at_most = std::max(at_most, below);
        while (at_most < b.size() && b[at_most] <= x) {
            ++at_most;
        }
        total += static_cast<std::int64_t>(below + at_most);
    }
    return total;
}

} // namespace

// The library's rank-biserial coefficient: the first codes' categories in order of first
// appearance, for every pair of them 2 U / (n_i n_j) - 1 of the second values, the first pair
// kept unless a later one is larger in magnitude (a NaN pair, from a NaN value, never replaces
// the first). Empty when a first value is missing: each NaN is a category of its own there.
std::optional<double> rank_biserial(const Codes &first, Column second, std::span<const Row> rows) {
    if (rows.size() < 2) {
        return kNaN;
    }
    Scratch &s = scratch();
    std::vector<std::int32_t> order; // category codes in order of first appearance
    bool missing = false;
    for (const Row r : rows) {
        const std::int32_t f = first.code[r];
        if (f < 0) {
            missing = true;
            break;
        }
        const std::size_t before = s.first_used.size();
        mark(s.first_map, s.first_used, f, first.distinct);
        if (s.first_used.size() != before) {
            s.first_map[static_cast<std::size_t>(f)] = static_cast<std::int32_t>(order.size());
            order.push_back(f);
        }
    }
    auto done = [&](std::optional<double> value) {
        release(s.first_map, s.first_used);
        return value;
    };
    if (missing) {
        return done(std::nullopt);
    }
    const std::size_t k = order.size();
    if (k == 1) {
        return done(kNaN);
    }
    if (s.samples.size() < k) {
        s.samples.resize(k);
    }
    for (std::size_t i = 0; i < k; ++i) {
        s.samples[i].clear();
    }
    std::vector<std::uint8_t> has_nan(k, 0);
    for (const Row r : rows) {
        const std::size_t category =
            static_cast<std::size_t>(s.first_map[static_cast<std::size_t>(first.code[r])]);
        const double v = second[r];
        has_nan[category] |= static_cast<std::uint8_t>(std::isnan(v));
        s.samples[category].push_back(v);
    }
    for (std::size_t i = 0; i < k; ++i) {
        if (!has_nan[i]) {
            std::sort(s.samples[i].begin(), s.samples[i].end());
        }
    }
    bool chosen = false;
    double result = kNaN;
    double largest = kNaN;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i + 1; j < k; ++j) {
            double r = kNaN;
            if (!has_nan[i] && !has_nan[j]) {
                const double u = static_cast<double>(twice_u(s.samples[i], s.samples[j])) / 2.0;
                const double pairs =
                    static_cast<double>(static_cast<std::int64_t>(s.samples[i].size()) *
                                        static_cast<std::int64_t>(s.samples[j].size()));
                r = (2.0 * u) / pairs - 1.0;
            }
            const double size = std::fabs(r);
            if (!chosen || size > largest) {
                chosen = true;
                result = r;
                largest = size;
            }
        }
    }
    return done(result);
}

void take_rows(std::span<const Column> columns, std::span<const std::int64_t> rows, double *out,
               parallel::Pool *pool) {
    const std::size_t width = columns.size();
    const std::size_t n = rows.size();
    parallel::for_chunks(pool, n, parallel::chunk_count(pool, n, 4096),
                         [&](std::size_t, std::size_t lo, std::size_t hi) {
                             for (std::size_t j = 0; j < width; ++j) {
                                 const Column column = columns[j];
                                 for (std::size_t i = lo; i < hi; ++i) {
                                     out[i * width + j] = column[static_cast<std::size_t>(rows[i])];
                                 }
                             }
                         });
}

std::vector<Volumes> volumes(std::span<const Mask> masks, std::size_t rows,
                             std::array<Mask, 4> groups, parallel::Pool *pool) {
    std::vector<Volumes> out(masks.size());
    parallel::for_chunks(pool, masks.size(), masks.size(),
                         [&](std::size_t m, std::size_t, std::size_t) {
                             const Mask mask = masks[m];
                             Volumes v;
                             for (std::size_t r = 0; r < rows; ++r) {
                                 if (!mask[r]) {
                                     continue;
                                 }
                                 ++v.rows;
                                 for (std::size_t g = 0; g < 4; ++g) {
                                     v.groups[g] += groups[g] != nullptr && groups[g][r];
                                 }
                             }
                             out[m] = v;
                         });
    return out;
}

Means means(std::span<const Column> columns, std::size_t rows, bool integral,
            std::span<const Mask> masks, parallel::Pool *pool) {
    check_rows(rows);
    const std::size_t width = columns.size();
    const std::vector<std::vector<Row>> selected = all_positions(masks, {}, rows, pool);
    Means out;
    out.all.assign(width, kNaN);
    out.segments.assign(masks.size() * width, kNaN);
    for (const std::vector<Row> &rows_of_mask : selected) {
        out.counts.push_back(static_cast<std::int64_t>(rows_of_mask.size()));
    }
    const std::size_t tasks = width + masks.size() * width;
    parallel::for_chunks(pool, tasks, tasks, [&](std::size_t t, std::size_t, std::size_t) {
        std::vector<double> &values = scratch().a;
        if (t < width) {
            const Column column = columns[t];
            if (column.stride == 1) {
                out.all[t] = numpy_mean(column.data, rows, integral);
                return;
            }
            values.resize(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                values[r] = column[r];
            }
            out.all[t] = numpy_mean(values.data(), rows, integral);
            return;
        }
        const std::size_t m = (t - width) / width;
        const std::size_t j = (t - width) % width;
        gather(columns[j], selected[m], values);
        out.segments[t - width] = numpy_mean(values.data(), values.size(), integral);
    });
    release_scratch();
    return out;
}

std::vector<MeasureValue> measures(const MeasurePlan &plan, std::span<const Mask> masks,
                                   parallel::Pool *pool) {
    check_rows(plan.rows);
    const std::size_t width = plan.features.size();

    // Categories of the columns that a cross table or a rank-biserial split reads.
    std::vector<Codes> own_codes;
    std::vector<Codes> &feature_codes = plan.feature_codes ? *plan.feature_codes : own_codes;
    feature_codes.resize(width);
    Codes other_codes;
    std::vector<std::size_t> to_code; // feature positions, and `width` for the other variable
    bool other_coded = false;
    for (std::size_t j = 0; j < width; ++j) {
        const Measure m = plan.measures[j];
        const bool first = plan.feature_first[j] != 0;
        if ((m == Measure::CramersV || (m == Measure::RankBiserial && first)) &&
            feature_codes[j].code.size() != plan.rows) {
            to_code.push_back(j);
        }
        if (!other_coded && (m == Measure::CramersV || (m == Measure::RankBiserial && !first))) {
            to_code.push_back(width);
            other_coded = true;
        }
    }
    parallel::for_chunks(pool, to_code.size(), to_code.size(),
                         [&](std::size_t i, std::size_t, std::size_t) {
                             const std::size_t j = to_code[i];
                             if (j == width) {
                                 other_codes = codes_of(plan.other, plan.rows);
                             } else {
                                 feature_codes[j] = codes_of(plan.features[j], plan.rows);
                             }
                         });
    const std::vector<std::vector<Row>> selected =
        all_positions(masks, plan.groups, plan.rows, pool);
    std::vector<OtherMoments> moments(selected.size());
    if (std::find(plan.measures.begin(), plan.measures.end(), Measure::Pearson) !=
        plan.measures.end()) {
        parallel::for_chunks(pool, selected.size(), selected.size(),
                             [&](std::size_t i, std::size_t, std::size_t) {
                                 moments[i] = other_moments(plan.other, selected[i]);
                             });
    }
    std::vector<MeasureValue> out(selected.size() * width);
    parallel::for_chunks(
        pool, out.size(), out.size(), [&](std::size_t t, std::size_t, std::size_t) {
            const std::size_t j = t % width;
            const std::span<const Row> rows = selected[t / width];
            const bool feature_first = plan.feature_first[j] != 0;
            const Column feature = plan.features[j];
            MeasureValue &value = out[t];
            std::optional<double> v;
            switch (plan.measures[j]) {
            case Measure::Call:
                break;
            case Measure::Pearson:
                v = pearson(feature, moments[t / width], feature_first, rows);
                break;
            case Measure::CramersV:
                v = feature_first ? cramers_v(feature_codes[j], other_codes, rows)
                                  : cramers_v(other_codes, feature_codes[j], rows);
                break;
            case Measure::RankBiserial:
                v = feature_first ? rank_biserial(feature_codes[j], plan.other, rows)
                                  : rank_biserial(other_codes, feature, rows);
                break;
            }
            value.call = !v.has_value();
            value.value = v.value_or(kNaN);
        });
    release_scratch();
    return out;
}

} // namespace kernels::segment_stats
