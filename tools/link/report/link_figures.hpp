// SPDX-License-Identifier: BSD-3-Clause
// The link's counters: one per outcome, as a table (counter_table.hpp). Each sender lane and
// each receive thread counts into a slot of its own.
#pragma once

#include <cstdint>
#include <iterator>

#include "tools/link/report/counter_table.hpp"
#include "tools/link/send/flow_queue.hpp"

// One thread's counts. Every tally but the histogram has its row in LINK_COUNTERS.
struct link_counts {
    // Sending.
    tally frames_sent;           // aggregate frames: 0x9000, 0x9001, 0x88B5 of kind 1
    tally plain_frames_refused;  // frames of one packet the compressor refused
    tally packets_sent;          // IPv4 and IPv6
    tally ipv6_packets_sent;     // of them
    tally other_frames_sent;     // frames of other types (ARP), each alone in kind 2
    tally packet_bytes_sent;     // IP bytes of the packets sent
    tally record_bytes_sent;     // bytes they took in frames, Ethernet headers not counted
    tally super_packets_read;    // TCP super-packets read from the tap and cut into segments
    tally segments_cut;          // the segments cut from them
    // Frames the send loop closed and sent while the device was idle, after their hold if any,
    // and their packets; the rest went while the device was busy, or closed full.
    tally frames_sent_idle;
    tally packets_sent_idle;
    tally adaptive_hold_us;     // the adaptive hold the last of those had (a level)
    tally device_busy;          // frames the device could not take at once and that waited
    tally pace_requests_taken;  // requests to slow down (kind 3) taken from the peer
    // The packets that left the senders' flow queues, and the sum of their waits.
    tally sojourn_packets;
    tally sojourn_ns;

    // Receiving.
    tally frames_received;
    tally packets_received;  // delivered by the handlers and written into the tap
    tally frames_without_packet;
    tally super_packets_written;  // coalesced TCP and UDP super-packets written into the tap
    tally segments_coalesced;     // the segments they carried
    tally pace_requests_sent;     // requests to slow down sent as the receive queue backed up

    // Drops, by place and reason.
    tally drop_tap_queue;       // packets the tap's own queue dropped (its tx_dropped, a level)
    tally drop_queue_sojourn;   // packets the flow queue dropped for their wait
    tally drop_queue_full;      // packets the flow queue dropped over its limit
    tally drop_device_queue;    // packets of frames lost in the device's queue
    tally drop_rx_socket;       // frames the receive sockets' queues dropped (kernel count)
    tally drop_not_ipv4;        // read from the tap, not IPv4, with ipv4_only
    tally drop_not_carried;     // read from the tap, of a type no kind-2 frame carries
    tally drop_malformed;       // IP whose header or length cannot be carried
    tally drop_no_such_peer;    // read from the tap for a destination that is no peer
    tally drop_send_failed;     // packets of frames the device refused
    tally drop_no_buffer;       // no frame buffer for a packet read or a frame received
    tally drop_tap_write;       // delivered packets the tap refused
    tally drop_tap_read;        // tap reads whose offload header or super-packet was bad
    tally drop_frame_oversize;  // received frames larger than the device's MTU
    tally drop_not_from_peer;   // received frames from a host that is no peer

    // The waits of the packets counted in sojourn_packets, by bucket (sojourn_bucket): read as
    // their p99.
    tally sojourn[SOJOURN_BUCKETS];
};

using link_row = counter_row<link_counts>;

// In the order the views show them, group by group.
inline constexpr link_row LINK_COUNTERS[] = {
    {&link_counts::frames_sent, "sent", "frames", figure_kind::counter, "Frames sent"},
    {&link_counts::packets_sent, "sent", "packets", figure_kind::counter,
     "Packets sent, IPv4 and IPv6"},
    {&link_counts::ipv6_packets_sent, "sent", "ipv6_packets", figure_kind::counter,
     "IPv6 packets sent (in 0x88B5 frames)"},
    {&link_counts::other_frames_sent, "sent", "other_frames", figure_kind::counter,
     "Frames of other types (ARP) sent, each alone in a 0x88B5 frame"},
    {&link_counts::packet_bytes_sent, "sent", "packet_bytes", figure_kind::counter,
     "IP bytes of the packets sent"},
    {&link_counts::record_bytes_sent, "sent", "record_bytes", figure_kind::counter,
     "Bytes the packets sent took in frames, Ethernet headers not counted"},
    {&link_counts::plain_frames_refused, "sent", "plain_frames", figure_kind::counter,
     "Frames of one packet sent plain because the compressor refused it"},
    {&link_counts::super_packets_read, "sent", "super_packets", figure_kind::counter,
     "TCP super-packets read from the tap and cut into segments"},
    {&link_counts::segments_cut, "sent", "segments_cut", figure_kind::counter,
     "Segments cut from those super-packets"},
    {&link_counts::frames_received, "received", "frames", figure_kind::counter,
     "Frames from the peers handed to the receive module"},
    {&link_counts::packets_received, "received", "packets", figure_kind::counter,
     "Packets received and written into the tap, frames of other types (ARP) among them"},
    {&link_counts::frames_without_packet, "received", "empty_frames", figure_kind::counter,
     "Frames received that delivered no packet"},
    {&link_counts::super_packets_written, "received", "super_packets", figure_kind::counter,
     "Coalesced TCP and UDP super-packets written into the tap"},
    {&link_counts::segments_coalesced, "received", "segments_coalesced", figure_kind::counter,
     "Segments coalesced into those"},
    {&link_counts::frames_sent_idle, "hold", "idle_frames", figure_kind::counter,
     "Frames sent while the device was idle, after their hold if any"},
    {&link_counts::packets_sent_idle, "hold", "idle_packets", figure_kind::counter,
     "Packets of the frames sent while the device was idle"},
    {&link_counts::adaptive_hold_us, "hold", "adaptive_us", figure_kind::gauge,
     "The adaptive hold of the last frame sent while idle (the longest of the lanes')",
     combine::largest},
    {&link_counts::pace_requests_sent, "pace", "requests_sent", figure_kind::counter,
     "Requests to slow down sent to the peer as the receive queue backed up"},
    {&link_counts::pace_requests_taken, "pace", "requests_taken", figure_kind::counter,
     "Requests to slow down taken from the peer"},
    {&link_counts::device_busy, "queue", "device_busy", figure_kind::counter,
     "Frames the device could not take at once and that waited for it"},
    {&link_counts::sojourn_packets, "queue", "sojourn_packets", figure_kind::counter,
     "Packets that left the sender's flow queue"},
    {&link_counts::sojourn_ns, "queue", "sojourn_ns", figure_kind::counter,
     "The sum of the waits of those packets, in nanoseconds"},
    {&link_counts::drop_tap_queue, "drops", "tap_queue", figure_kind::counter,
     "Packets the tap's queue dropped: the host routed them in faster than the link took them",
     combine::largest},
    {&link_counts::drop_queue_sojourn, "drops", "queue_sojourn", figure_kind::counter,
     "Packets the flow queue dropped for their wait"},
    {&link_counts::drop_queue_full, "drops", "queue_full", figure_kind::counter,
     "Packets the flow queue dropped over its limit"},
    {&link_counts::drop_device_queue, "drops", "device_queue", figure_kind::counter,
     "Packets of frames lost in the device's queue"},
    {&link_counts::drop_rx_socket, "drops", "receive_socket_frames", figure_kind::counter,
     "Frames the receive socket's queue dropped"},
    {&link_counts::drop_not_ipv4, "drops", "not_ipv4", figure_kind::counter,
     "Packets read from the tap that are not IPv4, with --ipv4-only"},
    {&link_counts::drop_not_carried, "drops", "not_carried", figure_kind::counter,
     "Frames read from the tap of a type no frame carries"},
    {&link_counts::drop_malformed, "drops", "malformed", figure_kind::counter,
     "Packets read from the tap whose header or length cannot be carried"},
    {&link_counts::drop_no_such_peer, "drops", "no_such_peer", figure_kind::counter,
     "Packets read from the tap for a destination that is no peer"},
    {&link_counts::drop_send_failed, "drops", "send_failed", figure_kind::counter,
     "Packets of frames the device refused"},
    {&link_counts::drop_no_buffer, "drops", "no_buffer", figure_kind::counter,
     "Packets read or frames received with no buffer to hold them"},
    {&link_counts::drop_tap_write, "drops", "tap_write", figure_kind::counter,
     "Delivered packets the tap refused"},
    {&link_counts::drop_tap_read, "drops", "tap_read", figure_kind::counter,
     "Tap reads whose offload header or super-packet was bad"},
    {&link_counts::drop_frame_oversize, "drops", "frame_oversize", figure_kind::counter,
     "Received frames larger than the device's MTU"},
    {&link_counts::drop_not_from_peer, "drops", "not_from_peer", figure_kind::counter,
     "Received frames from a host that is no peer"},
};

static_assert(sizeof(link_counts) == (std::size(LINK_COUNTERS) + SOJOURN_BUCKETS) * sizeof(tally),
              "every tally of link_counts but the histogram needs its row in LINK_COUNTERS");

// The link's figures: a slot for each thread that counts (counter_slots).
struct link_figures : counter_slots<link_counts> {
    using counter_slots::counter_slots;
};

// The wait in the senders' flow queues: mean and p99, in microseconds (0 when none left).
double sojourn_mean_us(const link_figures &f);
uint64_t sojourn_p99_us(const link_figures &f);
