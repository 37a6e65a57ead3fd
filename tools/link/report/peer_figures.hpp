// SPDX-License-Identifier: BSD-3-Clause
// What the link counts for each of its peers, beside the link's own figures: the send half
// counts what it framed for the peer, the receive threads what came from it.
#pragma once

#include <atomic>
#include <cstdint>

struct peer_figures {
    using counter = std::atomic<uint64_t>;

    // Sending to the peer.
    counter frames_sent{0};        // aggregate frames handed to the device for it
    counter packets_sent{0};       // IP packets in them
    counter packet_bytes_sent{0};  // IP bytes of those packets
    counter record_bytes_sent{0};  // bytes they took in frames, Ethernet headers not counted
    counter other_frames_sent{0};  // frames of other types (ARP), each alone in a kind-2 frame
    counter drops_sent{0};         // packets for the peer lost before or in the device

    // Receiving from the peer.
    counter frames_received{0};
    counter packets_received{0};  // delivered into the tap
    counter frames_rejected{0};   // frames from it that gave no packet: rejected, or empty
    // Monotonic time (link_clock's monotonic_ns) of the latest frame received from the peer;
    // 0 until the first.
    counter last_frame_ns{0};
};
