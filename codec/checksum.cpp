// SPDX-License-Identifier: BSD-3-Clause
#include "codec/checksum.hpp"

#include "codec/record.hpp"
#include "codec/wire.hpp"

namespace {
// Folds a wide sum to 16 bits with end-around carries. Folding once at the end gives the same
// value as folding after every addition: a non-zero sum never folds to 0, and a sum that is a
// multiple of 0xFFFF folds to 0xFFFF either way.
inline uint32_t fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum);
}
}  // namespace

uint32_t checksum_add(const uint8_t *data, uint32_t length, uint32_t sum) {
    // Words are added into a 64-bit accumulator and folded once: no carry test per word, which
    // halved the receive time of frames of small UDP packets (bench_receive).
    uint64_t acc = sum;
    uint32_t i = 0;
    for (; i + 1 < length; i += 2) acc += load_be16(data + i);
    if (length & 1) acc += uint32_t(data[length - 1]) << 8;
    return fold(acc);
}

uint16_t transport_checksum(const uint8_t *ip, uint32_t total_length) {
    uint32_t h = ip_header_len(ip);
    uint32_t s = checksum_add(ip + h, total_length - h, 0);
    uint8_t pseudo[12];
    for (int i = 0; i < 8; ++i) pseudo[i] = ip[IP_OFF_SADDR + i];
    store_be16(pseudo + 8, uint16_t(total_length - h));
    pseudo[10] = 0;
    pseudo[11] = ip[IP_OFF_PROTO];
    s = checksum_add(pseudo, sizeof pseudo, s);
    return uint16_t(~s & 0xFFFF);
}

void set_ip_checksum(uint8_t *ip) {
    store_be16(ip + IP_OFF_CSUM, 0);
    uint32_t s = checksum_add(ip, ip_header_len(ip), 0);
    store_be16(ip + IP_OFF_CSUM, uint16_t(~s & 0xFFFF));
}
