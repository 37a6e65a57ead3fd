// SPDX-License-Identifier: BSD-3-Clause
// The encoder's fast path on x86-64, where the CPU has SSE4.1 (asked at run time; SSE2 is in
// every x86-64): a group's hashes in SSE2 lanes, its old entries gathered straight into a
// vector, compared with its bytes at once and its literals moved into place by one byte
// shuffle. The sample test of random-looking payloads in SSE2 compares and sums.
#include "codec/predictor_encode_paths.hpp"

#if AGGR_PREDICTOR_SSE41
#include <emmintrin.h>
#include <smmintrin.h>

#include <array>

namespace {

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

// The hashes of the eight bytes of a group (as predictor_group_hashes_portable), eight at once
// in SSE2 lanes, taken out two words at a time (one move from a vector register for each hash
// costs more than the shifts).
[[gnu::always_inline]] inline void group_hashes(const uint8_t *x, uint64_t *h) {
    const __m128i zero = _mm_setzero_si128();
    const auto lanes = [zero](const uint8_t *p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)), zero);
    };
    const __m128i mixed = _mm_xor_si128(
        _mm_xor_si128(lanes(x + 2), _mm_slli_epi16(lanes(x + 1), 4)), _mm_slli_epi16(lanes(x), 8));
    const __m128i v = _mm_and_si128(mixed, _mm_set1_epi16(int16_t(PREDICTOR_HASH_MASK)));
    h[0] = uint64_t(_mm_cvtsi128_si64(v));
    h[1] = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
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

struct sse41_lanes {
    // Without a log each old entry is inserted into a vector as it is loaded (where the word
    // takes a shift and an or for each); with one, gathered in a word as the log is written.
    // Not always_inline: the block loop that calls them is built for SSE4.1 only once inlined
    // into code_sse41, where these are inlined too.
    template <bool LOGGED>
    __attribute__((target("sse4.1"))) static inline uint32_t look_up(predictor_state *ps,
                                                                     uint8_t *table,
                                                                     const uint8_t *in) {
        uint64_t hw[2];
        group_hashes(in - 3, hw);
        uint64_t bytes;
        std::memcpy(&bytes, in, sizeof bytes);
        __m128i old;
        if constexpr (LOGGED) {
            old = _mm_cvtsi64_si128(int64_t(predictor_gather_group<true>(ps, table, hw, in)));
        } else {
            old = _mm_setzero_si128();
            old = look_up_into<0>(old, table, hw, bytes);
            old = look_up_into<1>(old, table, hw, bytes);
            old = look_up_into<2>(old, table, hw, bytes);
            old = look_up_into<3>(old, table, hw, bytes);
            old = look_up_into<4>(old, table, hw, bytes);
            old = look_up_into<5>(old, table, hw, bytes);
            old = look_up_into<6>(old, table, hw, bytes);
            old = look_up_into<7>(old, table, hw, bytes);
        }
        const __m128i same = _mm_cmpeq_epi8(old, _mm_cvtsi64_si128(int64_t(bytes)));
        return uint32_t(_mm_movemask_epi8(same)) & 0xFF;
    }

    __attribute__((target("sse4.1"))) static inline uint32_t put(const uint8_t *in, uint32_t flags,
                                                                 uint8_t *out, uint32_t w) {
        out[w] = uint8_t(flags);
        const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in));
        const __m128i s = _mm_cvtsi64_si128(int64_t(LITERAL_SHUFFLE[flags]));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + w + 1), _mm_shuffle_epi8(x, s));
        return w + 1 + PREDICTOR_GROUP - PREDICTOR_LEFT_OUT[flags];
    }
};

__attribute__((target("sse4.1"))) bool code_sse41(predictor_state *ps, const uint8_t *in,
                                                  uint32_t n, uint8_t *out, uint32_t limit,
                                                  uint32_t *written) {
    return predictor_code_blocks<sse41_lanes>(ps, in, n, out, limit, written);
}

// 16 bytes rotated down by D.
template <int D>
__m128i rotated(__m128i v) {
    return _mm_or_si128(_mm_srli_si128(v, D), _mm_slli_si128(v, 16 - D));
}

// The 16 byte lanes of count added up.
uint32_t sum_lanes(__m128i count) {
    const __m128i sums = _mm_sad_epu8(count, _mm_setzero_si128());
    return uint32_t(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
}

// predictor_sample::looks_random_portable's tests, the same answers.
bool sample_looks_random(const uint8_t *p) {
    using namespace predictor_sample;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i one = _mm_set1_epi8(1);
    const auto high = uint32_t(_mm_movemask_epi8(v));
    if (PREDICTOR_LEFT_OUT[high & 0xFF] + PREDICTOR_LEFT_OUT[high >> 8] < MIN_HIGH) return false;
    // Step k, from byte k to byte k + 1, against step k + 1, for k = 0 to 13.
    const __m128i step = _mm_sub_epi8(rotated<1>(v), v);
    const __m128i same =
        _mm_and_si128(_mm_cmpeq_epi8(step, rotated<1>(step)), _mm_srli_si128(one, 2));
    if (sum_lanes(same) > MAX_STEPS) return false;
    // Byte k against byte k + d (mod 16) for d = 1 to PAIR_REACH, each equal pair counted as a
    // 1 in its lane.
    static_assert(PAIR_REACH == 4);
    __m128i pairs = _mm_and_si128(_mm_cmpeq_epi8(v, rotated<1>(v)), one);
    pairs = _mm_sub_epi8(pairs, _mm_cmpeq_epi8(v, rotated<2>(v)));
    pairs = _mm_sub_epi8(pairs, _mm_cmpeq_epi8(v, rotated<3>(v)));
    pairs = _mm_sub_epi8(pairs, _mm_cmpeq_epi8(v, rotated<4>(v)));
    return sum_lanes(pairs) <= MAX_PAIRS;
}

}  // namespace

bool predictor_cpu_has_sse41() {
    // Asked once; __builtin_cpu_init makes the answer right even before static constructors.
    static const bool sse41 = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.1"));
    return sse41;
}

const predictor_path PREDICTOR_PATH_SSE41 = {predictor_sample::looks_random<sample_looks_random>,
                                             code_sse41};
#endif
