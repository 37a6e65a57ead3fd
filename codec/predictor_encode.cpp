// SPDX-License-Identifier: BSD-3-Clause
// The encoder's entry: the state an attempt saves, starts afresh and takes back, and the way
// of coding this build and CPU use (predictor_encode_paths.hpp).
#include <cstring>

#include "codec/predictor.hpp"
#include "codec/predictor_encode_paths.hpp"

namespace {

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

// The fastest way this build has, asked of the CPU once (on first use, so that a coder run by
// a static constructor elsewhere finds it too).
const predictor_path *chosen_path() {
    static const predictor_path *const chosen = [] {
#if AGGR_PREDICTOR_SSE41
        if (predictor_cpu_has_sse41()) return &PREDICTOR_PATH_SSE41;
#endif
        return &PREDICTOR_PATH_SWAR;
    }();
    return chosen;
}

// Set by predictor_use; null: the chosen way.
const predictor_path *path_in_use = nullptr;

}  // namespace

bool predictor_use(predictor_way way) {
    switch (way) {
        case predictor_way::chosen:
            path_in_use = nullptr;
            return true;
        case predictor_way::reference:
            path_in_use = &PREDICTOR_PATH_REFERENCE;
            return true;
        case predictor_way::swar:
            path_in_use = &PREDICTOR_PATH_SWAR;
            return true;
        case predictor_way::sse41:
#if AGGR_PREDICTOR_SSE41
            if (!predictor_cpu_has_sse41()) return false;
            path_in_use = &PREDICTOR_PATH_SSE41;
            return true;
#else
            return false;
#endif
    }
    return false;
}

int predictor_encode(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out,
                     uint32_t room, uint32_t *coded_len) {
    const predictor_path *const p = path_in_use != nullptr ? path_in_use : chosen_path();
    if (n == 0 || p->looks_random(ps, in, n)) return 0;
    save_fields(ps);
    if (ps->reset != 0) {
        start_fresh(ps);
    } else {
        ps->log_len = 0;
    }
    // Only a coded form shorter than the payload is kept, so coding stops at n - 1 bytes.
    const uint32_t limit = room < n - 1 ? room : n - 1;
    if (p->code(ps, in, n, out, limit, coded_len)) return 1;
    restore_state(ps);
    return 0;
}

void predictor_undo(predictor_state *ps) {
    restore_state(ps);
}
