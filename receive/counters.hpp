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
    uint64_t packets_delivered;  // buffers handed to netif_rx: IPv4, IPv6, other frames
    // Frames whose walk stopped at bytes that are not zero padding (a record or packet cut
    // short, stray bytes, a bogus length in the middle of a frame) without failing to decode or
    // to allocate; zero padding of 20 bytes or more is a bogus length too, but not this.
    uint64_t trailing_bytes;
    // Frames of type 0x88B5, and those refused whole, by reason. (Set to 0 by default, so
    // that a list of the counters above still initialises the whole.)
    uint64_t ext_frames = 0;          // frames handed to the 0x88B5 handler
    uint64_t ext_too_short = 0;       // too short for the kind and reserved byte, or kind 2's type
    uint64_t ext_unknown_kind = 0;    // a kind other than 1 (IP aggregate) and 2 (another type)
    uint64_t ext_reserved_set = 0;    // the reserved byte not 0
    uint64_t ext_forbidden_type = 0;  // kind 2 of a type it never carries (IP, the aggregate types)
    // Kind-1 walks stopped before the frame's end (the packets before delivered), by reason.
    uint64_t ext_bad_version = 0;   // an IP version other than 4 and 6, where no padding follows
    uint64_t ext_short_length = 0;  // an IPv4 total length below 20 or below 4 x IHL
    uint64_t ext_jumbogram = 0;     // an IPv6 payload length of 0
    uint64_t ext_past_end = 0;      // a packet longer than the rest of the frame
    // Of packets_delivered: IPv6 packets, and frames of another type (kind 2).
    uint64_t ipv6_delivered = 0;
    uint64_t other_frames_delivered = 0;
    // Requests to slow down (kind 3): read by the link itself, no packet; not a refusal.
    uint64_t ext_pace_requests = 0;

    bool operator==(const deagr_counters &) const = default;
};

// The counts since the program started, summed over every thread that received.
deagr_counters deagr_get_counters();

// The calling thread's frames and records refused so far, for every reason (the counters from
// not_ether to ext_past_end but the frame counts): the change across a call of a handler tells
// whether it refused any of its frame.
uint64_t deagr_thread_refusals();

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
    ext_frame,
    ext_too_short,
    ext_unknown_kind,
    ext_reserved_set,
    ext_forbidden_type,
    ext_bad_version,
    ext_short_length,
    ext_jumbogram,
    ext_past_end,
    ipv6_delivered,
    ext_pace_request,
    other_frame_delivered,  // last: the count of events follows from it
};
void deagr_count(deagr_event event, uint64_t n = 1);
