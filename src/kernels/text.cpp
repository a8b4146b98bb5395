#include "kernels/text.hpp"

#include <array>
#include <unordered_map>

namespace kernels::text {

namespace {

bool is_separator(char32_t c) {
    return !((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'));
}

template <class Unit, class F> void each_code_point(const TextView &text, F &&f) {
    const Unit *units = static_cast<const Unit *>(text.data);
    for (std::size_t i = 0; i < text.size; ++i) {
        f(static_cast<char32_t>(units[i]));
    }
}

template <class F> void each_code_point(const TextView &text, F &&f) {
    switch (text.width) {
    case 1:
        each_code_point<std::uint8_t>(text, f);
        break;
    case 2:
        each_code_point<std::uint16_t>(text, f);
        break;
    default:
        each_code_point<std::uint32_t>(text, f);
        break;
    }
}

} // namespace

std::vector<std::pair<char32_t, std::size_t>> separator_rows(std::span<const TextView> texts) {
    // A separator counts once per row: remember the last row that counted it.
    struct Seen {
        std::size_t rows = 0;
        std::size_t last_row = 0; // row + 1; 0 for never
    };
    std::array<Seen, 256> narrow{};
    std::unordered_map<char32_t, Seen> wide;
    std::vector<char32_t> order;
    for (std::size_t row = 0; row < texts.size(); ++row) {
        each_code_point(texts[row], [&](char32_t c) {
            if (!is_separator(c)) {
                return;
            }
            Seen &seen = c < narrow.size() ? narrow[c] : wide[c];
            if (seen.last_row == row + 1) {
                return;
            }
            if (seen.last_row == 0) {
                order.push_back(c);
            }
            seen.last_row = row + 1;
            ++seen.rows;
        });
    }
    std::vector<std::pair<char32_t, std::size_t>> out;
    out.reserve(order.size());
    for (char32_t c : order) {
        out.emplace_back(c, c < narrow.size() ? narrow[c].rows : wide[c].rows);
    }
    return out;
}

bool has_surrogate(const TextView &text) {
    if (text.width == 1) {
        return false;
    }
    bool found = false;
    each_code_point(text, [&](char32_t c) { found = found || (c >= 0xD800 && c <= 0xDFFF); });
    return found;
}

} // namespace kernels::text
