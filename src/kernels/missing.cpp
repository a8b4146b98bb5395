#include "kernels/missing.hpp"

#include <type_traits>

namespace kernels::missing {

template <class T> std::size_t count_null_or_zero(std::span<const T> values) {
    const std::size_t n = values.size();
    const T *v = values.data();
    std::size_t count = 0;
    // Branch-free so the compiler can vectorise the loop; x != x holds only for NaN.
    if constexpr (std::is_floating_point_v<T>) {
        for (std::size_t i = 0; i < n; ++i) {
            count += static_cast<std::size_t>((v[i] != v[i]) | (v[i] == T(0)));
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            count += static_cast<std::size_t>(v[i] == T(0));
        }
    }
    return count;
}

template std::size_t count_null_or_zero<bool>(std::span<const bool>);
template std::size_t count_null_or_zero<std::int8_t>(std::span<const std::int8_t>);
template std::size_t count_null_or_zero<std::int16_t>(std::span<const std::int16_t>);
template std::size_t count_null_or_zero<std::int32_t>(std::span<const std::int32_t>);
template std::size_t count_null_or_zero<std::int64_t>(std::span<const std::int64_t>);
template std::size_t count_null_or_zero<std::uint8_t>(std::span<const std::uint8_t>);
template std::size_t count_null_or_zero<std::uint16_t>(std::span<const std::uint16_t>);
template std::size_t count_null_or_zero<std::uint32_t>(std::span<const std::uint32_t>);
template std::size_t count_null_or_zero<std::uint64_t>(std::span<const std::uint64_t>);
template std::size_t count_null_or_zero<float>(std::span<const float>);
template std::size_t count_null_or_zero<double>(std::span<const double>);

} // namespace kernels::missing
