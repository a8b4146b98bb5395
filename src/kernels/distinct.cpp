#include "kernels/distinct.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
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

// Open addressing over 64-bit keys; an extra flag holds the key that marks empty slots.
class KeySet {
public:
    explicit KeySet(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < 2 * expected + 2) {
            capacity <<= 1;
        }
        slots_.assign(capacity, kEmpty);
        mask_ = capacity - 1;
    }

    // Adds `key`; true when it was not there yet.
    bool insert(std::uint64_t key) {
        if (key == kEmpty) {
            const bool added = !has_empty_key_;
            has_empty_key_ = true;
            return added;
        }
        std::size_t i = mix(key) & mask_;
        while (slots_[i] != kEmpty) {
            if (slots_[i] == key) {
                return false;
            }
            i = (i + 1) & mask_;
        }
        slots_[i] = key;
        return true;
    }

private:
    static constexpr std::uint64_t kEmpty = ~static_cast<std::uint64_t>(0);
    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    bool has_empty_key_ = false;
};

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

} // namespace

template <class T> std::size_t count_up_to(std::span<const T> values, std::size_t limit) {
    if (limit == 0) {
        return 0;
    }
    KeySet seen(std::min(limit, values.size()));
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
        if (seen.insert(key_of(value)) && ++count >= limit) {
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

} // namespace kernels::distinct
