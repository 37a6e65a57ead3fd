// SPDX-License-Identifier: BSD-3-Clause
// The link's counters: one per outcome, updated by the sender and the receive threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "receive/counters.hpp"
#include "tools/link/send/flow_queue.hpp"

struct link_figures {
    using counter = std::atomic<uint64_t>;

    // Sending.
    counter frames_sent{0};           // aggregate frames: 0x9000, 0x9001, 0x88B5 of kind 1
    counter plain_frames_refused{0};  // frames of one packet the compressor refused
    counter packets_sent{0};          // IPv4 and IPv6
    counter ipv6_packets_sent{0};     // of them
    counter other_frames_sent{0};     // frames of other types (ARP), each alone in kind 2
    counter packet_bytes_sent{0};     // IP bytes of the packets sent
    counter record_bytes_sent{0};     // bytes they took in frames, Ethernet headers not counted
    counter device_busy{0};           // frames the device could not take at once and that waited
    counter device_queue_bytes{0};    // bytes last seen in the device's queue (SIOCOUTQ)
    counter super_packets_read{0};    // TCP super-packets read from the tap and cut into segments
    counter segments_cut{0};          // the segments cut from them
    // Frames the send loop closed and sent while the device was idle, after their hold if any,
    // and their packets; the rest went while the device was busy, or closed full.
    counter frames_sent_idle{0};
    counter packets_sent_idle{0};
    counter adaptive_hold_ns{0};  // the adaptive hold the last of those had (a level)
    // The wait of the packets that left the senders' flow queues: how many, the sum, and how
    // many in each bucket of time (sojourn_bucket).
    counter sojourn_packets{0};
    counter sojourn_ns{0};
    counter sojourn[SOJOURN_BUCKETS] = {};

    // Receiving.
    counter frames_received{0};
    counter packets_received{0};  // delivered by the handlers and written into the tap
    counter frames_without_packet{0};
    counter super_packets_written{0};  // coalesced TCP and UDP super-packets written into the tap
    counter segments_coalesced{0};     // the segments they carried

    // Drops, by place and reason.
    counter drop_tap_queue{0};       // packets the tap's own queue dropped (its tx_dropped)
    counter drop_rx_socket{0};       // frames the receive sockets' queues dropped (kernel count)
    counter drop_device_queue{0};    // packets of frames lost in the device's queue
    counter drop_queue_sojourn{0};   // packets the flow queue dropped for their wait
    counter drop_queue_full{0};      // packets the flow queue dropped over its limit
    counter drop_not_ipv4{0};        // read from the tap, not IPv4, with ipv4_only
    counter drop_not_carried{0};     // read from the tap, of a type no kind-2 frame carries
    counter drop_malformed{0};       // IP whose header or length cannot be carried
    counter drop_send_failed{0};     // packets of frames the device refused
    counter drop_no_buffer{0};       // no frame buffer for a packet read or a frame received
    counter drop_tap_write{0};       // delivered packets the tap refused
    counter drop_tap_read{0};        // tap reads whose offload header or super-packet was bad
    counter drop_frame_oversize{0};  // received frames larger than the device's MTU
    counter drop_not_from_peer{0};   // received frames from a host that is no peer
    counter drop_no_such_peer{0};    // read from the tap for a destination that is no peer
};

// The wait in the senders' flow queues: mean and p99, in microseconds (0 when none left).
double sojourn_mean_us(const link_figures &f);
uint64_t sojourn_p99_us(const link_figures &f);

// Writes the figures, with the receive module's rejections by reason, to out, one line each.
void print_link_figures(const link_figures &f, const deagr_counters &c, std::FILE *out);
