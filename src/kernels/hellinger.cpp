#include "kernels/hellinger.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/pairwise.hpp"

namespace kernels::hellinger {

double distance(std::span<const std::int32_t> members, std::span<const std::int64_t> counts1,
                std::int64_t size1, std::span<const std::int64_t> counts2, std::int64_t size2) {
    std::vector<double> terms(members.size());
    const auto n1 = static_cast<double>(size1);
    const auto n2 = static_cast<double>(size2);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto m = static_cast<std::size_t>(members[i]);
        const double p = static_cast<double>(counts1[m]) / n1;
        const double q = static_cast<double>(counts2[m]) / n2;
        const double d = std::sqrt(p) - std::sqrt(q);
        terms[i] = d * d;
    }
    return std::sqrt(pairwise_sum(terms.data(), terms.size())) / std::sqrt(2.0);
}

void count_selected(std::span<const std::int32_t> codes, std::span<const std::uint8_t> selected,
                    std::span<std::int64_t> counts) {
    std::fill(counts.begin(), counts.end(), 0);
    const std::size_t n = std::min(codes.size(), selected.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (selected[i] != 0) {
            ++counts[static_cast<std::size_t>(codes[i])];
        }
    }
}

} // namespace kernels::hellinger
