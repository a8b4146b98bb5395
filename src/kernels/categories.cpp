#include "kernels/categories.hpp"

#include <bit>
#include <cmath>
#include <optional>

namespace kernels::categories {

namespace {

constexpr std::size_t kGrain = std::size_t{1} << 16;

// Key of a value, or nothing for NaN.
std::optional<std::uint64_t> key_of(double v) {
    if (std::isnan(v)) {
        return std::nullopt;
    }
    return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
}
std::optional<std::uint64_t> key_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::optional<std::uint64_t> key_of(std::uint8_t v) { return v != 0 ? 1u : 0u; }
std::optional<std::uint64_t> key_of(std::uintptr_t v) { return static_cast<std::uint64_t>(v); }

// Open addressing from a key to a code; grows at half load.
class Table {
public:
    Table() { resize(64); }

    // The key's code, or -1 with `code` entered for it.
    std::int32_t find_or_add(std::uint64_t key, std::int32_t code) {
        if (2 * (used_ + 1) > keys_.size()) {
            resize(keys_.size() * 2);
        }
        std::size_t i = slot(key);
        while (codes_[i] >= 0) {
            if (keys_[i] == key) {
                return codes_[i];
            }
            i = (i + 1) & mask_;
        }
        keys_[i] = key;
        codes_[i] = code;
        ++used_;
        return -1;
    }

private:
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    }
    std::size_t slot(std::uint64_t key) const { return static_cast<std::size_t>(mix(key)) & mask_; }
    void resize(std::size_t size) {
        std::vector<std::uint64_t> keys = std::move(keys_);
        std::vector<std::int32_t> codes = std::move(codes_);
        keys_.assign(size, 0);
        codes_.assign(size, -1);
        mask_ = size - 1;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] >= 0) {
                std::size_t j = slot(keys[i]);
                while (codes_[j] >= 0) {
                    j = (j + 1) & mask_;
                }
                keys_[j] = keys[i];
                codes_[j] = codes[i];
            }
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> codes_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

struct Local {
    std::vector<std::uint64_t> keys; // per local code
    std::vector<std::size_t> first;  // per local code
};

} // namespace

template <class T> Encoding encode(const Chain<T> &values, parallel::Pool *pool) {
    const std::size_t n = values.size();
    Encoding out;
    out.codes.assign(n, kMissing);
    const std::size_t chunks = parallel::chunk_count(pool, n, kGrain);
    std::vector<Local> locals(chunks);
    parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        Table table;
        Local &local = locals[c];
        values.runs(lo, hi, [&](const T *p, std::size_t k, std::size_t offset) {
            for (std::size_t i = 0; i < k; ++i) {
                const auto key = key_of(p[i]);
                if (!key) {
                    continue;
                }
                const auto next = static_cast<std::int32_t>(local.keys.size());
                std::int32_t code = table.find_or_add(*key, next);
                if (code < 0) {
                    code = next;
                    local.keys.push_back(*key);
                    local.first.push_back(offset + i);
                }
                out.codes[offset + i] = code;
            }
        });
    });
    // Chunks in order, each chunk's codes in order of first appearance: the first time a key is
    // met here is its first appearance in the whole sample.
    Table table;
    std::vector<std::vector<std::int32_t>> remap(chunks);
    for (std::size_t c = 0; c < chunks; ++c) {
        const Local &local = locals[c];
        remap[c].resize(local.keys.size());
        for (std::size_t k = 0; k < local.keys.size(); ++k) {
            const auto next = static_cast<std::int32_t>(out.first.size());
            std::int32_t code = table.find_or_add(local.keys[k], next);
            if (code < 0) {
                code = next;
                out.first.push_back(local.first[k]);
            }
            remap[c][k] = code;
        }
    }
    if (chunks > 1) {
        parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
            const std::vector<std::int32_t> &map = remap[c];
            for (std::size_t i = lo; i < hi; ++i) {
                if (out.codes[i] >= 0) {
                    out.codes[i] = map[static_cast<std::size_t>(out.codes[i])];
                }
            }
        });
    }
    return out;
}

std::vector<std::int64_t> code_counts(std::span<const std::int32_t> codes, std::size_t distinct,
                                      parallel::Pool *pool) {
    const std::size_t chunks = parallel::chunk_count(pool, codes.size(), kGrain);
    std::vector<std::vector<std::int64_t>> partial(chunks);
    parallel::for_chunks(pool, codes.size(), chunks,
                         [&](std::size_t c, std::size_t lo, std::size_t hi) {
                             std::vector<std::int64_t> local(distinct, 0);
                             for (std::size_t i = lo; i < hi; ++i) {
                                 if (codes[i] >= 0) {
                                     ++local[static_cast<std::size_t>(codes[i])];
                                 }
                             }
                             partial[c] = std::move(local);
                         });
    std::vector<std::int64_t> out(distinct, 0);
    for (const auto &local : partial) {
        for (std::size_t k = 0; k < distinct; ++k) {
            out[k] += local[k];
        }
    }
    return out;
}

std::vector<std::int64_t> joint_counts(std::span<const std::int32_t> row_codes,
                                       std::span<const std::int32_t> col_codes,
                                       std::span<const std::int32_t> row_map,
                                       std::span<const std::int32_t> col_map, std::size_t rows,
                                       std::size_t cols, parallel::Pool *pool) {
    const std::size_t n = std::min(row_codes.size(), col_codes.size());
    const std::size_t cells = rows * cols;
    const std::size_t chunks = parallel::chunk_count(pool, n, kGrain);
    std::vector<std::vector<std::int64_t>> partial(chunks);
    parallel::for_chunks(pool, n, chunks, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::vector<std::int64_t> local(cells, 0);
        for (std::size_t i = lo; i < hi; ++i) {
            const std::int32_t r = row_map[static_cast<std::size_t>(row_codes[i] + 1)];
            const std::int32_t k = col_map[static_cast<std::size_t>(col_codes[i] + 1)];
            if (r >= 0 && k >= 0) {
                ++local[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(k)];
            }
        }
        partial[c] = std::move(local);
    });
    std::vector<std::int64_t> out(cells, 0);
    for (const auto &local : partial) {
        for (std::size_t k = 0; k < cells; ++k) {
            out[k] += local[k];
        }
    }
    return out;
}

template Encoding encode<double>(const Chain<double> &, parallel::Pool *);
template Encoding encode<std::int64_t>(const Chain<std::int64_t> &, parallel::Pool *);
template Encoding encode<std::uint8_t>(const Chain<std::uint8_t> &, parallel::Pool *);
template Encoding encode<std::uintptr_t>(const Chain<std::uintptr_t> &, parallel::Pool *);

} // namespace kernels::categories
