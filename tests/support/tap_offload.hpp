// SPDX-License-Identifier: BSD-3-Clause
// Test support for the tap's offloads: TCP packets of one stream in Ethernet frames, the
// virtio_net_hdr the tap puts before them, and the pseudo-header sum the host's stack leaves in
// a checksum it hands over unfinished.
#pragma once

#include <cstring>

#include "codec/checksum.hpp"
#include "support/ethernet_frame.hpp"
#include "support/packet_builder.hpp"
#include "tools/link/tap/virtio_net_hdr.hpp"

// A TCP packet of the stream 192.0.2.1:40000 -> 198.51.100.1:80 with the given fields.
struct tcp_segment {
    uint32_t seq = 1000;
    uint8_t flags = 0x10;  // ACK
    uint16_t id = 0x1234;
    bytes payload;
    bytes tcp_options;
    bytes ip_options;
    uint16_t sport = 40000;
    uint32_t ack = 5000;
    uint16_t window = 8192;
};

inline bytes tcp_ip_packet(const tcp_segment &s) {
    ip_fields ip;
    ip.id = s.id;
    ip.frag = 0x4000;  // DF, as TCP sends
    ip.options = s.ip_options;
    tcp_fields t;
    t.sport = s.sport;
    t.seq = s.seq;
    t.ack = s.ack;
    t.flags = s.flags;
    t.window = s.window;
    t.options = s.tcp_options;
    return make_tcp_packet(ip, t, s.payload);
}

inline bytes tcp_frame(const tcp_segment &s) {
    return ethernet_frame(0x02, 0x0800, tcp_ip_packet(s));
}

// TCP timestamps as Linux sends them: NOP, NOP, kind 8 length 10, TSval, TSecr.
inline bytes timestamps(uint32_t tsval, uint32_t tsecr) {
    bytes o = {1, 1, 8, 10};
    for (uint32_t v : {tsval, tsecr})
        for (int shift = 24; shift >= 0; shift -= 8) o.push_back(uint8_t(v >> shift));
    return o;
}

// The folded, uncomplemented sum of the IPv4 pseudo-header of the packet at ip for a transport
// length of l4_len: what the stack stores in a checksum it leaves to the device.
inline uint16_t pseudo_header_sum(const uint8_t *ip, uint32_t l4_len) {
    uint8_t ph[12];
    std::memcpy(ph, ip + IP_OFF_SADDR, 8);
    ph[8] = 0;
    ph[9] = ip[IP_OFF_PROTO];
    store_be16(ph + 10, uint16_t(l4_len));
    return uint16_t(checksum_add(ph, sizeof ph, 0));
}

inline virtio_net_hdr vnet_header_of(const bytes &b) {
    virtio_net_hdr h;
    std::memcpy(&h, b.data(), sizeof h);
    return h;
}

// A tap read: the header, then the frame.
inline bytes vnet_read(const virtio_net_hdr &h, const bytes &frame) {
    // Sized once and filled in place: g++ 12 at -O3 warns (-Warray-bounds) on an insert after
    // the 10-byte header.
    bytes b(sizeof h + frame.size());
    std::memcpy(b.data(), &h, sizeof h);
    std::copy(frame.begin(), frame.end(), b.begin() + sizeof h);
    return b;
}

// The sum of the IPv6 pseudo-header of the packet at ip and, with whole, of its transport bytes:
// 0xFFFF when the checksum in them verifies.
inline uint32_t ipv6_sum(const uint8_t *ip, bool whole) {
    const uint32_t l4 = load_be16(ip + 4);
    const uint8_t tail[8] = {0, 0, uint8_t(l4 >> 8), uint8_t(l4), 0, 0, 0, ip[6]};
    uint32_t sum = checksum_add(ip + 8, 32, 0);
    sum = checksum_add(tail, sizeof tail, sum);
    return whole ? checksum_add(ip + 40, l4, sum) : sum;
}

// A TCP segment of the stream 2001:db8::1:40000 -> 2001:db8::2:80 in an IPv6 frame, its
// checksum valid by the sum above.
inline bytes tcp6_frame(uint32_t seq, uint8_t flags, const bytes &payload,
                        const bytes &options = {}, uint32_t flow_label = 0) {
    bytes th(20 + options.size());
    store_be16(th.data(), 40000);
    store_be16(th.data() + 2, 80);
    store_be32(th.data() + TCP_OFF_SEQ, seq);
    store_be32(th.data() + TCP_OFF_ACK, 5000);
    th[TCP_OFF_FLAGS] = uint8_t(th.size() / 4 << 4);
    th[TCP_OFF_FLAGS + 1] = flags;
    store_be16(th.data() + TCP_OFF_WINDOW, 8192);
    std::copy(options.begin(), options.end(), th.begin() + 20);
    th.insert(th.end(), payload.begin(), payload.end());
    bytes frame = ethernet_frame(0x02, 0x86dd, make_ipv6_packet(IPPROTO_TCP_NUM, th, flow_label));
    uint8_t *ip = frame.data() + 14;
    store_be16(ip + 40 + TCP_OFF_CSUM, uint16_t(~ipv6_sum(ip, true) & 0xFFFF));
    return frame;
}
