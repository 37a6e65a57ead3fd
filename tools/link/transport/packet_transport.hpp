// SPDX-License-Identifier: BSD-3-Clause
// The frame transport of an Ethernet device: packet sockets bound to it (link_device.hpp), one
// for receiving, filtered in the kernel to the types and peers taken, and one for each sending
// lane.
#pragma once

#include <mutex>

#include "tools/link/fd.hpp"
#include "tools/link/transport/frame_transport.hpp"
#include "tools/link/transport/link_device.hpp"

class packet_transport final : public frame_transport {
  public:
    // Opens `lanes` send sockets for frames of up to frame_len bytes; the receiving side opens
    // at the first receive(). Throws on failure.
    packet_transport(const link_device &link, uint32_t frame_len, unsigned lanes);

    void receive(const std::vector<uint16_t> &types,
                 const std::vector<mac_address> &peers) override;
    int receive_fd() override;
    size_t receive_batch(const iovec *into, received_frame *got, size_t n) override;
    uint64_t receive_drops(uint64_t received) override;

    unsigned send_lanes() const override { return unsigned(tx_.size()); }
    int send_fd(unsigned lane) const override { return tx_[lane].get(); }
    send_status send_batch(unsigned lane, const iovec *frames, size_t n, size_t &taken) override;
    uint32_t queued_bytes(unsigned lane) const override;
    uint32_t low_mark(unsigned lane) const override;
    bool shorten_send_queue(unsigned lane, bool short_queue) override;
    bool receive_queue_fill(uint32_t &queued, uint32_t &room) override;
    void receive_queue_time(uint64_t ns) override { rx_queue_ns_ = ns; }
    send_status send_control(const uint8_t *frame, size_t len) override;

  private:
    link_device link_;
    std::vector<unique_fd> tx_;
    // Held while the receive socket is read, so that closing it never comes mid-read.
    std::mutex rx_lock_;
    unique_fd rx_;
    // The receive socket's buffer and the rate it was sized for (receive_drops).
    uint32_t rx_buffer_ = RX_BUFFER_MIN;
    uint64_t rate_since_ns_ = 0;
    uint64_t frames_at_rate_ = 0;
    // What the kernel charged for the frames read so far (rx_frame_charge), and at the sizing.
    uint64_t rx_charged_ = 0;
    uint64_t charged_at_rate_ = 0;
    uint64_t rx_queue_ns_ = RX_QUEUE_NS;
    uint32_t frame_len_;
    std::vector<uint32_t> wide_;  // each lane's send buffer at the start, as asked of the kernel
    unique_fd control_;           // send_control's socket
};
