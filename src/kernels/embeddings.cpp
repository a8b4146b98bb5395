#include "kernels/embeddings.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/parallel.hpp"

namespace kernels::embeddings {

namespace {

// Columns [begin, end): rows are read in order, each row's slice of the columns at once.
void summarise_columns(const double *data, std::size_t rows, std::size_t cols, std::size_t begin,
                       std::size_t end, double *sums, double *mins, double *maxs) {
    const std::size_t width = end - begin;
    if (rows == 0 || width == 0) {
        std::fill(sums + begin, sums + end, 0.0);
        return;
    }
    const double *first = data + begin;
    for (std::size_t j = 0; j < width; ++j) {
        sums[begin + j] = first[j];
        mins[begin + j] = first[j];
        maxs[begin + j] = first[j];
    }
    double *sum = sums + begin;
    double *lo = mins + begin;
    double *hi = maxs + begin;
    for (std::size_t i = 1; i < rows; ++i) {
        const double *row = data + i * cols + begin;
        for (std::size_t j = 0; j < width; ++j) {
            const double v = row[j];
            sum[j] += v;
            // Once NaN, a bound stays NaN: no comparison with NaN holds.
            lo[j] = (v < lo[j] || std::isnan(v)) ? v : lo[j];
            hi[j] = (v > hi[j] || std::isnan(v)) ? v : hi[j];
        }
    }
}

} // namespace

void summarise(const double *data, std::size_t rows, std::size_t cols, double *sums, double *mins,
               double *maxs, parallel::Pool *pool) {
    // At least eight columns (one cache line) per chunk.
    const std::size_t chunks = parallel::table_chunk_count(pool, cols, 8);
    if (chunks <= 1) {
        summarise_columns(data, rows, cols, 0, cols, sums, mins, maxs);
        return;
    }
    const std::size_t per = (cols + chunks - 1) / chunks;
    pool->run(chunks, [&](std::size_t c) {
        const std::size_t begin = std::min(cols, c * per);
        const std::size_t end = std::min(cols, begin + per);
        summarise_columns(data, rows, cols, begin, end, sums, mins, maxs);
    });
}

void gather_rows(const double *const *columns, const std::ptrdiff_t *strides, std::size_t rows,
                 std::size_t cols, double *out, parallel::Pool *pool) {
    // A block of rows is written as a whole, reading each column's run of the block in turn, so
    // both sides move through memory in short contiguous runs.
    constexpr std::size_t kBlock = 256;
    const std::size_t blocks = (rows + kBlock - 1) / kBlock;
    auto copy_block = [&](std::size_t b) {
        const std::size_t begin = b * kBlock;
        const std::size_t end = std::min(rows, begin + kBlock);
        for (std::size_t j = 0; j < cols; ++j) {
            const double *column = columns[j];
            const std::ptrdiff_t stride = strides[j];
            for (std::size_t i = begin; i < end; ++i) {
                out[i * cols + j] = column[static_cast<std::ptrdiff_t>(i) * stride];
            }
        }
    };
    if (pool == nullptr || pool->size() <= 1 || blocks <= 1) {
        for (std::size_t b = 0; b < blocks; ++b) {
            copy_block(b);
        }
        return;
    }
    pool->run(blocks, copy_block);
}

} // namespace kernels::embeddings
