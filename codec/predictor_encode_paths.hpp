// SPDX-License-Identifier: BSD-3-Clause
// The encoder's ways of coding a payload, for predictor_encode.cpp and the fast paths beside
// it; not for other callers.
//
// predictor_encode_reference.cpp holds the reference: one byte at a time, in portable code,
// any byte order. Each fast path codes the same bytes into the same output and leaves the same
// state; it lives in a file of its own and is chosen at compile time (and, for SSE4.1, by the
// CPU at run time):
//   predictor_encode_swar.cpp    blocks of groups in 64-bit words: every target
//   predictor_encode_sse41.cpp   blocks of groups in SSE2/SSE4.1 vectors: x86-64
// Tests hold each path that the build and the CPU have to the reference's output.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "codec/predictor.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AGGR_PREDICTOR_SSE41 1
#else
#define AGGR_PREDICTOR_SSE41 0
#endif

// One way of coding: whether a payload is passed over as random-looking before any attempt,
// and the attempt itself. code codes in[0..n) into out, false as soon as more than limit bytes
// would be written or the bytes coded so far leave no way to end within limit (the caller then
// restores the state); true with *written set and the state moved on otherwise.
struct predictor_path {
    bool (*looks_random)(const predictor_state *ps, const uint8_t *in, uint32_t n);
    bool (*code)(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t limit,
                 uint32_t *written);
};

extern const predictor_path PREDICTOR_PATH_REFERENCE;
extern const predictor_path PREDICTOR_PATH_SWAR;
#if AGGR_PREDICTOR_SSE41
extern const predictor_path PREDICTOR_PATH_SSE41;
bool predictor_cpu_has_sse41();
#endif

// --- Random-looking payloads -----------------------------------------------------------------
//
// The predictor guesses a byte only where the same byte followed the same context before, so
// bytes in which hardly any value repeats (encrypted or compressed data) are guessed about
// once in 256 and code into 9/8 of their length. Coding such a payload to the point where its
// coded form can no longer be shorter takes most of it (7/8 of a random payload), several times
// what carrying it raw costs. So a payload is first looked at in two places, LEN bytes from
// its middle and its last LEN (its first bytes are often a header of counters and
// flags before the encrypted part), and carried raw when both look random:
//   - at least MIN_HIGH bytes with the top bit set (ASCII text has none);
//   - at most MAX_PAIRS pairs of equal bytes up to PAIR_REACH apart, counted
//     round the sample (16 random bytes hold 0.25 on average; UTF-8 text, runs and binary
//     headers with their zeros many more);
//   - at most MAX_STEPS places where the step from one byte to the next repeats (a
//     counter, whose bytes all differ but which the predictor learns within one period);
//   - where the frame's table is warm, at most MAX_GUESSED bytes that it would guess among the
//     first GUESS_LEN of each sample.
// A random payload passes them all in about 99% of cases. What the shortcut may cost on real
// traffic is held by a test to 1% of the frame bytes of coding every payload.
namespace predictor_sample {

constexpr uint32_t LEN = 16;
constexpr uint32_t FROM = 2 * LEN;  // the middle sample then begins at byte 8
constexpr uint32_t MIN_HIGH = 3;
constexpr uint32_t MAX_PAIRS = 2;
constexpr uint32_t PAIR_REACH = 4;
constexpr uint32_t MAX_STEPS = 2;
constexpr uint32_t MAX_GUESSED = 1;
constexpr uint32_t GUESS_LEN = 8;

// The first three tests on the LEN bytes at p, in portable code.
inline bool looks_random_portable(const uint8_t *p) {
    uint32_t high = 0;
    for (uint32_t k = 0; k < LEN; ++k) high += p[k] >> 7;
    if (high < MIN_HIGH) return false;
    uint32_t steps = 0;
    for (uint32_t k = 0; k + 2 < LEN; ++k)
        steps += uint8_t(p[k + 1] - p[k]) == uint8_t(p[k + 2] - p[k + 1]);
    if (steps > MAX_STEPS) return false;
    uint32_t pairs = 0;
    for (uint32_t k = 0; k < LEN; ++k)
        for (uint32_t d = 1; d <= PAIR_REACH; ++d) pairs += p[k] == p[(k + d) % LEN];
    return pairs <= MAX_PAIRS;
}

// Where the table holds what earlier payloads of the frame taught it, a payload is random only
// if the table, too, guesses hardly any of it: repeated headers (a tunnel's inner TCP/IP
// headers) have all-different bytes but are guessed well. The first GUESS_LEN bytes of each
// sample are looked up, each from its own context, the three bytes before it, which lie in
// the payload; the table is not written. Looking up all of both samples cost header-data a
// fifth of its speed on the bench's small-packet mix, where most frames have a warm table.

inline uint32_t guessed(const uint8_t *table, const uint8_t *p) {
    uint32_t n = 0;
    for (const uint8_t *q = p; q < p + GUESS_LEN; ++q) {
        const uint32_t h =
            (uint32_t(q[-1]) ^ uint32_t(q[-2]) << 4 ^ uint32_t(q[-3]) << 8) & PREDICTOR_HASH_MASK;
        n += table[h] == *q;
    }
    return n;
}

// The whole judgement of a payload, with the sample test given.
template <bool (*SAMPLE)(const uint8_t *)>
bool looks_random(const predictor_state *ps, const uint8_t *in, uint32_t n) {
    if (n < FROM) return false;
    const uint8_t *middle = in + n / 2 - LEN / 2;
    const uint8_t *end = in + n - LEN;
    if (!SAMPLE(end) || !SAMPLE(middle)) return false;
    return ps->reset != 0 || guessed(ps->table, end) + guessed(ps->table, middle) <= MAX_GUESSED;
}

}  // namespace predictor_sample

// --- Coding a byte at a time -----------------------------------------------------------------

// The coder's running state, in locals: out may alias anything, and every store through it
// would otherwise reload the state from ps.
struct predictor_coder {
    predictor_state *ps;
    uint8_t *table;
    uint16_t hash;
    int32_t count;
    uint32_t mask;
    uint8_t flags;
    uint8_t *flag_pos;
    uint32_t w;
};

inline predictor_coder predictor_coder_of(predictor_state *ps) {
    return {ps, ps->table, ps->hash, ps->count, ps->mask, ps->flags, ps->flag_pos, 0};
}

// Ends a payload coded in full: the group may stay open into the next payload, which stores
// its flag byte again.
inline void predictor_coder_finish(const predictor_coder &c, uint32_t *written) {
    *c.flag_pos = c.flags;
    predictor_state *ps = c.ps;
    ps->hash = c.hash;
    ps->count = c.count;
    ps->mask = c.mask;
    ps->flags = c.flags;
    ps->flag_pos = c.flag_pos;
    *written = c.w;
}

// From the log to a backup, for a payload that codes on beyond what the log holds: the table is
// copied and the logged writes taken back in the copy, latest first.
inline void predictor_log_to_backup(predictor_state *ps) {
    std::memcpy(ps->backup, ps->table, PREDICTOR_TABLE_SIZE);
    for (uint32_t k = ps->log_len; k-- > 0;) ps->backup[ps->log_entry[k]] = ps->log_old[k];
    ps->log_len = PREDICTOR_NO_LOG;
}

// Records the table entry about to be written while the payload is still taken back by its
// log; switches to a backup when the log is full.
inline void predictor_note_write(predictor_coder *c, uint16_t entry) {
    predictor_state *ps = c->ps;
    if (ps->log_len == PREDICTOR_NO_LOG) return;
    if (ps->log_len == PREDICTOR_LOG_SIZE) {
        predictor_log_to_backup(ps);
        return;
    }
    ps->log_entry[ps->log_len] = entry;
    ps->log_old[ps->log_len] = c->table[entry];
    ps->log_len += 1;
}

// One byte with every test: a flag byte where a group begins, room for each byte written.
inline bool predictor_code_byte(predictor_coder *c, uint8_t b, uint8_t *out, uint32_t limit) {
    if (c->count == 0) {
        if (c->w >= limit) return false;
        c->flags = 0;
        c->flag_pos = out + c->w;
        out[c->w++] = 0;
    }
    if (c->table[c->hash] == b) {
        c->flags = uint8_t(c->flags | c->mask);
    } else {
        if (c->w >= limit) return false;
        predictor_note_write(c, c->hash);
        c->table[c->hash] = b;
        out[c->w++] = b;
    }
    c->hash = predictor_next_hash(c->hash, b);
    c->mask <<= 1;
    if (++c->count == int32_t(PREDICTOR_GROUP)) {
        *c->flag_pos = c->flags;
        c->count = 0;
        c->mask = 1;
    }
    return true;
}

// --- Coding in blocks of groups --------------------------------------------------------------
//
// Groups taken a block at a time: the table part of the whole block first, then its coded
// form. A literal's place in out depends on the lookups; stores to out written between the
// lookups make the later lookups wait for them. On English text, blocks of 2, 4, 8 and 32
// groups code at about 0.53, 0.66, 0.70 and 0.76 GB/s.
constexpr uint32_t PREDICTOR_BLOCK_GROUPS = 32;

// A fast path's two steps for a group of eight bytes from in, begun at a group boundary (in[-3
// .. -1] are the payload's bytes before it):
//   uint32_t L::look_up<LOGGED>(predictor_state *ps, uint8_t *table, const uint8_t *in)
//     looks up and writes each byte's entry in turn (a guessed byte writes the value the entry
//     holds), recording the old entries in the log when LOGGED, and returns the flag byte;
//   uint32_t L::put(const uint8_t *in, uint32_t flags, uint8_t *out, uint32_t w)
//     writes the flag byte and the literals at out + w, returns the new w; it may store up to
//     eight bytes past the literals, overwritten by what follows or beyond the coded form.
template <typename L>
[[gnu::always_inline]] inline bool predictor_code_blocks(predictor_state *ps, const uint8_t *in,
                                                         uint32_t n, uint8_t *out, uint32_t limit,
                                                         uint32_t *written) {
    predictor_coder c = predictor_coder_of(ps);
    uint32_t i = 0;
    // Byte by byte up to a group boundary with three bytes of the payload behind it.
    while (i < n && (c.count != 0 || i < 3)) {
        if (!predictor_code_byte(&c, in[i], out, limit)) return false;
        ++i;
    }
    // Blocks of whole groups, each only as long as its largest coded form fits below limit, so
    // that no test of limit the byte-at-a-time coding makes could fail inside it; near limit
    // the blocks shrink to a group and stop where the next group might not fit, as that coding
    // would.
    for (;;) {
        uint32_t groups = (n - i) / PREDICTOR_GROUP;
        if (groups > PREDICTOR_BLOCK_GROUPS) groups = PREDICTOR_BLOCK_GROUPS;
        const uint32_t fit = (limit - c.w) / (1 + PREDICTOR_GROUP);
        if (groups > fit) groups = fit;
        if (groups == 0) break;
        uint8_t block_flags[PREDICTOR_BLOCK_GROUPS];
        if (ps->log_len != PREDICTOR_NO_LOG &&
            ps->log_len + groups * PREDICTOR_GROUP > PREDICTOR_LOG_SIZE)
            predictor_log_to_backup(ps);
        if (ps->log_len == PREDICTOR_NO_LOG) {
            for (uint32_t g = 0; g < groups; ++g)
                block_flags[g] = uint8_t(L::template look_up<false>(ps, c.table, in + i + 8 * g));
        } else {
            for (uint32_t g = 0; g < groups; ++g)
                block_flags[g] = uint8_t(L::template look_up<true>(ps, c.table, in + i + 8 * g));
        }
        for (uint32_t g = 0; g < groups; ++g) {
            const uint32_t flags = block_flags[g];
            c.flag_pos = out + c.w;
            c.w = L::put(in + i, flags, out, c.w);
            c.flags = uint8_t(flags);
            i += PREDICTOR_GROUP;
        }
        c.hash =
            uint16_t((uint32_t(in[i - 1]) ^ uint32_t(in[i - 2]) << 4 ^ uint32_t(in[i - 3]) << 8) &
                     PREDICTOR_HASH_MASK);
        // Even with every byte left guessed, each group of them takes its flag byte: where
        // that cannot end below limit, the coded form cannot be kept (not shorter, or beyond
        // the room), and coding stops here rather than at the end.
        if (c.w + (n - i + PREDICTOR_GROUP - 1) / PREDICTOR_GROUP > limit) return false;
    }
    for (; i < n; ++i)
        if (!predictor_code_byte(&c, in[i], out, limit)) return false;
    predictor_coder_finish(c, written);
    return true;
}

// The eight hashes of a group in portable code: hash k from x[k], x[k + 1] and x[k + 2], with x
// the group's first byte - 3, in bits 16 (k % 4) of h[k / 4].
inline void predictor_group_hashes_portable(const uint8_t *x, uint64_t *h) {
    h[0] = h[1] = 0;
    for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k)
        h[k / 4] |= uint64_t((uint32_t(x[k + 2]) ^ uint32_t(x[k + 1]) << 4 ^ uint32_t(x[k]) << 8) &
                             PREDICTOR_HASH_MASK)
                    << 16 * (k % 4);
}

// The group's eight bytes as a word, byte k at bits 8k, on either byte order.
inline uint64_t predictor_load_group(const uint8_t *in) {
    uint64_t x;
    std::memcpy(&x, in, sizeof x);
    if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap64(x);
    return x;
}

// The table part of a group in a word: each old entry into byte k of the result, and the
// entry takes the group's byte k.
template <bool LOGGED>
[[gnu::always_inline]] inline uint64_t predictor_gather_group(predictor_state *ps, uint8_t *table,
                                                              const uint64_t *hw,
                                                              const uint8_t *in) {
    uint64_t old = 0;
    for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k) {
        const auto h = uint16_t(hw[k / 4] >> 16 * (k % 4));
        const uint8_t o = table[h];
        if constexpr (LOGGED) {
            ps->log_entry[ps->log_len + k] = h;
            ps->log_old[ps->log_len + k] = o;
        }
        table[h] = in[k];
        old |= uint64_t(o) << 8 * k;
    }
    if constexpr (LOGGED) ps->log_len += PREDICTOR_GROUP;
    return old;
}
