// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/send/link_sender.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "codec/ipv4.hpp"
#include "tools/link/report/link_log.hpp"

using namespace aggr::platform;

namespace {

// Every sender of the process shares it: one line a minute, however many lanes meet the MTU.
log_limit too_long_log{60};

}  // namespace

// The address arrays are copied, so the caller's may go away afterwards. The queue gets at least
// one slot even for queue_frames 0, because closed frames are written straight to queue_[queued_].
link_sender::link_sender(int mode, uint32_t max_size, const unsigned char source[ETH_ALEN],
                         const unsigned char peer[ETH_ALEN], frames_out out, size_t queue_frames,
                         link_counts &figures, bool ipv4_only)
    : frame_type_(mode == COMPR_NONE ? ETH_P_AGGREGATE : ETH_P_AGGREGATE_COMPRESSED),
      ipv4_only_(ipv4_only),
      max_size_(max_size),
      ip_buffer_(ETH_HLEN + size_t(max_size)),
      out_(std::move(out)),
      figures_(figures),
      queue_(std::max<size_t>(1, queue_frames)) {
    std::memcpy(source_, source, ETH_ALEN);
    std::memcpy(peer_, peer, ETH_ALEN);
    if (!init_compress(&ctx_, mode, max_size)) {
        // A destructor does not run for an object whose constructor throws, so the context is
        // released here.
        uninit_compress(&ctx_);
        throw std::runtime_error("no memory for the compression context");
    }
    // With the space reserved up front, copying a frame of up to max_size plus its header into a
    // slot allocates nothing while packets flow.
    for (queued_frame &q : queue_) q.bytes.reserve(ETH_HLEN + size_t(max_size));
    if (!start_ip_frame(&ip_frame_, ip_buffer_.data(), max_size))
        throw std::runtime_error("a frame of " + std::to_string(max_size) + " bytes is too small");
}

// Wraps the one-frame function in the batch contract push() relies on, then delegates with a queue
// of one.
link_sender::link_sender(int mode, uint32_t max_size, const unsigned char source[ETH_ALEN],
                         const unsigned char peer[ETH_ALEN], frame_out out, link_counts &figures,
                         bool ipv4_only)
    : link_sender(
          mode, max_size, source, peer,
          [one = std::move(out)](const iovec *frames, size_t n, size_t &taken) {
              // taken is both the loop index and the result: if the third frame fails, the return
              // leaves it at 2, the frames sent before it, and the status is the third's.
              for (taken = 0; taken < n; ++taken) {
                  send_status status = one(static_cast<const uint8_t *>(frames[taken].iov_base),
                                           frames[taken].iov_len);
                  if (status != send_status::sent) return status;
              }
              return send_status::sent;
          },
          1, figures, ipv4_only) {}

link_sender::~link_sender() {
    uninit_compress(&ctx_);
}

// The context's count is read only while its frame is open; the IPv6 builder is restarted at each
// close, so its count can be added as it stands.
uint32_t link_sender::pending() const {
    return (frame_open_ ? get_pcount(&ctx_) : 0) + ip_frame_.pcount;
}

// A failed reset leaves frame_open_ false, so the next packet tries again.
bool link_sender::open_frame() {
    if (frame_open_) return true;
    frame_open_ = reset_compress(&ctx_) != 0;
    pending_bytes_ = 0;
    return frame_open_;
}

// The compressor gets all avail bytes, while only total, the IPv4 packet's own length, goes into
// the figures, and only once the packet was added.
link_sender::add_result link_sender::try_add(const uint8_t *packet, uint32_t avail,
                                             uint32_t total) {
    if (!open_frame()) return add_result::no_buffer;
    if (!compress_packet(&ctx_, packet, avail)) return add_result::refused;
    pending_bytes_ += total;
    return add_result::added;
}

// True means the caller is done with the frame, even if it was dropped and counted. False comes
// only from a full queue, before the frame was taken or counted, so the same frame can be offered
// again without being sent or counted twice.
bool link_sender::add_frame(const uint8_t *frame, size_t len) {
    if (len < ETH_HLEN) {
        figures_.drop_malformed++;
        return true;
    }
    uint16_t type = load_be16(frame + ETH_OFF_TYPE);
    if (type != ETH_P_IP && ipv4_only_) {
        figures_.drop_not_ipv4++;
        return true;
    }
    if (type == ETH_P_IPV6_TYPE)
        return add_ipv6(frame + ETH_HLEN, uint32_t(std::min<size_t>(len - ETH_HLEN, UINT32_MAX)));
    if (type != ETH_P_IP) {
        if (queue_full()) return false;
        send_other(frame, len);
        return true;
    }
    const uint8_t *packet = frame + ETH_HLEN;
    uint32_t avail = uint32_t(len - ETH_HLEN);
    // What a plain frame can carry: a whole IPv4 packet.
    uint32_t total = whole_ipv4_len(packet, avail);
    if (total == 0) {
        figures_.drop_malformed++;
        return true;
    }

    add_result result = try_add(packet, avail, total);
    // Refused by a frame that holds packets: the frame is full, so it is closed and the packet
    // starts the next one; with a frame already waiting for the device, the packet waits too.
    // Refused by an empty frame: the compressor cannot carry the packet.
    if (result == add_result::refused && get_pcount(&ctx_) > 0) {
        // Closing needs a free slot. Without one the open frame stays as it is, and the packet is
        // offered again once push() has made room.
        if (queue_full()) return false;
        close_compressed();
        result = try_add(packet, avail, total);
    }
    if (result == add_result::no_buffer) figures_.drop_no_buffer++;
    if (result == add_result::refused) {
        // Only an empty open frame leads here, so the earlier IPv4 packets are already queued or
        // sent and the plain frame cannot overtake them. The queue is checked again because the
        // close above may have taken its last slot.
        if (queue_full()) return false;
        send_plain(packet, total);
    }
    return true;
}

bool link_sender::add_ipv6(const uint8_t *packet, uint32_t avail) {
    // Kind 1 delivers a packet by its version: an IPv6 frame must hold an IPv6 packet.
    if (avail == 0 || ip_version(packet) != 6) {
        figures_.drop_malformed++;
        return true;
    }
    ip_append result = append_ip_packet(&ip_frame_, packet, avail);
    if (result == ip_append::full) {
        if (queue_full()) return false;
        close_ip_frame();
        result = append_ip_packet(&ip_frame_, packet, avail);
    }
    // A jumbogram, a length past the read, or longer than a frame holds (the tap's IPv6 MTU
    // keeps the stack's own below that).
    if (result != ip_append::added) figures_.drop_malformed++;
    return true;
}

// Every packet in this frame is IPv6, so pcount fills both the packets and the ipv6 count.
void link_sender::close_ip_frame() {
    uint8_t *frame = ip_buffer_.data();
    write_header(frame, ETH_P_AGGREGATE_EXT);
    frame_counts counts{ip_frame_.pcount, 0, ip_frame_.size, false, ip_frame_.pcount, false};
    // The packets' bytes: the frame's, less its kind and reserved byte.
    counts.packet_bytes = ip_frame_.size - EXT_HDR_LEN;
    enqueue(frame, get_ip_frame_len(&ip_frame_), counts);
    // Restarting resets the builder and reuses the same buffer, so it must follow enqueue, which
    // has copied the frame, and the reading of the counts.
    start_ip_frame(&ip_frame_, frame, max_size_);
}

// Builds the frame directly in the next free slot. queued_ moves only at the end, so a frame that
// cannot be carried leaves the slot free and the queue unchanged.
void link_sender::send_other(const uint8_t *frame, size_t len) {
    queued_frame &q = queue_[queued_];
    q.bytes.resize(ETH_HLEN + size_t(max_size_));
    const uint32_t type = uint32_t(frame[12] << 8 | frame[13]);
    // Kept as size_t and compared with max_size_ before it is narrowed to 32 bits, so a huge
    // length cannot wrap round to a small one.
    const size_t payload = len - ETH_HLEN;
    const uint32_t out = payload > max_size_
                             ? 0
                             : build_other_frame(q.bytes.data(), max_size_, uint16_t(type),
                                                 frame + ETH_HLEN, uint32_t(payload));
    if (out == 0) {
        // A type the link's own frames have (0x9000, 0x9001, 0x88B5 from the host), or longer
        // than a frame holds.
        figures_.drop_not_carried++;
        return;
    }
    write_header(q.bytes.data(), ETH_P_AGGREGATE_EXT);
    q.bytes.resize(out);
    q.counts = {};
    q.counts.other = true;
    if (++queued_ >= capacity()) push();
}

// The queue is checked before each close, since the first may fill it: if the device is then busy,
// the IPv6 frame stays open and keeps filling until a later flush.
void link_sender::flush() {
    if (!queue_full() && frame_open_ && get_pcount(&ctx_) > 0) close_compressed();
    if (!queue_full() && ip_frame_.pcount > 0) close_ip_frame();
    push();
}

// Offers the queue in batches of up to 64. A busy device ends the loop and the rest waits; on
// another failure only the frame at fault is counted as lost and skipped. With 10 queued, if 3 are
// taken and the fourth is too long, done becomes 4 and the next call offers the other 6.
bool link_sender::push() {
    size_t done = 0;
    while (done < queued_) {
        iovec frames[64];
        const size_t n = std::min<size_t>(queued_ - done, 64);
        for (size_t i = 0; i < n; ++i)
            frames[i] = {queue_[done + i].bytes.data(), queue_[done + i].bytes.size()};
        size_t taken = 0;
        send_status status = out_(frames, n, taken);
        for (size_t i = 0; i < taken; ++i) count(queue_[done + i].counts, send_status::sent);
        done += taken;
        sent_since_busy_ += taken;
        if (taken == n) continue;
        if (status == send_status::busy) {
            // blocked_ stays set until the queue empties, so repeated pushes against the same
            // backlog count as one busy spell.
            if (!blocked_) figures_.device_busy++;
            blocked_ = true;
            // This cuts capacity() to 1 at once, while more frames may still be queued; that is
            // why fullness is tested with >= and not ==.
            sent_since_busy_ = 0;
            break;
        }
        count(queue_[done].counts, status);
        done++;
    }
    // The frames left move to the front, keeping their order.
    std::rotate(queue_.begin(), queue_.begin() + long(done), queue_.begin() + long(queued_));
    // The finished slots now lie behind the waiting ones and keep their buffers for reuse: with 5
    // queued and 2 done, frames 2 to 4 sit in slots 0 to 2.
    queued_ -= done;
    if (queued_ == 0) blocked_ = false;
    return queued_ == 0;
}

// The open frames are untouched, and so is sent_since_busy_: a device that was slow still gets a
// queue of one afterwards.
void link_sender::discard_waiting() {
    for (size_t i = 0; i < queued_; ++i) count(queue_[i].counts, send_status::dropped);
    queued_ = 0;
    blocked_ = false;
}

// Fills the 14 bytes of the Ethernet header, destination first. The type goes high byte first, as
// on the wire: 0x9000 is written as 0x90, 0x00.
void link_sender::write_header(uint8_t *frame, uint16_t type) const {
    std::memcpy(frame, peer_, ETH_ALEN);
    std::memcpy(frame + ETH_ALEN, source_, ETH_ALEN);
    frame[12] = uint8_t(type >> 8);
    frame[13] = uint8_t(type);
}

// Marking the frame closed makes the next packet reset the context, so the counts have to be read
// from it before then.
void link_sender::close_compressed() {
    sk_buff *skb = get_compressed(&ctx_);
    frame_open_ = false;
    if (skb == nullptr) return;
    write_header(skb->data, frame_type_);
    frame_counts counts{get_pcount(&ctx_), pending_bytes_, get_size(&ctx_), false};
    enqueue(skb->data, skb->len, counts);
    // enqueue copied the bytes, so the buffer can be freed even if the frame still waits in the
    // queue.
    kfree_skb(skb);
}

void link_sender::send_plain(const uint8_t *packet, uint32_t len) {
    // Built in the next queue slot, which is free (the caller checked): refused packets are
    // rare (fragments, odd protocols) and at most an MTU long.
    queued_frame &q = queue_[queued_];
    q.bytes.resize(ETH_HLEN + size_t(len));
    write_header(q.bytes.data(), ETH_P_AGGREGATE);
    std::memcpy(q.bytes.data() + ETH_HLEN, packet, len);
    // The packet travels unchanged, so its record bytes equal its packet bytes.
    q.counts = {1, len, len, true};
    closed_++;
    if (++queued_ >= capacity()) push();
}

// May call push() before it returns, so the frame may already be sent by then, or still be queued
// if the device is busy; callers must check queue_full() again before they close another.
void link_sender::enqueue(const uint8_t *frame, size_t len, const frame_counts &counts) {
    queued_frame &q = queue_[queued_];
    q.bytes.assign(frame, frame + len);
    q.counts = counts;
    closed_++;
    if (++queued_ >= capacity()) push();
}

void link_sender::count(const frame_counts &counts, send_status status) {
    peer_counts *peer = peer_counts_;
    // A frame of another type has packets 0 and other true, so the sum counts it as one loss; for
    // the rest, other adds 0.
    if (peer != nullptr && status != send_status::sent)
        peer->drops_sent += counts.packets + counts.other;
    switch (status) {
        case send_status::sent:
            // These frames stay out of the frame, packet and byte totals, so averages drawn from
            // those cover packet frames alone.
            if (counts.other) {
                figures_.other_frames_sent++;
                if (peer != nullptr) peer->other_frames_sent++;
                break;
            }
            figures_.frames_sent++;
            figures_.ipv6_packets_sent += counts.ipv6;
            if (counts.plain_refused) figures_.plain_frames_refused++;
            figures_.packets_sent += counts.packets;
            figures_.packet_bytes_sent += counts.packet_bytes;
            figures_.record_bytes_sent += counts.record_bytes;
            if (peer != nullptr) {
                peer->frames_sent++;
                peer->packets_sent += counts.packets;
                peer->packet_bytes_sent += counts.packet_bytes;
                peer->record_bytes_sent += counts.record_bytes;
            }
            break;
        case send_status::busy:
        case send_status::dropped:
            figures_.drop_device_queue += counts.packets + counts.other;
            break;
        case send_status::too_long:
            // The limit covers only the log line: the loss below is counted each time.
            if (too_long_log.allow())
                log_text(log_priority::err,
                         "aggr link: the device refuses frames as longer than its MTU: was it "
                         "lowered below --max-size " +
                             std::to_string(max_size_) +
                             "? Frames that long are dropped (drops.send_failed) until the MTU "
                             "is raised again, or the link is restarted with a --max-size the "
                             "MTU holds");
            figures_.drop_send_failed += counts.packets + counts.other;
            break;
        case send_status::failed:
            figures_.drop_send_failed += counts.packets + counts.other;
            break;
    }
}
