// NumPy's pairwise summation of float64, the order in which np.add.reduce adds a contiguous
// array; kernels that must give NumPy's sums bit for bit add in this order. No Python.
#pragma once

#include <algorithm>
#include <cstddef>

namespace kernels {

// One block of at most 128 values: a plain loop below 8 values, eight accumulators above.
inline double pairwise_block(const double *a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            res += a[i];
        }
        return res;
    }
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) {
        r[j] = a[j];
    }
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
        for (std::size_t j = 0; j < 8; ++j) {
            r[j] += a[i + j];
        }
    }
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) {
        res += a[i];
    }
    return res;
}

// Where NumPy halves a run of more than 128 values: at a multiple of 8 near the middle.
inline std::size_t pairwise_half(std::size_t n) {
    std::size_t half = n / 2;
    return half - half % 8;
}

// NumPy's pairwise sum of a contiguous array, starting from 0.0 as its add reduction does.
inline double pairwise_sum(const double *a, std::size_t n) {
    if (n <= 128) {
        return pairwise_block(a, n);
    }
    const std::size_t half = pairwise_half(n);
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// NumPy's float64 sum of the values of an integer array (`a` holds them converted): they
// reach the addition through NumPy's casting buffers of 8192 values, each buffer summed
// pairwise, the buffers' sums added in order.
inline double buffered_pairwise_sum(const double *a, std::size_t n) {
    constexpr std::size_t kBuffer = 8192;
    double total = 0.0;
    for (std::size_t start = 0; start < n; start += kBuffer) {
        total += pairwise_sum(a + start, std::min(kBuffer, n - start));
    }
    return total;
}

} // namespace kernels
