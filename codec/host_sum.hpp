// SPDX-License-Identifier: BSD-3-Clause
// Ones-complement sums of whole host-order words, for the sender's checksum tests and the
// receiver's short payloads, folded by checksum_fold. The sum of host-order words, folded, is the
// sum of the big-endian words in the host's order (RFC 1071, 2.B): whoever compares or stores it in
// host order swaps nothing.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/checksum.hpp"

namespace host_sum {

inline uint64_t load_host64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// s + v with the carry out added back in (end-around carry).
inline uint64_t add_wrapped(uint64_t s, uint64_t v) {
    s += v;
    return s + (s < v);
}

// The host-order sum of n >= 8 bytes at p, not folded: 8-byte words, each handed to
// word(offset, value) as well, then the last 8 bytes with those already summed shifted out
// (two shifts, so that none is by 64); word is not called for those. The bytes kept start at
// an even offset, so they pair into words as they lie. Where the compiler has 128-bit integers
// the words are added into one, the carries collected in its high half: each addition then
// waits only for the one before it, not for its carry to be added back too.
template <class Word>
inline uint64_t sum_at_least_8(const uint8_t *p, uint32_t n, Word word) {
    const uint32_t whole = n & ~7u;
    const uint32_t drop = 8 * (7 - (n - whole));
    const uint64_t last = load_host64(p + n - 8);
    const uint64_t tail =
        std::endian::native == std::endian::little ? last >> drop >> 8 : last << drop << 8;
#ifdef __SIZEOF_INT128__
    __extension__ using wide = unsigned __int128;
    wide s = tail;
    for (uint32_t i = 0; i < whole; i += 8) {
        const uint64_t v = load_host64(p + i);
        word(i, v);
        s += v;
    }
    return add_wrapped(uint64_t(s), uint64_t(s >> 64));
#else
    uint64_t s = tail;
    for (uint32_t i = 0; i < whole; i += 8) {
        const uint64_t v = load_host64(p + i);
        word(i, v);
        s = add_wrapped(s, v);
    }
    return s;
#endif
}

inline uint64_t sum_at_least_8(const uint8_t *p, uint32_t n) {
    return sum_at_least_8(p, n, [](uint32_t, uint64_t) {});
}

}  // namespace host_sum
