// SPDX-License-Identifier: BSD-3-Clause
#include <bit>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "codec/predictor.hpp"

namespace {

// Coding gives up on a payload once a window of this many of its bytes was guessed fewer than
// WINDOW_MIN_HITS times: encrypted, compressed or random bytes, where the flag bytes make the
// coded form longer than the raw one. Random bytes are guessed about once in 256. After a fresh
// start the first window only fills the table (English text is guessed 0 to 2 times in it) and
// is not judged; every later window of the English text of bench_compress is guessed twice or
// more.
constexpr uint32_t WINDOW = 64;
constexpr uint32_t WINDOW_MIN_HITS = 2;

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
    uint32_t hits;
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
        c->hits += 1;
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

// The hashes of the eight bytes of a group, each from the three bytes before it: lane k from
// x[k], x[k + 1] and x[k + 2], with x the group's first byte - 3; eight at once in SSE2 lanes
// where there are.
void group_hashes(const uint8_t *x, uint16_t *h) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const auto lanes = [zero](const uint8_t *p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), zero);
    };
    const __m128i mixed = _mm_xor_si128(
        _mm_xor_si128(lanes(x + 2), _mm_slli_epi16(lanes(x + 1), 4)), _mm_slli_epi16(lanes(x), 8));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h),
                     _mm_and_si128(mixed, _mm_set1_epi16(int16_t(PREDICTOR_HASH_MASK))));
#else
    for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k)
        h[k] = uint16_t((uint32_t(x[k + 2]) ^ uint32_t(x[k + 1]) << 4 ^ uint32_t(x[k]) << 8) &
                        PREDICTOR_HASH_MASK);
#endif
}

// A whole group of eight bytes from in, begun at a group boundary, with room for its flag byte
// and eight literals. Without branches on the data: every byte is written out and into the
// table (a guessed byte writes the value the entry holds), and only a literal moves on the
// output. The hashes come from the input alone, so the table lookups do not wait on one
// another. in[-3 .. -1] are the payload's bytes before the group.
template <bool LOGGED>
[[gnu::always_inline]] inline void code_group(coder *c, const uint8_t *in, uint8_t *out) {
    // The group's bytes in a register, which the stores through out and table cannot change.
    uint64_t bytes;
    std::memcpy(&bytes, in, sizeof bytes);
    uint16_t h[PREDICTOR_GROUP];
    group_hashes(in - 3, h);
    uint8_t *const table = c->table;
    predictor_state *const ps = c->ps;
    uint8_t *const flag_pos = out + c->w;
    uint32_t w = c->w + 1;
    uint32_t flags = 0;
    for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k) {
        const auto b = uint8_t(std::endian::native == std::endian::little ? bytes >> (8 * k)
                                                                          : bytes >> (56 - 8 * k));
        const uint8_t old = table[h[k]];
        if constexpr (LOGGED) {
            ps->log_entry[ps->log_len + k] = h[k];
            ps->log_old[ps->log_len + k] = old;
        }
        table[h[k]] = b;
        flags |= uint32_t(old == b) << k;
    }
    // The literals after all lookups of the group: their positions depend on the lookups, and
    // a lookup behind a store to a position not yet known would wait for it.
    for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k) {
        out[w] = uint8_t(std::endian::native == std::endian::little ? bytes >> (8 * k)
                                                                    : bytes >> (56 - 8 * k));
        w += ((flags >> k) & 1) ^ 1;
    }
    if constexpr (LOGGED) ps->log_len += PREDICTOR_GROUP;
    *flag_pos = uint8_t(flags);
    c->flag_pos = flag_pos;
    c->flags = uint8_t(flags);
    c->hits += PREDICTOR_GROUP + 1 - (w - c->w);
    c->w = w;
    c->hash = uint16_t((uint32_t(in[7]) ^ uint32_t(in[6]) << 4 ^ uint32_t(in[5]) << 8) &
                       PREDICTOR_HASH_MASK);
}

// Codes in[0..n) into out. False as soon as more than limit bytes would be written, or once a
// window of the payload was guessed too rarely to win; the caller then restores the state.
bool code_bytes(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t limit,
                uint32_t *written) {
    coder c{ps, ps->table, ps->hash, ps->count, ps->mask, ps->flags, ps->flag_pos, 0, 0};
    uint32_t i = 0;
    uint32_t window_end = WINDOW;
    bool judged = ps->reset == 0;
    // Byte by byte up to a group boundary with three bytes of the payload behind it.
    while (i < n && (c.count != 0 || i < 3)) {
        if (!code_byte(&c, in[i], out, limit)) return false;
        ++i;
    }
    while (n - i >= PREDICTOR_GROUP && c.w + 1 + PREDICTOR_GROUP <= limit) {
        if (ps->log_len == PREDICTOR_NO_LOG) {
            code_group<false>(&c, in + i, out);
        } else if (ps->log_len + PREDICTOR_GROUP <= PREDICTOR_LOG_SIZE) {
            code_group<true>(&c, in + i, out);
        } else {
            log_to_backup(ps);
            code_group<false>(&c, in + i, out);
        }
        i += PREDICTOR_GROUP;
        if (i >= window_end) {
            if (judged && c.hits < WINDOW_MIN_HITS) return false;
            judged = true;
            c.hits = 0;
            window_end += WINDOW;
        }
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

}  // namespace

int predictor_encode(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out,
                     uint32_t room, uint32_t *coded_len) {
    if (n == 0) return 0;
    save_fields(ps);
    if (ps->reset != 0) {
        start_fresh(ps);
    } else {
        ps->log_len = 0;
    }
    // Only a coded form shorter than the payload is kept, so coding stops at n - 1 bytes.
    const uint32_t limit = room < n - 1 ? room : n - 1;
    if (code_bytes(ps, in, n, out, limit, coded_len)) return 1;
    restore_state(ps);
    return 0;
}

void predictor_undo(predictor_state *ps) {
    restore_state(ps);
}
