// SPDX-License-Identifier: BSD-3-Clause
// The payload predictor: guesses each payload byte from a 512-entry table indexed by a 9-bit
// hash of the bytes before it. A byte guessed right is left out, any other byte is carried as
// a literal; a flag byte before each group of eight bytes says which of them were left out
// (bit 0 for the group's first byte). The state runs on from one coded payload to the next
// within a frame, so a group may begin in one record and end in a later one; its flag byte
// stays where the group began.
#pragma once

#include <array>
#include <cstdint>

#include "codec/wire.hpp"

constexpr uint32_t PREDICTOR_TABLE_SIZE = 512;
constexpr uint32_t PREDICTOR_HASH_MASK = 0x1FF;
constexpr uint32_t PREDICTOR_GROUP = 8;

// Bytes of a payload whose table changes an attempt records, so that it can take them back
// without a copy of the table; a payload that codes on beyond them copies the table first.
constexpr uint32_t PREDICTOR_LOG_SIZE = 64;
// Marks an attempt that is taken back by exchanging table and backup rather than by its log.
constexpr uint32_t PREDICTOR_NO_LOG = UINT32_MAX;

// How a group's literals move between their places among its eight bytes and their places in
// the coded form, for each flag byte, with the group's bytes in a 64-bit word (byte k at bits
// 8k): the encoder keeps the literal bytes (`literal`) and moves each one down by the number of
// guessed bytes before it, in three steps of 1, 2 and 4 bytes (`step[s]`: the bytes that move
// at step s, where they stand before it); the decoder runs the steps backwards. Moving by the
// low bit of each distance first, no byte lands on one that stays (as in a bit compress).
struct predictor_lanes {
    uint64_t literal;
    uint64_t step[3];
};

constexpr auto PREDICTOR_LANES = [] {
    std::array<predictor_lanes, 256> t{};
    for (uint32_t f = 0; f < 256; ++f) {
        uint32_t pos[PREDICTOR_GROUP] = {};  // where literal k stands; its distance to go
        uint32_t dist[PREDICTOR_GROUP] = {};
        uint32_t hits = 0;
        for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k) {
            if ((f >> k) & 1) {
                ++hits;
                continue;
            }
            t[f].literal |= uint64_t(0xFF) << 8 * k;
            pos[k] = k;
            dist[k] = hits;
        }
        for (uint32_t s = 0; s < 3; ++s)
            for (uint32_t k = 0; k < PREDICTOR_GROUP; ++k) {
                if ((f >> k) & 1 || (dist[k] >> s & 1) == 0) continue;
                t[f].step[s] |= uint64_t(0xFF) << 8 * pos[k];
                pos[k] -= 1u << s;
            }
    }
    return t;
}();

// The bytes a flag byte leaves out: its set bits (std::popcount is a library call without
// -mpopcnt).
constexpr auto PREDICTOR_LEFT_OUT = [] {
    std::array<uint8_t, 256> n{};
    for (unsigned f = 0; f < 256; ++f)
        for (unsigned b = f; b != 0; b &= b - 1) ++n[f];
    return n;
}();

// Encoder state, one per compression context (allocated by init_compress with two tables).
struct predictor_state {
    uint32_t reset;  // 1: the next payload starts from a fresh state
    uint8_t *table;
    uint8_t *backup;  // the table before the current payload, where log_len is PREDICTOR_NO_LOG
    uint16_t hash;
    int32_t count;
    uint32_t mask;
    uint8_t flags;
    uint8_t *flag_pos;  // where the flag byte of the current group is stored
    uint16_t saved_hash;
    int32_t saved_count;
    uint32_t saved_mask;
    uint8_t saved_flags;
    uint8_t *saved_flag_pos;
    // The current payload's table writes, in order: entry and the value it held before.
    uint32_t log_len;
    uint16_t log_entry[PREDICTOR_LOG_SIZE];
    uint8_t log_old[PREDICTOR_LOG_SIZE];
};

// Decoder state. Each frame's decode has one to itself (the receive module keeps one per
// handler call); it is set up fresh at the frame's first coded record.
struct predictor_dstate {
    uint16_t hash;
    uint8_t table[PREDICTOR_TABLE_SIZE];
    int32_t count;
    uint32_t mask;
    uint8_t flags;
};

// The step both sides apply after each payload byte b, left out or literal.
inline uint16_t predictor_next_hash(uint16_t hash, uint8_t b) {
    return uint16_t(((uint32_t(hash) << 4) ^ b) & PREDICTOR_HASH_MASK);
}

// Puts the decoder into its fresh state: hash 0, table all zero, count 0, mask 1, flags 0.
void predictor_dstate_reset(predictor_dstate *ds);

// Decodes n payload bytes into out, reading flag bytes and literals through the reader.
// Returns 1 when all n bytes came out, 0 when the data ran out first (the reader then stands at
// its end, and out and the state hold what was decoded).
int predictor_decode(predictor_dstate *ds, byte_reader *in, uint8_t *out, uint32_t n);

// --- Encoder ---------------------------------------------------------------------------------
//
// A payload is coded in one attempt. The attempt first saves the group fields into the saved
// fields and, when reset is set, starts from a fresh state (hash 0, table all zero, count 0,
// mask 1, flags 0) in the other table buffer, the one before becoming the backup. Otherwise it
// logs its first table writes and copies the table into backup only when it codes on beyond
// them. reset itself is left to the caller, which clears it with predictor_commit once the
// record is in the frame.

// Codes the n payload bytes at in into out, which has room for `room` bytes. Returns 1 when the
// coded form (flag bytes included) fits and is shorter than n: *coded_len is its length, which
// may be 0 when every byte falls into a group whose flag byte lies in an earlier record, and
// the state has moved on (predictor_undo can still take it back). Returns 0 when the payload is
// to be carried raw (n is 0, the coded form is not shorter, it does not fit, or the payload
// looks random where it was sampled, as encrypted or compressed bytes do, and is passed over
// without an attempt): the state and every frame byte before out are then exactly as before
// the call.
// REQUIRES: with reset clear, flag_pos points into the same frame as out, before it.
int predictor_encode(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out,
                     uint32_t room, uint32_t *coded_len);

// The ways predictor_encode can code, all to the same output: the reference (one byte at a
// time, portable), blocks of groups in 64-bit words (every target) and in SSE4.1 vectors
// (x86-64 CPUs that have it); chosen, the fastest of them that the build and the CPU have.
enum class predictor_way { chosen, reference, swar, sse41 };

// Makes predictor_encode code by that way from now on, for tests that hold each way to the
// reference's output. False, and nothing changed, where the build or the CPU lacks it. Not for
// use while another thread codes.
bool predictor_use(predictor_way way);

// Takes back the last predictor_encode that returned 1: the state and the open group's flag
// byte, which may lie in an earlier record, are as before that call. For a record refused after
// its payload was coded.
void predictor_undo(predictor_state *ps);

// Ends the fresh start of a frame: called once a coded payload is in the frame for good, so that
// the next payload carries on from this one.
inline void predictor_commit(predictor_state *ps) {
    ps->reset = 0;
}
