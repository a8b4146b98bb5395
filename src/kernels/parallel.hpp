// Running independent pieces of work (one per column, say) on a few threads; no Python here.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace kernels::parallel {

// Calls fn(i) for every i in [0, count), on at most `threads` threads (the calling one among
// them); each index once, in no fixed order. The first exception thrown is rethrown here after
// every thread has stopped.
template <class F> void for_each_index(std::size_t count, unsigned threads, F &&fn) {
    const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto work = [&]() {
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                fn(i);
            } catch (...) {
                if (!failed.exchange(true)) {
                    failure = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < workers; ++t) {
        pool.emplace_back(work);
    }
    work();
    for (std::thread &thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Threads worth using on this machine, at most `cap`.
inline unsigned available_threads(unsigned cap = 8) {
    return std::clamp(std::thread::hardware_concurrency(), 1u, cap);
}

} // namespace kernels::parallel
