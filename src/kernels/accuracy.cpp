#include "kernels/accuracy.hpp"

namespace kernels::accuracy {

template <class T> std::size_t count_equal(std::span<const T> pred, std::span<const T> label) {
    const std::size_t n = pred.size();
    const T *p = pred.data();
    const T *l = label.data();
    std::size_t count = 0;
    // Branch-free so the compiler can vectorise the loop.
    for (std::size_t i = 0; i < n; ++i) {
        count += static_cast<std::size_t>(p[i] == l[i]);
    }
    return count;
}

template <class T>
OutcomeCounts count_outcome(std::span<const T> pred, std::span<const T> label, T outcome) {
    const std::size_t n = pred.size();
    const T *p = pred.data();
    const T *l = label.data();
    std::size_t correct = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool is_outcome = l[i] == outcome;
        total += static_cast<std::size_t>(is_outcome);
        correct += static_cast<std::size_t>(is_outcome & (p[i] == l[i]));
    }
    return {correct, total};
}

#define TAMRIX_ACCURACY_INSTANTIATE(T)                                                             \
    template std::size_t count_equal<T>(std::span<const T>, std::span<const T>);                   \
    template OutcomeCounts count_outcome<T>(std::span<const T>, std::span<const T>, T);

TAMRIX_ACCURACY_INSTANTIATE(bool)
TAMRIX_ACCURACY_INSTANTIATE(std::int8_t)
TAMRIX_ACCURACY_INSTANTIATE(std::int16_t)
TAMRIX_ACCURACY_INSTANTIATE(std::int32_t)
TAMRIX_ACCURACY_INSTANTIATE(std::int64_t)
TAMRIX_ACCURACY_INSTANTIATE(std::uint8_t)
TAMRIX_ACCURACY_INSTANTIATE(std::uint16_t)
TAMRIX_ACCURACY_INSTANTIATE(std::uint32_t)
TAMRIX_ACCURACY_INSTANTIATE(std::uint64_t)
TAMRIX_ACCURACY_INSTANTIATE(float)
TAMRIX_ACCURACY_INSTANTIATE(double)

#undef TAMRIX_ACCURACY_INSTANTIATE

} // namespace kernels::accuracy
