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

// The bucket, in [0, buckets), for the Ethernet frame. REQUIRES: buckets > 0.
inline unsigned flow_class(const uint8_t *frame, size_t len, unsigned buckets) {
    if (buckets == 1 || len < ETH_HLEN) return 0;
    uint64_t key;
    if (const uint8_t *ip6 = ipv6_of(frame, len)) {
        uint32_t src = 0, dst = 0;
        for (uint32_t i = 0; i < 16; i += 4) {
            src ^= load_be32(ip6 + IPV6_OFF_SADDR + i) * (i + 1);
            dst ^= load_be32(ip6 + IPV6_OFF_DADDR + i) * (i + 1);
        }
        const uint8_t next = ip6[IPV6_OFF_NEXT_HDR];
        key = uint64_t(src) << 32 | dst;
        key ^= uint64_t(next) << 56;
        if ((next == IPPROTO_TCP_NUM || next == IPPROTO_UDP_NUM) && IPV6_HDR + 4 <= len - ETH_HLEN)
            key ^= uint64_t(load_be32(ip6 + IPV6_HDR)) * 0x9e3779b97f4a7c15ull;
    } else {
        if (len < ETH_HLEN + IPV4_BASE_HDR || load_be16(frame + ETH_OFF_TYPE) != ETH_P_IP) return 0;
        const uint8_t *ip = frame + ETH_HLEN;
        const uint32_t hl = ip_header_len(ip);
        if (ip_version(ip) != 4 || hl < IPV4_BASE_HDR || hl > len - ETH_HLEN) return 0;
        const uint8_t proto = ip[IP_OFF_PROTO];
        key = uint64_t(load_be32(ip + IP_OFF_SADDR)) << 32 | load_be32(ip + IP_OFF_DADDR);
        key ^= uint64_t(proto) << 56;
        const bool fragment = is_ipv4_fragment(ip);
        const bool ports = proto == IPPROTO_TCP_NUM || proto == IPPROTO_UDP_NUM;
        if (ports && !fragment && hl + 4 <= len - ETH_HLEN)
            key ^= uint64_t(load_be32(ip + hl)) * 0x9e3779b97f4a7c15ull;
    }
    // A multiply spreads every key bit into the top half, which picks the bucket.
    const uint64_t mixed = (key * 0xff51afd7ed558ccdull) >> 32;
    return unsigned((mixed * buckets) >> 32);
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
