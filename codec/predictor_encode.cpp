// SPDX-License-Identifier: BSD-3-Clause
#include <array>
#include <bit>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Where the CPU has SSE4.1 (asked at run time) a group's old entries are gathered straight into
// a vector and its literals moved into place by one byte shuffle; other CPUs, and builds for
// them, gather in a word and move by shifts.
#define AGGR_PREDICTOR_SSE41 1
#include <smmintrin.h>
#else
#define AGGR_PREDICTOR_SSE41 0
#endif

#include "codec/predictor.hpp"

namespace {

// --- Random-looking payloads ------------------------------------------------------------------
//
// The predictor guesses a byte only where the same byte followed the same context before, so
// bytes in which hardly any value repeats (encrypted or compressed data) are guessed about
// once in 256 and code into 9/8 of their length. Coding such a payload to the point where its
// coded form can no longer be shorter takes most of it (7/8 of a random payload), several times
// what carrying it raw costs. So a payload is first looked at in two places, SAMPLE_LEN bytes
// from its middle and its last SAMPLE_LEN (its first bytes are often a header of counters and
// flags before the encrypted part), and carried raw when both look random:
//   - at least SAMPLE_MIN_HIGH bytes with the top bit set (ASCII text has none);
//   - at most SAMPLE_MAX_PAIRS pairs of equal bytes up to SAMPLE_PAIR_REACH apart, counted
//     round the sample (16 random bytes hold 0.25 on average; UTF-8 text, runs and binary
//     headers with their zeros many more);
//   - at most SAMPLE_MAX_STEPS places where the step from one byte to the next repeats (a
//     counter, whose bytes all differ but which the predictor learns within one period);
//   - where the frame's table is warm, at most SAMPLE_MAX_GUESSED bytes that it would guess.
// A random payload passes them all in about 99% of cases. What the shortcut may cost on real
// traffic is held by a test to 1% of the frame bytes of coding every payload.
constexpr uint32_t SAMPLE_LEN = 16;
constexpr uint32_t SAMPLE_FROM = 2 * SAMPLE_LEN;  // the middle sample then begins at byte 8
constexpr uint32_t SAMPLE_MIN_HIGH = 3;
constexpr uint32_t SAMPLE_MAX_PAIRS = 2;
constexpr uint32_t SAMPLE_PAIR_REACH = 4;
constexpr uint32_t SAMPLE_MAX_STEPS = 2;

#if defined(__SSE2__) && defined(__x86_64__)
// 16 bytes rotated down by d.
template <int D>
__m128i rotated(__m128i v) {
    return _mm_or_si128(_mm_srli_si128(v, D), _mm_slli_si128(v, 16 - D));
}

// The 16 byte lanes of count added up.
uint32_t set_lanes(__m128i count) {
    const __m128i sums = _mm_sad_epu8(count, _mm_setzero_si128());
    return uint32_t(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
}

bool sample_looks_random(const uint8_t *p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i one = _mm_set1_epi8(1);
    const auto high = uint32_t(_mm_movemask_epi8(v));
    if (PREDICTOR_LEFT_OUT[high & 0xFF] + PREDICTOR_LEFT_OUT[high >> 8] < SAMPLE_MIN_HIGH)
        return false;
    // Step k, from byte k to byte k + 1, against step k + 1 (the last two wrap round).
    const __m128i step = _mm_sub_epi8(rotated<1>(v), v);
    const __m128i same =
        _mm_and_si128(_mm_cmpeq_epi8(step, rotated<1>(step)), _mm_srli_si128(one, 2));
    if (set_lanes(same) > SAMPLE_MAX_STEPS) return false;
    // Byte k against byte k + d (mod 16) for d = 1 to SAMPLE_PAIR_REACH, each equal pair
    // counted as a 1 in its lane.
    __m128i pairs = _mm_and_si128(_mm_cmpeq_epi8(v, rotated<1>(v)), one);
    pairs = _mm_sub_epi8(pairs, _mm_cmpeq_epi8(v, rotated<2>(v)));
    pairs = _mm_sub_epi8(pairs, _mm_cmpeq_epi8(v, rotated<3>(v)));
    pairs = _mm_sub_epi8(pairs, _mm_cmpeq_epi8(v, rotated<4>(v)));
    static_assert(SAMPLE_PAIR_REACH == 4);
    return set_lanes(pairs) <= SAMPLE_MAX_PAIRS;
}
#else
bool sample_looks_random(const uint8_t *p) {
    uint32_t high = 0;
    for (uint32_t k = 0; k < SAMPLE_LEN; ++k) high += p[k] >> 7;
    if (high < SAMPLE_MIN_HIGH) return false;
    uint32_t steps = 0;
    for (uint32_t k = 0; k + 2 < SAMPLE_LEN; ++k)
        steps += uint8_t(p[k + 1] - p[k]) == uint8_t(p[k + 2] - p[k + 1]);
    if (steps > SAMPLE_MAX_STEPS) return false;
    uint32_t pairs = 0;
    for (uint32_t k = 0; k < SAMPLE_LEN; ++k)
        for (uint32_t d = 1; d <= SAMPLE_PAIR_REACH; ++d) pairs += p[k] == p[(k + d) % SAMPLE_LEN];
    return pairs <= SAMPLE_MAX_PAIRS;
}
#endif

// Where the table holds what earlier payloads of the frame taught it, a sample is random only
// if the table, too, guesses hardly any of it: repeated headers (a tunnel's inner TCP/IP
// headers) have all-different bytes but are guessed well. Each byte is looked up from its own
// context, the three bytes before it, which lie in the payload; the table is not written.
constexpr uint32_t SAMPLE_MAX_GUESSED = 1;

bool sample_guessed(const uint8_t *table, const uint8_t *p) {
    uint32_t guessed = 0;
    for (const uint8_t *q = p; q < p + SAMPLE_LEN; ++q) {
        const uint32_t h =
            (uint32_t(q[-1]) ^ uint32_t(q[-2]) << 4 ^ uint32_t(q[-3]) << 8) & PREDICTOR_HASH_MASK;
        guessed += table[h] == *q;
    }
    return guessed > SAMPLE_MAX_GUESSED;
}

bool looks_random(const predictor_state *ps, const uint8_t *in, uint32_t n) {
    if (n < SAMPLE_FROM) return false;
    const uint8_t *middle = in + n / 2 - SAMPLE_LEN / 2;
    const uint8_t *end = in + n - SAMPLE_LEN;
    if (!sample_looks_random(end) || !sample_looks_random(middle)) return false;
    return ps->reset != 0 || !(sample_guessed(ps->table, end) || sample_guessed(ps->table, middle));
}

void save_fields(predictor_state *ps) {
    ps->saved_hash = ps->hash;
    ps->saved_count = ps->count;
    ps->saved_mask = ps->mask;
    ps->saved_flags = ps->flags;
    ps->saved_flag_pos = ps->flag_pos;
}

void swap_tables(predictor_state *ps) {
    uint8_t *t = ps->table;
    ps->table = ps->backup;
    ps->backup = t;
}

// A fresh start needs no copy: the table before it becomes the backup, the other buffer the
// cleared table.
void start_fresh(predictor_state *ps) {
    swap_tables(ps);
    ps->log_len = PREDICTOR_NO_LOG;
    std::memset(ps->table, 0, PREDICTOR_TABLE_SIZE);
    ps->hash = 0;
    ps->count = 0;
    ps->mask = 1;
    ps->flags = 0;
}

// From the log to a backup, for a payload that codes on beyond what the log holds: the table is
// copied and the logged writes taken back in the copy, latest first.
void log_to_backup(predictor_state *ps) {
    std::memcpy(ps->backup, ps->table, PREDICTOR_TABLE_SIZE);
    for (uint32_t k = ps->log_len; k-- > 0;) ps->backup[ps->log_entry[k]] = ps->log_old[k];
    ps->log_len = PREDICTOR_NO_LOG;
}

void restore_state(predictor_state *ps) {
    if (ps->log_len == PREDICTOR_NO_LOG) {
        swap_tables(ps);
    } else {
        for (uint32_t k = ps->log_len; k-- > 0;) ps->table[ps->log_entry[k]] = ps->log_old[k];
    }
    ps->log_len = 0;
    ps->hash = ps->saved_hash;
    ps->count = ps->saved_count;
    ps->mask = ps->saved_mask;
    ps->flags = ps->saved_flags;
    ps->flag_pos = ps->saved_flag_pos;
    // Once the frame has a coded payload, the byte at flag_pos holds flags (every payload ends by
    // storing them). The attempt may have set further bits there, in an earlier record: put the
    // byte back so that the frame does not depend on attempts that were given up. With reset
    // set, flag_pos may be left over from an earlier frame and is not touched.
    if (ps->reset == 0) *ps->flag_pos = ps->flags;
}

// The coder's running state, in locals: out may alias anything, and every store through it
// would otherwise reload the state from ps.
struct coder {
    predictor_state *ps;
    uint8_t *table;
    uint16_t hash;
    int32_t count;
    uint32_t mask;
    uint8_t flags;
    uint8_t *flag_pos;
    uint32_t w;
};

// Records the table entry about to be written while the payload is still taken back by its
// log; switches to a backup when the log is full.
void note_write(coder *c, uint16_t entry) {
    predictor_state *ps = c->ps;
    if (ps->log_len == PREDICTOR_NO_LOG) return;
    if (ps->log_len == PREDICTOR_LOG_SIZE) {
        log_to_backup(ps);
        return;
    }
    ps->log_entry[ps->log_len] = entry;
    ps->log_old[ps->log_len] = c->table[entry];
    ps->log_len += 1;
}

// One byte with every test: a flag byte where a group begins, room for each byte written.
bool code_byte(coder *c, uint8_t b, uint8_t *out, uint32_t limit) {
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
        note_write(c, c->hash);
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

// The hashes of the eight bytes of a group, each from the three bytes before it: hash k from
// x[k], x[k + 1] and x[k + 2], with x the group's first byte - 3, in bits 16 (k % 4) of
// h[k / 4]; eight at once in SSE2 lanes where there are, taken out two words at a time (one
// move from a vector register for each hash costs more than the shifts).
void group_hashes(const uint8_t *x, uint64_t *h) {
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i zero = _mm_setzero_si128();
    const auto lanes = [zero](const uint8_t *p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), zero);
    };
    const __m128i mixed = _mm_xor_si128(
        _mm_xor_si128(lanes(x + 2), _mm_slli_epi16(lanes(x + 1), 4)), _mm_slli_epi16(lanes(x), 8));
    const __m128i v = _mm_and_si128(mixed, _mm_set1_epi16(int16_t(PREDICTOR_HASH_MASK)));
    h[0] = uint64_t(_mm_cvtsi128_si64(v));
    h[1] = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
#else
    h[0] = h[1] = 0;
    for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k)
        h[k / 4] |= uint64_t((uint32_t(x[k + 2]) ^ uint32_t(x[k + 1]) << 4 ^ uint32_t(x[k]) << 8) &
                             PREDICTOR_HASH_MASK)
                    << 16 * (k % 4);
#endif
}

#if AGGR_PREDICTOR_SSE41
// For each flag byte, the byte shuffle that gathers a group's literals at the bottom of a word,
// in order, and clears the bytes above them: the word the shifts by PREDICTOR_LANES give.
constexpr auto LITERAL_SHUFFLE = [] {
    std::array<uint64_t, 256> t{};
    for (uint32_t f = 0; f < 256; ++f) {
        uint64_t s = 0x8080808080808080ULL;  // a set top bit clears the byte
        uint32_t n = 0;
        for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k) {
            if ((f >> k) & 1) continue;
            s = (s & ~(uint64_t(0xFF) << 8 * n)) | uint64_t(k) << 8 * n;
            ++n;
        }
        t[f] = s;
    }
    return t;
}();

// Set by predictor_use_portable.
bool keep_portable = false;

bool have_sse41() {
    // Asked once; __builtin_cpu_init makes the answer right even before static constructors.
    static const bool sse41 = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.1"));
    return sse41;
}

// Entry k of a group: what it held goes into byte k of old, and it takes the group's byte k.
template <int K>
[[gnu::always_inline]] __attribute__((target("sse4.1"))) inline __m128i look_up_into(
    __m128i old, uint8_t *table, const uint64_t *hw, uint64_t bytes) {
    const auto h = uint16_t(hw[K / 4] >> 16 * (K % 4));
    old = _mm_insert_epi8(old, table[h], K);
    table[h] = uint8_t(bytes >> 8 * K);
    return old;
}

// look_up_group's table part without a log, each old entry inserted into a vector as it is
// loaded (where the word takes a shift and an or for each). Inlined only into code built for SSE4.1
// (code_bytes_sse41), as is put_literals_shuffle.
__attribute__((target("sse4.1"))) inline uint32_t look_up_group_sse41(uint8_t *table,
                                                                      const uint64_t *hw,
                                                                      const uint8_t *in) {
    uint64_t bytes;
    std::memcpy(&bytes, in, sizeof bytes);
    __m128i old = _mm_setzero_si128();
    old = look_up_into<0>(old, table, hw, bytes);
    old = look_up_into<1>(old, table, hw, bytes);
    old = look_up_into<2>(old, table, hw, bytes);
    old = look_up_into<3>(old, table, hw, bytes);
    old = look_up_into<4>(old, table, hw, bytes);
    old = look_up_into<5>(old, table, hw, bytes);
    old = look_up_into<6>(old, table, hw, bytes);
    old = look_up_into<7>(old, table, hw, bytes);
    const __m128i same = _mm_cmpeq_epi8(old, _mm_cvtsi64_si128(int64_t(bytes)));
    return uint32_t(_mm_movemask_epi8(same)) & 0xFF;
}

__attribute__((target("sse4.1"))) inline void put_literals_shuffle(const uint8_t *in,
                                                                   uint32_t flags, uint8_t *to) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
    const __m128i s = _mm_cvtsi64_si128(int64_t(LITERAL_SHUFFLE[flags]));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_shuffle_epi8(x, s));
}
#endif

// The table's part of a group of eight bytes from in, begun at a group boundary: looks up and
// writes each byte in turn (a guessed byte writes the value the entry holds) and returns the
// flag byte. No branches on the data, and no store whose address waits on a lookup: the hashes
// come from the input alone, so the lookups do not wait on one another. in[-3 .. -1] are the
// payload's bytes before the group.
template <bool LOGGED, bool SSE41>
[[gnu::always_inline]] inline uint32_t look_up_group(predictor_state *ps, uint8_t *table,
                                                     const uint8_t *in) {
    uint64_t hw[2];
    group_hashes(in - 3, hw);
#if AGGR_PREDICTOR_SSE41
    if constexpr (SSE41 && !LOGGED) return look_up_group_sse41(table, hw, in);
#endif
    // What the entries held, byte k at bits 8k, compared with the group's bytes at once.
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
    uint64_t bytes;
    std::memcpy(&bytes, in, sizeof bytes);
    if constexpr (std::endian::native != std::endian::little) bytes = __builtin_bswap64(bytes);
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i same =
        _mm_cmpeq_epi8(_mm_cvtsi64_si128(int64_t(old)), _mm_cvtsi64_si128(int64_t(bytes)));
    return uint32_t(_mm_movemask_epi8(same)) & 0xFF;
#else
    // A byte of x is zero where the entry held the group's byte: its top bit clear in y.
    const uint64_t x = old ^ bytes;
    const uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t y = ((x & low7) + low7) | x;
    const uint64_t zero = ~y & ~low7;
    return uint32_t(((zero >> 7) * 0x0102040810204080ULL) >> 56);
#endif
}

// The coded form of a group whose table part is done: its flag byte and literals at out + w.
// Returns the new w. The literals are moved together in a word and stored at once, by a byte
// shuffle (SSE41) or by three masked shifts; up to eight bytes are stored after the flag
// byte, those beyond the literals zero, and overwritten by what follows or beyond the coded
// form.
template <bool SSE41>
[[gnu::always_inline]] inline uint32_t put_group(const uint8_t *in, uint32_t flags, uint8_t *out,
                                                 uint32_t w) {
    out[w] = uint8_t(flags);
#if AGGR_PREDICTOR_SSE41
    if constexpr (SSE41) {
        put_literals_shuffle(in, flags, out + w + 1);
        return w + 1 + PREDICTOR_GROUP - PREDICTOR_LEFT_OUT[flags];
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t x;
        std::memcpy(&x, in, sizeof x);
        const predictor_lanes &l = PREDICTOR_LANES[flags];
        x &= l.literal;
        for (uint32_t s = 0; s < 3; ++s) {
            const uint64_t t = x & l.step[s];
            x = (x ^ t) | t >> (8u << s);
        }
        std::memcpy(out + w + 1, &x, sizeof x);
        return w + 1 + PREDICTOR_GROUP - PREDICTOR_LEFT_OUT[flags];
    } else {
        ++w;
        for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k) {
            out[w] = in[k];
            w += ((flags >> k) & 1) ^ 1;
        }
        return w;
    }
}

// Groups taken a block at a time: the table part of the whole block first, then its coded
// form. A literal's place in out depends on the lookups; stores to out written between the
// lookups make the later lookups wait for them. On English text, blocks of 2, 4, 8 and 32
// groups code at about 0.53, 0.66, 0.70 and 0.76 GB/s.
constexpr uint32_t BLOCK_GROUPS = 32;

// Codes in[0..n) into out. False as soon as more than limit bytes would be written, or once
// the bytes coded so far leave no way to end within limit; the caller then restores the state.
template <bool SSE41>
[[gnu::always_inline]] inline bool code_bytes(predictor_state *ps, const uint8_t *in, uint32_t n,
                                              uint8_t *out, uint32_t limit, uint32_t *written) {
    coder c{ps, ps->table, ps->hash, ps->count, ps->mask, ps->flags, ps->flag_pos, 0};
    uint32_t i = 0;
    // Byte by byte up to a group boundary with three bytes of the payload behind it.
    while (i < n && (c.count != 0 || i < 3)) {
        if (!code_byte(&c, in[i], out, limit)) return false;
        ++i;
    }
    // Blocks of whole groups, each only as long as its largest coded form fits below limit, so
    // that no test of limit the byte-at-a-time coding makes could fail inside it; near limit
    // the blocks shrink to a group and stop where the next group might not fit, as that coding
    // would.
    for (;;) {
        uint32_t groups = (n - i) / PREDICTOR_GROUP;
        if (groups > BLOCK_GROUPS) groups = BLOCK_GROUPS;
        const uint32_t fit = (limit - c.w) / (1 + PREDICTOR_GROUP);
        if (groups > fit) groups = fit;
        if (groups == 0) break;
        uint8_t block_flags[BLOCK_GROUPS];
        if (ps->log_len != PREDICTOR_NO_LOG &&
            ps->log_len + groups * PREDICTOR_GROUP > PREDICTOR_LOG_SIZE)
            log_to_backup(ps);
        if (ps->log_len == PREDICTOR_NO_LOG) {
            for (uint32_t g = 0; g < groups; ++g)
                block_flags[g] = uint8_t(look_up_group<false, SSE41>(ps, c.table, in + i + 8 * g));
        } else {
            for (uint32_t g = 0; g < groups; ++g)
                block_flags[g] = uint8_t(look_up_group<true, SSE41>(ps, c.table, in + i + 8 * g));
        }
        for (uint32_t g = 0; g < groups; ++g) {
            const uint32_t flags = block_flags[g];
            c.flag_pos = out + c.w;
            const uint32_t w = put_group<SSE41>(in + i, flags, out, c.w);
            c.w = w;
            c.flags = uint8_t(flags);
            i += PREDICTOR_GROUP;
        }
        // Even with every byte left guessed, each group of them takes its flag byte: where
        // that cannot end below limit, the coded form cannot be kept (not shorter, or beyond
        // the room), and coding stops here rather than at the end.
        if (c.w + (n - i + PREDICTOR_GROUP - 1) / PREDICTOR_GROUP > limit) return false;
        c.hash =
            uint16_t((uint32_t(in[i - 1]) ^ uint32_t(in[i - 2]) << 4 ^ uint32_t(in[i - 3]) << 8) &
                     PREDICTOR_HASH_MASK);
    }
    for (; i < n; ++i)
        if (!code_byte(&c, in[i], out, limit)) return false;
    // The group may stay open into the next payload, which stores its flag byte again.
    *c.flag_pos = c.flags;
    ps->hash = c.hash;
    ps->count = c.count;
    ps->mask = c.mask;
    ps->flags = c.flags;
    ps->flag_pos = c.flag_pos;
    *written = c.w;
    return true;
}

bool code_bytes_portable(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out,
                         uint32_t limit, uint32_t *written) {
    return code_bytes<false>(ps, in, n, out, limit, written);
}

#if AGGR_PREDICTOR_SSE41
__attribute__((target("sse4.1"))) bool code_bytes_sse41(predictor_state *ps, const uint8_t *in,
                                                        uint32_t n, uint8_t *out, uint32_t limit,
                                                        uint32_t *written) {
    return code_bytes<true>(ps, in, n, out, limit, written);
}
#endif

}  // namespace

void predictor_use_portable(bool portable) {
#if AGGR_PREDICTOR_SSE41
    keep_portable = portable;
#else
    (void)portable;
#endif
}

int predictor_encode(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out,
                     uint32_t room, uint32_t *coded_len) {
    if (n == 0 || looks_random(ps, in, n)) return 0;
    save_fields(ps);
    if (ps->reset != 0) {
        start_fresh(ps);
    } else {
        ps->log_len = 0;
    }
    // Only a coded form shorter than the payload is kept, so coding stops at n - 1 bytes.
    const uint32_t limit = room < n - 1 ? room : n - 1;
#if AGGR_PREDICTOR_SSE41
    const bool coded = !keep_portable && have_sse41()
                           ? code_bytes_sse41(ps, in, n, out, limit, coded_len)
                           : code_bytes_portable(ps, in, n, out, limit, coded_len);
#else
    const bool coded = code_bytes_portable(ps, in, n, out, limit, coded_len);
#endif
    if (coded) return 1;
    restore_state(ps);
    return 0;
}

void predictor_undo(predictor_state *ps) {
    restore_state(ps);
}
