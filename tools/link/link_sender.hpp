// SPDX-License-Identifier: BSD-3-Clause
// The send half of the link: IPv4 packets the host routes into the tap, packed into frames.
//
// Packets are added to the open frame with compress_packet. The frame is closed when the caller
// says so (flush: the device's queue is running low, or the hold time ran out) or when the next
// packet does not fit, in which case that packet opens the next frame. A closed frame the device
// cannot take yet waits (one at most) and goes on push(); while it waits, the open frame keeps
// filling, and once that is full too add_frame refuses packets, which stay in the tap: the
// device's backpressure reaches the tap's queue, where an interface over capacity drops. A
// packet the compressor refuses even in an empty frame is sent alone in a plain frame (0x9000)
// after the frames before it, so packets leave in the order they came. Anything that is not
// IPv4 is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/codec.hpp"
#include "platform/ethernet.hpp"
#include "tools/link/link_device.hpp"
#include "tools/link/link_figures.hpp"

class link_sender {
  public:
    // Hands one whole Ethernet frame to the device.
    using frame_out = std::function<send_status(const uint8_t *frame, size_t len)>;

    // mode and max_size are init_compress's. Frames are addressed to peer from source.
    // Throws when the compression context cannot be set up.
    link_sender(int mode, uint32_t max_size, const unsigned char source[ETH_ALEN],
                const unsigned char peer[ETH_ALEN], frame_out out, link_figures &figures);
    ~link_sender();
    link_sender(const link_sender &) = delete;
    link_sender &operator=(const link_sender &) = delete;

    // Takes one Ethernet frame read from the tap. False: not taken, since the open frame is full
    // and the frame before it still waits for the device; offer it again after push().
    bool add_frame(const uint8_t *frame, size_t len);
    // Closes the open frame if it holds a packet and hands it to the device; it waits when the
    // device is busy. Does nothing while another frame waits.
    void flush();
    // Offers the waiting frame to the device again. True when no frame waits any more.
    bool push();
    // Whether a closed frame waits for the device.
    bool waiting() const { return !waiting_.empty(); }
    // Packets in the open frame.
    uint32_t pending() const;
    // Drops the waiting frame, counting its packets as lost in the device's queue.
    void discard_waiting();

  private:
    enum class add_result { added, refused, no_buffer };

    // What the figures count of a frame once the device has it.
    struct frame_counts {
        uint32_t packets = 0;
        uint64_t packet_bytes = 0;
        uint64_t record_bytes = 0;
        bool plain_refused = false;  // a packet alone in a plain frame
    };

    bool open_frame();
    // Adds the packet to the open frame, opening one first when none is.
    add_result try_add(const uint8_t *packet, uint32_t avail, uint32_t total);
    void close_compressed();
    void send_plain(const uint8_t *packet, uint32_t len);
    // Hands a closed frame to the device, or keeps a copy as the waiting frame when the device
    // is busy. REQUIRES: no frame waits.
    void send_or_wait(const uint8_t *frame, size_t len, const frame_counts &counts);
    void count(const frame_counts &counts, send_status status);
    void write_header(uint8_t *frame, uint16_t type) const;

    compress_ctx ctx_{};
    bool frame_open_ = false;
    uint16_t frame_type_;         // Ethernet type of the context's frames
    uint64_t pending_bytes_ = 0;  // IPv4 bytes of the packets in the open frame
    unsigned char source_[ETH_ALEN];
    unsigned char peer_[ETH_ALEN];
    frame_out out_;
    link_figures &figures_;
    std::vector<uint8_t> waiting_;  // the frame the device was busy for; empty: none
    frame_counts waiting_counts_;
};
