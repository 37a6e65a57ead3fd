// SPDX-License-Identifier: BSD-3-Clause
#include "codec/checksum.hpp"

#include <bit>
#include <cstring>

#include "codec/record.hpp"
#include "codec/wire.hpp"

namespace {
// Folds a wide sum to 16 bits with end-around carries. Folding once at the end gives the same
// value as folding after every addition: a non-zero sum never folds to 0, and a sum that is a
// multiple of 0xFFFF folds to 0xFFFF either way.
// Four steps always suffice (below 2^33, 2^17 + 2^16, 2^16 + 2, then 0xFFFF), taken without a
// loop whose exit branch is mispredicted from packet to packet.
inline uint32_t fold(uint64_t sum) {
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum);
}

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
// 64-bit accumulators, which no frame can carry out of and which the compiler turns into
// vector adds.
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
}  // namespace

uint32_t checksum_add(const uint8_t *data, uint32_t length, uint32_t sum) {
    const uint32_t start = fold(sum);
    if constexpr (std::endian::native == std::endian::big)
        return fold(start + sum_native(data, length));
    return swap16(fold(swap16(start) + sum_native(data, length)));
}

uint16_t transport_checksum(const uint8_t *ip, uint32_t total_length) {
    const uint32_t h = ip_header_len(ip);
    // The pseudo-header's words summed where they lie, in the same host-order sum as the
    // segment: the two addresses, then the length and the protocol as big-endian words.
    uint8_t words[4];
    store_be16(words, uint16_t(total_length - h));
    store_be16(words + 2, ip[IP_OFF_PROTO]);
    const uint64_t s = sum_native(ip + h, total_length - h) + load_native32(ip + IP_OFF_SADDR) +
                       load_native32(ip + IP_OFF_DADDR) + load_native32(words);
    uint32_t folded = fold(s);
    if constexpr (std::endian::native == std::endian::little) folded = swap16(folded);
    return uint16_t(~folded & 0xFFFF);
}

void set_ip_checksum(uint8_t *ip) {
    store_be16(ip + IP_OFF_CSUM, 0);
    uint32_t s = checksum_add(ip, ip_header_len(ip), 0);
    store_be16(ip + IP_OFF_CSUM, uint16_t(~s & 0xFFFF));
}
