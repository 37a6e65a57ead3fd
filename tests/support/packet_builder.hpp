// SPDX-License-Identifier: BSD-3-Clause
// Test support: builds well-formed IPv4 packets (TCP, UDP or any other protocol) with valid
// header and transport checksums, for the compressor's tests, the round trip, the benchmarks and
// the fuzz targets. Free of any test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/checksum.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"

using bytes = std::vector<uint8_t>;

// Addresses from the documentation ranges 192.0.2.0/24 and 198.51.100.0/24.
constexpr uint32_t TEST_ADDR_A = 0xC0000201;  // 192.0.2.1
constexpr uint32_t TEST_ADDR_B = 0xC6336401;  // 198.51.100.1

struct ip_fields {
    uint8_t tos = 0;
    uint16_t id = 0x1234;
    uint16_t frag = 0;  // flags and fragment offset
    uint8_t ttl = 64;
    uint8_t proto = IPPROTO_TCP_NUM;
    uint32_t saddr = TEST_ADDR_A;
    uint32_t daddr = TEST_ADDR_B;
    bytes options;  // a multiple of 4, at most 40
};

struct tcp_fields {
    uint16_t sport = 40000;
    uint16_t dport = 80;
    uint32_t seq = 1000;
    uint32_t ack = 0;
    uint8_t flags = 0;  // byte 13: 0x10 ACK, 0x20 URG
    uint16_t window = 8192;
    uint16_t urg = 0;
    bytes options;  // a multiple of 4, at most 40
};

// The packet with total length, IHL and header checksum filled in.
inline bytes make_ip_packet(const ip_fields &f, const bytes &body) {
    const uint32_t h = IPV4_BASE_HDR + uint32_t(f.options.size());
    bytes p(h);
    p[0] = uint8_t(0x40 | (h / 4));
    p[1] = f.tos;
    store_be16(&p[IP_OFF_TOTLEN], uint16_t(h + body.size()));
    store_be16(&p[IP_OFF_ID], f.id);
    store_be16(&p[IP_OFF_FRAG], f.frag);
    p[IP_OFF_TTL] = f.ttl;
    p[IP_OFF_PROTO] = f.proto;
    store_be32(&p[IP_OFF_SADDR], f.saddr);
    store_be32(&p[IP_OFF_DADDR], f.daddr);
    for (size_t i = 0; i < f.options.size(); ++i) p[IPV4_BASE_HDR + i] = f.options[i];
    p.insert(p.end(), body.begin(), body.end());
    set_ip_checksum(p.data());
    return p;
}

// Recomputes the TCP or UDP checksum at csum_off of the transport header; a UDP sum of 0 is
// stored as 0xFFFF, since 0 there means "no checksum" (RFC 768).
inline void set_transport_checksum(bytes &p, unsigned csum_off) {
    uint8_t *th = p.data() + ip_header_len(p.data());
    store_be16(th + csum_off, 0);
    uint16_t sum = transport_checksum(p.data(), uint32_t(p.size()));
    if (p[IP_OFF_PROTO] == IPPROTO_UDP_NUM && sum == 0) sum = 0xFFFF;
    store_be16(th + csum_off, sum);
}

inline bytes make_tcp_packet(ip_fields f, const tcp_fields &t, const bytes &payload) {
    f.proto = IPPROTO_TCP_NUM;
    // Sized once and filled in place: g++ 12 at -O3 warns (-Warray-bounds) on an insert into
    // a 20-byte vector here.
    bytes th(TCP_BASE_HDR + t.options.size() + payload.size());
    store_be16(&th[L4_OFF_SPORT], t.sport);
    store_be16(&th[L4_OFF_DPORT], t.dport);
    store_be32(&th[TCP_OFF_SEQ], t.seq);
    store_be32(&th[TCP_OFF_ACK], t.ack);
    th[TCP_OFF_FLAGS] = uint8_t(((TCP_BASE_HDR + t.options.size()) / 4) << 4);
    th[TCP_OFF_FLAGS + 1] = t.flags;
    store_be16(&th[TCP_OFF_WINDOW], t.window);
    store_be16(&th[TCP_OFF_URG], t.urg);
    std::copy(t.options.begin(), t.options.end(), th.begin() + TCP_BASE_HDR);
    std::copy(payload.begin(), payload.end(), th.begin() + long(TCP_BASE_HDR + t.options.size()));
    bytes p = make_ip_packet(f, th);
    set_transport_checksum(p, TCP_OFF_CSUM);
    return p;
}

inline bytes make_udp_packet(ip_fields f, uint16_t sport, uint16_t dport, const bytes &payload) {
    f.proto = IPPROTO_UDP_NUM;
    // Sized once and filled in place, as make_tcp_packet's header (-Warray-bounds at -O3).
    bytes uh(UDP_HDR + payload.size());
    store_be16(&uh[L4_OFF_SPORT], sport);
    store_be16(&uh[L4_OFF_DPORT], dport);
    store_be16(&uh[UDP_OFF_LEN], uint16_t(UDP_HDR + payload.size()));
    std::copy(payload.begin(), payload.end(), uh.begin() + UDP_HDR);
    bytes p = make_ip_packet(f, uh);
    set_transport_checksum(p, UDP_OFF_CSUM);
    return p;
}

// n bytes counting up from `from`.
inline bytes counting_bytes(size_t n, uint8_t from = 0) {
    bytes b;
    b.reserve(n);
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(from + i));
    return b;
}

inline bytes concat(const std::vector<bytes> &parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A datagram of the UDP flow from port sport to 6001, identification id, flags and fragment
// offset frag: what tests of placing packets by flow vary.
inline bytes flow_datagram(uint16_t sport, uint16_t id, size_t payload, uint16_t frag = 0) {
    ip_fields ip;
    ip.id = id;
    ip.frag = frag;
    return make_udp_packet(ip, sport, 6001, counting_bytes(payload, uint8_t(id)));
}

// Addresses from the documentation prefix 2001:db8::/32.
constexpr uint8_t TEST_ADDR6_A[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t TEST_ADDR6_B[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// An IPv6 packet: the 40-byte header (traffic class 0, the flow label given, hop limit 64)
// and body as its payload, which may begin with extension headers. The payload length is the
// body's size; transport checksums are the caller's.
inline bytes make_ipv6_packet(uint8_t next_header, const bytes &body, uint32_t flow_label = 0,
                              const uint8_t *src = TEST_ADDR6_A,
                              const uint8_t *dst = TEST_ADDR6_B) {
    // Sized once and filled in place, as make_tcp_packet's header (-Warray-bounds at -O3).
    bytes p(40 + body.size());
    store_be32(&p[0], 0x60000000u | (flow_label & 0xFFFFF));
    store_be16(&p[4], uint16_t(body.size()));
    p[6] = next_header;
    p[7] = 64;
    std::copy(src, src + 16, p.begin() + 8);
    std::copy(dst, dst + 16, p.begin() + 24);
    std::copy(body.begin(), body.end(), p.begin() + 40);
    return p;
}
