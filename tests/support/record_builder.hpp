// SPDX-License-Identifier: BSD-3-Clause
// Test-only makers of packets and compressed records.
//
// make_packet builds a valid IPv4 packet; append_record writes a record for it with exactly the
// flags and index it is told (it chooses nothing, so it can write records the sender never
// would); predictor_oracle codes payloads with the byte predictor, written independently of the
// decoder so that each checks the other.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/checksum.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"

using bytes = std::vector<uint8_t>;

// A deterministic IPv4 packet: IHL ihl (options 0x01 NOPs), identification id, 192.0.2.1 ->
// 198.51.100.2, TCP (ACK|PSH, ports 1000+id -> 80) or UDP (ports 1000+id -> 53) or any other
// protocol, payload bytes i*7+id; valid header and transport checksums.
inline bytes make_packet(uint8_t proto, uint32_t total, uint8_t ihl = 5, uint16_t id = 1) {
    bytes p(total, 0);
    uint32_t h = 4u * ihl;
    const uint8_t base[20] = {uint8_t(0x40 | ihl),
                              0x00,
                              uint8_t(total >> 8),
                              uint8_t(total),
                              uint8_t(id >> 8),
                              uint8_t(id),
                              0x40,
                              0x00,
                              64,
                              proto,
                              0,
                              0,
                              192,
                              0,
                              2,
                              1,
                              198,
                              51,
                              100,
                              2};
    std::memcpy(p.data(), base, std::min<size_t>(20, total));
    for (uint32_t i = 20; i < h && i < total; ++i) p[i] = 0x01;
    uint32_t l4 = proto == IPPROTO_TCP_NUM ? TCP_BASE_HDR : proto == IPPROTO_UDP_NUM ? UDP_HDR : 0;
    for (uint32_t i = h + l4; i < total; ++i) p[i] = uint8_t(i * 7 + id);
    if (l4 == 0 || total < h + l4) return p;
    uint8_t *th = p.data() + h;
    store_be16(th + L4_OFF_SPORT, uint16_t(1000 + id));
    if (proto == IPPROTO_TCP_NUM) {
        store_be16(th + L4_OFF_DPORT, 80);
        store_be32(th + TCP_OFF_SEQ, 0x01000000u + id);
        store_be32(th + TCP_OFF_ACK, 0x02000000u + id);
        th[TCP_OFF_FLAGS] = 0x50;
        th[TCP_OFF_FLAGS + 1] = 0x18;
        store_be16(th + TCP_OFF_WINDOW, 8192);
    } else if (proto == IPPROTO_UDP_NUM) {
        store_be16(th + L4_OFF_DPORT, 53);
        store_be16(th + UDP_OFF_LEN, uint16_t(total - h));
    }
    return p;
}

// Recomputes the header checksum and, for TCP and UDP, the transport checksum (a UDP sum of 0
// stored as 0xFFFF).
inline void finish_checksums(bytes &p) {
    set_ip_checksum(p.data());
    uint8_t proto = p[IP_OFF_PROTO];
    uint32_t h = ip_header_len(p.data());
    if (proto != IPPROTO_TCP_NUM && proto != IPPROTO_UDP_NUM) return;
    uint8_t *field = p.data() + h + (proto == IPPROTO_TCP_NUM ? TCP_OFF_CSUM : UDP_OFF_CSUM);
    store_be16(field, 0);
    uint16_t sum = transport_checksum(p.data(), uint32_t(p.size()));
    if (proto == IPPROTO_UDP_NUM && sum == 0) sum = 0xFFFF;
    store_be16(field, sum);
}

inline bytes make_valid_packet(uint8_t proto, uint32_t total, uint8_t ihl = 5, uint16_t id = 1) {
    bytes p = make_packet(proto, total, ihl, id);
    finish_checksums(p);
    return p;
}

// The byte predictor's encoder, always coding (never falling back to raw bytes). Its state runs
// on over every payload given to it, and the flag byte of an open group is patched where the
// group began, possibly in an earlier record of the same frame.
struct predictor_oracle {
    uint8_t table[512] = {};
    unsigned hash = 0;
    unsigned count = 0;
    size_t flag_pos = 0;

    void encode(bytes &frame, const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (count == 0) {
                flag_pos = frame.size();
                frame.push_back(0);
            }
            if (table[hash] == p[i]) {
                frame[flag_pos] = uint8_t(frame[flag_pos] | (1u << count));
            } else {
                table[hash] = p[i];
                frame.push_back(p[i]);
            }
            hash = ((hash << 4) ^ p[i]) & 0x1FF;
            count = (count + 1) % 8;
        }
    }
};

inline void put16(bytes &out, const uint8_t *p) {
    out.insert(out.end(), p, p + 2);
}
inline void put_n(bytes &out, const uint8_t *p, size_t n) {
    out.insert(out.end(), p, p + n);
}

// Appends to frame the record of packet with these flags and reference index: every field whose
// flag is clear is carried from the packet, whatever the history holds. With a coder the
// payload is predictor-coded and HC_DATA_PRED is added to the flags.
inline void append_record(bytes &frame, const bytes &packet, uint32_t flags, uint32_t index,
                          predictor_oracle *coder = nullptr) {
    if (coder != nullptr) flags |= HC_DATA_PRED;
    const uint8_t *ip = packet.data();
    uint8_t word[2];
    store_be16(word, record_word(flags, index));
    put16(frame, word);
    put16(frame, ip + IP_OFF_TOTLEN);
    struct field {
        uint32_t flag, off, n;
    };
    for (field f :
         {field{HC_VER_TOS, 0, 2}, field{HC_ID, 4, 2}, field{HC_FRAG, 6, 2}, field{HC_TTL, 8, 1},
          field{HC_PROTO, 9, 1}, field{HC_SADDR, 12, 4}, field{HC_DADDR, 16, 4}})
        if (!(flags & f.flag)) put_n(frame, ip + f.off, f.n);
    uint32_t h = ip_header_len(ip);
    if (h > 20) put_n(frame, ip + 20, h - 20);
    const uint8_t *th = ip + h;
    uint32_t hl = header_length(ip);
    if (ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM) {
        put16(frame, th + TCP_OFF_FLAGS);
        if (!(flags & HC_SPORT)) put16(frame, th + L4_OFF_SPORT);
        if (!(flags & HC_DPORT)) put16(frame, th + L4_OFF_DPORT);
        if (!(flags & HC_SEQ)) put_n(frame, th + TCP_OFF_SEQ, 4);
        if (th[TCP_OFF_FLAGS + 1] & TCP_FLAG_ACK) put_n(frame, th + TCP_OFF_ACK, 4);
        if (!(flags & HC_WINDOW)) put16(frame, th + TCP_OFF_WINDOW);
        if (!(flags & HC_NOCSUM)) put16(frame, th + TCP_OFF_CSUM);
        if (th[TCP_OFF_FLAGS + 1] & TCP_FLAG_URG) put16(frame, th + TCP_OFF_URG);
    } else if (ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM) {
        if (!(flags & HC_SPORT)) put16(frame, th + L4_OFF_SPORT);
        if (!(flags & HC_DPORT)) put16(frame, th + L4_OFF_DPORT);
        if (!(flags & HC_NOCSUM)) put16(frame, th + UDP_OFF_CSUM);
    }
    if (coder != nullptr)
        coder->encode(frame, ip + hl, packet.size() - hl);
    else
        put_n(frame, ip + hl, packet.size() - hl);
}

inline bytes make_record(const bytes &packet, uint32_t flags, uint32_t index = 0) {
    bytes out;
    append_record(out, packet, flags, index);
    return out;
}
