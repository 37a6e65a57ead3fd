// SPDX-License-Identifier: BSD-3-Clause
// The receive module's counters: one per outcome, in the manner of the kernel's per-protocol
// statistics, for whoever reports figures (the link, the capture tools) to read instead of the
// log.
//
// Each thread counts into a block of its own, so the receive path writes no cache line that
// another thread writes; a read sums the blocks of the running threads and the totals that
// ended threads left behind.
#pragma once

#include <cstdint>

struct deagr_counters {
    uint64_t plain_frames;       // frames handed to the 0x9000 handler
    uint64_t compressed_frames;  // frames handed to the 0x9001 handler
    uint64_t not_ether;          // frames refused: not from an Ethernet device
    uint64_t not_for_host;       // frames refused: not addressed to this host (not PACKET_HOST)
    uint64_t bogus_length;       // plain frames whose walk stopped at a total length below 20
    uint64_t alloc_failures;     // packet buffers that could not be had
    uint64_t decode_failures;    // records that did not decode (their frame ended there)
    uint64_t packets_delivered;  // packets handed to netif_rx
    // Frames whose walk stopped at bytes that are not zero padding (a record or packet cut
    // short, stray bytes, a bogus length in the middle of a frame) without failing to decode or
    // to allocate; zero padding of 20 bytes or more is a bogus length too, but not this.
    uint64_t trailing_bytes;

    bool operator==(const deagr_counters &) const = default;
};

// The counts since the program started, summed over every thread that received.
deagr_counters deagr_get_counters();

// What the handlers count with. Each adds one (or n) to the calling thread's block.
enum class deagr_event {
    plain_frame,
    compressed_frame,
    not_ether,
    not_for_host,
    bogus_length,
    alloc_failure,
    decode_failure,
    packet_delivered,
    trailing_bytes,
};
void deagr_count(deagr_event event, uint64_t n = 1);
