// SPDX-License-Identifier: BSD-3-Clause
#include "codec/checksum.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// AVX2 sums are used where the CPU has them, asked at run time. The portable loop is what
// other CPUs run; on x86-64 the compiler already turns it into SSE2 adds, which hand-written
// SSE2 did not beat.
#define AGGR_CHECKSUM_AVX2 1
#include <immintrin.h>
#else
#define AGGR_CHECKSUM_AVX2 0
#endif

#include "codec/record.hpp"
#include "codec/wire.hpp"

namespace {
inline uint32_t load_native32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint16_t load_native16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t swap16(uint32_t v) {
    return ((v & 0xFF) << 8) | (v >> 8);
}

// The sum of the bytes taken as 16-bit words in the host's order, not folded. The ones-
// complement sum does not depend on byte order (RFC 1071, 2.B): summed in host order and
// swapped once at the end, it equals the sum of big-endian words. 32-bit words go into four
// 64-bit accumulators, which no frame can carry out of. The vector paths below hand it the
// last bytes of a range, fewer than a vector, and sums every range on other CPUs.
inline uint64_t sum_native(const uint8_t *data, uint32_t length) {
    uint64_t acc[4] = {0, 0, 0, 0};
    uint32_t i = 0;
    for (; i + 16 <= length; i += 16)
        for (int k = 0; k < 4; ++k) acc[k] += load_native32(data + i + 4 * k);
    uint64_t s = acc[0] + acc[1] + acc[2] + acc[3];
    for (; i + 4 <= length; i += 4) s += load_native32(data + i);
    if (i + 2 <= length) {
        s += load_native16(data + i);
        i += 2;
    }
    // An odd last byte is the high byte of a big-endian word, so the low byte of a native one
    // on a little-endian host.
    if (i < length)
        s +=
            std::endian::native == std::endian::little ? uint32_t(data[i]) : uint32_t(data[i]) << 8;
    return s;
}

#if AGGR_CHECKSUM_AVX2
// AVX2 sums: each 32-bit lane of a vector adds its low and its high 16-bit word to a 32-bit
// lane of an accumulator, at most 2 * 0xFFFF a vector, so a lane takes 2^15 vectors before it
// could carry out; longer ranges are summed in chunks of that many.
constexpr uint32_t CHUNK_VECTORS = 1u << 15;

// The eight 32-bit lanes of a and b, widened to 64 bits before any two are added.
inline uint64_t sum_lanes(__m128i a, __m128i b) {
    const __m128i z = _mm_setzero_si128();
    const __m128i w =
        _mm_add_epi64(_mm_add_epi64(_mm_unpacklo_epi32(a, z), _mm_unpackhi_epi32(a, z)),
                      _mm_add_epi64(_mm_unpacklo_epi32(b, z), _mm_unpackhi_epi32(b, z)));
    return uint64_t(_mm_cvtsi128_si64(w)) + uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(w, w)));
}

__attribute__((target("avx2"))) inline __m256i add_words_avx2(__m256i acc, const uint8_t *p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    return _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)),
                                                  _mm256_srli_epi32(v, 16)));
}

// The native sum of the first 32 * vectors bytes.
__attribute__((target("avx2"))) uint64_t sum_vectors_avx2(const uint8_t *data, uint32_t vectors) {
    uint64_t s = 0;
    while (vectors != 0) {
        const uint32_t n = vectors < CHUNK_VECTORS ? vectors : CHUNK_VECTORS;
        __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
        uint32_t k = 0;
        for (; k + 2 <= n; k += 2) {
            a = add_words_avx2(a, data + 32 * k);
            b = add_words_avx2(b, data + 32 * k + 32);
        }
        if (k < n) a = add_words_avx2(a, data + 32 * k);
        s += sum_lanes(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)) +
             sum_lanes(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
        data += 32 * size_t(n);
        vectors -= n;
    }
    return s;
}

bool have_avx2() {
    // Asked once; __builtin_cpu_init makes the answer right even before static constructors.
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}

// Below this length the portable loop is as fast: the vector sum's reduction costs as much as
// it saves on an IPv4 header or a short payload.
constexpr uint32_t VECTOR_MIN = 128;
#endif

// sum_native, whole 32-byte vectors first where the CPU has AVX2.
inline uint64_t sum_range(const uint8_t *data, uint32_t length) {
#if AGGR_CHECKSUM_AVX2
    if (length >= VECTOR_MIN && have_avx2()) {
        const uint32_t i = length & ~31u;
        return sum_vectors_avx2(data, length / 32) + sum_native(data + i, length - i);
    }
#endif
    return sum_native(data, length);
}

// The folded running sum, in the order checksum_add gives it, of start and a host-order sum.
inline uint32_t finish(uint32_t start, uint64_t native) {
    if constexpr (std::endian::native == std::endian::big)
        return checksum_fold(checksum_fold(start) + native);
    return swap16(checksum_fold(swap16(checksum_fold(start)) + native));
}
}  // namespace

uint32_t checksum_add(const uint8_t *data, uint32_t length, uint32_t sum) {
    return finish(sum, sum_range(data, length));
}

uint16_t transport_checksum(const uint8_t *ip, uint32_t total_length) {
    const uint32_t h = ip_header_len(ip);
    // The pseudo-header's words summed where they lie, in the same host-order sum as the
    // segment: the two addresses, then the length and the protocol as big-endian words.
    uint8_t words[4];
    store_be16(words, uint16_t(total_length - h));
    store_be16(words + 2, ip[IP_OFF_PROTO]);
    const uint64_t s = sum_range(ip + h, total_length - h) + load_native32(ip + IP_OFF_SADDR) +
                       load_native32(ip + IP_OFF_DADDR) + load_native32(words);
    return uint16_t(~finish(0, s) & 0xFFFF);
}

uint16_t transport_checksum6(const uint8_t *ip) {
    constexpr uint32_t FIXED = 40, PAYLOAD_LEN = 4, NEXT_HEADER = 6, SADDR = 8;
    const uint32_t l4 = load_be16(ip + PAYLOAD_LEN);
    // The addresses where they lie, then the 32-bit length and the next header as words.
    uint8_t words[4];
    store_be16(words, uint16_t(l4));
    store_be16(words + 2, ip[NEXT_HEADER]);
    uint64_t s = sum_range(ip + FIXED, l4) + load_native32(words);
    for (uint32_t i = 0; i < 32; i += 4) s += load_native32(ip + SADDR + i);
    return uint16_t(~finish(0, s) & 0xFFFF);
}

void set_ip_checksum(uint8_t *ip) {
    const uint16_t sum = rebuilt_ip_checksum(ip);
    std::memcpy(ip + IP_OFF_CSUM, &sum, 2);
}
