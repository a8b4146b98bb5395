// A small pool of worker threads for one computation, and chunked loops over it; no Python.
//
// The callers release the interpreter lock before they run work here. A pool lives for one
// computation (a scan over many columns): its threads sleep between `run` calls, so the many
// short passes of a column cost no thread start-up each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace kernels::parallel {

class Pool {
public:
    // `threads` counts the calling thread: 1 runs everything inline.
    explicit Pool(unsigned threads);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    unsigned size() const { return threads_; }

    // Runs task(i) for every i in [0, count) on the workers and the calling thread; returns when
    // all are done. The first exception a task throws is rethrown here once all tasks ended.
    void run(std::size_t count, const std::function<void(std::size_t)> &task);

private:
    struct State;
    unsigned threads_;
    std::unique_ptr<State> state_;
};

// The machine's hardware threads, at most `cap`, at least 1.
unsigned default_threads(unsigned cap = 16);

// Number of chunks for `n` items on `pool` (nullptr runs inline): a few per thread, none
// smaller than `grain` items.
inline std::size_t chunk_count(const Pool *pool, std::size_t n, std::size_t grain) {
    if (pool == nullptr || pool->size() <= 1 || n == 0) {
        return n == 0 ? 0 : 1;
    }
    const std::size_t by_grain = std::max<std::size_t>(1, n / std::max<std::size_t>(grain, 1));
    return std::min<std::size_t>(by_grain, static_cast<std::size_t>(pool->size()) * 4);
}

// Number of chunks for work whose every chunk keeps a large table of its own (bin counts): one
// per thread, none smaller than `grain` items.
inline std::size_t table_chunk_count(const Pool *pool, std::size_t n, std::size_t grain) {
    if (pool == nullptr || pool->size() <= 1 || n == 0) {
        return n == 0 ? 0 : 1;
    }
    const std::size_t by_grain = std::max<std::size_t>(1, n / std::max<std::size_t>(grain, 1));
    return std::min<std::size_t>(by_grain, pool->size());
}

// Adds the tables of `partial` into one, spreading the table's cells over the pool.
template <class C>
std::vector<C> sum_tables(Pool *pool, const std::vector<std::vector<C>> &partial,
                          std::size_t cells) {
    std::vector<C> out(cells, 0);
    if (partial.size() == 1) {
        std::copy(partial[0].begin(), partial[0].end(), out.begin());
        return out;
    }
    // Small tables add up faster here than the threads wake up.
    const std::size_t chunks =
        cells * partial.size() < (std::size_t{1} << 18) ? 1 : chunk_count(pool, cells, 1 << 12);
    auto add = [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (const auto &table : partial) {
            for (std::size_t k = lo; k < hi; ++k) {
                out[k] += table[k];
            }
        }
    };
    if (pool == nullptr || chunks <= 1) {
        add(0, 0, cells);
        return out;
    }
    pool->run(chunks, [&](std::size_t c) { add(c, cells * c / chunks, cells * (c + 1) / chunks); });
    return out;
}

// Calls fn(chunk, lo, hi) for consecutive ranges covering [0, n), in parallel when a pool is
// given; `chunks` ranges of near-equal size (see chunk_count).
template <class F> void for_chunks(Pool *pool, std::size_t n, std::size_t chunks, F &&fn) {
    if (chunks == 0) {
        return;
    }
    auto body = [&](std::size_t c) {
        const std::size_t lo = n * c / chunks;
        const std::size_t hi = n * (c + 1) / chunks;
        fn(c, lo, hi);
    };
    if (pool == nullptr || chunks == 1) {
        for (std::size_t c = 0; c < chunks; ++c) {
            body(c);
        }
        return;
    }
    pool->run(chunks, body);
}

} // namespace kernels::parallel
