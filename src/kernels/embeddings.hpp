// Per-dimension summaries of a block of embedding vectors, and the copy of a table of columns
// into a row-major block; no Python here.
#pragma once

#include <cstddef>

namespace kernels::parallel {
class Pool;
}

namespace kernels::embeddings {

// Rows per summary chunk: a fixed number, so that the sums do not depend on the threads used.
inline constexpr std::size_t kSummaryChunk = 2048;

// Column sums, minima and maxima of a row-major `rows` x `cols` matrix of float64 values.
//
// - Sums: each chunk of `kSummaryChunk` consecutive rows is summed row by row, then the chunks'
//   sums are added in chunk order. The result depends on the data alone (not on the pool), and
//   with at most one chunk it is bit for bit NumPy's `matrix.sum(axis=0)` of a C-contiguous
//   matrix, which adds row by row.
// - A NaN anywhere in a column makes its sum, minimum and maximum NaN, as NumPy's `min` and
//   `max` do; infinities take part as values.
// - With zero rows the sums are 0 and the minima and maxima are left as they were given.
// - Chunks are shared out over `pool` (nullptr runs inline); each thread streams through whole
//   rows.
void summarise(const double *data, std::size_t rows, std::size_t cols, double *sums, double *mins,
               double *maxs, parallel::Pool *pool);

// Copies `cols` float64 columns of `rows` values each into the row-major matrix `out`
// (`rows` x `cols`): out[i * cols + j] = columns[j][i * strides[j]], strides counted in elements.
// Works in tiles of rows and columns, so row-major and column-major sources both move through
// memory in short runs; row tiles are shared out over `pool`. Every value is copied as it is.
void gather_rows(const double *const *columns, const std::ptrdiff_t *strides, std::size_t rows,
                 std::size_t cols, double *out, parallel::Pool *pool);

// The share of the joint box of two sets of vectors that their two boxes have in common, from the
// per-dimension extents of the joint box (`joint`) and of the boxes' intersection (`overlap`,
// negative where they are apart), as a ratio of sums of logarithms so that many small extents do
// not underflow:
// - a NaN extent gives NaN;
// - every clipped overlap equal to its joint extent: the boxes coincide, `coincide` is set and
//   the ratio is 1;
// - a dimension without joint extent takes no part; one where the boxes are apart gives 0; an
//   overlap equal to its joint extent (infinities included) contributes a ratio of 1.
double box_overlap_ratio(const double *joint, const double *overlap, std::size_t dims,
                         bool &coincide);

} // namespace kernels::embeddings
