// SPDX-License-Identifier: BSD-3-Clause
// The stats command: compress a capture in memory as `compress` would, decompress every frame
// through the receive module, compare, and report what aggregation saves on the wire of the
// user's link and what delay it adds; over one setting per mode or a sweep of windows and sizes.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tools/capture.hpp"
#include "tools/codec_builder.hpp"
#include "tools/refusal.hpp"

// What every frame costs on Ethernet besides its bytes: preamble and start delimiter (8), frame
// check (4) and the inter-frame gap (12).
constexpr uint32_t ETHERNET_FRAME_OVERHEAD = 24;
// Frames shorter than this are padded to it (frame check not counted).
constexpr uint64_t MIN_FRAME = 60;

// Byte-times a frame of len bytes takes on a link with this per-frame overhead.
constexpr uint64_t wire_bytes(uint64_t len, uint64_t overhead = ETHERNET_FRAME_OVERHEAD) {
    return (len < MIN_FRAME ? MIN_FRAME : len) + overhead;
}

// Why a rebuilt packet differs from the original, or "" when they are identical. The format
// rebuilds some fields: the IPv4, TCP and UDP checksums, the acknowledgement number without
// ACK and the urgent pointer without URG; a difference anywhere else is "other bytes".
std::string difference_reason(std::span<const uint8_t> original, std::span<const uint8_t> rebuilt);

// Counts of delays in nanoseconds, in buckets no wider than 1/128 of their value (exact below
// 128 ns), so that a percentile is within 1% whatever the number of packets.
class delay_histogram {
  public:
    void add(uint64_t ns);
    uint64_t count() const { return count_; }
    uint64_t max_ns() const { return max_; }
    double mean_ns() const { return count_ == 0 ? 0.0 : double(sum_) / double(count_); }
    // The smallest bucket bound at or above the q-quantile (0 < q <= 1), never above the
    // maximum; 0 when empty.
    uint64_t percentile_ns(double q) const;

  private:
    std::vector<uint64_t> buckets_;
    uint64_t count_ = 0, max_ = 0;
    uint64_t sum_ = 0;  // 584 years of delay before it wraps
};

struct round_trip {
    uint64_t identical = 0;
    uint64_t differing = 0;
    uint64_t lost = 0;
    std::map<std::string, uint64_t> why;  // differing packets by reason
};

// The framing settings of one run.
struct run_spec {
    frame_mode mode;
    int64_t window_us;
    uint32_t max_size;
};

struct mode_figures {
    run_spec run;
    uint64_t frames = 0;
    uint64_t aggregated = 0;       // packets carried in frames
    uint64_t aggregated_ipv6 = 0;  // of those, IPv6 packets (in 0x88B5 frames)
    uint32_t largest = 0;          // packets in the fullest frame
    uint64_t not_aggregated = 0;   // records written as they were
    uint64_t bytes_out = 0;
    uint64_t wire_out = 0;
    round_trip trip;
    delay_histogram delay;  // of the aggregated packets: their frame's close time minus theirs
    std::array<uint64_t, REFUSAL_KINDS> not_aggregated_why{};  // by reason
    uint64_t checksum_carried = 0;  // packets whose record carries their TCP/UDP checksum
    std::array<uint64_t, CARRIED_CHECKSUM_KINDS> checksum_carried_why{};
};

struct stats_report {
    std::string file;
    uint32_t frame_overhead = ETHERNET_FRAME_OVERHEAD;
    bool sweep = false;
    uint64_t packets = 0;  // input records
    uint64_t bytes = 0;    // their original lengths
    uint64_t wire_in = 0;  // what they take on the link, each as an Ethernet frame of its own
    std::vector<mode_figures> modes;  // one per run, in the order asked
};

// One run per mode with the settings' window and maximum size.
std::vector<run_spec> runs_of(const std::vector<frame_mode> &modes, const frame_settings &settings);
// Every window with every size, for each mode.
std::vector<run_spec> sweep_runs(const std::vector<frame_mode> &modes,
                                 const std::vector<int64_t> &windows_us,
                                 const std::vector<uint32_t> &max_sizes);

// Reads the capture once, framing it in every run at the same time. The settings give the
// maximum packets per frame and the addresses of input without them.
stats_report collect_stats(capture_reader &reader, const std::vector<run_spec> &runs,
                           const frame_settings &settings,
                           uint32_t frame_overhead = ETHERNET_FRAME_OVERHEAD);

void print_stats_table(const stats_report &report, FILE *out);
void print_stats_json(const stats_report &report, FILE *out);
