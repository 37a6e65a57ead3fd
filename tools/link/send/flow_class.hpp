// SPDX-License-Identifier: BSD-3-Clause
// Which of n buckets a delivered packet goes to: all packets of one flow go to the same one, so
// that threads writing whole buckets at once keep each flow's order. A flow is the IPv4 addresses
// and protocol, with the ports for TCP and UDP; a fragment is placed by its addresses and protocol
// alone, since only the first carries the ports. So a flow that sends both whole and fragmented
// datagrams has two buckets, and the two kinds would pass each other if the buckets were
// written apart (receive-side scaling lets them): a batch holding a fragment is written in
// arrival order instead (ipv4_fragment). IPv6 alike: the addresses and the next header, with
// the ports for TCP and UDP; a packet whose first next header is an extension header (a
// fragment header among them) shows no ports there, and a batch holding one is written in
// arrival order too (ipv6_extension_first). Anything that is neither goes to bucket 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/ip_frame.hpp"
#include "codec/ipv4.hpp"
#include "codec/wire.hpp"
#include "platform/ethernet.hpp"

// The IPv6 extension headers that may come first: hop-by-hop, routing, fragment, destination
// options, mobility, HIP, shim6 and the two experimental ones.
inline bool is_ipv6_extension(uint8_t next_header) {
    switch (next_header) {
        case 0:
        case 43:
        case 44:
        case 60:
        case 135:
        case 139:
        case 140:
        case 253:
        case 254:
            return true;
        default:
            return false;
    }
}

// The IPv6 packet in the frame, its fixed header whole: the header, or null.
inline const uint8_t *ipv6_of(const uint8_t *frame, size_t len) {
    if (len < ETH_HLEN + IPV6_HDR || load_be16(frame + ETH_OFF_TYPE) != ETH_P_IPV6_TYPE ||
        ip_version(frame + ETH_HLEN) != 6)
        return nullptr;
    return frame + ETH_HLEN;
}

namespace flow_detail {

// The frame's IPv4 header and its length, when it holds a whole one; false otherwise.
inline bool ipv4_header(const uint8_t *frame, size_t len, const uint8_t *&ip, uint32_t &hl) {
    if (len < ETH_HLEN + IPV4_BASE_HDR || load_be16(frame + ETH_OFF_TYPE) != ETH_P_IP) return false;
    ip = frame + ETH_HLEN;
    hl = ip_header_len(ip);
    return ip_version(ip) == 4 && hl >= IPV4_BASE_HDR && hl <= len - ETH_HLEN;
}

// The key of an IPv4 packet's addresses and protocol, with the ports (the 4 bytes after the
// header, when there) mixed in if `ports`.
inline uint64_t ipv4_key(const uint8_t *ip, uint32_t hl, size_t ip_len, bool ports) {
    uint64_t key = uint64_t(load_be32(ip + IP_OFF_SADDR)) << 32 | load_be32(ip + IP_OFF_DADDR);
    key ^= uint64_t(ip[IP_OFF_PROTO]) << 56;
    if (ports && hl + 4 <= ip_len) key ^= uint64_t(load_be32(ip + hl)) * 0x9e3779b97f4a7c15ull;
    return key;
}

// The key of an IPv6 packet's addresses and next header `next`, with the ports mixed in if
// `ports`.
inline uint64_t ipv6_key(const uint8_t *ip6, size_t ip_len, uint8_t next, bool ports) {
    uint32_t src = 0, dst = 0;
    for (uint32_t i = 0; i < 16; i += 4) {
        src ^= load_be32(ip6 + IPV6_OFF_SADDR + i) * (i + 1);
        dst ^= load_be32(ip6 + IPV6_OFF_DADDR + i) * (i + 1);
    }
    uint64_t key = uint64_t(src) << 32 | dst;
    key ^= uint64_t(next) << 56;
    if (ports && IPV6_HDR + 4 <= ip_len)
        key ^= uint64_t(load_be32(ip6 + IPV6_HDR)) * 0x9e3779b97f4a7c15ull;
    return key;
}

// The bucket of [0, buckets) a key falls in.
inline unsigned bucket_of(uint64_t key, unsigned buckets) {
    // A multiply spreads every key bit into the top half, which picks the bucket.
    const uint64_t mixed = (key * 0xff51afd7ed558ccdull) >> 32;
    return unsigned((mixed * buckets) >> 32);
}

}  // namespace flow_detail

// The bucket, in [0, buckets), for the Ethernet frame. REQUIRES: buckets > 0.
inline unsigned flow_class(const uint8_t *frame, size_t len, unsigned buckets) {
    if (buckets == 1 || len < ETH_HLEN) return 0;
    uint64_t key;
    const uint8_t *ip;
    uint32_t hl;
    if (const uint8_t *ip6 = ipv6_of(frame, len)) {
        const uint8_t next = ip6[IPV6_OFF_NEXT_HDR];
        key = flow_detail::ipv6_key(ip6, len - ETH_HLEN, next,
                                    next == IPPROTO_TCP_NUM || next == IPPROTO_UDP_NUM);
    } else if (flow_detail::ipv4_header(frame, len, ip, hl)) {
        const uint8_t proto = ip[IP_OFF_PROTO];
        const bool fragment = is_ipv4_fragment(ip);
        const bool ports = proto == IPPROTO_TCP_NUM || proto == IPPROTO_UDP_NUM;
        key = flow_detail::ipv4_key(ip, hl, len - ETH_HLEN, ports && !fragment);
    } else {
        return 0;
    }
    return flow_detail::bucket_of(key, buckets);
}

// Whether the Ethernet frame is a fragment of an IPv4 datagram, first or later.
inline bool ipv4_fragment(const uint8_t *frame, size_t len) {
    return len >= ETH_HLEN + IPV4_BASE_HDR && load_be16(frame + ETH_OFF_TYPE) == ETH_P_IP &&
           is_ipv4_fragment(frame + ETH_HLEN);
}

// Whether the Ethernet frame is an IPv6 packet whose first next header is an extension header.
inline bool ipv6_extension_first(const uint8_t *frame, size_t len) {
    const uint8_t *ip6 = ipv6_of(frame, len);
    return ip6 != nullptr && is_ipv6_extension(ip6[IPV6_OFF_NEXT_HDR]);
}

// The sender's flow queue's class for the Ethernet frame, in [0, buckets): a flow there must
// never be split over two classes, as the queue serves classes in any order. Ports are used
// only for TCP: an IPv4 segment with DF set (such a stream is never fragmented, its stack sets
// DF on every segment) and an IPv6 one (IPv6 TCP is never fragmented). A UDP flow may mix whole
// datagrams with fragments, which show no ports (and in IPv6 a fragment header where UDP was),
// so UDP, fragments and what follows an IPv6 extension header go by addresses alone, and ICMP
// by addresses and protocol: a ping between two hosts is still kept apart from a flood or a
// TCP download between them. Anything that is no IP goes to class 0. REQUIRES: buckets > 0.
inline unsigned queue_class(const uint8_t *frame, size_t len, unsigned buckets) {
    if (buckets == 1 || len < ETH_HLEN) return 0;
    const uint8_t *ip;
    uint32_t hl;
    uint64_t key;
    if (const uint8_t *ip6 = ipv6_of(frame, len)) {
        uint8_t next = ip6[IPV6_OFF_NEXT_HDR];
        if (next == IPPROTO_UDP_NUM || is_ipv6_extension(next)) next = IPPROTO_UDP_NUM;
        key = flow_detail::ipv6_key(ip6, len - ETH_HLEN, next, next == IPPROTO_TCP_NUM);
    } else if (flow_detail::ipv4_header(frame, len, ip, hl)) {
        const bool df = (load_be16(ip + IP_OFF_FRAG) & 0x4000) != 0;
        key = flow_detail::ipv4_key(ip, hl, len - ETH_HLEN,
                                    ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM && df);
    } else {
        return 0;
    }
    return flow_detail::bucket_of(key, buckets);
}

// Whether the Ethernet frame holds a TCP segment (IPv4, or IPv6 with TCP the first next
// header).
inline bool is_tcp(const uint8_t *frame, size_t len) {
    if (const uint8_t *ip6 = ipv6_of(frame, len)) return ip6[IPV6_OFF_NEXT_HDR] == IPPROTO_TCP_NUM;
    const uint8_t *ip;
    uint32_t hl;
    return flow_detail::ipv4_header(frame, len, ip, hl) && ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM;
}
