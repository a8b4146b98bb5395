#include "kernels/distinct.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace kernels::distinct {

namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

template <class T> std::uint64_t key_of(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        double v = static_cast<double>(value);
        if (v == 0.0) {
            v = 0.0; // one key for -0.0 and 0.0
        }
        return std::bit_cast<std::uint64_t>(v);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    } else {
        return static_cast<std::uint64_t>(value);
    }
}

// Open addressing over 64-bit keys, rehashed into twice its slots at half load; an extra flag
// holds the key that marks empty slots.
class GrowingKeySet {
public:
    GrowingKeySet() : slots_(1024, kEmpty), mask_(1023) {}

    // Adds `key` (whose hash is `hash`); true when it was not there yet.
    bool insert(std::uint64_t key, std::uint64_t hash) {
        if (key == kEmpty) {
            const bool added = !has_empty_key_;
            has_empty_key_ = true;
            return added;
        }
        if (2 * (size_ + 1) > slots_.size()) {
            grow();
        }
        if (place(key, hash)) {
            ++size_;
            return true;
        }
        return false;
    }

    std::size_t size() const { return size_ + (has_empty_key_ ? 1 : 0); }

private:
    bool place(std::uint64_t key, std::uint64_t hash) {
        std::size_t i = hash & mask_;
        while (slots_[i] != kEmpty) {
            if (slots_[i] == key) {
                return false;
            }
            i = (i + 1) & mask_;
        }
        slots_[i] = key;
        return true;
    }

    void grow() {
        std::vector<std::uint64_t> old(slots_.size() * 2, kEmpty);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (std::uint64_t key : old) {
            if (key != kEmpty) {
                place(key, mix(key));
            }
        }
    }

    static constexpr std::uint64_t kEmpty = ~static_cast<std::uint64_t>(0);
    std::vector<std::uint64_t> slots_;
    std::size_t mask_;
    std::size_t size_ = 0;
    bool has_empty_key_ = false;
};

// A growing set of (group, key) pairs; a slot whose group is negative is empty.
class GrowingPairSet {
public:
    GrowingPairSet() : keys_(1024, 0), groups_(1024, -1), mask_(1023) {}

    // True when the pair was not there yet.
    bool insert(std::int64_t group, std::uint64_t key, std::uint64_t hash) {
        if (2 * (size_ + 1) > keys_.size()) {
            grow();
        }
        if (place(group, key, hash)) {
            ++size_;
            return true;
        }
        return false;
    }

private:
    bool place(std::int64_t group, std::uint64_t key, std::uint64_t hash) {
        std::size_t i = hash & mask_;
        while (groups_[i] >= 0) {
            if (groups_[i] == group && keys_[i] == key) {
                return false;
            }
            i = (i + 1) & mask_;
        }
        groups_[i] = group;
        keys_[i] = key;
        return true;
    }

    void grow() {
        std::vector<std::uint64_t> keys(keys_.size() * 2, 0);
        std::vector<std::int64_t> groups(groups_.size() * 2, -1);
        keys.swap(keys_);
        groups.swap(groups_);
        mask_ = keys_.size() - 1;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (groups[i] >= 0) {
                place(groups[i], keys[i], pair_hash(groups[i], keys[i]));
            }
        }
    }

public:
    static std::uint64_t pair_hash(std::int64_t group, std::uint64_t key) {
        return mix(key ^ mix(static_cast<std::uint64_t>(group) + 0x632be59bd9b4e019ULL));
    }

private:
    std::vector<std::uint64_t> keys_;
    std::vector<std::int64_t> groups_;
    std::size_t mask_;
    std::size_t size_ = 0;
};

// Whether an entry is left out of a distinct count; a NaN that is a value gets one key.
template <class T>
bool skip_entry(const std::span<const T> &values, std::size_t i, const Skipped<T> &skipped,
                std::uint64_t &key) {
    if (!skipped.mask.empty() && skipped.mask[i] != 0) {
        return true;
    }
    const T value = values[i];
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(value)) {
            key = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
            return skipped.nan;
        }
    }
    if (skipped.has_sentinel && value == skipped.sentinel) {
        return true;
    }
    key = key_of(value);
    return false;
}

} // namespace

template <class T>
std::vector<std::int64_t>
count_distinct_per_group(std::span<const T> values, std::span<const std::int64_t> groups,
                         std::size_t ngroups, const Skipped<T> &skipped, parallel::Pool *pool) {
    const std::size_t n = values.size();
    const std::size_t shares =
        pool == nullptr || n < (std::size_t{1} << 16) ? 1 : static_cast<std::size_t>(pool->size());
    std::vector<std::vector<std::int64_t>> counts(shares, std::vector<std::int64_t>(ngroups, 0));
    auto count_share = [&](std::size_t share) {
        GrowingPairSet seen;
        std::vector<std::int64_t> &mine = counts[share];
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t group = groups[i];
            std::uint64_t key = 0;
            if (group < 0 || skip_entry(values, i, skipped, key)) {
                continue;
            }
            const std::uint64_t hash = GrowingPairSet::pair_hash(group, key);
            if ((hash >> 48) % shares == share && seen.insert(group, key, hash)) {
                ++mine[static_cast<std::size_t>(group)];
            }
        }
    };
    if (shares == 1) {
        count_share(0);
    } else {
        pool->run(shares, count_share);
    }
    std::vector<std::int64_t> out(ngroups, 0);
    for (const auto &mine : counts) {
        for (std::size_t g = 0; g < ngroups; ++g) {
            out[g] += mine[g];
        }
    }
    return out;
}

template <class T>
std::size_t count_distinct(std::span<const T> values, const Skipped<T> &skipped,
                           parallel::Pool *pool) {
    const std::size_t n = values.size();
    // Few values are not worth waking the threads for.
    const std::size_t shares =
        pool == nullptr || n < (std::size_t{1} << 16) ? 1 : static_cast<std::size_t>(pool->size());
    std::vector<std::size_t> counts(shares, 0);
    std::vector<std::uint8_t> nan_seen(shares, 0);
    auto count_share = [&](std::size_t share) {
        GrowingKeySet seen;
        bool nan = false;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t key = 0;
            if (skip_entry(values, i, skipped, key)) {
                continue;
            }
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(values[i])) {
                    nan = true; // all NaN are one value, counted once below
                    continue;
                }
            }
            const std::uint64_t hash = mix(key);
            // The top bits choose the share, the low bits the slot within it.
            if ((hash >> 48) % shares == share) {
                seen.insert(key, hash);
            }
        }
        counts[share] = seen.size();
        nan_seen[share] = nan ? 1 : 0;
    };
    if (shares == 1) {
        count_share(0);
    } else {
        pool->run(shares, count_share);
    }
    std::size_t total = nan_seen[0];
    for (std::size_t count : counts) {
        total += count;
    }
    return total;
}

template <class T> std::size_t count_up_to(std::span<const T> values, std::size_t limit) {
    if (limit == 0) {
        return 0;
    }
    GrowingKeySet seen;
    std::size_t count = 0;
    bool nan_seen = false;
    for (T value : values) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(value)) {
                if (!nan_seen) {
                    nan_seen = true;
                    if (++count >= limit) {
                        return limit;
                    }
                }
                continue;
            }
        }
        const std::uint64_t key = key_of(value);
        if (seen.insert(key, mix(key)) && ++count >= limit) {
            return limit;
        }
    }
    return count;
}

template std::size_t count_up_to<std::int8_t>(std::span<const std::int8_t>, std::size_t);
template std::size_t count_up_to<std::int16_t>(std::span<const std::int16_t>, std::size_t);
template std::size_t count_up_to<std::int32_t>(std::span<const std::int32_t>, std::size_t);
template std::size_t count_up_to<std::int64_t>(std::span<const std::int64_t>, std::size_t);
template std::size_t count_up_to<std::uint8_t>(std::span<const std::uint8_t>, std::size_t);
template std::size_t count_up_to<std::uint16_t>(std::span<const std::uint16_t>, std::size_t);
template std::size_t count_up_to<std::uint32_t>(std::span<const std::uint32_t>, std::size_t);
template std::size_t count_up_to<std::uint64_t>(std::span<const std::uint64_t>, std::size_t);
template std::size_t count_up_to<float>(std::span<const float>, std::size_t);
template std::size_t count_up_to<double>(std::span<const double>, std::size_t);

template std::size_t count_distinct<std::int64_t>(std::span<const std::int64_t>,
                                                  const Skipped<std::int64_t> &, parallel::Pool *);
template std::size_t count_distinct<double>(std::span<const double>, const Skipped<double> &,
                                            parallel::Pool *);
template std::size_t count_distinct<std::uint8_t>(std::span<const std::uint8_t>,
                                                  const Skipped<std::uint8_t> &, parallel::Pool *);
template std::vector<std::int64_t>
count_distinct_per_group<std::int64_t>(std::span<const std::int64_t>, std::span<const std::int64_t>,
                                       std::size_t, const Skipped<std::int64_t> &,
                                       parallel::Pool *);
template std::vector<std::int64_t>
count_distinct_per_group<double>(std::span<const double>, std::span<const std::int64_t>,
                                 std::size_t, const Skipped<double> &, parallel::Pool *);
template std::vector<std::int64_t>
count_distinct_per_group<std::uint8_t>(std::span<const std::uint8_t>, std::span<const std::int64_t>,
                                       std::size_t, const Skipped<std::uint8_t> &,
                                       parallel::Pool *);

} // namespace kernels::distinct
