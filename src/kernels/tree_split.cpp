#include "kernels/tree_split.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <type_traits>

#include "kernels/pairwise.hpp"

namespace kernels::tree_split {

namespace {

template <class T> bool missing(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        return v != v;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return v < 0;
    } else {
        return false;
    }
}

// Rows of a deep node lie far apart in the column: their loads miss the cache one after the
// other unless they are asked for ahead of use.
constexpr std::size_t kAhead = 16;

template <class T>
inline void prefetch(Column<T> column, std::span<const std::int64_t> rows, std::size_t i) {
    if (i < rows.size()) {
        __builtin_prefetch(column.data + rows[i] * column.stride);
    }
}

inline void prefetch(std::span<const std::int64_t> codes, std::span<const std::int64_t> rows,
                     std::size_t i) {
    if (i < rows.size() && !codes.empty() && codes.size() != rows.size()) {
        __builtin_prefetch(codes.data() + rows[i]);
    }
}

// The code of the i-th of `rows`: codes are indexed by row position, or, when there are as
// many as rows, already gathered in the rows' order (the two agree when the rows are all rows).
inline std::size_t code_at(std::span<const std::int64_t> codes, std::span<const std::int64_t> rows,
                           std::size_t i) {
    return static_cast<std::size_t>(
        codes.size() == rows.size() ? codes[i] : codes[static_cast<std::size_t>(rows[i])]);
}

// Order-preserving unsigned keys for the radix sort (no NaN reaches here).
template <class T> std::uint64_t sort_key(T v) {
    constexpr std::uint64_t kSign = 0x8000000000000000ULL;
    if constexpr (std::is_same_v<T, double>) {
        const auto bits = std::bit_cast<std::uint64_t>(v);
        return (bits & kSign) != 0 ? ~bits : bits | kSign;
    } else {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) ^ kSign;
    }
}

template <class T> T from_key(std::uint64_t key) {
    constexpr std::uint64_t kSign = 0x8000000000000000ULL;
    if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<double>((key & kSign) != 0 ? key ^ kSign : ~key);
    } else {
        return static_cast<T>(static_cast<std::int64_t>(key ^ kSign));
    }
}

// The present values among `rows`, ascending, by a least-significant-digit radix sort of 8 bits
// a pass (the counts and the 256 output streams of a pass stay in the first-level cache);
// passes whose digit is the same for every value (the sign and exponent of many real columns)
// are skipped. A node of a million rows sorts in a few milliseconds, several times
// faster than a comparison sort.
template <class T>
void gather_sorted(Column<T> column, std::span<const std::int64_t> rows, std::vector<T> &sorted,
                   SortScratch &scratch) {
    sorted.clear();
    if (rows.size() < 1024) {
        for (const std::int64_t row : rows) {
            const T v = column[static_cast<std::size_t>(row)];
            if (!missing(v)) {
                sorted.push_back(v);
            }
        }
        std::sort(sorted.begin(), sorted.end());
        return;
    }
    constexpr int kBits = 8;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    constexpr int kPasses = 64 / kBits;
    if (scratch.keys.size() < rows.size()) {
        scratch.keys.resize(rows.size());
        scratch.spare.resize(rows.size());
    }
    std::uint64_t *keys = scratch.keys.data();
    std::uint64_t *spare = scratch.spare.data();
    std::vector<std::array<std::uint32_t, kBuckets>> counts(kPasses);
    for (auto &c : counts) {
        c.fill(0);
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        prefetch(column, rows, i + kAhead);
        const T v = column[static_cast<std::size_t>(rows[i])];
        if (missing(v)) {
            continue;
        }
        const std::uint64_t key = sort_key(v);
        keys[n++] = key;
        for (int p = 0; p < kPasses; ++p) {
            ++counts[p][(key >> (p * kBits)) & (kBuckets - 1)];
        }
    }
    for (int p = 0; p < kPasses && n > 0; ++p) {
        auto &c = counts[p];
        if (c[(keys[0] >> (p * kBits)) & (kBuckets - 1)] == n) {
            continue;
        }
        std::uint32_t offset = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::uint32_t count = c[b];
            c[b] = offset;
            offset += count;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t key = keys[i];
            spare[c[(key >> (p * kBits)) & (kBuckets - 1)]++] = key;
        }
        std::swap(keys, spare);
    }
    sorted.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        sorted[i] = from_key<T>(keys[i]);
    }
}

// Index of the first of the ascending `sorted` values that is not less than x. Branch-free:
// rows arrive in no particular order, so a branching search mispredicts at every step.
template <class T, class V> std::size_t lower_bound_index(std::span<const T> sorted, V x) {
    std::size_t n = sorted.size();
    if (n == 0) {
        return 0;
    }
    const T *base = sorted.data();
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] < x ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - sorted.data()) + static_cast<std::size_t>(*base < x);
}

// Index of the candidate equal to v, or candidates.size() when there is none.
template <class T> std::size_t find_equal(std::span<const T> candidates, T v) {
    const std::size_t k = lower_bound_index(candidates, v);
    return k < candidates.size() && candidates[k] == v ? k : candidates.size();
}

template <class T> bool compare(T v, Comparison op, T value) {
    switch (op) {
    case Comparison::Equal:
        return v == value;
    case Comparison::NotEqual:
        return v != value;
    case Comparison::LessEqual:
        return v <= value;
    case Comparison::Greater:
        return v > value;
    }
    return false;
}

// The sides of every candidate from the rows' counts per (bucket, class) and per class over all
// of the node's rows: candidate c's left side holds the rows of bucket `bucket(c)` (cumulative:
// of every candidate's bucket up to c's), its right side all the node's other rows.
template <class Bucket>
SideCounts sides_of(const std::vector<std::int64_t> &hist, std::size_t candidates,
                    std::size_t classes, const std::vector<std::int64_t> &total, bool cumulative,
                    Bucket bucket) {
    const std::size_t width = classes == 0 ? 1 : classes;
    SideCounts out;
    out.candidates = candidates;
    out.classes = classes;
    std::int64_t all_rows = 0;
    for (const std::int64_t t : total) {
        all_rows += t;
    }
    out.left_rows.assign(candidates, 0);
    out.right_rows.assign(candidates, 0);
    if (classes != 0) {
        out.left.assign(candidates * classes, 0);
        out.right.assign(candidates * classes, 0);
    }
    std::vector<std::int64_t> running(width, 0);
    for (std::size_t c = 0; c < candidates; ++c) {
        const std::size_t at = bucket(c) * width;
        std::int64_t left_rows = 0;
        for (std::size_t k = 0; k < width; ++k) {
            const std::int64_t in_bucket = hist[at + k];
            const std::int64_t left = cumulative ? (running[k] += in_bucket) : in_bucket;
            left_rows += left;
            if (classes != 0) {
                out.left[c * classes + k] = left;
                out.right[c * classes + k] = total[k] - left;
            }
        }
        out.left_rows[c] = left_rows;
        out.right_rows[c] = all_rows - left_rows;
    }
    return out;
}

// Row buckets and their code histograms, then the two sides per candidate. `buckets(values,
// count, out)` gives the bucket of each present value of a block; bucket `candidates` collects
// the rows on no left side, missing values among them.
template <class T, class Buckets>
SideCounts side_counts(Column<T> column, std::span<const std::int64_t> rows, std::size_t candidates,
                       std::span<const std::int64_t> codes, std::size_t classes, bool cumulative,
                       Buckets buckets) {
    const std::size_t width = classes == 0 ? 1 : classes;
    std::vector<std::int64_t> hist((candidates + 1) * width, 0);
    constexpr std::size_t kBlock = 64;
    T values[kBlock];
    std::size_t bucket[kBlock];
    for (std::size_t start = 0; start < rows.size(); start += kBlock) {
        const std::size_t count = std::min(kBlock, rows.size() - start);
        for (std::size_t i = 0; i < count; ++i) {
            prefetch(column, rows, start + i + kBlock);
            prefetch(codes, rows, start + i + kBlock);
            values[i] = column[static_cast<std::size_t>(rows[start + i])];
        }
        buckets(values, count, bucket);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t b = missing(values[i]) ? candidates : bucket[i];
            const std::size_t code = classes == 0 ? 0 : code_at(codes, rows, start + i);
            ++hist[b * width + code];
        }
    }
    std::vector<std::int64_t> total(width, 0);
    for (std::size_t b = 0; b <= candidates; ++b) {
        for (std::size_t k = 0; k < width; ++k) {
            total[k] += hist[b * width + k];
        }
    }
    return sides_of(hist, candidates, classes, total, cumulative, [](std::size_t c) { return c; });
}

// lower_bound_index of each of `count` values, eight searches interleaved so that their
// dependent loads overlap.
template <class T, class V>
void lower_bound_block(std::span<const T> sorted, const V *values, std::size_t count,
                       std::size_t *out) {
    constexpr std::size_t kLanes = 8;
    std::size_t i = 0;
    if (!sorted.empty()) {
        for (; i + kLanes <= count; i += kLanes) {
            const T *base[kLanes];
            for (std::size_t j = 0; j < kLanes; ++j) {
                base[j] = sorted.data();
            }
            for (std::size_t n = sorted.size(); n > 1;) {
                const std::size_t half = n / 2;
                for (std::size_t j = 0; j < kLanes; ++j) {
                    base[j] = base[j][half] < values[i + j] ? base[j] + half : base[j];
                }
                n -= half;
            }
            for (std::size_t j = 0; j < kLanes; ++j) {
                out[i + j] = static_cast<std::size_t>(base[j] - sorted.data()) +
                             static_cast<std::size_t>(*base[j] < values[i + j]);
            }
        }
    }
    for (; i < count; ++i) {
        out[i] = lower_bound_index(sorted, values[i]);
    }
}

} // namespace

std::vector<std::int64_t> positions(std::span<const std::uint8_t> mask) {
    std::size_t count = 0;
    for (const std::uint8_t m : mask) {
        count += m != 0;
    }
    // Every row written, the next slot taken only by selected ones: no branch to mispredict on
    // the scattered rows of a split.
    std::vector<std::int64_t> out(count + 1);
    std::size_t j = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        out[j] = static_cast<std::int64_t>(i);
        j += mask[i] != 0;
    }
    out.resize(count);
    return out;
}

namespace {

// child[r] = parent[r] && hit(column[r]), with the comparison chosen once outside the loop so
// that the loop over a contiguous column has no branch.
template <class T, class Hit>
void mask_rows(std::span<const std::uint8_t> parent, Column<T> column,
               std::span<std::uint8_t> child, Hit hit) {
    if (column.stride == 1) {
        const T *data = column.data;
        for (std::size_t r = 0; r < parent.size(); ++r) {
            child[r] = static_cast<std::uint8_t>((parent[r] != 0) & hit(data[r]));
        }
        return;
    }
    for (std::size_t r = 0; r < parent.size(); ++r) {
        child[r] = static_cast<std::uint8_t>((parent[r] != 0) & hit(column[r]));
    }
}

template <class T, class V>
void mask_by(std::span<const std::uint8_t> parent, Column<T> column, Comparison op, V value,
             std::span<std::uint8_t> child, bool check_missing) {
    // A missing value satisfies "!=" only (a missing code must not equal a missing split value
    // either).
    auto with = [&](auto cmp, bool missing_hit) {
        mask_rows(parent, column, child, [&](T v) {
            const bool compared = cmp(static_cast<V>(v), value);
            return check_missing ? (missing(v) ? missing_hit : compared) : compared;
        });
    };
    switch (op) {
    case Comparison::Equal:
        with([](V a, V b) { return a == b; }, false);
        break;
    case Comparison::NotEqual:
        with([](V a, V b) { return a != b; }, true);
        break;
    case Comparison::LessEqual:
        with([](V a, V b) { return a <= b; }, false);
        break;
    case Comparison::Greater:
        with([](V a, V b) { return a > b; }, false);
        break;
    }
}

} // namespace

template <class T>
void child_mask(std::span<const std::uint8_t> parent, Column<T> column, Comparison op, T value,
                std::span<std::uint8_t> child) {
    mask_by(parent, column, op, value, child, !std::is_same_v<T, std::int64_t>);
}

void child_mask(std::span<const std::uint8_t> parent, Column<std::int64_t> column, Comparison op,
                double value, std::span<std::uint8_t> child) {
    mask_by(parent, column, op, value, child, false);
}

template <class T>
Distinct<T> distinct_values(Column<T> column, std::span<const std::int64_t> rows,
                            bool with_first_row, SortScratch &scratch) {
    Distinct<T> out;
    if constexpr (std::is_same_v<T, std::int32_t>) {
        // One pass: the first row of every code (codes are small, the table grows as needed).
        std::vector<std::int64_t> first;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            prefetch(column, rows, i + kAhead);
            const std::int32_t code = column[static_cast<std::size_t>(rows[i])];
            if (code < 0) {
                continue;
            }
            const auto at = static_cast<std::size_t>(code);
            if (at >= first.size()) {
                first.resize(at + 1, -1);
            }
            if (first[at] < 0) {
                first[at] = rows[i];
            }
        }
        for (std::size_t code = 0; code < first.size(); ++code) {
            if (first[code] >= 0) {
                out.values.push_back(static_cast<std::int32_t>(code));
                if (with_first_row) {
                    out.first_row.push_back(first[code]);
                }
            }
        }
        return out;
    } else {
        std::vector<T> sorted;
        present_sorted(column, rows, sorted, scratch);
        for (const T v : sorted) {
            if (out.values.empty() || !(out.values.back() == v)) {
                out.values.push_back(v);
            }
        }
        if (with_first_row) {
            out.first_row.assign(out.values.size(), -1);
            const std::span<const T> values(out.values);
            for (const std::int64_t row : rows) {
                const T v = column[static_cast<std::size_t>(row)];
                if (missing(v)) {
                    continue;
                }
                const std::size_t k = find_equal(values, v);
                if (k < values.size() && out.first_row[k] < 0) {
                    out.first_row[k] = row;
                }
            }
        }
        return out;
    }
}

template <class T>
bool present_sorted(Column<T> column, std::span<const std::int64_t> rows, std::vector<T> &sorted,
                    SortScratch &scratch) {
    gather_sorted(column, rows, sorted, scratch);
    return !sorted.empty() && sorted.front() != sorted.back();
}

std::vector<double> quantile_levels(double step) {
    std::vector<double> levels;
    const double count = std::floor(1.0 / step);
    for (double i = 1; i < count; ++i) {
        levels.push_back(i * step);
    }
    return levels;
}

namespace {

// The two ranks (0-based positions in ascending order) whose values NumPy's linear quantile at
// `q` of `n` values interpolates between, and the weight of the second.
struct QuantileRanks {
    std::size_t previous, next;
    double gamma;
};

QuantileRanks quantile_ranks(std::size_t n, double q) {
    const double last = static_cast<double>(n - 1);
    const double virtual_index = last * q;
    double previous = std::floor(virtual_index);
    double next = previous + 1;
    if (virtual_index >= last) {
        previous = next = -1;
    }
    if (virtual_index < 0) {
        previous = next = 0;
    }
    const double gamma = virtual_index - previous;
    auto rank = [n](double index) { return index < 0 ? n - 1 : static_cast<std::size_t>(index); };
    return {rank(previous), rank(next), gamma};
}

// NumPy's interpolation between the values a and b of two neighbouring ranks.
template <class T> double interpolate(T a, T b, double gamma) {
    double diff;
    if constexpr (std::is_floating_point_v<T>) {
        diff = b - a;
    } else {
        // NumPy subtracts in the values' own type, wrapping as integers do.
        diff = static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(b) -
                                                             static_cast<std::uint64_t>(a)));
    }
    double value = static_cast<double>(a) + diff * gamma;
    if (gamma >= 0.5) {
        value = static_cast<double>(b) - diff * (1 - gamma);
    }
    return value;
}

} // namespace

template <class T>
std::vector<double> linear_quantiles(std::span<const T> sorted, std::span<const double> levels) {
    std::vector<double> out;
    out.reserve(levels.size());
    const std::size_t n = sorted.size();
    if (n == 0) {
        return out;
    }
    for (const double q : levels) {
        const QuantileRanks r = quantile_ranks(n, q);
        out.push_back(interpolate(sorted[r.previous], sorted[r.next], r.gamma));
    }
    return out;
}

namespace {

// The keys at `ranks` (ascending, distinct, positions in the keys' ascending order) into
// `out`, by a bucket select: the values' range is cut into 65536 equal buckets, a count of the
// keys per bucket finds the buckets holding the ranks, and only their keys go on (sorted when
// few, else bucketed again over their own narrower range). `keys` is reordered.
template <class T>
void select_keys(std::span<std::uint64_t> keys, std::span<const std::size_t> ranks,
                 std::span<std::uint64_t> out, SortScratch &scratch, int depth = 0,
                 std::uint64_t lowest = 0, std::uint64_t highest = 0) {
    if (ranks.empty()) {
        return;
    }
    auto sort_all = [&] {
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = 0; i < ranks.size(); ++i) {
            out[i] = keys[ranks[i]];
        }
    };
    if (keys.size() <= 4096 || depth > 6) {
        sort_all();
        return;
    }
    std::uint64_t low_key = lowest, high_key = highest;
    if (depth > 0) {
        const auto [low_it, high_it] = std::minmax_element(keys.begin(), keys.end());
        low_key = *low_it;
        high_key = *high_it;
    }
    if (low_key == high_key) {
        std::fill(out.begin(), out.end(), low_key);
        return;
    }
    const double low = static_cast<double>(from_key<T>(low_key));
    const double high = static_cast<double>(from_key<T>(high_key));
    // About eight keys a bucket, at most 65536 buckets.
    const std::size_t kBuckets =
        std::min<std::size_t>(65536, std::bit_ceil(std::max<std::size_t>(keys.size() / 8, 64)));
    const double scale = static_cast<double>(kBuckets) / (high - low);
    if (!std::isfinite(low) || !std::isfinite(high) || !(high > low) || !std::isfinite(scale)) {
        sort_all();
        return;
    }
    // Monotone in the value: subtraction, a positive factor and truncation keep the order.
    auto bucket = [low, scale, kBuckets](std::uint64_t key) {
        const double at = (static_cast<double>(from_key<T>(key)) - low) * scale;
        return std::min(kBuckets - 1, static_cast<std::size_t>(at));
    };
    // The tables of the outermost level are the scratch's, reused call after call.
    SortScratch local;
    SortScratch &tables = depth == 0 ? scratch : local;
    std::vector<std::uint32_t> &counts = tables.counts;
    std::vector<std::size_t> &start = tables.start;
    std::vector<std::int32_t> &slot = tables.slot;
    counts.assign(kBuckets, 0);
    // Each key's bucket, kept for the pass that collects the needed buckets' keys.
    std::vector<std::uint64_t> local_buckets;
    std::vector<std::uint64_t> &buckets_of =
        depth == 0 && scratch.spare.size() >= keys.size() ? scratch.spare : local_buckets;
    if (buckets_of.size() < keys.size()) {
        buckets_of.resize(keys.size());
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t b = bucket(keys[i]);
        buckets_of[i] = b;
        ++counts[b];
    }
    start.assign(kBuckets + 1, 0);
    for (std::size_t b = 0; b < kBuckets; ++b) {
        start[b + 1] = start[b] + counts[b];
    }
    slot.assign(kBuckets, -1);
    std::vector<std::size_t> needed; // buckets holding a rank, ascending
    std::vector<std::size_t> bucket_of(ranks.size());
    std::size_t b = 0;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        while (start[b + 1] <= ranks[i]) {
            ++b;
        }
        bucket_of[i] = b;
        if (slot[b] < 0) {
            slot[b] = static_cast<std::int32_t>(needed.size());
            needed.push_back(b);
        }
    }
    std::vector<std::size_t> offset(needed.size() + 1, 0);
    for (std::size_t j = 0; j < needed.size(); ++j) {
        offset[j + 1] = offset[j] + counts[needed[j]];
    }
    std::vector<std::uint64_t> chosen(offset.back());
    std::vector<std::size_t> next(offset.begin(), offset.end() - 1);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::int32_t j = slot[buckets_of[i]];
        if (j >= 0) {
            chosen[next[static_cast<std::size_t>(j)]++] = keys[i];
        }
    }
    std::size_t i = 0;
    std::vector<std::size_t> inner;
    for (std::size_t j = 0; j < needed.size(); ++j) {
        const std::size_t first = i;
        inner.clear();
        while (i < ranks.size() && bucket_of[i] == needed[j]) {
            inner.push_back(ranks[i] - start[needed[j]]);
            ++i;
        }
        select_keys<T>(
            std::span<std::uint64_t>(chosen).subspan(offset[j], offset[j + 1] - offset[j]),
            std::vector<std::size_t>(inner), out.subspan(first, inner.size()), scratch, depth + 1);
    }
}

// The mean of the rows' present values, summed in row order as NumPy sums the column; `present`
// is their number.
template <class T>
double present_mean(Column<T> column, std::span<const std::int64_t> rows, std::size_t present) {
    std::vector<T> in_row_order;
    in_row_order.reserve(present);
    for (const std::int64_t row : rows) {
        const T v = column[static_cast<std::size_t>(row)];
        if (!missing(v)) {
            in_row_order.push_back(v);
        }
    }
    return mean(std::span<const T>(in_row_order));
}

// The thresholds of `n` present values of a node (at least two distinct), from the values at a
// few positions of their ascending order: `select(positions)` gives the values at the ascending,
// distinct `positions`; `highest` is the largest value and `row_mean()` the values' mean in row
// order (asked only when the median is the maximum).
template <class T, class Select, class RowMean>
Thresholds thresholds_at(std::size_t n, double step, Select select, T highest, RowMean row_mean) {
    Thresholds out;
    out.levels = quantile_levels(step);
    std::vector<QuantileRanks> wanted;
    std::vector<std::size_t> positions;
    if (!out.levels.empty()) {
        for (const double q : out.levels) {
            wanted.push_back(quantile_ranks(n, q));
            positions.push_back(wanted.back().previous);
            positions.push_back(wanted.back().next);
        }
    } else {
        const std::size_t half = n / 2;
        if (n % 2 == 0) {
            positions.push_back(half - 1);
        }
        positions.push_back(half);
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    const std::vector<T> found = select(std::span<const std::size_t>(positions));
    auto value_at = [&](std::size_t position) {
        return found[static_cast<std::size_t>(
            std::lower_bound(positions.begin(), positions.end(), position) - positions.begin())];
    };
    if (!out.levels.empty()) {
        for (const QuantileRanks &r : wanted) {
            out.values.push_back(interpolate(value_at(r.previous), value_at(r.next), r.gamma));
        }
        std::sort(out.values.begin(), out.values.end());
        out.values.erase(std::unique(out.values.begin(), out.values.end()), out.values.end());
        return out;
    }
    out.median_fallback = true;
    const std::size_t half = n / 2;
    double split_value;
    if (n % 2 == 1) {
        const double middle = static_cast<double>(value_at(half));
        split_value = pairwise_sum(&middle, 1) / 1.0;
    } else {
        const double middle[2] = {static_cast<double>(value_at(half - 1)),
                                  static_cast<double>(value_at(half))};
        split_value = pairwise_sum(middle, 2) / 2.0;
    }
    if (split_value == static_cast<double>(highest)) {
        out.median_at_maximum = true;
        split_value = row_mean();
    }
    out.values.push_back(split_value);
    return out;
}

} // namespace

template <class T>
std::optional<Thresholds> select_thresholds(Column<T> column, std::span<const std::int64_t> rows,
                                            double step, SortScratch &scratch) {
    if (scratch.keys.size() < rows.size()) {
        scratch.keys.resize(rows.size());
        scratch.spare.resize(rows.size());
    }
    std::uint64_t *keys = scratch.keys.data();
    std::size_t n = 0;
    std::uint64_t lowest = ~std::uint64_t{0};
    std::uint64_t highest = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        prefetch(column, rows, i + kAhead);
        const T v = column[static_cast<std::size_t>(rows[i])];
        if (!missing(v)) {
            const std::uint64_t key = sort_key(v);
            lowest = std::min(lowest, key);
            highest = std::max(highest, key);
            keys[n++] = key;
        }
    }
    if (n == 0) {
        return std::nullopt;
    }
    if (from_key<T>(lowest) == from_key<T>(highest)) {
        return std::nullopt; // one distinct value (0.0 and -0.0 are one)
    }
    return thresholds_at(
        n, step,
        [&](std::span<const std::size_t> positions) {
            std::vector<std::uint64_t> found(positions.size());
            select_keys<T>(std::span<std::uint64_t>(keys, n), positions, found, scratch, 0, lowest,
                           highest);
            std::vector<T> values;
            for (const std::uint64_t key : found) {
                values.push_back(from_key<T>(key));
            }
            return values;
        },
        from_key<T>(highest), [&] { return present_mean(column, rows, n); });
}

namespace {

// `body(row, code)` for every row of a node in narrow form (`codes` null: code 0), with
// `ahead(row)` asked `kAhead` rows early.
template <class Body, class Ahead>
void count_rows(const std::uint32_t *rows, const std::uint8_t *codes, std::size_t n, Body body,
                Ahead ahead) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) {
            ahead(rows[i + kAhead]);
        }
        body(rows[i], codes == nullptr ? 0 : std::size_t{codes[i]});
    }
}

} // namespace

template <class T>
std::optional<RankedColumn<T>> rank_column(Column<T> column, SortScratch &scratch) {
    std::vector<std::int64_t> all(column.size);
    for (std::size_t r = 0; r < column.size; ++r) {
        all[r] = static_cast<std::int64_t>(r);
    }
    std::vector<T> sorted;
    gather_sorted(column, std::span<const std::int64_t>(all), sorted, scratch);
    RankedColumn<T> out;
    std::vector<std::uint64_t> keys; // of the distinct values
    for (const T v : sorted) {
        const std::uint64_t key = sort_key(v);
        if (keys.empty() || keys.back() != key) {
            if (keys.size() == kMaxRanks) {
                return std::nullopt;
            }
            keys.push_back(key);
            out.distinct.push_back(v);
        }
    }
    sorted.clear();
    sorted.shrink_to_fit();
    all.clear();
    all.shrink_to_fit();
    out.rank.resize(column.size);
    const std::size_t d = keys.size();
    // A row's value finds its rank among the few distinct values of its bucket of the values'
    // range (buckets as in `select_keys`, monotone in the value), or among all of them when the
    // range cannot be bucketed.
    const double low = d == 0 ? 0.0 : static_cast<double>(out.distinct.front());
    const double high = d == 0 ? 0.0 : static_cast<double>(out.distinct.back());
    const std::size_t buckets = std::bit_ceil(std::max<std::size_t>(2 * d, 16));
    const double scale = static_cast<double>(buckets) / (high - low);
    const bool bucketed =
        std::isfinite(low) && std::isfinite(high) && high > low && std::isfinite(scale);
    auto bucket = [low, scale, buckets](T v) {
        const double at = (static_cast<double>(v) - low) * scale;
        return std::min(buckets - 1, static_cast<std::size_t>(at));
    };
    // first[b]: the number of distinct values in the buckets before b.
    std::vector<std::uint32_t> first(bucketed ? buckets + 1 : 0, 0);
    if (bucketed) {
        for (const T v : out.distinct) {
            ++first[bucket(v) + 1];
        }
        for (std::size_t b = 0; b < buckets; ++b) {
            first[b + 1] += first[b];
        }
    }
    const std::span<const std::uint64_t> all_keys(keys);
    for (std::size_t r = 0; r < column.size; ++r) {
        const T v = column[r];
        if (missing(v)) {
            out.rank[r] = kMissingRank;
            continue;
        }
        const std::uint64_t key = sort_key(v);
        std::size_t k;
        if (bucketed) {
            const std::size_t b = bucket(v);
            const std::size_t from = first[b];
            k = from + lower_bound_index(all_keys.subspan(from, first[b + 1] - from), key);
        } else {
            k = lower_bound_index(all_keys, key);
        }
        out.rank[r] = static_cast<std::uint16_t>(k);
    }
    return out;
}

bool ranked_pays(std::size_t distinct, std::size_t classes, std::size_t rows) {
    const std::size_t width = classes == 0 ? 1 : classes;
    return (distinct + 1) * width <= 4 * rows + 4096;
}

template <class T>
std::optional<Thresholds> ranked_thresholds(const RankedColumn<T> &ranked, Column<T> column,
                                            std::span<const std::int64_t> rows, double step,
                                            std::span<const std::int64_t> codes,
                                            std::size_t classes, SideCounts *sides,
                                            SortScratch &scratch, const NarrowRows *narrow) {
    const std::size_t d = ranked.distinct.size();
    const std::size_t width = classes == 0 ? 1 : classes;
    // Rows per (rank, code); missing values in the last rank.
    std::vector<std::uint32_t> &hist = scratch.counts;
    hist.assign((d + 1) * width, 0);
    const std::uint16_t *rank = ranked.rank.data();
    auto rank_of = [d](std::uint16_t r) { return r == kMissingRank ? d : std::size_t{r}; };
    if (narrow != nullptr && (width == 1 || narrow->codes.size() == narrow->rows.size())) {
        count_rows(
            narrow->rows.data(), width == 1 ? nullptr : narrow->codes.data(), narrow->rows.size(),
            [&](std::size_t row, std::size_t code) { ++hist[rank_of(rank[row]) * width + code]; },
            [&](std::size_t row) { __builtin_prefetch(rank + row); });
    } else {
        const std::int64_t *row = rows.data();
        const std::size_t n_rows = rows.size();
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (i + kAhead < n_rows) {
                __builtin_prefetch(rank + row[i + kAhead]);
            }
            prefetch(codes, rows, i + kAhead);
            const std::size_t code = width == 1 ? 0 : code_at(codes, rows, i);
            ++hist[rank_of(rank[row[i]]) * width + code];
        }
    }
    // Present rows per rank, their number and the lowest and highest ranks present.
    std::vector<std::uint32_t> per_rank(d, 0);
    std::size_t n = 0;
    std::size_t lowest = d, highest = 0;
    for (std::size_t r = 0; r < d; ++r) {
        std::uint32_t count = 0;
        for (std::size_t k = 0; k < width; ++k) {
            count += hist[r * width + k];
        }
        per_rank[r] = count;
        if (count > 0) {
            n += count;
            lowest = std::min(lowest, r);
            highest = r;
        }
    }
    if (n == 0 || ranked.distinct[lowest] == ranked.distinct[highest]) {
        return std::nullopt; // one distinct value (0.0 and -0.0 are one)
    }
    Thresholds out = thresholds_at(
        n, step,
        [&](std::span<const std::size_t> positions) {
            // The value at each position of the node's ascending present values.
            std::vector<T> found(positions.size());
            std::size_t r = 0;
            std::size_t below = 0; // present rows of the ranks before r
            for (std::size_t j = 0; j < positions.size(); ++j) {
                while (below + per_rank[r] <= positions[j]) {
                    below += per_rank[r];
                    ++r;
                }
                found[j] = ranked.distinct[r];
            }
            return found;
        },
        ranked.distinct[highest], [&] { return present_mean(column, rows, n); });
    if (sides == nullptr) {
        return out;
    }
    // A rank's rows join the bucket of the first threshold at or above its value (bucket m: no
    // threshold, missing values among them); the left side of threshold c holds the buckets up
    // to c, as `less_equal_side_counts` counts them.
    const std::size_t m = out.values.size();
    std::vector<std::int64_t> buckets((m + 1) * width, 0);
    std::size_t c = 0;
    for (std::size_t r = 0; r <= d; ++r) {
        while (r < d && c < m && !(static_cast<double>(ranked.distinct[r]) <= out.values[c])) {
            ++c;
        }
        const std::size_t bucket = r < d ? c : m;
        for (std::size_t k = 0; k < width; ++k) {
            buckets[bucket * width + k] += hist[r * width + k];
        }
    }
    std::vector<std::int64_t> total(width, 0);
    for (std::size_t b = 0; b <= m; ++b) {
        for (std::size_t k = 0; k < width; ++k) {
            total[k] += buckets[b * width + k];
        }
    }
    *sides = sides_of(buckets, m, classes, total, true, [](std::size_t at) { return at; });
    return out;
}

template <class T> double median(std::span<const T> sorted) {
    const std::size_t n = sorted.size();
    const std::size_t half = n / 2;
    if (n % 2 == 1) {
        const double middle = static_cast<double>(sorted[half]);
        return pairwise_sum(&middle, 1) / 1.0;
    }
    const double middle[2] = {static_cast<double>(sorted[half - 1]),
                              static_cast<double>(sorted[half])};
    return pairwise_sum(middle, 2) / 2.0;
}

template <class T> double mean(std::span<const T> values) {
    const std::size_t n = values.size();
    if constexpr (std::is_same_v<T, double>) {
        return pairwise_sum(values.data(), n) / static_cast<double>(n);
    } else {
        // Whole numbers reach the float64 sum through NumPy's casting buffers of 8192 values:
        // one pairwise sum per buffer, added in order.
        constexpr std::size_t kBuffer = 8192;
        std::vector<double> chunk;
        chunk.reserve(std::min(n, kBuffer));
        double total = 0.0;
        for (std::size_t start = 0; start < n; start += kBuffer) {
            const std::size_t stop = std::min(n, start + kBuffer);
            chunk.clear();
            for (std::size_t i = start; i < stop; ++i) {
                chunk.push_back(static_cast<double>(values[i]));
            }
            total += pairwise_sum(chunk.data(), chunk.size());
        }
        return total / static_cast<double>(n);
    }
}

template <class T>
Thresholds thresholds(Column<T> column, std::span<const std::int64_t> rows,
                      std::span<const T> sorted, double step) {
    Thresholds out;
    out.levels = quantile_levels(step);
    if (!out.levels.empty()) {
        out.values = linear_quantiles(sorted, std::span<const double>(out.levels));
        std::sort(out.values.begin(), out.values.end());
        out.values.erase(std::unique(out.values.begin(), out.values.end()), out.values.end());
        return out;
    }
    out.median_fallback = true;
    double split_value = median(sorted);
    if (split_value == static_cast<double>(sorted.back())) {
        out.median_at_maximum = true;
        split_value = present_mean(column, rows, sorted.size());
    }
    out.values.push_back(split_value);
    return out;
}

std::size_t first_code_out_of_range(std::span<const std::int64_t> codes, std::size_t classes) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] < 0 || static_cast<std::uint64_t>(codes[i]) >= classes) {
            return i;
        }
    }
    return codes.size();
}

std::size_t code_limit(Column<std::int32_t> column) {
    std::int32_t highest = -1;
    for (std::size_t r = 0; r < column.size; ++r) {
        highest = std::max(highest, column[r]);
    }
    return static_cast<std::size_t>(highest + 1);
}

std::pair<Distinct<std::int32_t>, SideCounts>
code_side_counts(Column<std::int32_t> column, std::span<const std::int64_t> rows,
                 std::span<const std::int64_t> codes, std::size_t classes, std::size_t limit,
                 const NarrowRows *narrow) {
    const std::size_t width = classes == 0 ? 1 : classes;
    // Row counts per (code, class), the table growing with the largest code met.
    std::vector<std::int64_t> hist;
    std::vector<std::int64_t> total(width, 0);
    if (limit > 0) {
        // Missing codes in slot 0, code c in slot c + 1; a small table is kept in four copies
        // that take turns, so that rows of one cell do not wait on each other's increments.
        const std::size_t cells = (limit + 1) * width;
        const std::size_t copies = cells <= 1024 ? 4 : 1;
        std::vector<std::uint32_t> counts(cells * copies, 0);
        auto slot = [&column, limit](std::size_t row) {
            const std::int32_t code = column[row];
            return code < 0 || static_cast<std::size_t>(code) >= limit
                       ? std::size_t{0}
                       : static_cast<std::size_t>(code) + 1;
        };
        std::size_t turn = 0;
        auto add = [&](std::size_t row, std::size_t k) {
            ++counts[turn * cells + slot(row) * width + k];
            turn = (turn + 1) & (copies - 1);
        };
        auto ahead = [&column](std::size_t row) {
            __builtin_prefetch(column.data + row * column.stride);
        };
        if (narrow != nullptr && (classes == 0 || narrow->codes.size() == narrow->rows.size())) {
            count_rows(narrow->rows.data(), classes == 0 ? nullptr : narrow->codes.data(),
                       narrow->rows.size(), add, ahead);
        } else {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                prefetch(column, rows, i + kAhead);
                prefetch(codes, rows, i + kAhead);
                add(static_cast<std::size_t>(rows[i]), classes == 0 ? 0 : code_at(codes, rows, i));
            }
        }
        for (std::size_t c = 1; c < copies; ++c) {
            for (std::size_t j = 0; j < cells; ++j) {
                counts[j] += counts[c * cells + j];
            }
        }
        std::size_t present = 0; // one above the largest code with rows
        for (std::size_t code = 0; code < limit; ++code) {
            for (std::size_t k = 0; k < width; ++k) {
                if (counts[(code + 1) * width + k] != 0) {
                    present = code + 1;
                }
            }
        }
        hist.assign(present * width, 0);
        for (std::size_t slot_index = 0; slot_index <= limit; ++slot_index) {
            for (std::size_t k = 0; k < width; ++k) {
                const std::int64_t count = counts[slot_index * width + k];
                total[k] += count;
                if (slot_index > 0 && slot_index <= present) {
                    hist[(slot_index - 1) * width + k] = count;
                }
            }
        }
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            prefetch(column, rows, i + kAhead);
            prefetch(codes, rows, i + kAhead);
            const auto row = static_cast<std::size_t>(rows[i]);
            const std::size_t k = classes == 0 ? 0 : code_at(codes, rows, i);
            ++total[k];
            const std::int32_t code = column[row];
            if (code < 0) {
                continue;
            }
            const std::size_t at = static_cast<std::size_t>(code) * width;
            if (at >= hist.size()) {
                hist.resize(at + width, 0);
            }
            ++hist[at + k];
        }
    }
    std::pair<Distinct<std::int32_t>, SideCounts> out;
    auto &[distinct, sides] = out;
    for (std::size_t code = 0; code * width < hist.size(); ++code) {
        std::int64_t rows_of_code = 0;
        for (std::size_t k = 0; k < width; ++k) {
            rows_of_code += hist[code * width + k];
        }
        if (rows_of_code > 0) {
            distinct.values.push_back(static_cast<std::int32_t>(code));
        }
    }
    sides =
        sides_of(hist, distinct.values.size(), classes, total, false, [&distinct](std::size_t c) {
            return static_cast<std::size_t>(distinct.values[c]);
        });
    return out;
}

template <class T>
SideCounts equal_side_counts(Column<T> column, std::span<const std::int64_t> rows,
                             std::span<const T> candidates, std::span<const std::int64_t> codes,
                             std::size_t classes) {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        // Codes index a table of their candidates directly.
        std::vector<std::size_t> index_of(
            candidates.empty() ? 0 : static_cast<std::size_t>(candidates.back()) + 1,
            candidates.size());
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            index_of[static_cast<std::size_t>(candidates[k])] = k;
        }
        return side_counts(
            column, rows, candidates.size(), codes, classes, false,
            [&index_of, m = candidates.size()](const T *v, std::size_t count, std::size_t *out) {
                for (std::size_t i = 0; i < count; ++i) {
                    const auto code = static_cast<std::size_t>(v[i]);
                    out[i] = code < index_of.size() ? index_of[code] : m;
                }
            });
    } else {
        return side_counts(column, rows, candidates.size(), codes, classes, false,
                           [candidates](const T *v, std::size_t count, std::size_t *out) {
                               lower_bound_block(candidates, v, count, out);
                               for (std::size_t i = 0; i < count; ++i) {
                                   if (out[i] < candidates.size() &&
                                       !(candidates[out[i]] == v[i])) {
                                       out[i] = candidates.size();
                                   }
                               }
                           });
    }
}

template <class T>
SideCounts less_equal_side_counts(Column<T> column, std::span<const std::int64_t> rows,
                                  std::span<const double> thresholds,
                                  std::span<const std::int64_t> codes, std::size_t classes) {
    // A value is on the left side of every threshold from the first one at or above it on.
    return side_counts(column, rows, thresholds.size(), codes, classes, true,
                       [thresholds](const T *v, std::size_t count, std::size_t *out) {
                           if constexpr (std::is_same_v<T, double>) {
                               lower_bound_block(thresholds, v, count, out);
                           } else {
                               double x[64];
                               for (std::size_t i = 0; i < count; ++i) {
                                   x[i] = static_cast<double>(v[i]);
                               }
                               lower_bound_block(thresholds, x, count, out);
                           }
                       });
}

template void child_mask<double>(std::span<const std::uint8_t>, Column<double>, Comparison, double,
                                 std::span<std::uint8_t>);
template void child_mask<std::int64_t>(std::span<const std::uint8_t>, Column<std::int64_t>,
                                       Comparison, std::int64_t, std::span<std::uint8_t>);
template void child_mask<std::int32_t>(std::span<const std::uint8_t>, Column<std::int32_t>,
                                       Comparison, std::int32_t, std::span<std::uint8_t>);

template Distinct<double> distinct_values(Column<double>, std::span<const std::int64_t>, bool,
                                          SortScratch &);
template Distinct<std::int64_t> distinct_values(Column<std::int64_t>, std::span<const std::int64_t>,
                                                bool, SortScratch &);
template Distinct<std::int32_t> distinct_values(Column<std::int32_t>, std::span<const std::int64_t>,
                                                bool, SortScratch &);

template bool present_sorted(Column<double>, std::span<const std::int64_t>, std::vector<double> &,
                             SortScratch &);
template bool present_sorted(Column<std::int64_t>, std::span<const std::int64_t>,
                             std::vector<std::int64_t> &, SortScratch &);

template std::vector<double> linear_quantiles(std::span<const double>, std::span<const double>);
template std::vector<double> linear_quantiles(std::span<const std::int64_t>,
                                              std::span<const double>);
template double median(std::span<const double>);
template double median(std::span<const std::int64_t>);
template double mean(std::span<const double>);
template double mean(std::span<const std::int64_t>);

template Thresholds thresholds(Column<double>, std::span<const std::int64_t>,
                               std::span<const double>, double);
template Thresholds thresholds(Column<std::int64_t>, std::span<const std::int64_t>,
                               std::span<const std::int64_t>, double);
template std::optional<Thresholds> select_thresholds(Column<double>, std::span<const std::int64_t>,
                                                     double, SortScratch &);
template std::optional<Thresholds>
select_thresholds(Column<std::int64_t>, std::span<const std::int64_t>, double, SortScratch &);

template std::optional<RankedColumn<double>> rank_column(Column<double>, SortScratch &);
template std::optional<RankedColumn<std::int64_t>> rank_column(Column<std::int64_t>, SortScratch &);
template std::optional<Thresholds> ranked_thresholds(const RankedColumn<double> &, Column<double>,
                                                     std::span<const std::int64_t>, double,
                                                     std::span<const std::int64_t>, std::size_t,
                                                     SideCounts *, SortScratch &,
                                                     const NarrowRows *);
template std::optional<Thresholds>
ranked_thresholds(const RankedColumn<std::int64_t> &, Column<std::int64_t>,
                  std::span<const std::int64_t>, double, std::span<const std::int64_t>, std::size_t,
                  SideCounts *, SortScratch &, const NarrowRows *);

template SideCounts equal_side_counts(Column<double>, std::span<const std::int64_t>,
                                      std::span<const double>, std::span<const std::int64_t>,
                                      std::size_t);
template SideCounts equal_side_counts(Column<std::int64_t>, std::span<const std::int64_t>,
                                      std::span<const std::int64_t>, std::span<const std::int64_t>,
                                      std::size_t);
template SideCounts equal_side_counts(Column<std::int32_t>, std::span<const std::int64_t>,
                                      std::span<const std::int32_t>, std::span<const std::int64_t>,
                                      std::size_t);
template SideCounts less_equal_side_counts(Column<double>, std::span<const std::int64_t>,
                                           std::span<const double>, std::span<const std::int64_t>,
                                           std::size_t);
template SideCounts less_equal_side_counts(Column<std::int64_t>, std::span<const std::int64_t>,
                                           std::span<const double>, std::span<const std::int64_t>,
                                           std::size_t);

} // namespace kernels::tree_split
