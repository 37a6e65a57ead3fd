// SPDX-License-Identifier: BSD-3-Clause
// The stats command: compress a capture in memory as `compress` would, decompress every frame
// through the receive module, compare, and report what aggregation saves on the wire.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tools/capture.hpp"
#include "tools/codec_builder.hpp"

// Bytes a frame of len bytes takes on an Ethernet wire: padded to 60, plus preamble, gap and
// frame check.
constexpr uint64_t wire_bytes(uint64_t len) {
    return (len < 60 ? 60 : len) + 24;
}

// Why a rebuilt packet differs from the original, or "" when they are identical. The format
// rebuilds some fields: the IPv4, TCP and UDP checksums, the acknowledgement number without
// ACK and the urgent pointer without URG; a difference anywhere else is "other bytes".
std::string difference_reason(std::span<const uint8_t> original, std::span<const uint8_t> rebuilt);

struct round_trip {
    uint64_t identical = 0;
    uint64_t differing = 0;
    uint64_t lost = 0;
    std::map<std::string, uint64_t> why;  // differing packets by reason
};

struct mode_figures {
    frame_mode mode;
    uint64_t frames = 0;
    uint64_t aggregated = 0;  // packets carried in frames
    uint32_t largest = 0;     // packets in the fullest frame
    uint64_t passed = 0;      // records written unchanged
    uint64_t skipped = 0;     // records of a link without Ethernet headers that are not carried
    uint64_t bytes_out = 0;
    uint64_t wire_out = 0;
    round_trip trip;
};

struct stats_report {
    std::string file;
    uint64_t packets = 0;  // input records
    uint64_t bytes = 0;    // their original lengths
    uint64_t wire_in = 0;  // what they take on an Ethernet wire (link headers made Ethernet)
    std::vector<mode_figures> modes;
};

// Reads the capture once, framing it in every mode given at the same time.
stats_report collect_stats(capture_reader &reader, const std::vector<frame_mode> &modes,
                           const frame_settings &settings);

void print_stats_table(const stats_report &report, FILE *out);
void print_stats_json(const stats_report &report, FILE *out);
