// SPDX-License-Identifier: BSD-3-Clause
// The IPv4, TCP and UDP headers as the codec and the tools read them, and the one test of
// "a whole IPv4 packet is here".
//
// Offsets are from the start of each header; an IPv4 header is 4*IHL bytes (20 to 60), its
// transport header follows it. A packet is a fragment when its more-fragments bit is set or
// its fragment offset is not 0: then the bytes after its IPv4 header need not be a whole
// transport header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/wire.hpp"
#include "platform/ethernet.hpp"

// The Ethernet type's offset in an Ethernet header (ETH_HLEN bytes, platform/ethernet.hpp).
constexpr unsigned ETH_OFF_TYPE = 12;

constexpr uint32_t IPV4_BASE_HDR = 20;
constexpr uint32_t TCP_BASE_HDR = 20;
constexpr uint32_t UDP_HDR = 8;
constexpr uint8_t IPPROTO_TCP_NUM = 6;
constexpr uint8_t IPPROTO_UDP_NUM = 17;
constexpr uint8_t TCP_FLAG_ACK = 0x10;
constexpr uint8_t TCP_FLAG_URG = 0x20;

// Offsets into the IPv4 header.
constexpr unsigned IP_OFF_VER_TOS = 0, IP_OFF_TOTLEN = 2, IP_OFF_ID = 4, IP_OFF_FRAG = 6,
                   IP_OFF_TTL = 8, IP_OFF_PROTO = 9, IP_OFF_CSUM = 10, IP_OFF_SADDR = 12,
                   IP_OFF_DADDR = 16;
// The more-fragments bit and the fragment offset in the 16 bits at IP_OFF_FRAG.
constexpr uint16_t FRAG_MF_OFFSET = 0x3FFF;
// Offsets into the TCP and UDP headers.
constexpr unsigned L4_OFF_SPORT = 0, L4_OFF_DPORT = 2, TCP_OFF_SEQ = 4, TCP_OFF_ACK = 8,
                   TCP_OFF_FLAGS = 12, TCP_OFF_WINDOW = 14, TCP_OFF_CSUM = 16, TCP_OFF_URG = 18,
                   UDP_OFF_LEN = 4, UDP_OFF_CSUM = 6;

inline uint8_t ip_version(const uint8_t *packet) {
    return packet[0] >> 4;
}

// REQUIRES: the first byte readable.
inline uint32_t ip_header_len(const uint8_t *ip) {
    return 4u * (ip[0] & 0x0F);
}

// REQUIRES: IPV4_BASE_HDR bytes readable.
inline bool is_ipv4_fragment(const uint8_t *ip) {
    return (load_be16(ip + IP_OFF_FRAG) & FRAG_MF_OFFSET) != 0;
}

// The total length of the whole IPv4 packet at p, of which avail bytes may be read: version 4,
// IHL 5 or more, and a total length that covers the IPv4 header and lies within avail. 0 for
// anything else. Reads only bytes below p + avail.
inline uint32_t whole_ipv4_len(const uint8_t *p, size_t avail) {
    if (avail < IPV4_BASE_HDR || ip_version(p) != 4) return 0;
    const uint32_t header = ip_header_len(p);
    const uint32_t total = load_be16(p + IP_OFF_TOTLEN);
    if (header < IPV4_BASE_HDR || total < header || total > avail) return 0;
    return total;
}
