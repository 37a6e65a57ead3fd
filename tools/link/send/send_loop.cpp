// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/send/send_loop.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tools/link/link_clock.hpp"
#include "tools/link/send/flow_class.hpp"
#include "tools/link/tap/virtio_net_hdr.hpp"

namespace {

// Tap frames read in one go before the loop looks at signals and the device again.
constexpr int PACKETS_PER_WAKE = 256;
// A tap read: a whole super-packet (64 KB of IPv4 and its Ethernet header) after the vnet header.
constexpr size_t TAP_READ_BYTES = sizeof(virtio_net_hdr) + ETH_HLEN + 65536;
// A device that lacked room for a frame this recently is taken as slower than the link.
constexpr uint64_t SLOW_DEVICE_NS = 10'000'000;
// How often figures that are read from the kernel are brought up to date.
constexpr uint64_t REFRESH_NS = 100'000'000;
// How long finish() waits for the device to take what is left.
constexpr int FINISH_MS = 200;
// The timer slack of a sender thread: a hold lasts tens of microseconds, and the default slack
// (50 us) would let each wait run on by that much.
constexpr unsigned long TIMER_SLACK_NS = 1000;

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

send_loop::send_loop(int tap_fd, const std::string &tap_name, bool offload,
                     frame_transport &transport, unsigned lane, unsigned int hold_us,
                     const hold_rule &rule, const flow_queue_config &queue_config,
                     peer_senders &sender, link_counts &figures)
    : tap_fd_(tap_fd),
      tap_name_(tap_name),
      transport_(transport),
      lane_(lane),
      tx_fd_(transport.send_fd(lane)),
      hold_ns_(uint64_t(hold_us) * 1000),
      sender_(sender),
      figures_(figures),
      low_mark_(transport.low_mark(lane)),
      vnet_len_(offload ? sizeof(virtio_net_hdr) : 0),
      queue_(queue_config, TAP_READ_BYTES),
      queue_flows_(queue_config.flows),
      segmenter_(offload),
      cutter_(offload),
      cut_buffer_(offload ? std::make_unique_for_overwrite<uint8_t[]>(TAP_READ_BYTES) : nullptr),
      rule_(rule),
      tap_drops_at_start_(tap_tx_dropped(tap_name)) {}

void send_loop::prepare(pollfd fds[2], timespec *&timeout, timespec &storage) {
    // Set here, as it is the calling thread's own.
    if (!slack_set_) {
        (void)::prctl(PR_SET_TIMERSLACK, TIMER_SLACK_NS);
        slack_set_ = true;
    }
    fds[0] = {tap_fd_, short(reading_pays() ? POLLIN : 0), 0};
    // The device is waited for by a waiting frame, by packets in the flow queue, and without a
    // fixed hold time by the open frame once its hold is over (it goes once the queue is low,
    // when the socket turns writable); until then the wait ends with the hold.
    // Packets held back by the pace asked wait for its clock, not for the device.
    bool for_device = sender_.waiting() || (!queue_.empty() && !pace_blocked_);
    uint64_t wait = REFRESH_NS * 10;
    if (pace_blocked_) {
        const uint64_t paced = pace_wait_ns(pace_, monotonic_ns());
        if (paced < wait) wait = paced;
    }
    if (sender_.pending() > 0 && !sender_.waiting()) {
        const uint64_t hold = hold_for_open_frame();
        const uint64_t held_for = monotonic_ns() - first_packet_ns_;
        if (held_for < hold)
            wait = std::min(wait, hold - held_for);
        else if (hold_ns_ == 0)
            for_device = true;
        else
            wait = 0;
    }
    fds[1] = {tx_fd_, short(for_device ? POLLOUT : 0), 0};
    storage = to_timespec(wait);
    timeout = &storage;
}

uint64_t send_loop::hold_for_open_frame() const {
    return hold_ns_ > 0 ? hold_ns_ : adaptive_hold_ns(mean_gap_ns_, sender_.pending(), rule_);
}

std::string send_loop::run(const pollfd fds[2]) {
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return "tap " + tap_name_ + " failed";
    if (fds[1].revents & (POLLERR | POLLNVAL)) return "send socket failed";
    sender_.apply_posted();
    sender_.push();
    take_pace();
    fit_device_queue();
    // The tap is read whatever the sender can take: packets wait in the flow queue, where
    // their wait is managed, not in the tap's.
    if ((fds[0].revents & POLLIN) && !read_tap()) return "tap " + tap_name_ + " failed";
    offer_read();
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
    pace_blocked_ = false;
    for (;;) {
        if (held_ == nullptr && (held_ = segmenter_.next(held_len_)) == nullptr) {
            if (!device_takes_more() || !start_next()) return true;
            continue;
        }
        // Each packet that enters a frame is one the peer receives: that is what is paced.
        if (pace_.cost_ns != 0 && !pace_allows(pace_, monotonic_ns())) {
            pace_blocked_ = true;
            return false;
        }
        if (!sender_.add_frame(held_, held_len_)) return false;
        held_ = nullptr;
        if (close_after_held_) {
            // A sparse flow's packet on a slow device: its frame goes now, short, rather than
            // filling with the flood's packets behind it. Over the frame-cost link a full frame
            // takes 1.6 ms to send, one of a ping and a packet or two a third of that; the
            // extra frame a sparse packet costs is paid at its rate, a ping's 50 a second.
            close_after_held_ = false;
            sender_.flush();
        }
        // One packet pending means this one opened a frame: its hold time starts now.
        if (sender_.pending() == 1) {
            first_packet_ns_ = monotonic_ns();
            busy_since_open_ = sender_.waiting();
        }
    }
}

bool send_loop::device_takes_more() {
    if (sender_.queued() > 0) return false;
    // The device's queue only shrinks until another frame is handed over, which follows a
    // frame's closing: a reading that found room stands until then.
    if (room_seen_ && sender_.closed() == closed_at_room_) return true;
    closed_at_room_ = sender_.closed();
    room_seen_ = device_wants_frame();
    if (!room_seen_) no_room_ns_ = monotonic_ns();
    return room_seen_;
}

bool send_loop::device_slow() const {
    // Packets leave the flow queue only when the device has room, so it is rarely busy when
    // handed a frame: what tells a slow device is a frame that found it without room lately.
    return sender_.device_slow() || monotonic_ns() - no_room_ns_ < SLOW_DEVICE_NS;
}

bool send_loop::reading_pays() const {
    // A full queue while the device keeps up means this thread is the limit: reading packets
    // only to drop them would take its time from the frames, so they wait (and are dropped) in
    // the tap's queue instead, as the kernel drops them at no cost to the link. On a device
    // slower than the link the thread has time, and the wait is managed here.
    return !queue_.full() || device_slow();
}

bool send_loop::start_next() {
    for (;;) {
        size_t len;
        bool cut;
        // Waits are managed only where the device is what packets wait for.
        const bool slow = device_slow();
        uint8_t *packet = queue_.pop(monotonic_ns(), len, cut, slow);
        if (packet == nullptr) return false;
        close_after_held_ = slow && queue_.popped_sparse();
        if (cut) {
            // A segment cut as it was read: a whole frame already.
            held_ = packet;
            held_len_ = len;
            return true;
        }
        if (start_segmenter(segmenter_, packet, len)) return true;
    }
}

bool send_loop::start_segmenter(tso_segmenter &s, uint8_t *packet, size_t len) {
    if (s.start(packet, len) != tap_read_fault::none) {
        figures_.drop_tap_read++;
        return false;
    }
    if (s.cut()) {
        figures_.super_packets_read++;
        figures_.segments_cut += s.left();
    }
    return true;
}

bool send_loop::read_tap() {
    for (int i = 0; i < PACKETS_PER_WAKE && reading_pays(); ++i) {
        // On a device slower than the link, a super-packet is cut as it is read, so that each
        // segment waits and may be dropped on its own: one of 64 KB takes tens of milliseconds
        // to leave, and would otherwise hide that wait from the queue, and be dropped whole. A
        // device that keeps up is spared the copies.
        const bool cut_now = vnet_len_ > 0 && device_slow();
        uint8_t *buffer = cut_now ? cut_buffer_.get() : queue_.buffer();
        if (buffer == nullptr) return true;
        ssize_t n = ::read(tap_fd_, buffer, TAP_READ_BYTES);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        const uint64_t now = monotonic_ns();
        mean_gap_ns_ = next_mean_gap(mean_gap_ns_, now - last_read_ns_);
        last_read_ns_ = now;
        const size_t len = size_t(n);
        if (cut_now) {
            queue_cut(buffer, len, now);
            continue;
        }
        const unsigned flow =
            len > vnet_len_ ? queue_class(buffer + vnet_len_, len - vnet_len_, queue_flows_) : 0;
        queue_.push(len, flow, now);
    }
    return true;
}

void send_loop::queue_cut(uint8_t *read, size_t len, uint64_t now) {
    if (!start_segmenter(cutter_, read, len)) return;
    size_t frame_len;
    while (const uint8_t *frame = cutter_.next(frame_len)) {
        uint8_t *entry = queue_.buffer();
        if (entry == nullptr) {
            figures_.drop_queue_full += 1 + cutter_.left();
            while (cutter_.next(frame_len) != nullptr) {
            }
            return;
        }
        std::memcpy(entry, frame, frame_len);
        queue_.push(frame_len, queue_class(frame, frame_len, queue_flows_), now, true,
                    is_tcp(frame, frame_len));
    }
}

bool send_loop::device_wants_frame() const {
    return transport_.queued_bytes(lane_) < low_mark_;
}

void send_loop::send_if_due() {
    if (sender_.pending() == 0 || sender_.waiting()) return;
    const uint64_t hold = hold_for_open_frame();
    if (monotonic_ns() - first_packet_ns_ < hold) return;
    if (hold_ns_ == 0 && !device_wants_frame()) {
        busy_since_open_ = true;
        return;
    }
    // Room on the device while packets wait in the flow queue: they fill the open frames on the
    // next turn rather than these going part full. With several peers the device's room seldom
    // lasts until a frame of each is full, and a flush here closed all of them: with two peers
    // each frame went out half full.
    if (hold_ns_ == 0 && !queue_.empty() && !pace_blocked_) return;
    if (!busy_since_open_) {
        figures_.frames_sent_idle++;
        figures_.packets_sent_idle += sender_.pending();
    }
    if (hold_ns_ == 0) figures_.adaptive_hold_us = hold / 1000;
    sender_.flush();
}

void send_loop::refresh_figures() {
    uint64_t dropped = tap_tx_dropped(tap_name_);
    figures_.drop_tap_queue = dropped > tap_drops_at_start_ ? dropped - tap_drops_at_start_ : 0;
    // The flow queue's figures, added as they grew since the last time, as each lane has its own.
    const flow_queue_stats &now = queue_.stats();
    figures_.drop_queue_sojourn += now.dropped_sojourn - published_.dropped_sojourn;
    figures_.drop_queue_full += now.dropped_overflow - published_.dropped_overflow;
    figures_.sojourn_packets += now.left - published_.left;
    figures_.sojourn_ns += now.sojourn_ns - published_.sojourn_ns;
    for (unsigned b = 0; b < SOJOURN_BUCKETS; ++b)
        if (now.sojourn[b] != published_.sojourn[b])
            figures_.sojourn[b] += now.sojourn[b] - published_.sojourn[b];
    published_ = now;
}

void send_loop::fit_device_queue() {
    // On a device slower than the link, every frame waiting in the device's queue is a frame's
    // time that a packet of a sparse flow, which passes the flood in the flow queue, then waits
    // below the sender: over the frame-cost link of bench/README.md, with two frames queued the
    // ping's p50 was 4.4-5.4 ms. With the kernel's least send buffer a frame goes once less than
    // a full one is queued (the socket turns writable then), so the sparse flow's frame waits
    // behind at most the one being sent. A device that queues no frames for long (a queue
    // discipline with a burst, as tbf) loses no rate to it; a fast device (veth) frees every
    // frame as it takes it, and keeps the wider buffer, which only spares wake-ups there.
    const bool slow = device_slow();
    if (slow == short_queue_) return;
    short_queue_ = slow;
    if (!transport_.shorten_send_queue(lane_, slow)) return;
    low_mark_ = transport_.low_mark(lane_);
    room_seen_ = false;
}

void send_loop::pace_from(const pace_mailbox *box, unsigned lanes) {
    pace_box_ = box;
    pace_lanes_ = lanes > 0 ? lanes : 1;
    if (box != nullptr) pace_seen_ = box->posted.load(std::memory_order_acquire);
}

void send_loop::take_pace() {
    pace_request r;
    if (pace_box_ == nullptr || !pace_box_->take(pace_seen_, r)) return;
    r.packets_per_s = std::max<uint32_t>(1, r.packets_per_s / pace_lanes_);
    take_pace_request(pace_, r, monotonic_ns());
    figures_.pace_requests_taken++;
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
    // What the flow queue still holds never reached the device either.
    figures_.drop_device_queue += queue_.packets();
    refresh_figures();
}
