// SPDX-License-Identifier: BSD-3-Clause
#include <cstring>

#include "codec/predictor.hpp"

void predictor_dstate_reset(predictor_dstate *ds) {
    ds->hash = 0;
    std::memset(ds->table, 0, sizeof ds->table);
    ds->count = 0;
    ds->mask = 1;
    ds->flags = 0;
}

int predictor_decode(predictor_dstate *ds, byte_reader *in, uint8_t *out, uint32_t n) {
    // The group state lives in locals for the loop and goes back to ds on every exit, so a
    // group left open here runs on in the frame's next coded record.
    uint16_t hash = ds->hash;
    int32_t count = ds->count;
    uint32_t mask = ds->mask;
    uint8_t flags = ds->flags;
    uint32_t done = 0;
    while (done < n) {
        if (count == 0) {
            if (!take_byte(in, &flags)) break;
            mask = 1;
        }
        uint8_t b;
        if (flags & mask) {
            b = ds->table[hash];
        } else {
            if (!take_byte(in, &b)) break;
            ds->table[hash] = b;
        }
        out[done++] = b;
        hash = predictor_next_hash(hash, b);
        mask <<= 1;
        if (++count == int32_t(PREDICTOR_GROUP)) {
            count = 0;
            mask = 1;
        }
    }
    ds->hash = hash;
    ds->count = count;
    ds->mask = mask;
    ds->flags = flags;
    return done == n ? 1 : 0;
}
