#include "kernels/hellinger.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "kernels/pairwise.hpp"

namespace kernels::hellinger {

double distance(std::span<const std::int32_t> members, std::span<const std::int64_t> counts1,
                std::int64_t size1, std::span<const std::int64_t> counts2, std::int64_t size2) {
    std::vector<double> terms(members.size());
    const auto n1 = static_cast<double>(size1);
    const auto n2 = static_cast<double>(size2);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto m = static_cast<std::size_t>(members[i]);
        const double p = static_cast<double>(counts1[m]) / n1;
        const double q = static_cast<double>(counts2[m]) / n2;
        const double d = std::sqrt(p) - std::sqrt(q);
        terms[i] = d * d;
    }
    return std::sqrt(pairwise_sum(terms.data(), terms.size())) / std::sqrt(2.0);
}

void count_selected(std::span<const std::int32_t> codes, std::span<const std::uint8_t> selected,
                    std::span<std::int64_t> counts) {
    std::fill(counts.begin(), counts.end(), 0);
    const std::size_t n = std::min(codes.size(), selected.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (selected[i] != 0) {
            ++counts[static_cast<std::size_t>(codes[i])];
        }
    }
}

namespace {

void refill(MersenneState &s) {
    constexpr int n = 624, m = 397;
    constexpr std::uint32_t matrix = 0x9908b0dfU, upper = 0x80000000U, lower = 0x7fffffffU;
    std::uint32_t y;
    int i = 0;
    for (; i < n - m; ++i) {
        y = (s.key[i] & upper) | (s.key[i + 1] & lower);
        s.key[i] = s.key[i + m] ^ (y >> 1) ^ (-(y & 1U) & matrix);
    }
    for (; i < n - 1; ++i) {
        y = (s.key[i] & upper) | (s.key[i + 1] & lower);
        s.key[i] = s.key[i + (m - n)] ^ (y >> 1) ^ (-(y & 1U) & matrix);
    }
    y = (s.key[n - 1] & upper) | (s.key[0] & lower);
    s.key[n - 1] = s.key[m - 1] ^ (y >> 1) ^ (-(y & 1U) & matrix);
    s.pos = 0;
}

inline std::uint32_t next32(Generator &g) {
    if (g.mersenne == nullptr) {
        return g.next_uint32(g.state);
    }
    MersenneState &s = *g.mersenne;
    if (s.pos == 624) {
        refill(s);
    }
    std::uint32_t y = s.key[s.pos++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

// NumPy's random_interval: a value in [0, max].
inline std::uint64_t interval(Generator &g, std::uint64_t max) {
    std::uint64_t mask = max;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    std::uint64_t value;
    if (max <= 0xffffffffULL) {
        while ((value = (next32(g) & mask)) > max) {
        }
    } else {
        while ((value = (g.next_uint64(g.state) & mask)) > max) {
        }
    }
    return value;
}

} // namespace

void shuffle(Generator &generator, std::span<std::uint8_t> entries) {
    for (std::size_t i = entries.size() > 0 ? entries.size() - 1 : 0; i >= 1; --i) {
        std::swap(entries[i], entries[static_cast<std::size_t>(interval(generator, i))]);
    }
}

void skip(Generator &generator, std::size_t n, std::size_t times) {
    for (std::size_t t = 0; t < times; ++t) {
        for (std::size_t i = n > 0 ? n - 1 : 0; i >= 1; --i) {
            interval(generator, i);
        }
    }
}

void null_distances(Generator &generator, std::span<const std::int32_t> codes, std::size_t length,
                    std::size_t chosen, std::span<const std::int32_t> members,
                    std::span<const std::int64_t> whole, std::span<double> out) {
    std::vector<std::uint8_t> mask(length, 0);
    std::fill(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(chosen), std::uint8_t{1});
    std::vector<std::int64_t> selected(whole.size(), 0);
    for (double &d : out) {
        shuffle(generator, mask);
        count_selected(codes, mask, selected);
        d = members.empty() ? 0.0
                            : distance(members, whole, static_cast<std::int64_t>(codes.size()),
                                       selected, static_cast<std::int64_t>(chosen));
    }
}

} // namespace kernels::hellinger
