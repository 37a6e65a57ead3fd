// SPDX-License-Identifier: BSD-3-Clause
// The compressed record format (frames of Ethernet type 0x9001).
//
// After the 14-byte Ethernet header a frame carries one record per IPv4 packet, back to back,
// with no count, length prefix, padding or trailer. Each record is read against the packets
// before it in the same frame: a history of at most eight, entry 0 the most recent, empty at the
// start of every frame. A record names one history entry, its reference, by a 3-bit index; a
// field whose flag is set is not carried but equals the reference's (with an empty history,
// four flags stand for fixed defaults instead, and the others are never set).
//
// Record layout, multi-byte fields in network byte order as in the packet:
//   record word (2)      bits 15..3 the 13 flags, bits 2..0 the reference index
//   total length (2)     always
//   bytes 0-1 (2)        version/IHL, TOS        unless HC_VER_TOS (default 0x00 0x45)
//   identification (2)                           unless HC_ID
//   flags+fragment (2)                           unless HC_FRAG    (default 0)
//   TTL (1)                                      unless HC_TTL     (default 63)
//   protocol (1)                                 unless HC_PROTO   (default 6)
//   source address (4)                           unless HC_SADDR
//   destination addr (4)                         unless HC_DADDR
//   IPv4 options (4*IHL-20) when IHL > 5, whatever the protocol
//   transport part, by protocol:
//     TCP: offset+flags (2) always; sport (2) unless HC_SPORT; dport (2) unless HC_DPORT;
//          seq (4) unless HC_SEQ; ack (4) only with ACK; window (2) unless HC_WINDOW;
//          checksum (2) unless HC_NOCSUM; urgent (2) only with URG. TCP options are payload.
//     UDP: sport (2) unless HC_SPORT; dport (2) unless HC_DPORT; checksum (2) unless
//          HC_NOCSUM. The UDP length is never carried (total length - 4*IHL).
//     other protocols: nothing.
//   payload (total length - header length): raw, or coded by the payload predictor when
//   HC_DATA_PRED is set.
// The IPv4 header checksum is never carried; the receiver computes it, and the TCP or UDP
// checksum too when HC_NOCSUM is set.
//
// Frames of Ethernet type 0x9000 carry whole IPv4 packets back to back instead (mode
// COMPR_NONE of the compressor).
#pragma once

#include <cstdint>

#include "codec/ipv4.hpp"

constexpr uint16_t ETH_P_AGGREGATE = 0x9000;
constexpr uint16_t ETH_P_AGGREGATE_COMPRESSED = 0x9001;

// The compression modes of init_compress, and the names the tools give them. COMPR_NONE writes
// 0x9000 frames, the packets unchanged; the others write records in 0x9001 frames,
// COMPR_HDR_DATA with the payloads coded by the predictor where that is shorter, COMPR_HDR (as
// any other value) with raw payloads.
constexpr int COMPR_NONE = 1;
constexpr int COMPR_HDR = 2;
constexpr int COMPR_HDR_DATA = 4;

struct compr_mode_info {
    int mode;
    const char *name;
};
constexpr compr_mode_info COMPR_MODES[] = {
    {COMPR_NONE, "plain"}, {COMPR_HDR, "header"}, {COMPR_HDR_DATA, "header-data"}};

// "plain", "header" or "header-data"; "header" for any value but COMPR_NONE and COMPR_HDR_DATA.
constexpr const char *compr_mode_name(int mode) {
    for (const compr_mode_info &m : COMPR_MODES)
        if (m.mode == mode) return m.name;
    return COMPR_MODES[1].name;
}
static_assert(COMPR_MODES[1].mode == COMPR_HDR);

// The Ethernet type of the frames a mode writes.
constexpr uint16_t compr_mode_ethertype(int mode) {
    return mode == COMPR_NONE ? ETH_P_AGGREGATE : ETH_P_AGGREGATE_COMPRESSED;
}

constexpr uint32_t HC_VER_TOS = 0x0001;
constexpr uint32_t HC_ID = 0x0002;
constexpr uint32_t HC_FRAG = 0x0004;
constexpr uint32_t HC_TTL = 0x0008;
constexpr uint32_t HC_PROTO = 0x0010;
constexpr uint32_t HC_SADDR = 0x0020;
constexpr uint32_t HC_DADDR = 0x0040;
constexpr uint32_t HC_SPORT = 0x0080;
constexpr uint32_t HC_DPORT = 0x0100;
constexpr uint32_t HC_NOCSUM = 0x0200;
constexpr uint32_t HC_SEQ = 0x0400;
constexpr uint32_t HC_WINDOW = 0x0800;
constexpr uint32_t HC_DATA_PRED = 0x1000;

// The flags by the names the tools print, in bit order.
struct record_flag_name {
    uint32_t flag;
    const char *name;
};
constexpr record_flag_name RECORD_FLAG_NAMES[] = {
    {HC_VER_TOS, "VER_TOS"},     {HC_ID, "ID"},         {HC_FRAG, "FRAG"},   {HC_TTL, "TTL"},
    {HC_PROTO, "PROTO"},         {HC_SADDR, "SADDR"},   {HC_DADDR, "DADDR"}, {HC_SPORT, "SPORT"},
    {HC_DPORT, "DPORT"},         {HC_NOCSUM, "NOCSUM"}, {HC_SEQ, "SEQ"},     {HC_WINDOW, "WINDOW"},
    {HC_DATA_PRED, "DATA_PRED"},
};

// The IPv4 fields that have no default: a record may name them only against a reference.
constexpr uint32_t HC_IP_WITHOUT_DEFAULT = HC_ID | HC_SADDR | HC_DADDR;
// The transport fields taken from the reference's TCP or UDP header: the ports for both, the
// sequence number and window for TCP alone. None has a default.
constexpr uint32_t HC_PORTS = HC_SPORT | HC_DPORT;
constexpr uint32_t HC_TCP_ONLY = HC_SEQ | HC_WINDOW;

// The IPv4 header fields of a record after its total length, in record order, each carried
// unless its flag is set: where it lies in the IPv4 header and how long it is.
struct record_ip_field {
    uint32_t flag;
    uint8_t offset;
    uint8_t size;
};
constexpr record_ip_field RECORD_IP_FIELDS[] = {
    {HC_VER_TOS, IP_OFF_VER_TOS, 2}, {HC_ID, IP_OFF_ID, 2},       {HC_FRAG, IP_OFF_FRAG, 2},
    {HC_TTL, IP_OFF_TTL, 1},         {HC_PROTO, IP_OFF_PROTO, 1}, {HC_SADDR, IP_OFF_SADDR, 4},
    {HC_DADDR, IP_OFF_DADDR, 4},
};
// The flags of those fields: the record word's low seven flag bits.
constexpr uint32_t HC_IP_FIELDS = 0x7F;
static_assert([] {
    uint32_t flags = 0;
    for (const record_ip_field &f : RECORD_IP_FIELDS) flags |= f.flag;
    return flags;
}() == HC_IP_FIELDS);

// The bytes the IPv4 fields of a record with these flags take (0 to 16).
constexpr uint32_t record_ip_fields_len(uint32_t flags) {
    uint32_t len = 0;
    for (const record_ip_field &f : RECORD_IP_FIELDS)
        if (!(flags & f.flag)) len += f.size;
    return len;
}

// A record's first bytes: its word and the total length, always carried.
constexpr uint32_t RECORD_HEAD_LEN = 4;

constexpr uint32_t RECORD_INDEX_BITS = 3;
constexpr uint32_t RECORD_INDEX_MASK = 0x7;
constexpr uint32_t HISTORY_SIZE = 8;

inline uint16_t record_word(uint32_t flags, uint32_t index) {
    return uint16_t((flags << RECORD_INDEX_BITS) | (index & RECORD_INDEX_MASK));
}
inline uint32_t record_flags(uint16_t word) {
    return word >> RECORD_INDEX_BITS;
}
inline uint32_t record_index(uint16_t word) {
    return word & RECORD_INDEX_MASK;
}

// Defaults that flags stand for with an empty history.
constexpr uint8_t DEFAULT_VER_TOS[2] = {0x00, 0x45};  // the 16-bit value 0x0045, not 0x4500
constexpr uint16_t DEFAULT_VER_TOS_WORD = load_be16(DEFAULT_VER_TOS);
constexpr uint8_t DEFAULT_TTL = 63;
constexpr uint8_t DEFAULT_PROTO = 6;

// Packet sizes a record can carry.
constexpr uint32_t IP_MIN_LEN = 20;
constexpr uint32_t IP_MAX_LEN = 1500;

// The length of the part of a packet that a record compresses: 4*IHL + 20 for TCP, 4*IHL + 8
// for UDP, 4*IHL for any other protocol. The rest of the packet is its payload.
inline uint32_t header_length(const uint8_t *packet) {
    uint32_t h = ip_header_len(packet);
    switch (packet[IP_OFF_PROTO]) {
        case IPPROTO_TCP_NUM:
            return h + TCP_BASE_HDR;
        case IPPROTO_UDP_NUM:
            return h + UDP_HDR;
        default:
            return h;
    }
}
