// SPDX-License-Identifier: BSD-3-Clause
// Why a capture record was not aggregated, or why its record carries its TCP/UDP checksum, in
// the words `stats` shows, so that a user can act on them. What the compressor refused is told
// as compress_packet reports it; the rest is found by looking at the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/capture.hpp"
#include "tools/codec_builder.hpp"

enum class refusal {
    not_ip,              // another Ethernet type (ARP, LLDP, ...), or IP version not 4 or 6
    multicast,           // broadcast or multicast destination address
    cut_short,           // the capture's snap length cut the packet
    too_long,            // total length over 1500 (a TSO/GRO segment)
    bad_length,          // IHL below 5, or a total length below 20 or below the headers
    fragment,            // a TCP/UDP fragment, in a mode that compresses headers
    ip_checksum,         // IPv4 header checksum not the one a receiver computes
    udp_length,          // UDP length field other than total length - 4*IHL
    ack_without_ack,     // TCP acknowledgement number set without ACK
    urgent_without_urg,  // TCP urgent pointer set without URG
    no_room,             // the record does not fit a frame of --max-size
    jumbogram,           // an IPv6 payload length of 0, which no frame carries
    unknown,             // last: REFUSAL_KINDS counts up to it
};
constexpr size_t REFUSAL_KINDS = size_t(refusal::unknown) + 1;

// A sentence for the user: what the packet is and, where there is one, what to do about it.
const char *refusal_text(refusal why);
// A stable name for scripts (stats --json): "not_ip", "ip_checksum", ...
const char *refusal_key(refusal why);

// For a record that is no candidate for aggregation (view_record found no packet).
refusal why_not_candidate(link_type link, std::span<const uint8_t> bytes, uint32_t orig_len);

// For a candidate packet (bytes from its IP header on, as captured) that an empty frame of
// this mode and maximum size refused: compress_packet's reason for IPv4 (the packet is offered
// to such a frame), the 0x88B5 frame's length rule for IPv6.
refusal why_refused(std::span<const uint8_t> packet, uint32_t orig_packet_len, frame_mode mode,
                    uint32_t max_size);

enum class carried_checksum {
    none,          // the receiver computes the same checksum: the record leaves it out
    not_valid,     // the capture holds a checksum the packet does not sum to
    udp_zero,      // UDP "no checksum" (0), which a receiver would fill in
    tcp_all_ones,  // TCP 0xFFFF where 0 is computed: valid, but rebuilt as 0 (last)
};
constexpr size_t CARRIED_CHECKSUM_KINDS = size_t(carried_checksum::tcp_all_ones) + 1;

const char *carried_checksum_text(carried_checksum why);
const char *carried_checksum_key(carried_checksum why);

// Why a header-mode record of this packet (a whole TCP or UDP datagram) must carry its TCP or
// UDP checksum; none for other packets.
carried_checksum why_checksum_carried(std::span<const uint8_t> packet);
