#include "kernels/parallel.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kernels::parallel {

struct Pool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::vector<std::thread> workers;
    const std::function<void(std::size_t)> *task = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::size_t generation = 0;
    unsigned busy = 0;
    bool stop = false;
    std::exception_ptr error;

    // Takes tasks until none is left; records the first failure.
    void drain() {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) {
                return;
            }
            try {
                (*task)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) {
                    error = std::current_exception();
                }
                next.store(count); // the others stop taking new tasks
            }
        }
    }

    void work() {
        std::size_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return stop || generation != seen; });
                if (stop) {
                    return;
                }
                seen = generation;
                ++busy;
            }
            drain();
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (--busy == 0) {
                    done.notify_all();
                }
            }
        }
    }
};

Pool::Pool(unsigned threads) : threads_(std::max(1u, threads)), state_(new State()) {
    for (unsigned t = 1; t < threads_; ++t) {
        state_->workers.emplace_back([s = state_.get()] { s->work(); });
    }
}

Pool::~Pool() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    for (auto &worker : state_->workers) {
        worker.join();
    }
}

void Pool::run(std::size_t count, const std::function<void(std::size_t)> &task) {
    if (count == 0) {
        return;
    }
    State &s = *state_;
    if (s.workers.empty() || count == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            task(i);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.task = &task;
        s.count = count;
        s.next.store(0);
        s.error = nullptr;
        ++s.generation;
        ++s.busy; // the calling thread
    }
    s.wake.notify_all();
    s.drain();
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        --s.busy;
        s.done.wait(lock, [&] { return s.busy == 0; });
        s.task = nullptr;
        error = s.error;
        s.error = nullptr;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

unsigned default_threads(unsigned cap) {
    unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
    // The processors this process may run on (a container's or taskset's share), not all the
    // machine has: more threads than those only take turns.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        hardware = std::max(1u, std::min(hardware, static_cast<unsigned>(CPU_COUNT(&allowed))));
    }
#endif
    return std::max(1u, std::min(hardware, cap));
}

} // namespace kernels::parallel
