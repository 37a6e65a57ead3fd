// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/send_loop.hpp"

#include <unistd.h>

#include <fstream>

#include "tools/link/link_clock.hpp"
#include "tools/link/virtio_net_hdr.hpp"

namespace {

// Tap frames read in one go before the loop looks at signals and the device again.
constexpr int PACKETS_PER_WAKE = 256;
// How often figures that are read from the kernel are brought up to date.
constexpr uint64_t REFRESH_NS = 100'000'000;
// How long finish() waits for the device to take what is left.
constexpr int FINISH_MS = 200;

// The tap's count of packets its queue dropped: the host routed them in faster than the link
// took them. 0 when it cannot be read.
uint64_t tap_tx_dropped(const std::string &tap) {
    std::ifstream in("/sys/class/net/" + tap + "/statistics/tx_dropped");
    uint64_t n = 0;
    in >> n;
    return n;
}

timespec to_timespec(uint64_t ns) {
    timespec ts;
    ts.tv_sec = time_t(ns / 1'000'000'000ull);
    ts.tv_nsec = long(ns % 1'000'000'000ull);
    return ts;
}

}  // namespace

send_loop::send_loop(int tap_fd, const std::string &tap_name, bool offload, int tx_fd,
                     unsigned int hold_us, link_sender &sender, link_figures &figures)
    : tap_fd_(tap_fd),
      tap_name_(tap_name),
      tx_fd_(tx_fd),
      hold_ns_(uint64_t(hold_us) * 1000),
      sender_(sender),
      figures_(figures),
      low_mark_(device_low_mark(tx_fd)),
      // A whole super-packet (64 KB of IPv4 and its Ethernet header) after the vnet header.
      packet_(sizeof(virtio_net_hdr) + ETH_HLEN + 65536),
      segmenter_(offload),
      tap_drops_at_start_(tap_tx_dropped(tap_name)) {}

void send_loop::prepare(pollfd fds[2], timespec *&timeout, timespec &storage) {
    // A held packet waits for the device: reading more would only move the tap's queue here.
    fds[0] = {tap_fd_, short(held_ ? 0 : POLLIN), 0};
    // The device is waited for by a waiting frame, and without a hold time by the open frame
    // (it goes once the queue is low, which is when the socket turns writable).
    bool for_device = sender_.waiting() || (hold_ns_ == 0 && sender_.pending() > 0);
    fds[1] = {tx_fd_, short(for_device ? POLLOUT : 0), 0};
    uint64_t wait = REFRESH_NS * 10;
    if (hold_ns_ > 0 && sender_.pending() > 0 && !sender_.waiting()) {
        uint64_t held_for = monotonic_ns() - first_packet_ns_;
        wait = held_for >= hold_ns_ ? 0 : hold_ns_ - held_for;
    }
    storage = to_timespec(wait);
    timeout = &storage;
}

std::string send_loop::run(const pollfd fds[2]) {
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return "tap " + tap_name_ + " failed";
    if (fds[1].revents & (POLLERR | POLLNVAL)) return "send socket failed";
    sender_.push();
    if (offer_read() && (fds[0].revents & POLLIN) && !read_tap())
        return "tap " + tap_name_ + " failed";
    send_if_due();
    // Frames closed in this turn go now, together: none waits for the next turn.
    sender_.push();
    uint64_t now = monotonic_ns();
    if (now - refreshed_ns_ >= REFRESH_NS) {
        refreshed_ns_ = now;
        refresh_figures();
    }
    return {};
}

bool send_loop::offer_read() {
    for (;;) {
        if (held_ == nullptr && (held_ = segmenter_.next(held_len_)) == nullptr) return true;
        if (!sender_.add_frame(held_, held_len_)) return false;
        held_ = nullptr;
        // One packet pending means this one opened a frame: its hold time starts now.
        if (sender_.pending() == 1) first_packet_ns_ = monotonic_ns();
    }
}

bool send_loop::read_tap() {
    for (int i = 0; i < PACKETS_PER_WAKE; ++i) {
        ssize_t n = ::read(tap_fd_, packet_.data(), packet_.size());
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (segmenter_.start(packet_.data(), size_t(n)) != tap_read_fault::none) {
            figures_.drop_tap_read++;
            continue;
        }
        if (segmenter_.cut()) {
            figures_.super_packets_read++;
            figures_.segments_cut += segmenter_.left();
        }
        if (!offer_read()) return true;
    }
    return true;
}

bool send_loop::device_wants_frame() const {
    return device_queue_bytes(tx_fd_) < low_mark_;
}

void send_loop::send_if_due() {
    if (sender_.pending() == 0 || sender_.waiting()) return;
    bool due = hold_ns_ == 0 ? device_wants_frame() : monotonic_ns() - first_packet_ns_ >= hold_ns_;
    if (!due) return;
    sender_.flush();
}

void send_loop::refresh_figures() {
    uint64_t dropped = tap_tx_dropped(tap_name_);
    figures_.drop_tap_queue = dropped > tap_drops_at_start_ ? dropped - tap_drops_at_start_ : 0;
    // The figure is the sum over the send sockets: each adds the change of its own reading.
    const uint64_t queued = device_queue_bytes(tx_fd_);
    figures_.device_queue_bytes += queued - queue_bytes_seen_;
    queue_bytes_seen_ = queued;
}

void send_loop::finish() {
    for (int waited = 0; waited < FINISH_MS; ++waited) {
        offer_read();
        sender_.push();
        sender_.flush();
        if (sender_.queued() == 0 && held_ == nullptr && sender_.pending() == 0) break;
        pollfd device{tx_fd_, POLLOUT, 0};
        (void)::poll(&device, 1, 1);
    }
    // What the device never took counts as lost in its queue.
    sender_.discard_waiting();
    sender_.flush();
    sender_.discard_waiting();
    if (held_) figures_.drop_device_queue += 1 + segmenter_.left();
    held_ = nullptr;
    refresh_figures();
}
