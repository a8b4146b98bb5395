// Order-independent frame fingerprints over plain column buffers; no Python below this folder.
//
// A row's text is its cells rendered as the interpreter's str() renders them, joined by "|";
// the row hash is the MD5 digest of that text read as a big-endian 128-bit integer; the frame
// fingerprint is the sum of the row hashes modulo 2^128.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kernels::frame_hash {

using u128 = unsigned __int128;

enum class CellKind : std::uint8_t {
    Int64,   // const std::int64_t*
    UInt64,  // const std::uint64_t*
    Float64, // const double*
    Bool,    // const std::uint8_t*, 0 or 1
    Text,    // const TextCell*: UTF-8 bytes owned by the caller
};

struct TextCell {
    const char *data;
    std::size_t size;
};

struct Column {
    CellKind kind;
    const void *data; // nrows cells of the kind's type
};

// Writes the interpreter's str() of a float (shortest round-trip digits, "1.0", "1e+16",
// "1e-05", "nan", "inf", "-0.0") into `out` (at least 32 bytes); returns the length.
std::size_t format_float(double value, char *out);
// Decimal text of an integer into `out` (at least 24 bytes); returns the length.
std::size_t format_int(std::int64_t value, char *out);
std::size_t format_uint(std::uint64_t value, char *out);

// The interpreter's str() of a time-zone-free pandas Timestamp given as nanoseconds since
// 1970-01-01 ("2024-01-31 08:00:00", then ".uuuuuu" when there are microseconds, or nine digits
// when there are nanoseconds), or "NaT" for the smallest int64, into `out` (at least 32 bytes);
// returns the length.
std::size_t format_datetime_ns(std::int64_t value, char *out);

// MD5 (RFC 1321) digest of `data`.
void md5(const void *data, std::size_t size, std::uint8_t digest[16]);

// The digest read as an unsigned integer, most significant byte first.
u128 digest_value(const std::uint8_t digest[16]);

// Row hash of one row text.
u128 text_hash(std::string_view text);

// Sum modulo 2^128 of the row hashes of rows [0, nrows) over `columns`, split over `threads`
// worker threads (1 runs in the calling thread).
u128 sum_row_hashes(std::span<const Column> columns, std::size_t nrows, unsigned threads);

// Text of row `row`, as hashed by sum_row_hashes (for tests and diagnostics).
std::string row_text(std::span<const Column> columns, std::size_t row);

} // namespace kernels::frame_hash
