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

void close_group(predictor_state *ps) {
    *ps->flag_pos = ps->flags;
    ps->count = 0;
    ps->mask = 1;
}

// Codes in[0..n) into out, one lookup, one compare and one hash step per byte. False as soon as
// more than limit bytes would be written.
bool code_bytes(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t limit,
                uint32_t *written) {
    uint32_t w = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        if (ps->count == 0) {
            if (w >= limit) return false;
            ps->flags = 0;
            ps->flag_pos = out + w;
            out[w++] = 0;
        }
        if (ps->table[ps->hash] == b) {
            ps->flags = uint8_t(ps->flags | ps->mask);
        } else {
            if (w >= limit) return false;
            ps->table[ps->hash] = b;
            out[w++] = b;
        }
        ps->hash = predictor_next_hash(ps->hash, b);
        ps->mask <<= 1;
        if (++ps->count == int32_t(PREDICTOR_GROUP)) close_group(ps);
    }
    // The group may stay open into the next payload, which stores its flag byte again.
    *ps->flag_pos = ps->flags;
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
