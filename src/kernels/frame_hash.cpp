#include "kernels/frame_hash.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace kernels::frame_hash {

namespace {

inline std::uint32_t rotl(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5_block(std::uint32_t state[4], const std::uint8_t *block) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
        w[i] = std::uint32_t(block[i * 4]) | (std::uint32_t(block[i * 4 + 1]) << 8) |
               (std::uint32_t(block[i * 4 + 2]) << 16) | (std::uint32_t(block[i * 4 + 3]) << 24);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        std::uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + w[g], kShift[i]);
        a = tmp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// Appends one cell's text to `out`.
inline void append_cell(const Column &col, std::size_t row, std::string &out) {
    char buf[40];
    std::size_t n = 0;
    switch (col.kind) {
    case CellKind::Int64:
        n = format_int(static_cast<const std::int64_t *>(col.data)[row], buf);
        break;
    case CellKind::UInt64:
        n = format_uint(static_cast<const std::uint64_t *>(col.data)[row], buf);
        break;
    case CellKind::Float64:
        n = format_float(static_cast<const double *>(col.data)[row], buf);
        break;
    case CellKind::Bool:
        if (static_cast<const std::uint8_t *>(col.data)[row] != 0) {
            out.append("True", 4);
        } else {
            out.append("False", 5);
        }
        return;
    case CellKind::Text: {
        const TextCell &cell = static_cast<const TextCell *>(col.data)[row];
        out.append(cell.data, cell.size);
        return;
    }
    }
    out.append(buf, n);
}

void build_row(std::span<const Column> columns, std::size_t row, std::string &out) {
    out.clear();
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c != 0) {
            out.push_back('|');
        }
        append_cell(columns[c], row, out);
    }
}

u128 sum_range(std::span<const Column> columns, std::size_t begin, std::size_t end) {
    std::string text;
    text.reserve(256);
    u128 total = 0;
    for (std::size_t row = begin; row < end; ++row) {
        build_row(columns, row, text);
        total += text_hash(text); // wraps modulo 2^128
    }
    return total;
}

} // namespace

std::size_t format_int(std::int64_t value, char *out) {
    return static_cast<std::size_t>(std::to_chars(out, out + 24, value).ptr - out);
}

std::size_t format_uint(std::uint64_t value, char *out) {
    return static_cast<std::size_t>(std::to_chars(out, out + 24, value).ptr - out);
}

std::size_t format_float(double value, char *out) {
    char *p = out;
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3); // the interpreter drops the sign of a NaN
        return 3;
    }
    if (std::signbit(value)) {
        *p++ = '-';
        value = -value;
    }
    if (std::isinf(value)) {
        std::memcpy(p, "inf", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    if (value == 0.0) {
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p + 3 - out);
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
    char sci[32];
    char *end = std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific).ptr;
    char digits[24];
    int ndigits = 0;
    char *q = sci;
    for (; q < end && *q != 'e'; ++q) {
        if (*q != '.') {
            digits[ndigits++] = *q;
        }
    }
    int exponent = 0;
    std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), end, exponent);
    const int decpt = exponent + 1; // digits are 0.d1d2... times 10^decpt
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            *p++ = '0';
            *p++ = '.';
            for (int i = 0; i < -decpt; ++i) {
                *p++ = '0';
            }
            std::memcpy(p, digits, ndigits);
            p += ndigits;
        } else if (decpt >= ndigits) {
            std::memcpy(p, digits, ndigits);
            p += ndigits;
            for (int i = ndigits; i < decpt; ++i) {
                *p++ = '0';
            }
            *p++ = '.';
            *p++ = '0';
        } else {
            std::memcpy(p, digits, decpt);
            p += decpt;
            *p++ = '.';
            std::memcpy(p, digits + decpt, ndigits - decpt);
            p += ndigits - decpt;
        }
        return static_cast<std::size_t>(p - out);
    }
    *p++ = digits[0];
    if (ndigits > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, ndigits - 1);
        p += ndigits - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
        *p++ = '0';
    }
    p = std::to_chars(p, p + 4, magnitude).ptr;
    return static_cast<std::size_t>(p - out);
}

void md5(const void *data, std::size_t size, std::uint8_t digest[16]) {
    std::uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::size_t full = size / 64;
    for (std::size_t i = 0; i < full; ++i) {
        md5_block(state, bytes + i * 64);
    }
    std::uint8_t tail[128] = {};
    std::size_t rest = size - full * 64;
    if (rest != 0) {
        std::memcpy(tail, bytes + full * 64, rest);
    }
    tail[rest] = 0x80;
    std::size_t tail_len = rest < 56 ? 64 : 128;
    std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) {
        tail[tail_len - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    md5_block(state, tail);
    if (tail_len == 128) {
        md5_block(state, tail + 64);
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[i * 4 + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
        }
    }
}

u128 digest_value(const std::uint8_t digest[16]) {
    u128 value = 0;
    for (int i = 0; i < 16; ++i) {
        value = (value << 8) | digest[i];
    }
    return value;
}

u128 text_hash(std::string_view text) {
    std::uint8_t digest[16];
    md5(text.data(), text.size(), digest);
    return digest_value(digest);
}

std::string row_text(std::span<const Column> columns, std::size_t row) {
    std::string text;
    build_row(columns, row, text);
    return text;
}

std::size_t format_datetime_ns(std::int64_t value, char *out) {
    if (value == std::numeric_limits<std::int64_t>::min()) {
        std::memcpy(out, "NaT", 3);
        return 3;
    }
    constexpr std::int64_t kPerSecond = 1'000'000'000;
    constexpr std::int64_t kPerDay = 86'400;
    std::int64_t seconds = value / kPerSecond;
    std::int64_t fraction = value % kPerSecond;
    if (fraction < 0) {
        fraction += kPerSecond;
        --seconds;
    }
    std::int64_t days = seconds / kPerDay;
    std::int64_t of_day = seconds % kPerDay;
    if (of_day < 0) {
        of_day += kPerDay;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    auto digits = [](char *at, std::int64_t number, int width) {
        for (int i = width - 1; i >= 0; --i) {
            at[i] = static_cast<char>('0' + number % 10);
            number /= 10;
        }
    };
    digits(out, year, 4);
    out[4] = '-';
    digits(out + 5, month, 2);
    out[7] = '-';
    digits(out + 8, day, 2);
    out[10] = ' ';
    digits(out + 11, of_day / 3600, 2);
    out[13] = ':';
    digits(out + 14, of_day / 60 % 60, 2);
    out[16] = ':';
    digits(out + 17, of_day % 60, 2);
    std::size_t size = 19;
    if (fraction % 1000 != 0) {
        out[size++] = '.';
        digits(out + size, fraction, 9);
        size += 9;
    } else if (fraction != 0) {
        out[size++] = '.';
        digits(out + size, fraction / 1000, 6);
        size += 6;
    }
    return size;
}

u128 sum_row_hashes(std::span<const Column> columns, std::size_t nrows, unsigned threads) {
    if (threads <= 1 || nrows < 2 * static_cast<std::size_t>(threads)) {
        return sum_range(columns, 0, nrows);
    }
    std::vector<u128> partial(threads, 0);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    const std::size_t chunk = (nrows + threads - 1) / threads;
    for (unsigned t = 0; t < threads; ++t) {
        const std::size_t begin = std::min(nrows, t * chunk);
        const std::size_t end = std::min(nrows, begin + chunk);
        workers.emplace_back([&, t, begin, end] { partial[t] = sum_range(columns, begin, end); });
    }
    u128 total = 0;
    for (unsigned t = 0; t < threads; ++t) {
        workers[t].join();
        total += partial[t];
    }
    return total;
}

} // namespace kernels::frame_hash
