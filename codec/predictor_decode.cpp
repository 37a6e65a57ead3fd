// SPDX-License-Identifier: BSD-3-Clause
#include <array>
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
        // A whole group whose literals are all there: one bounds test for the flag byte and its
        // literals, then the eight bytes without the per-byte tests and counting below. A
        // group of literals only (most of a payload the table does not know yet) is copied
        // whole. About 1.5 times the bytes per second on English text.
        if (count == 0 && n - done >= PREDICTOR_GROUP && reader_remaining(in) > 0) {
            const uint8_t f = in->data[in->pos];
            const uint32_t literals = PREDICTOR_GROUP - PREDICTOR_LEFT_OUT[f];
            const uint8_t *lit = take_span(in, 1 + literals);
            if (lit != nullptr) {
                flags = f;
                ++lit;
                uint8_t *o = out + done;
                if (f == 0) {
                    std::memcpy(o, lit, PREDICTOR_GROUP);
                    for (uint32_t j = 0; j < PREDICTOR_GROUP; ++j) {
                        ds->table[hash] = o[j];
                        hash = predictor_next_hash(hash, o[j]);
                    }
                } else {
                    for (uint32_t j = 0; j < PREDICTOR_GROUP; ++j) {
                        uint8_t b;
                        if (f & (1u << j)) {
                            b = ds->table[hash];
                        } else {
                            b = *lit++;
                            ds->table[hash] = b;
                        }
                        o[j] = b;
                        hash = predictor_next_hash(hash, b);
                    }
                }
                done += PREDICTOR_GROUP;
                mask = 1;
                continue;
            }
        }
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
