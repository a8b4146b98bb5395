#include "kernels/data_checks.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <type_traits>
#include <unordered_map>

namespace kernels::data_checks {

namespace {

constexpr std::size_t kGrain = std::size_t{1} << 16;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The key of row i of a column, or false when the value is missing.
bool key_of(const KeyColumn &column, std::size_t i, std::uint64_t &key) {
    switch (column.kind) {
    case KeyColumn::Kind::Float64: {
        double v = static_cast<const double *>(column.data)[i];
        if (v != v) {
            return false;
        }
        if (v == 0.0) {
            v = 0.0; // one key for -0.0 and 0.0
        }
        key = std::bit_cast<std::uint64_t>(v);
        return true;
    }
    case KeyColumn::Kind::Int64:
        key = static_cast<std::uint64_t>(static_cast<const std::int64_t *>(column.data)[i]);
        return true;
    case KeyColumn::Kind::Bool:
        key = static_cast<const std::uint8_t *>(column.data)[i] != 0 ? 1 : 0;
        return true;
    case KeyColumn::Kind::Codes: {
        const std::int32_t code = static_cast<const std::int32_t *>(column.data)[i];
        if (code == kMissingCode) {
            return false;
        }
        key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(code));
        return true;
    }
    }
    return false;
}

bool same_row(const std::vector<KeyColumn> &columns, std::size_t a, std::size_t b) {
    for (const KeyColumn &column : columns) {
        std::uint64_t ka = 0;
        std::uint64_t kb = 0;
        key_of(column, a, ka);
        key_of(column, b, kb);
        if (ka != kb) {
            return false;
        }
    }
    return true;
}

} // namespace

template <class T> Range<T> range(std::span<const T> values, parallel::Pool *pool) {
    const std::size_t n = values.size();
    const std::size_t chunks = parallel::chunk_count(pool, n, kGrain);
    std::vector<Range<T>> partial(chunks);
    parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        Range<T> r;
        const T *v = values.data();
        std::size_t i = lo;
        if constexpr (std::is_floating_point_v<T>) {
            while (i < hi && v[i] != v[i]) {
                ++i;
            }
        }
        if (i < hi) {
            r.min = v[i];
            r.max = v[i];
        }
        std::size_t present = 0;
        for (; i < hi; ++i) {
            const T x = v[i];
            if constexpr (std::is_floating_point_v<T>) {
                if (x != x) {
                    continue;
                }
            }
            ++present;
            r.min = x < r.min ? x : r.min;
            r.max = x > r.max ? x : r.max;
        }
        r.present = present;
        partial[c] = r;
    });
    Range<T> out;
    for (const Range<T> &r : partial) {
        if (r.present == 0) {
            continue;
        }
        if (out.present == 0) {
            out = r;
            continue;
        }
        out.min = r.min < out.min ? r.min : out.min;
        out.max = r.max > out.max ? r.max : out.max;
        out.present += r.present;
    }
    return out;
}

template Range<double> range<double>(std::span<const double>, parallel::Pool *);

template <class T>
std::size_t zscore_outliers(std::span<const T> values, double mean, double deviation,
                            double threshold, parallel::Pool *pool) {
    const std::size_t n = values.size();
    const std::size_t chunks = parallel::chunk_count(pool, n, kGrain);
    std::vector<std::size_t> partial(chunks, 0);
    parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        const T *v = values.data();
        std::size_t count = 0;
        // The z-score itself is compared (not |v - mean| against threshold * deviation), so a
        // value exactly on the bound is decided as the division decides it. NaN compares false.
        for (std::size_t i = lo; i < hi; ++i) {
            const double z = (static_cast<double>(v[i]) - mean) / deviation;
            count += static_cast<std::size_t>((z > threshold) | (-z > threshold));
        }
        partial[c] = count;
    });
    std::size_t out = 0;
    for (std::size_t count : partial) {
        out += count;
    }
    return out;
}

template std::size_t zscore_outliers<double>(std::span<const double>, double, double, double,
                                             parallel::Pool *);
template std::size_t zscore_outliers<std::int64_t>(std::span<const std::int64_t>, double, double,
                                                   double, parallel::Pool *);
template Range<std::int64_t> range<std::int64_t>(std::span<const std::int64_t>, parallel::Pool *);

std::optional<Duplicates> duplicate_rows(const std::vector<KeyColumn> &columns, std::size_t n,
                                         parallel::Pool *pool) {
    Duplicates out;
    if (n == 0 || columns.empty()) {
        return out;
    }
    // 1. One hash per row, column after column over chunks of rows that stay in cache.
    std::vector<std::uint64_t> hashes(n, 0);
    std::vector<std::uint8_t> missing(n, 0);
    const std::size_t chunks = parallel::chunk_count(pool, n, kGrain);
    parallel::for_chunks(pool, n, chunks, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::uint64_t salt = 0x9e3779b97f4a7c15ULL * (c + 1);
            for (std::size_t i = lo; i < hi; ++i) {
                std::uint64_t key = 0;
                if (!key_of(columns[c], i, key)) {
                    missing[i] = 1;
                    continue;
                }
                hashes[i] = mix(hashes[i] ^ (key + salt));
            }
        }
    });

    // 2. Hashes seen more than once, in two bit sets shared by the threads. Most rows are
    // unique: only the few rows that may repeat are grouped exactly afterwards.
    const std::size_t bits =
        std::clamp<std::size_t>(std::bit_ceil(n * 32), 1 << 12, std::size_t{1} << 32);
    const std::size_t words = bits / 64;
    std::vector<std::uint64_t> seen(words, 0);
    std::vector<std::uint64_t> repeated(words, 0);
    std::vector<std::uint8_t> any_missing(chunks, 0);
    parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            if (missing[i] != 0) {
                any_missing[c] = 1;
                continue;
            }
            const std::size_t bit = hashes[i] & (bits - 1);
            const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
            const std::uint64_t before =
                std::atomic_ref<std::uint64_t>(seen[bit >> 6]).fetch_or(mask);
            if ((before & mask) != 0) {
                std::atomic_ref<std::uint64_t>(repeated[bit >> 6]).fetch_or(mask);
            }
        }
    });
    out.any_missing = std::any_of(any_missing.begin(), any_missing.end(),
                                  [](std::uint8_t flag) { return flag != 0; });
    std::vector<std::vector<std::size_t>> found(chunks);
    parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t bit = hashes[i] & (bits - 1);
            if (missing[i] == 0 && ((repeated[bit >> 6] >> (bit & 63)) & 1) != 0) {
                found[c].push_back(i);
            }
        }
    });
    seen = {};
    repeated = {};

    // 3. The candidates grouped by their whole hash, each checked against its group's first row.
    struct Group {
        std::size_t first;
        std::size_t size;
    };
    std::unordered_map<std::uint64_t, Group> groups;
    std::vector<std::size_t> candidates;
    for (const auto &part : found) {
        candidates.insert(candidates.end(), part.begin(), part.end());
    }
    found = {};
    groups.reserve(candidates.size());
    for (std::size_t row : candidates) {
        auto [it, added] = groups.try_emplace(hashes[row], Group{row, 0});
        if (!added && !same_row(columns, it->second.first, row)) {
            return std::nullopt;
        }
        ++it->second.size;
    }
    for (std::size_t row : candidates) {
        const Group &group = groups.at(hashes[row]);
        if (group.size > 1) {
            out.rows.push_back(row);
            out.group_sizes.push_back(group.size);
        }
    }
    return out;
}

} // namespace kernels::data_checks
