// SPDX-License-Identifier: BSD-3-Clause
// The IPv4, TCP and UDP headers as the codec and the tools read them, and the one test of
// "a whole IPv4 packet is here", and the IPv4 header checksum a receiver writes.
//
// Offsets are from the start of each header; an IPv4 header is 4*IHL bytes (20 to 60), its
// transport header follows it. A packet is a fragment when its more-fragments bit is set or
// its fragment offset is not 0: then the bytes after its IPv4 header need not be a whole
// transport header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/checksum.hpp"
#include "codec/host_sum.hpp"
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

// How the header given to rebuilt_ip_checksum came to be: read as it arrived (whole), or just
// written field by field, two bytes at a time but TTL and protocol one by one (by_field, the
// decoder's). The sum is the same; by_field loads each word as it was stored, where whole
// takes wide loads (host_sum.hpp says why).
enum class header_stores { whole, by_field };

// The IPv4 header checksum a receiver writes into the packet it rebuilds from a record: the
// complement of the sum of the header's 4*IHL bytes with the checksum field counted as 0, as
// the host loads the field's two bytes (memcpy it into place, or compare it with the field so
// loaded). The compressor compresses only headers that hold it; the decoder writes it.
// REQUIRES: IHL 5 or more and the 4*IHL header bytes readable.
template <header_stores S = header_stores::whole>
inline uint16_t rebuilt_ip_checksum(const uint8_t *ip) {
    using namespace host_sum;
    const uint32_t header = ip_header_len(ip);
    uint64_t s;
    if constexpr (S == header_stores::whole) {
        constexpr uint64_t without_checksum = ~memory_bytes(IP_OFF_CSUM - 8, 2);
        s = add_wrapped(load_host64(ip), load_host64(ip + 8) & without_checksum);
        s = add_wrapped(s, load_host32(ip + 16));
        for (uint32_t at = IPV4_BASE_HDR; at < header; at += 4)
            s = add_wrapped(s, load_host32(ip + at));
    } else {
        s = sum_written_words(ip, 0, IP_OFF_TTL) +
            host_word(kept_apart(ip[IP_OFF_TTL]) << 8 | kept_apart(ip[IP_OFF_PROTO])) +
            sum_written_words(ip, IP_OFF_SADDR, header);
    }
    return uint16_t(~checksum_fold(s));
}

// The TCP or UDP checksum (PROTO) a receiver writes into the packet it rebuilds from a record
// that left the checksum out (HC_NOCSUM): computed with the field counted as 0, a UDP result
// of 0 sent as 0xFFFF (0 there means "no checksum"); as the host loads the field's two bytes.
// The compressor leaves a checksum out only where the field holds it; the tools explain with
// it why a record carries one. The segment is summed whole, field and all, in one pass, and
// the field taken out again by adding its complement: that gives the receiver's sum exactly,
// since neither sum can fold to 0 with the pseudo-header's protocol byte in it.
// REQUIRES: IHL 5 or more, the whole transport header within total, total bytes readable.
template <uint8_t PROTO>
inline uint16_t rebuilt_transport_checksum(const uint8_t *ip, uint32_t total) {
    static_assert(PROTO == IPPROTO_TCP_NUM || PROTO == IPPROTO_UDP_NUM);
    using namespace host_sum;
    constexpr bool udp = PROTO == IPPROTO_UDP_NUM;
    const uint32_t h = ip_header_len(ip);
    const uint32_t field = load_host16(ip + h + (udp ? UDP_OFF_CSUM : TCP_OFF_CSUM));
    // The pseudo-header's length and protocol as the host-order words of their big-endian
    // bytes; the addresses as they lie.
    const uint32_t len = total - h;
    uint64_t s = add_wrapped(sum_at_least_8(ip + h, len), load_host64(ip + IP_OFF_SADDR));
    s = add_wrapped(s, uint64_t(host_word(len)) + host_word(PROTO) + (~field & 0xFFFF));
    const uint16_t sum = uint16_t(~checksum_fold(s) & 0xFFFF);
    return udp && sum == 0 ? 0xFFFF : sum;
}
