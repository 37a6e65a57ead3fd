// SPDX-License-Identifier: BSD-3-Clause
// The show command: a listing of the aggregate frames of a capture, one line per frame and,
// verbose, one per record, or one JSON object per frame. Each frame is walked with the codec's
// own decoder and stops where the receive module would stop, saying why.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/capture.hpp"
#include "tools/receive_session.hpp"

// The rebuilt packet's headers, as far as its bytes hold them; for a kind-2 0x88B5 frame, its
// type and length.
struct packet_summary {
    uint16_t ethertype = 0x0800;  // 0x0800, 0x86DD, or the type of the frame carried
    std::string src, dst;         // dotted quads, IPv6 text
    uint8_t proto = 0;            // IPv4 protocol, IPv6 upper-layer header after the extensions
    std::optional<uint16_t> sport, dport;  // TCP and UDP, when the header is there
    bool fragment = false;
    uint32_t length = 0;  // IPv4 total length, 40 + IPv6 payload length, the frame's bytes
};

struct shown_record {
    uint32_t offset;               // in the frame, after the Ethernet header
    uint32_t length;               // frame bytes the record or packet takes
    std::optional<uint16_t> word;  // the record word, in 0x9001 frames
    bool coded = false;            // payload coded by the predictor
    packet_summary packet;
};

enum class frame_end {
    complete,  // the records took every byte
    padding,   // only zero bytes after the last record
    stopped,   // the receive module would stop before the end
};

struct shown_frame {
    std::vector<uint16_t> vlans;  // VLAN IDs of the 802.1Q/802.1ad tags, outermost first
    uint16_t ethertype = 0;       // after the tags
    uint32_t captured = 0, original = 0;
    bool aggregate = false;
    std::optional<ext_frame_status> ext;  // 0x88B5 frames: the kind, or why refused whole
    std::vector<shown_record> records;
    frame_end end = frame_end::complete;
    uint32_t end_offset = 0;  // where the walk stopped, after the Ethernet header and tags
    std::string reason;       // for padding and stopped
};

// "SADDR|DADDR|NOCSUM": the record flags by name, in bit order; "-" for none.
std::string flag_names(uint32_t flags);
// One line: "192.0.2.1 > 192.0.2.2 TCP 40001 > 5001 len 152"; "ARP len 28" for a frame of
// another type.
std::string summary_line(const packet_summary &p);
// The packet (or frame, of another type) delivered with this Ethernet type.
packet_summary summarize(std::span<const uint8_t> ip, uint16_t ethertype = 0x0800);

// The frame's records, walked by `walker` as the receive module gets the frame (untagged, as
// `decompress` hands it over); a frame that is no aggregate frame has none.
shown_frame inspect_frame(frame_walker &walker, std::span<const uint8_t> frame, uint32_t orig_len);

struct show_options {
    bool verbose = false;
    bool json = false;
};

// Lists every frame of an Ethernet capture on `out`; returns the frames that stopped early.
uint64_t show_capture(capture_reader &reader, const show_options &options, FILE *out);
