// SPDX-License-Identifier: BSD-3-Clause
// The encoder's fast path in 64-bit words, for every target: a group's old entries gathered
// into a word and compared with its bytes at once, its literals moved together by three
// masked shifts. Portable code; a big-endian target loads and stores the words byte-swapped,
// so that byte k of a group is always at bits 8k.
#include "codec/predictor_encode_paths.hpp"

namespace {

struct swar_lanes {
    template <bool LOGGED>
    [[gnu::always_inline]] static uint32_t look_up(predictor_state *ps, uint8_t *table,
                                                   const uint8_t *in) {
        uint64_t hw[2];
        predictor_group_hashes_portable(in - 3, hw);
        const uint64_t old = predictor_gather_group<LOGGED>(ps, table, hw, in);
        // A byte of x is zero where the entry held the group's byte: its top bit clear in y.
        const uint64_t x = old ^ predictor_load_group(in);
        const uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
        const uint64_t y = ((x & low7) + low7) | x;
        const uint64_t zero = ~y & ~low7;
        return uint32_t(((zero >> 7) * 0x0102040810204080ULL) >> 56);
    }

    // The literals kept and each moved down by the number of guessed bytes before it
    // (PREDICTOR_LANES), then stored at once, those beyond the literals zero.
    [[gnu::always_inline]] static uint32_t put(const uint8_t *in, uint32_t flags, uint8_t *out,
                                               uint32_t w) {
        out[w] = uint8_t(flags);
        const predictor_lanes &l = PREDICTOR_LANES[flags];
        uint64_t x = predictor_load_group(in) & l.literal;
        for (uint32_t s = 0; s < 3; ++s) {
            const uint64_t t = x & l.step[s];
            x = (x ^ t) | t >> (8u << s);
        }
        if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap64(x);
        std::memcpy(out + w + 1, &x, sizeof x);
        return w + 1 + PREDICTOR_GROUP - PREDICTOR_LEFT_OUT[flags];
    }
};

bool code_swar(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t limit,
               uint32_t *written) {
    return predictor_code_blocks<swar_lanes>(ps, in, n, out, limit, written);
}

}  // namespace

const predictor_path PREDICTOR_PATH_SWAR = {
    predictor_sample::looks_random<predictor_sample::looks_random_portable>, code_swar};
