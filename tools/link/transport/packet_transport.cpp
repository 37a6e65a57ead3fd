// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/transport/packet_transport.hpp"

#include <linux/if_packet.h>
#include <sys/socket.h>

#include <utility>

#include "codec/ip_frame.hpp"
#include "tools/link/link_clock.hpp"

namespace {

// Frames read in one call (one recvmmsg) at most.
constexpr size_t MAX_BATCH = 64;

}  // namespace

packet_transport::packet_transport(const link_device &link, uint32_t frame_len, unsigned lanes)
    : link_(link), frame_len_(frame_len), control_(open_tx_socket(link, ETH_MIN_FRAME)) {
    for (unsigned i = 0; i < lanes; ++i) {
        tx_.push_back(open_tx_socket(link, frame_len));
        wide_.push_back(device_low_mark(tx_.back().get()));
    }
}

void packet_transport::receive(const std::vector<uint16_t> &types,
                               const std::vector<mac_address> &peers) {
    if (types.empty()) {
        std::lock_guard g(rx_lock_);
        rx_.reset();
        return;
    }
    if (rx_) {
        set_rx_filter(rx_.get(), types, peers);
        return;
    }
    unique_fd fd = open_rx_socket(link_, types, peers);
    std::lock_guard g(rx_lock_);
    rx_ = std::move(fd);
    rx_buffer_ = RX_BUFFER_MIN;
}

int packet_transport::receive_fd() {
    std::lock_guard g(rx_lock_);
    return rx_ ? rx_.get() : -1;
}

size_t packet_transport::receive_batch(const iovec *into, received_frame *got, size_t n) {
    mmsghdr msgs[MAX_BATCH];
    sockaddr_ll sll[MAX_BATCH];
    if (n > MAX_BATCH) n = MAX_BATCH;
    for (size_t i = 0; i < n; ++i) {
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = const_cast<iovec *>(&into[i]);
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &sll[i];
        msgs[i].msg_hdr.msg_namelen = sizeof sll[i];
    }
    int read;
    {
        std::lock_guard g(rx_lock_);
        if (!rx_) return 0;
        // MSG_TRUNC: each length is the frame's full length, so an oversize frame shows.
        read = ::recvmmsg(rx_.get(), msgs, unsigned(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    }
    if (read <= 0) return 0;
    for (size_t i = 0; i < size_t(read); ++i) {
        got[i] = {msgs[i].msg_len, sll[i].sll_pkttype};
        rx_charged_ += rx_frame_charge(msgs[i].msg_len);
    }
    return size_t(read);
}

uint64_t packet_transport::receive_drops(uint64_t received) {
    std::lock_guard g(rx_lock_);
    uint64_t dropped = 0;
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    // Reading the counts resets them: each read adds what was dropped since the last.
    if (rx_ && ::getsockopt(rx_.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &len) == 0)
        dropped = stats.tp_drops;
    // The socket's buffer follows the rate the frames are read at (as often as the drops are
    // counted), so that it holds the same time of frames at any load.
    const uint64_t now = monotonic_ns();
    if (rx_ && now > rate_since_ns_) {
        const uint64_t read = received - frames_at_rate_;
        const uint64_t rate = read * 1'000'000'000 / (now - rate_since_ns_);
        // The frames' own sizes: small ones are charged a third of a full one.
        const uint64_t charged = rx_charged_ - charged_at_rate_;
        const uint32_t charge =
            read > 0 ? uint32_t(charged / read) : rx_frame_charge(link_.mtu + ETH_HLEN);
        const uint32_t want = rx_buffer_for_rate(rate, charge, rx_queue_ns_);
        // Grown at once; shrunk only when far above the need, so that it does not swing.
        if (want > rx_buffer_ || want * 4 < rx_buffer_) {
            set_rx_buffer(rx_.get(), want);
            rx_buffer_ = want;
        }
    }
    rate_since_ns_ = now;
    frames_at_rate_ = received;
    charged_at_rate_ = rx_charged_;
    return dropped;
}

send_status packet_transport::send_batch(unsigned lane, const iovec *frames, size_t n,
                                         size_t &taken) {
    return send_frames_to_device(tx_[lane].get(), frames, n, taken);
}

uint32_t packet_transport::queued_bytes(unsigned lane) const {
    return device_queue_bytes(tx_[lane].get());
}

uint32_t packet_transport::low_mark(unsigned lane) const {
    return device_low_mark(tx_[lane].get());
}

bool packet_transport::shorten_send_queue(unsigned lane, bool short_queue) {
    return set_tx_buffer(tx_[lane].get(), short_queue ? 1 : wide_[lane]);
}

bool packet_transport::receive_queue_fill(uint32_t &queued, uint32_t &room) {
    std::lock_guard g(rx_lock_);
    return rx_ && rx_queue_fill(rx_.get(), queued, room);
}

send_status packet_transport::send_control(const uint8_t *frame, size_t len) {
    return send_to_device(control_.get(), frame, len);
}
