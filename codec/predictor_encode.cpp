// SPDX-License-Identifier: BSD-3-Clause
#include <cstring>

#include "codec/predictor.hpp"

namespace {

void save_state(predictor_state *ps) {
    // Taken even before a fresh start, so that a refused record leaves the table as it was.
    std::memcpy(ps->backup, ps->table, PREDICTOR_TABLE_SIZE);
    ps->saved_hash = ps->hash;
    ps->saved_count = ps->count;
    ps->saved_mask = ps->mask;
    ps->saved_flags = ps->flags;
    ps->saved_flag_pos = ps->flag_pos;
}

void start_fresh(predictor_state *ps) {
    std::memset(ps->table, 0, PREDICTOR_TABLE_SIZE);
    ps->hash = 0;
    ps->count = 0;
    ps->mask = 1;
    ps->flags = 0;
}

void restore_state(predictor_state *ps) {
    uint8_t *t = ps->table;
    ps->table = ps->backup;
    ps->backup = t;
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

// Codes in[0..n) into out, one lookup, one compare and one hash step per byte. False as soon as
// more than limit bytes would be written; the state is then restored by the caller, so it is
// only written back on success. The group state is kept in locals: out may alias anything, and
// every store through it would otherwise reload the state (measured on full-size TCP payloads:
// 40% less time per frame).
bool code_bytes(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t limit,
                uint32_t *written) {
    uint8_t *const table = ps->table;
    uint16_t hash = ps->hash;
    int32_t count = ps->count;
    uint32_t mask = ps->mask;
    uint8_t flags = ps->flags;
    uint8_t *flag_pos = ps->flag_pos;
    uint32_t w = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        if (count == 0) {
            if (w >= limit) return false;
            flags = 0;
            flag_pos = out + w;
            out[w++] = 0;
        }
        if (table[hash] == b) {
            flags = uint8_t(flags | mask);
        } else {
            if (w >= limit) return false;
            table[hash] = b;
            out[w++] = b;
        }
        hash = predictor_next_hash(hash, b);
        mask <<= 1;
        if (++count == int32_t(PREDICTOR_GROUP)) {
            *flag_pos = flags;
            count = 0;
            mask = 1;
        }
    }
    // The group may stay open into the next payload, which stores its flag byte again.
    *flag_pos = flags;
    ps->hash = hash;
    ps->count = count;
    ps->mask = mask;
    ps->flags = flags;
    ps->flag_pos = flag_pos;
    *written = w;
    return true;
}

}  // namespace

int predictor_encode(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out,
                     uint32_t room, uint32_t *coded_len) {
    if (n == 0) return 0;
    save_state(ps);
    if (ps->reset != 0) start_fresh(ps);
    // Only a coded form shorter than the payload is kept, so coding stops at n - 1 bytes.
    const uint32_t limit = room < n - 1 ? room : n - 1;
    if (code_bytes(ps, in, n, out, limit, coded_len)) return 1;
    restore_state(ps);
    return 0;
}

void predictor_undo(predictor_state *ps) {
    restore_state(ps);
}
