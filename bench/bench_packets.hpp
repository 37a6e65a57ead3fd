// SPDX-License-Identifier: BSD-3-Clause
// Packet sets shared by the benchmarks: small UDP packets and full-size TCP segments.
#pragma once

#include <vector>

#include "support/packet_builder.hpp"

constexpr uint32_t BENCH_FRAME_MAX = 1500;
constexpr int BENCH_COMPR_HDR = 2;

// Small UDP packets of four flows, with payloads that repeat now and then as request traffic
// does; 64 bytes each.
inline std::vector<bytes> small_udp_packets() {
    std::vector<bytes> out;
    for (int i = 0; i < 64; ++i) {
        ip_fields f;
        f.id = uint16_t(0x100 + i);
        f.saddr = TEST_ADDR_A + uint32_t(i % 4);
        bytes payload = counting_bytes(36, uint8_t(i % 3));
        out.push_back(make_udp_packet(f, uint16_t(5000 + i % 4), 53, payload));
    }
    return out;
}

// Full-size segments of one TCP flow.
inline std::vector<bytes> full_tcp_packets() {
    std::vector<bytes> out;
    for (int i = 0; i < 16; ++i) {
        ip_fields f;
        f.id = uint16_t(0x200 + i);
        tcp_fields t;
        t.seq = 1000 + uint32_t(i) * 1460;
        t.ack = 77;
        t.flags = TCP_FLAG_ACK;
        bytes payload(1460);
        for (size_t k = 0; k < payload.size(); ++k) payload[k] = uint8_t("abcdefgh"[k % 8] + i);
        out.push_back(make_tcp_packet(f, t, payload));
    }
    return out;
}
