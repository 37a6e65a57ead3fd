// SPDX-License-Identifier: BSD-3-Clause
// Internet checksums (RFC 1071): the ones-complement running sum, and the TCP/UDP checksum of
// an IPv4 packet with its pseudo-header (RFC 793, RFC 768).
#pragma once

#include <cstdint>

// A wide ones-complement sum folded to 16 bits with end-around carries: each half added to the
// other by a rotation, whose carry out of the low half is the end-around carry of the high one.
// The result is 0 only for a sum of 0; any other multiple of 0xFFFF folds to 0xFFFF, as when
// the carries are folded in after every addition, so a sum may be folded once at the end
// however it was taken.
inline uint32_t checksum_fold(uint64_t s) {
    s += s >> 32 | s << 32;
    uint32_t t = uint32_t(s >> 32);
    t += t >> 16 | t << 16;
    return t >> 16;
}

// The running sum after `length` bytes taken in pairs, first byte high (an odd last byte is the
// high byte of a word whose low byte is 0), starting from `sum` (0 to 0xFFFF). The result is
// 0 to 0xFFFF and not complemented; a range may be summed in pieces, each but the last of even
// length.
uint32_t checksum_add(const uint8_t *data, uint32_t length, uint32_t sum);

// The TCP or UDP checksum of the packet at ip, with whatever its checksum field holds counted
// in. REQUIRES: total_length >= 4*IHL and total_length bytes readable from ip.
uint16_t transport_checksum(const uint8_t *ip, uint32_t total_length);

// The TCP or UDP checksum of the IPv6 packet at ip whose transport header follows its fixed
// 40-byte header (RFC 8200's pseudo-header, of next header ip[6]), over 40 + the payload
// length, with whatever its checksum field holds counted in. REQUIRES: that many bytes
// readable from ip.
uint16_t transport_checksum6(const uint8_t *ip);

// Writes into the header at ip (IHL 5 or more, 4*IHL bytes readable) the checksum that
// rebuilt_ip_checksum (ipv4.hpp) gives it.
void set_ip_checksum(uint8_t *ip);
