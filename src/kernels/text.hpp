// Per-character checks of text columns, over texts held in the host's own storage (one, two or
// four bytes per code point); no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kernels::text {

// One text: `size` code points of `width` bytes each at `data`. A row without text (a number,
// a missing value) is an empty view.
struct TextView {
    const void *data = nullptr;
    std::size_t size = 0;
    unsigned char width = 1;
};

// For every code point that is neither an ASCII letter nor an ASCII digit, the number of texts
// holding it at least once; in order of first appearance.
std::vector<std::pair<char32_t, std::size_t>> separator_rows(std::span<const TextView> texts);

// Whether a text holds a surrogate code point, which has no UTF-8 encoding.
bool has_surrogate(const TextView &text);

} // namespace kernels::text
