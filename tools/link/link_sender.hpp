// SPDX-License-Identifier: BSD-3-Clause
// The send half of the link: IPv4 packets the host routes into the tap, packed into frames.
//
// Packets are added to the open frame with compress_packet. The frame goes out when the caller
// says so (flush: the tap has nothing more waiting, or the hold time ran out) or when the next
// packet does not fit, in which case that packet opens the next frame. A packet the compressor
// refuses even in an empty frame is sent alone in a plain frame (0x9000); the open frame goes
// out first, so packets leave in the order they came. Anything that is not IPv4 is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "codec/codec.hpp"
#include "platform/ethernet.hpp"
#include "tools/link/link_figures.hpp"

class link_sender {
  public:
    // Sends one whole Ethernet frame; false when the device refused it.
    using frame_out = std::function<bool(const uint8_t *frame, size_t len)>;

    // mode and max_size are init_compress's. Frames are addressed to peer from source.
    // Throws when the compression context cannot be set up.
    link_sender(int mode, uint32_t max_size, const unsigned char source[ETH_ALEN],
                const unsigned char peer[ETH_ALEN], frame_out out, link_figures &figures);
    ~link_sender();
    link_sender(const link_sender &) = delete;
    link_sender &operator=(const link_sender &) = delete;

    // Takes one Ethernet frame read from the tap.
    void add_frame(const uint8_t *frame, size_t len);
    // Sends the open frame if it holds a packet.
    void flush();
    // Packets in the open frame.
    uint32_t pending() const;

  private:
    enum class add_result { added, refused, no_buffer };

    bool open_frame();
    // Adds the packet to the open frame, opening one first when none is.
    add_result try_add(const uint8_t *packet, uint32_t avail, uint32_t total);
    void send_compressed();
    void send_plain(const uint8_t *packet, uint32_t len);
    void write_header(uint8_t *frame, uint16_t type) const;

    compress_ctx ctx_{};
    bool frame_open_ = false;
    uint16_t frame_type_;         // Ethernet type of the context's frames
    uint64_t pending_bytes_ = 0;  // IPv4 bytes of the packets in the open frame
    unsigned char source_[ETH_ALEN];
    unsigned char peer_[ETH_ALEN];
    frame_out out_;
    link_figures &figures_;
};
