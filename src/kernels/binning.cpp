#include "kernels/binning.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "kernels/tree_split.hpp"

namespace kernels::binning {

namespace {

template <class T> const T *typed(const Source &s) { return static_cast<const T *>(s.data); }

template <class F> void visit(const Source &s, F &&f) {
    if (s.kind == Source::Kind::Float64) {
        f(typed<double>(s));
    } else if (s.kind == Source::Kind::Int64) {
        f(typed<std::int64_t>(s));
    }
}

bool is_missing(double v) { return std::isnan(v); }
bool is_missing(std::int64_t) { return false; }

bool non_decreasing(std::span<const double> thresholds) {
    for (std::size_t k = 1; k < thresholds.size(); ++k) {
        if (!(thresholds[k] >= thresholds[k - 1])) {
            return false;
        }
    }
    return thresholds.empty() || !std::isnan(thresholds[0]);
}

void fill(Job &job, std::span<const double> levels) {
    if (!job.bin) {
        for (std::size_t s = 0; s < 3; ++s) {
            copy_as_double(job.splits[s], job.out[s]);
        }
        return;
    }
    job.thresholds = present_quantiles(job.reference, levels);
    if (job.thresholds.empty() && !levels.empty()) {
        job.outcome = Outcome::NoValues;
        return;
    }
    if (!non_decreasing(job.thresholds)) {
        job.outcome = Outcome::Unordered;
        return;
    }
    for (std::size_t s = 0; s < 3; ++s) {
        digitize(job.splits[s], job.thresholds, job.out[s]);
    }
}

} // namespace

std::vector<double> present_quantiles(const Source &reference, std::span<const double> levels) {
    std::vector<double> out;
    visit(reference, [&](const auto *data) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(data)>>;
        std::vector<T> present;
        present.reserve(reference.size);
        for (std::size_t r = 0; r < reference.size; ++r) {
            const T v = data[static_cast<std::ptrdiff_t>(r) * reference.stride];
            if (!is_missing(v)) {
                present.push_back(v);
            }
        }
        if (present.empty()) {
            return;
        }
        std::sort(present.begin(), present.end());
        out = tree_split::linear_quantiles<T>(std::span<const T>(present), levels);
    });
    return out;
}

void digitize(const Source &values, std::span<const double> thresholds, double *out) {
    const double top = static_cast<double>(thresholds.size());
    visit(values, [&](const auto *data) {
        const std::size_t n = values.size;
        const std::ptrdiff_t stride = values.stride;
        // Counted threshold by threshold, so that the loop over the rows vectorises; a missing
        // value starts at the top and no comparison with it holds.
        for (std::size_t r = 0; r < n; ++r) {
            const double v = static_cast<double>(data[static_cast<std::ptrdiff_t>(r) * stride]);
            out[r] = std::isnan(v) ? top : 0.0;
        }
        for (const double t : thresholds) {
            for (std::size_t r = 0; r < n; ++r) {
                const double v = static_cast<double>(data[static_cast<std::ptrdiff_t>(r) * stride]);
                out[r] += static_cast<double>(t < v);
            }
        }
    });
}

void copy_as_double(const Source &values, double *out) {
    visit(values, [&](const auto *data) {
        for (std::size_t r = 0; r < values.size; ++r) {
            out[r] = static_cast<double>(data[static_cast<std::ptrdiff_t>(r) * values.stride]);
        }
    });
}

void run(std::span<Job> jobs, std::span<const double> levels, parallel::Pool *pool) {
    if (pool == nullptr || jobs.size() <= 1) {
        for (Job &job : jobs) {
            fill(job, levels);
        }
        return;
    }
    pool->run(jobs.size(), [&](std::size_t i) { fill(jobs[i], levels); });
}

} // namespace kernels::binning
