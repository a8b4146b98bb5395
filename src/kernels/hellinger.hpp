// The Hellinger distance between the class frequencies of two samples, from class counts; no
// Python.
//
// The frequencies are each count divided by its sample's size; the distance is the square root
// of the sum, over the classes in the order given, of the squared differences of their square
// roots, divided by the square root of 2. The sum is NumPy's pairwise sum over that order, so
// the result is the one NumPy gives for the same frequency lists, bit for bit.
#pragma once

#include <cstdint>
#include <span>

namespace kernels::hellinger {

// `members` lists the classes to sum over, in order; `counts1` and `counts2` are indexed by
// class. A size of 0 makes every frequency of that sample NaN (the callers check sizes first).
double distance(std::span<const std::int32_t> members, std::span<const std::int64_t> counts1,
                std::int64_t size1, std::span<const std::int64_t> counts2, std::int64_t size2);

// The counts, per class, of the values of `codes` at the positions where `selected` is
// non-zero; `counts` is cleared first. Positions past the end of `codes` are not read.
void count_selected(std::span<const std::int32_t> codes, std::span<const std::uint8_t> selected,
                    std::span<std::int64_t> counts);

// NumPy's random draws for the permutation test, without the interpreter. `Generator` is the
// C interface of a NumPy bit generator (numpy/random/bitgen.h); when it is NumPy's MT19937 its
// state (the 624 words and the position of numpy/random/src/mt19937/mt19937.h) is drawn from
// inline. A shuffle of n entries draws, for i from n - 1 down to 1, j in [0, i] by NumPy's
// `random_interval` and swaps the entries i and j, exactly as np.random.shuffle does.
struct MersenneState {
    std::uint32_t key[624];
    int pos;
};

struct Generator {
    void *state = nullptr;
    std::uint64_t (*next_uint64)(void *) = nullptr;
    std::uint32_t (*next_uint32)(void *) = nullptr;
    MersenneState *mersenne = nullptr; // set when `state` is NumPy's MT19937
};

void shuffle(Generator &generator, std::span<std::uint8_t> entries);

// The draws of `times` shuffles of `n` entries, nothing moved.
void skip(Generator &generator, std::size_t n, std::size_t times);

// The permutation test's null distances: for each of `out.size()` draws, the mask of `length`
// entries (its first `chosen` set) is shuffled on and the distance between all of `codes` and
// the codes at the mask's set entries is written. `members` are the classes of `codes` in
// order of first appearance, `whole` their counts; `chosen` is not 0.
void null_distances(Generator &generator, std::span<const std::int32_t> codes, std::size_t length,
                    std::size_t chosen, std::span<const std::int32_t> members,
                    std::span<const std::int64_t> whole, std::span<double> out);

} // namespace kernels::hellinger
