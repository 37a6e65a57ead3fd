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
inline uint32_t load_host32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t load_host16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// A 16-bit value as the host loads the big-endian word that holds it.
constexpr uint32_t host_word(uint32_t v) {
    return std::endian::native == std::endian::little ? ((v & 0xFF) << 8 | v >> 8) : v;
}

// The bits of a host word that hold its memory bytes first .. first + n - 1.
constexpr uint64_t memory_bytes(uint32_t first, uint32_t n) {
    const uint64_t ones = n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
    return std::endian::native == std::endian::little ? ones << (8 * first)
                                                      : ones << (8 * (8 - first - n));
}

// Headers just written field by field are summed a 16-bit word at a time, each word inside one
// of the stores that wrote it (two bytes written apart are read apart): a wider load over
// several small stores waits until they reach the cache, a stall that cost the decoder's record
// more than its decode. kept_apart keeps such a load from its neighbours: the compilers would
// merge them into one wide load.
inline uint32_t kept_apart(uint32_t v) {
#if defined(__GNUC__)
    asm("" : "+r"(v));
#endif
    return v;
}
inline uint32_t written_word(const uint8_t *p) {
    return kept_apart(load_host16(p));
}
// The host-order sum of the words of p from `from` to `to` (both even), not folded.
inline uint32_t sum_written_words(const uint8_t *p, uint32_t from, uint32_t to) {
    uint32_t s = 0;
    for (uint32_t i = from; i < to; i += 2) s += written_word(p + i);
    return s;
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
