// SPDX-License-Identifier: BSD-3-Clause
// What the link counts for each of its peers, beside the link's own figures: the send half
// counts what it framed for the peer, the receive threads what came from it. One object per
// peer, with a slot for each thread that counts (counter_table.hpp), numbered as the link's.
#pragma once

#include <cstdint>
#include <iterator>

#include "tools/link/report/counter_table.hpp"

// One thread's counts for one peer. Every tally but the time of the last frame has its row in
// PEER_COUNTERS.
struct peer_counts {
    // Sending to the peer.
    tally frames_sent;        // aggregate frames handed to the device for it
    tally packets_sent;       // IP packets in them
    tally packet_bytes_sent;  // IP bytes of those packets
    tally record_bytes_sent;  // bytes they took in frames, Ethernet headers not counted
    tally other_frames_sent;  // frames of other types (ARP), each alone in a kind-2 frame
    tally drops_sent;         // packets for the peer lost before or in the device

    // Receiving from the peer.
    tally frames_received;
    tally packets_received;  // the handlers delivered from its frames
    tally frames_rejected;   // frames from it the receive module rejected in whole or part

    // Monotonic time (link_clock's monotonic_ns) of the latest frame received from the peer;
    // 0 until the first. Shown as the time since (last_frame_s).
    tally last_frame_ns;
};

using peer_row = counter_row<peer_counts>;

inline constexpr peer_row PEER_COUNTERS[] = {
    {&peer_counts::frames_sent, "sent", "frames", figure_kind::counter, "Frames sent to the peer"},
    {&peer_counts::packets_sent, "sent", "packets", figure_kind::counter,
     "Packets sent to the peer, IPv4 and IPv6"},
    {&peer_counts::packet_bytes_sent, "sent", "packet_bytes", figure_kind::counter,
     "IP bytes of the packets sent to the peer"},
    {&peer_counts::record_bytes_sent, "sent", "record_bytes", figure_kind::counter,
     "Bytes the packets sent to the peer took in frames, Ethernet headers not counted"},
    {&peer_counts::other_frames_sent, "sent", "other_frames", figure_kind::counter,
     "Frames of other types (ARP) sent to the peer"},
    {&peer_counts::drops_sent, "sent", "dropped", figure_kind::counter,
     "Packets for the peer lost before or in the device"},
    {&peer_counts::frames_received, "received", "frames", figure_kind::counter,
     "Frames received from the peer"},
    {&peer_counts::packets_received, "received", "packets", figure_kind::counter,
     "Packets the receive module delivered from the peer's frames"},
    {&peer_counts::frames_rejected, "received", "rejected_frames", figure_kind::counter,
     "Frames from the peer the receive module rejected in whole or in part"},
};

static_assert(sizeof(peer_counts) == (std::size(PEER_COUNTERS) + 1) * sizeof(tally),
              "every tally of peer_counts but last_frame_ns needs its row in PEER_COUNTERS");

// Every thread the link may count with: up to 64 send lanes, then up to 64 receive threads
// (the limits of their options).
inline constexpr unsigned MAX_COUNTING_THREADS = 128;

struct peer_figures : counter_slots<peer_counts> {
    peer_figures() : counter_slots(MAX_COUNTING_THREADS) {}
};
