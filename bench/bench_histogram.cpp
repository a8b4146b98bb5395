// Histogram counting on edges: the kernel (a guess from the value's place in the range, then
// a check against the edges) against a plain per-value binary search of the edges.
// Build with -DTAMRIX_BENCH=ON (see docs/GUIDE.md) and run ./bench_histogram.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "kernels/histogram.hpp"

int main() {
    constexpr std::size_t kValues = 20'000'000;
    constexpr std::size_t kBins = 64;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<double> values(kValues);
    for (double &v : values) {
        v = dist(rng);
    }
    const double low = -4.0;
    const double high = 4.0;
    auto edges = kernels::histogram::equal_width_edges(low, high, kBins);

    auto time = [](auto &&f) {
        auto start = std::chrono::steady_clock::now();
        auto result = f();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return std::make_pair(result, took.count());
    };
    auto [baseline, t_base] =
        time([&] { return kernels::histogram::counts<double>(values, edges); });
    auto [fast, t_fast] =
        time([&] { return kernels::histogram::equal_width_counts(values, low, high, kBins); });
    if (baseline != fast) {
        std::fprintf(stderr, "mismatch between kernel and baseline\n");
        return 1;
    }
    std::printf("values=%zu bins=%zu  binary search %.3fs  kernel %.3fs  ratio %.1fx\n", kValues,
                kBins, t_base, t_fast, t_base / t_fast);
    return 0;
}
