// SPDX-License-Identifier: BSD-3-Clause
// Frames of Ethernet type 0x88B5: what the 0x9000 and 0x9001 frames cannot carry.
//
// 0x9000 and 0x9001 frames carry IPv4 alone, and their receivers read only an IPv4 total
// length; they stay exactly as they are. IPv6 packets and frames of other Ethernet types go in
// frames of type 0x88B5 (IEEE 802's local experimental type), laid out as:
//
//   bytes 0-13   Ethernet header: destination, source, type 0x88B5
//   byte 14      kind
//   byte 15      reserved, 0
//   byte 16 on   the kind's payload (4-byte aligned in the frame, so the first IP header is)
//
// Kind 1, IP aggregate: IPv4 and IPv6 packets back to back, unchanged, each exactly as long as
// its own header says: version 4, the total length (at least 20 and at least 4 x IHL); version
// 6, 40 + the payload length (a payload length of 0, a jumbogram, is not carried). Any other
// version, a length below those minimums or one past the frame's end stops the walk: the
// packets before it are delivered, the rest of the frame is dropped. Zero bytes after the last
// packet are padding (short frames are padded to 60 bytes), not an error. Each packet is
// delivered with the frame's two addresses and type 0x0800 or 0x86DD by its version.
//
// Kind 2, one frame of another type: a 2-byte Ethernet type, then that frame's payload to the
// end of the frame (an ARP packet and its padding, an LLDP frame); delivered as one frame of
// that type with the frame's addresses. The types the other kinds and frames carry (IPv4,
// IPv6, 0x9000, 0x9001, 0x88B5 itself) are never carried this way.
//
// Kind 3, slow down: the receiving end of a link asks its peer to send less for a while, as its
// receive queue backs up. No packet is delivered; the frame is a request, not data:
//   bytes 16-19  packets a second the receiver asks the sender to keep below (big-endian, not 0)
//   bytes 20-21  for how many milliseconds (big-endian, not 0)
//   bytes 22-23  reserved, 0
// then zero padding to the Ethernet minimum. A request whose rate or time is 0 or whose reserved
// bytes are set is ignored; the rest is bounded by whoever takes it (read_pace_request), so that
// a peer cannot stall the link for long. The receive module counts the frame and frees it.
//
// Any other kind, or a reserved byte other than 0, is a frame of another local experiment or
// of a later version of this format: dropped whole.
//
// A flow is one IP version, so its packets keep their order although IPv4 travels in
// 0x9000/0x9001 frames and IPv6 in kind-1 frames.
#pragma once

#include <cstdint>

#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/ethernet.hpp"

constexpr uint16_t ETH_P_AGGREGATE_EXT = 0x88B5;
constexpr uint16_t ETH_P_IPV4_TYPE = 0x0800;
constexpr uint16_t ETH_P_IPV6_TYPE = 0x86DD;

constexpr uint8_t EXT_KIND_IP = 1;     // IPv4 and IPv6 packets back to back
constexpr uint8_t EXT_KIND_FRAME = 2;  // one frame of another Ethernet type
constexpr uint8_t EXT_KIND_PACE = 3;   // slow down: a request to the peer, no packet

// Offsets in the frame's body (the bytes after the Ethernet header).
constexpr uint32_t EXT_OFF_KIND = 0;
constexpr uint32_t EXT_OFF_RESERVED = 1;
constexpr uint32_t EXT_HDR_LEN = 2;  // kind and reserved byte: the payload's offset in the body
// The payload's offset in the frame.
constexpr uint32_t EXT_PAYLOAD_OFFSET = ETH_HLEN + EXT_HDR_LEN;
// Kind 2: the inner Ethernet type, then the inner payload.
constexpr uint32_t EXT_INNER_TYPE_LEN = 2;
// The shortest Ethernet frame, header included and frame check not: shorter ones are padded.
constexpr uint32_t ETH_MIN_FRAME = 60;
// Kind 3: offsets in its payload, and the payload's length.
constexpr uint32_t PACE_OFF_RATE = 0;
constexpr uint32_t PACE_OFF_MS = 4;
constexpr uint32_t PACE_OFF_RESERVED = 6;
constexpr uint32_t PACE_LEN = 8;

// Fixed header lengths.
constexpr uint32_t IPV4_MIN_HDR = 20;
constexpr uint32_t IPV6_HDR = 40;
constexpr uint32_t IPV6_OFF_PAYLOAD_LEN = 4;
constexpr uint32_t IPV6_OFF_NEXT_HDR = 6;
constexpr uint32_t IPV6_OFF_SADDR = 8;
constexpr uint32_t IPV6_OFF_DADDR = 24;

// Why no packet was found where one should begin.
enum class ip_len_status : uint8_t {
    ok,
    bad_version,   // neither 4 nor 6 (the zero bytes of padding among them)
    short_length,  // IPv4 total length below 20 or below 4 x IHL
    jumbogram,     // IPv6 payload length 0
    past_end,      // longer than the bytes left, or fewer left than its length field needs
};
constexpr uint32_t IP_LEN_STATUS_COUNT = uint32_t(ip_len_status::past_end) + 1;

// A short lower-case phrase for logs and tools: "bad version", "length past the end", ...
const char *ip_len_status_name(ip_len_status status);

// The length of the IP packet at p, of which avail bytes may be read, by its version's rule
// above; *len is set only when the result is ok. Reads only bytes below p + avail. Inline: the
// receive loop asks it for every packet (out of line it cost a fifth of the small-packet
// receive rate).
inline ip_len_status get_ip_packet_len(const uint8_t *p, uint32_t avail, uint32_t *len) {
    if (avail == 0) return ip_len_status::past_end;
    uint32_t total;
    switch (ip_version(p)) {
        case 4:
            if (avail < IP_OFF_TOTLEN + 2) return ip_len_status::past_end;
            total = load_be16(p + IP_OFF_TOTLEN);
            if (total < IPV4_MIN_HDR || total < ip_header_len(p))
                return ip_len_status::short_length;
            break;
        case 6: {
            if (avail < IPV6_OFF_PAYLOAD_LEN + 2) return ip_len_status::past_end;
            const uint32_t payload = load_be16(p + IPV6_OFF_PAYLOAD_LEN);
            if (payload == 0) return ip_len_status::jumbogram;
            total = IPV6_HDR + payload;
            break;
        }
        default:
            return ip_len_status::bad_version;
    }
    if (total > avail) return ip_len_status::past_end;
    *len = total;
    return ip_len_status::ok;
}

// True when the n bytes at p are all 0 (n = 0 included): the padding of a short frame.
bool is_zero_padding(const uint8_t *p, uint32_t n);

// The Ethernet type a packet of kind 1 is delivered with: 0x86DD for version 6, else 0x0800.
inline uint16_t ip_packet_ethertype(const uint8_t *packet) {
    return ip_version(packet) == 6 ? ETH_P_IPV6_TYPE : ETH_P_IPV4_TYPE;
}

// False for the types kind 2 never carries: 0x0800, 0x86DD, 0x9000, 0x9001 and 0x88B5.
bool is_carried_inner_type(uint16_t type);

// --- Receiving: what a frame's body is -----------------------------------------------------

enum class ext_frame_status : uint8_t {
    ip_aggregate,    // kind 1: packets from body + EXT_HDR_LEN on
    other_frame,     // kind 2: *inner_type, payload from body + EXT_HDR_LEN + 2 on
    pace_request,    // kind 3: a request to slow down (read_pace_request), no packet
    too_short,       // no kind and reserved byte, kind 2 without its inner type, kind 3 cut short
    unknown_kind,    // a kind other than 1, 2 and 3
    reserved_set,    // the reserved byte is not 0
    forbidden_type,  // kind 2 of a type it never carries (*inner_type set)
};

// Reads the body (len bytes after the Ethernet header) of a 0x88B5 frame. *inner_type is set
// for kind 2 only. A reserved byte set is reported before the kind is looked at.
ext_frame_status read_ext_frame(const uint8_t *body, uint32_t len, uint16_t *inner_type);

// --- Sending -------------------------------------------------------------------------------

// An open kind-1 frame in a caller's buffer. The caller writes the Ethernet header (bytes
// 0-13) itself, before or after the packets.
struct ip_frame_builder {
    uint8_t *frame;     // the frame's first byte
    uint32_t max_size;  // bytes after the Ethernet header the frame may hold
    uint32_t size;      // bytes after the Ethernet header written (the kind byte on)
    uint32_t pcount;    // packets appended
};

// Opens a kind-1 frame in buf: writes the kind and reserved bytes, no packet yet.
// REQUIRES: buf holds ETH_HLEN + max_size bytes. Returns 0 (nothing written) when max_size
// cannot hold the kind and reserved bytes.
int start_ip_frame(ip_frame_builder *b, uint8_t *buf, uint32_t max_size);

enum class ip_append : uint8_t {
    added,    // copied; size and pcount grew
    full,     // fits an empty frame but not what is left of this one
    too_big,  // longer than an empty frame of max_size holds
    refused,  // not a packet kind 1 carries: *why says what it is
};

// Appends the IP packet at packet, of which the caller holds avail bytes, when it is one that
// the walk reads back as it is (get_ip_packet_len ok) and fits. Bytes after its own length
// are not copied. *why, when given, is set to get_ip_packet_len's result.
ip_append append_ip_packet(ip_frame_builder *b, const uint8_t *packet, uint32_t avail,
                           ip_len_status *why = nullptr);

// The frame's length so far, Ethernet header included.
inline uint32_t get_ip_frame_len(const ip_frame_builder *b) {
    return ETH_HLEN + b->size;
}

// Writes a kind-2 frame's body into buf (the Ethernet header, bytes 0-13, is the caller's):
// the kind, the reserved byte, inner_type and the len payload bytes. Returns the frame's
// length, Ethernet header included, or 0 (nothing written) when inner_type is one kind 2
// never carries or the body is longer than max_size. REQUIRES: buf holds ETH_HLEN + max_size
// bytes.
uint32_t build_other_frame(uint8_t *buf, uint32_t max_size, uint16_t inner_type,
                           const uint8_t *payload, uint32_t len);

// What a kind-3 frame asks: keep below packets_per_s for duration_ms.
struct pace_request {
    uint32_t packets_per_s;
    uint32_t duration_ms;
    bool operator==(const pace_request &) const = default;
};
// The bounds a request taken from the wire is held to: no slower than PACE_MIN_RATE, for no
// longer than PACE_MAX_MS, whatever the frame says (a peer gone wrong cannot stall the link).
constexpr uint32_t PACE_MIN_RATE = 1000;
constexpr uint32_t PACE_MAX_MS = 1000;

// Reads the request of a kind-3 frame's body (len bytes after the Ethernet header; the kind
// byte is not looked at). False, *out untouched, when the body is too short, the reserved
// bytes are set, or the rate or the time is 0; otherwise *out is the request within the bounds.
bool read_pace_request(const uint8_t *body, uint32_t len, pace_request *out);

// Writes a kind-3 frame's body into buf (the Ethernet header, bytes 0-13, is the caller's) and
// zero padding to the Ethernet minimum. Returns the frame's length, Ethernet header included.
// REQUIRES: buf holds ETH_MIN_FRAME bytes.
uint32_t build_pace_frame(uint8_t *buf, const pace_request &request);

// Writes an Ethernet header: destination, source, type.
void write_eth_header(uint8_t *frame, const uint8_t dst[ETH_ALEN], const uint8_t src[ETH_ALEN],
                      uint16_t type);
