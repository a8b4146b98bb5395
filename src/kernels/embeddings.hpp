// Per-dimension summaries of a block of embedding vectors; no Python here.
#pragma once

#include <cstddef>

namespace kernels::parallel {
class Pool;
}

namespace kernels::embeddings {

// Column sums, minima and maxima of a row-major `rows` x `cols` matrix of float64 values.
//
// - Sums add the rows one after another in row order, so each sum is bit for bit NumPy's
//   `matrix.sum(axis=0)` of a C-contiguous matrix (which adds row by row as well).
// - A NaN anywhere in a column makes its sum, minimum and maximum NaN, as NumPy's `min` and
//   `max` do; infinities take part as values.
// - With zero rows the sums are 0 and the minima and maxima are left as they were given.
// - Columns are shared out over `pool` (nullptr runs inline); each column is summed by one
//   thread, so the result does not depend on the number of threads.
void summarise(const double *data, std::size_t rows, std::size_t cols, double *sums, double *mins,
               double *maxs, parallel::Pool *pool);

// Interleaves `cols` float64 columns of `rows` values each into the row-major matrix `out`
// (`rows` x `cols`): out[i * cols + j] = columns[j][i * strides[j]], strides counted in elements.
// Rows are shared out over `pool` in blocks; every value is copied as it is.
void gather_rows(const double *const *columns, const std::ptrdiff_t *strides, std::size_t rows,
                 std::size_t cols, double *out, parallel::Pool *pool);

} // namespace kernels::embeddings
