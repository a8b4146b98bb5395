// Quantile binning of feature columns, over plain buffers; no Python here.
//
// A binned column holds, for every value, the number of thresholds strictly below it: NumPy's
// `digitize(values, thresholds, right=True)` over thresholds that never decrease, a missing value
// (NaN) counting above every threshold. The thresholds of a column are NumPy's linear `quantile`
// of the present values of a reference column at the given levels, bit for bit (see
// tree_split::linear_quantiles). Every other column is copied as floating-point numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/parallel.hpp"

namespace kernels::binning {

// One column of a split: float64 or int64 values, `size` of them `stride` elements apart.
struct Source {
    enum class Kind { None, Float64, Int64 };
    Kind kind = Kind::None; // None: the caller fills this column itself
    const void *data = nullptr;
    std::ptrdiff_t stride = 1;
    std::size_t size = 0;
};

enum class Outcome {
    Done,      // thresholds computed and every fast split filled
    NoValues,  // the reference column holds no present value: no thresholds
    Unordered, // the thresholds decrease somewhere: computed, but no split digitised
};

// One feature: its three split columns, each written as float64 to `out[split]` (contiguous).
struct Job {
    bool bin = false; // binned at quantiles of `reference`, else copied
    Source reference; // the present values give the thresholds (bin only)
    std::array<Source, 3> splits;
    std::array<double *, 3> out{};
    // Results
    std::vector<double> thresholds;
    Outcome outcome = Outcome::Done;
};

// Fills every job, one column per task on `pool` (nullptr runs them in turn). `levels` are the
// quantile levels, each within [0, 1].
void run(std::span<Job> jobs, std::span<const double> levels, parallel::Pool *pool);

// The parts, for tests and other callers.
std::vector<double> present_quantiles(const Source &reference, std::span<const double> levels);
void digitize(const Source &values, std::span<const double> thresholds, double *out);
void copy_as_double(const Source &values, double *out);

} // namespace kernels::binning
