#include "kernels/embeddings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/parallel.hpp"

namespace kernels::embeddings {

namespace {

// Rows [begin, end) of all columns into the partial sums, minima and maxima of one chunk.
void summarise_rows(const double *data, std::size_t cols, std::size_t begin, std::size_t end,
                    double *sum, double *lo, double *hi) {
    const double *first = data + begin * cols;
    std::copy(first, first + cols, sum);
    std::copy(first, first + cols, lo);
    std::copy(first, first + cols, hi);
    for (std::size_t i = begin + 1; i < end; ++i) {
        const double *row = data + i * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            const double v = row[j];
            sum[j] += v;
            // Once NaN, a bound stays NaN: no comparison with NaN holds.
            lo[j] = (v < lo[j] || std::isnan(v)) ? v : lo[j];
            hi[j] = (v > hi[j] || std::isnan(v)) ? v : hi[j];
        }
    }
}

void run_tasks(parallel::Pool *pool, std::size_t count,
               const std::function<void(std::size_t)> &task) {
    if (pool == nullptr || pool->size() <= 1 || count <= 1) {
        for (std::size_t t = 0; t < count; ++t) {
            task(t);
        }
        return;
    }
    pool->run(count, task);
}

} // namespace

void summarise(const double *data, std::size_t rows, std::size_t cols, double *sums, double *mins,
               double *maxs, parallel::Pool *pool) {
    std::fill(sums, sums + cols, 0.0);
    if (rows == 0 || cols == 0) {
        return;
    }
    const std::size_t chunks = (rows + kSummaryChunk - 1) / kSummaryChunk;
    if (chunks == 1) {
        summarise_rows(data, cols, 0, rows, sums, mins, maxs);
        return;
    }
    std::vector<double> partial(3 * chunks * cols);
    run_tasks(pool, chunks, [&](std::size_t c) {
        const std::size_t begin = c * kSummaryChunk;
        const std::size_t end = std::min(rows, begin + kSummaryChunk);
        double *base = partial.data() + 3 * c * cols;
        summarise_rows(data, cols, begin, end, base, base + cols, base + 2 * cols);
    });
    const double *first = partial.data();
    std::copy(first, first + cols, sums);
    std::copy(first + cols, first + 2 * cols, mins);
    std::copy(first + 2 * cols, first + 3 * cols, maxs);
    for (std::size_t c = 1; c < chunks; ++c) {
        const double *sum = partial.data() + 3 * c * cols;
        const double *lo = sum + cols;
        const double *hi = sum + 2 * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            sums[j] += sum[j];
            mins[j] = (lo[j] < mins[j] || std::isnan(lo[j])) ? lo[j] : mins[j];
            maxs[j] = (hi[j] > maxs[j] || std::isnan(hi[j])) ? hi[j] : maxs[j];
        }
    }
}

void gather_rows(const double *const *columns, const std::ptrdiff_t *strides, std::size_t rows,
                 std::size_t cols, double *out, parallel::Pool *pool) {
    constexpr std::size_t kTileRows = 64;
    constexpr std::size_t kTileCols = 64;
    const std::size_t tiles = (rows + kTileRows - 1) / kTileRows;
    run_tasks(pool, tiles, [&](std::size_t t) {
        const std::size_t begin = t * kTileRows;
        const std::size_t end = std::min(rows, begin + kTileRows);
        for (std::size_t j0 = 0; j0 < cols; j0 += kTileCols) {
            const std::size_t j1 = std::min(cols, j0 + kTileCols);
            for (std::size_t i = begin; i < end; ++i) {
                double *row = out + i * cols;
                const auto at = static_cast<std::ptrdiff_t>(i);
                for (std::size_t j = j0; j < j1; ++j) {
                    row[j] = columns[j][at * strides[j]];
                }
            }
        }
    });
}

double box_overlap_ratio(const double *joint, const double *overlap, std::size_t dims,
                         bool &coincide) {
    coincide = true;
    for (std::size_t k = 0; k < dims; ++k) {
        if (std::isnan(joint[k]) || std::isnan(overlap[k])) {
            coincide = false;
            return std::numeric_limits<double>::quiet_NaN();
        }
        coincide = coincide && std::max(overlap[k], 0.0) == joint[k];
    }
    if (coincide) {
        return 1.0;
    }
    double log_overlap = 0.0;
    double log_joint = 0.0;
    for (std::size_t k = 0; k < dims; ++k) {
        if (!(joint[k] > 0.0)) {
            continue; // no extent over both sets: no share of either volume
        }
        if (!(overlap[k] > 0.0)) {
            return 0.0;
        }
        if (overlap[k] == joint[k]) {
            continue; // a ratio of 1, infinite extents included
        }
        log_overlap += std::log(overlap[k]);
        log_joint += std::log(joint[k]);
    }
    return std::exp(log_overlap - log_joint);
}

} // namespace kernels::embeddings
