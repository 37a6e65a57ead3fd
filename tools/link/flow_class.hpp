// SPDX-License-Identifier: BSD-3-Clause
// Which of n buckets a delivered packet goes to: all packets of one flow go to the same one, so
// that threads writing whole buckets at once keep each flow's order. A flow is the IPv4 addresses
// and protocol, with the ports for TCP and UDP; a fragment is placed by its addresses and protocol
// alone, since only the first carries the ports. So a flow that sends both whole and fragmented
// datagrams has two buckets, and the two kinds would pass each other if the buckets were
// written apart (receive-side scaling lets them): a batch holding a fragment is written in
// arrival order instead (ipv4_fragment). Anything that is no IPv4 goes to bucket 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/ethernet.hpp"

namespace flow_detail {

// The frame's IPv4 header and its length, when it holds a whole one; false otherwise.
inline bool ipv4_header(const uint8_t *frame, size_t len, const uint8_t *&ip, uint32_t &hl) {
    if (len < ETH_HLEN + IPV4_BASE_HDR || load_be16(frame + 12) != ETH_P_IP) return false;
    ip = frame + ETH_HLEN;
    hl = ip_header_len(ip);
    return (ip[0] >> 4) == 4 && hl >= IPV4_BASE_HDR && hl <= len - ETH_HLEN;
}

// The key of the addresses and protocol, with the ports (the 4 bytes after the header, when
// there) mixed in if `ports`; and the bucket of [0, buckets) a key falls in.
inline uint64_t flow_key(const uint8_t *ip, uint32_t hl, size_t ip_len, bool ports) {
    uint64_t key = uint64_t(load_be32(ip + IP_OFF_SADDR)) << 32 | load_be32(ip + IP_OFF_DADDR);
    key ^= uint64_t(ip[IP_OFF_PROTO]) << 56;
    if (ports && hl + 4 <= ip_len) key ^= uint64_t(load_be32(ip + hl)) * 0x9e3779b97f4a7c15ull;
    return key;
}
inline unsigned bucket_of(uint64_t key, unsigned buckets) {
    // A multiply spreads every key bit into the top half, which picks the bucket.
    const uint64_t mixed = (key * 0xff51afd7ed558ccdull) >> 32;
    return unsigned((mixed * buckets) >> 32);
}

}  // namespace flow_detail

// The bucket, in [0, buckets), for the Ethernet frame. REQUIRES: buckets > 0.
inline unsigned flow_class(const uint8_t *frame, size_t len, unsigned buckets) {
    const uint8_t *ip;
    uint32_t hl;
    if (buckets == 1 || !flow_detail::ipv4_header(frame, len, ip, hl)) return 0;
    const uint8_t proto = ip[IP_OFF_PROTO];
    const bool fragment = (load_be16(ip + IP_OFF_FRAG) & 0x3fff) != 0;
    const bool ports = proto == IPPROTO_TCP_NUM || proto == IPPROTO_UDP_NUM;
    return flow_detail::bucket_of(flow_detail::flow_key(ip, hl, len - ETH_HLEN, ports && !fragment),
                                  buckets);
}

// Whether the Ethernet frame is a fragment of an IPv4 datagram, first or later.
inline bool ipv4_fragment(const uint8_t *frame, size_t len) {
    return len >= ETH_HLEN + IPV4_BASE_HDR && load_be16(frame + 12) == ETH_P_IP &&
           (load_be16(frame + ETH_HLEN + IP_OFF_FRAG) & 0x3fff) != 0;
}

// The sender's flow queue's class for the Ethernet frame, in [0, buckets): a flow there must
// never be split over two classes, as the queue serves classes in any order. Ports are used
// only for TCP segments with DF set: such a stream is never fragmented (its stack sets DF on
// every segment), while a UDP flow may mix whole datagrams with fragments, which show no
// ports. So UDP flows and anything else go by addresses and protocol alone, and a ping or a
// UDP voice call between two hosts is still kept apart from a TCP download or a flood between
// others. REQUIRES: buckets > 0.
inline unsigned queue_class(const uint8_t *frame, size_t len, unsigned buckets) {
    const uint8_t *ip;
    uint32_t hl;
    if (buckets == 1 || !flow_detail::ipv4_header(frame, len, ip, hl)) return 0;
    const bool df = (load_be16(ip + IP_OFF_FRAG) & 0x4000) != 0;
    return flow_detail::bucket_of(
        flow_detail::flow_key(ip, hl, len - ETH_HLEN, ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM && df),
        buckets);
}

// Whether the Ethernet frame holds an IPv4 TCP segment.
inline bool is_tcp(const uint8_t *frame, size_t len) {
    const uint8_t *ip;
    uint32_t hl;
    return flow_detail::ipv4_header(frame, len, ip, hl) && ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM;
}
