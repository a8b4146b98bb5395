// XXH64, the 64-bit xxHash digest, over plain bytes; no Python below this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kernels::xxhash64 {

// The seeded XXH64 digest of `data`.
std::uint64_t digest(std::string_view data, std::uint64_t seed);

// The digest as 16 lowercase hexadecimal digits, most significant first (what a hasher's
// `hexdigest` gives).
std::string hexdigest(std::string_view data, std::uint64_t seed);

} // namespace kernels::xxhash64
