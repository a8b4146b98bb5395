// Several buffers read as one sample, in order (a base column, then a comparison column), so
// that statistics of two datasets taken together need no joined copy; no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace kernels {

template <class T> class Chain {
public:
    Chain() = default;
    explicit Chain(std::vector<std::span<const T>> parts) : parts_(std::move(parts)) {
        starts_.reserve(parts_.size() + 1);
        std::size_t start = 0;
        for (const auto &part : parts_) {
            starts_.push_back(start);
            start += part.size();
        }
        starts_.push_back(start);
    }
    Chain(std::span<const T> first, std::span<const T> second)
        : Chain(std::vector{first, second}) {}
    explicit Chain(std::span<const T> only) : Chain(std::vector{only}) {}

    std::size_t size() const { return starts_.empty() ? 0 : starts_.back(); }
    const std::vector<std::span<const T>> &parts() const { return parts_; }
    // Index of the first value of part `p` in the joined sample.
    std::size_t start(std::size_t p) const { return starts_[p]; }

    // Calls fn(pointer, count, offset) for each contiguous run of the joined range [lo, hi),
    // `offset` being the joined index of the run's first value.
    template <class F> void runs(std::size_t lo, std::size_t hi, F &&fn) const {
        part_runs(lo, hi, [&](std::size_t, const T *p, std::size_t k, std::size_t offset) {
            fn(p, k, offset);
        });
    }

    // The same with the index of the part each run lies in: fn(part, pointer, count, offset).
    template <class F> void part_runs(std::size_t lo, std::size_t hi, F &&fn) const {
        for (std::size_t p = 0; p < parts_.size() && lo < hi; ++p) {
            const std::size_t begin = starts_[p];
            const std::size_t end = starts_[p + 1];
            if (end <= lo) {
                continue;
            }
            const std::size_t from = std::max(lo, begin);
            const std::size_t to = std::min(hi, end);
            if (from < to) {
                fn(p, parts_[p].data() + (from - begin), to - from, from);
            }
            if (end >= hi) {
                break;
            }
        }
    }

private:
    std::vector<std::span<const T>> parts_;
    std::vector<std::size_t> starts_;
};

} // namespace kernels
