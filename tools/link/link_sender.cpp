// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_sender.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

using namespace aggr::platform;

namespace {

// What a plain frame can carry: a well-formed IPv4 header whose total length is held in full.
// Returns the total length, or 0.
uint32_t carriable_length(const uint8_t *packet, size_t avail) {
    if (avail < IPV4_BASE_HDR || (packet[0] >> 4) != 4) return 0;
    uint32_t header = uint32_t(packet[0] & 0x0f) * 4;
    uint32_t total = uint32_t(packet[2]) << 8 | packet[3];
    if (header < IPV4_BASE_HDR || total < header || total > avail) return 0;
    return total;
}

}  // namespace

link_sender::link_sender(int mode, uint32_t max_size, const unsigned char source[ETH_ALEN],
                         const unsigned char peer[ETH_ALEN], frame_out out, link_figures &figures)
    : frame_type_(mode == COMPR_NONE ? ETH_P_AGGREGATE : ETH_P_AGGREGATE_COMPRESSED),
      out_(std::move(out)),
      figures_(figures) {
    std::memcpy(source_, source, ETH_ALEN);
    std::memcpy(peer_, peer, ETH_ALEN);
    if (!init_compress(&ctx_, mode, max_size)) {
        uninit_compress(&ctx_);
        throw std::runtime_error("no memory for the compression context");
    }
}

link_sender::~link_sender() {
    uninit_compress(&ctx_);
}

uint32_t link_sender::pending() const {
    return frame_open_ ? get_pcount(&ctx_) : 0;
}

bool link_sender::open_frame() {
    if (frame_open_) return true;
    frame_open_ = reset_compress(&ctx_) != 0;
    pending_bytes_ = 0;
    return frame_open_;
}

link_sender::add_result link_sender::try_add(const uint8_t *packet, uint32_t avail,
                                             uint32_t total) {
    if (!open_frame()) return add_result::no_buffer;
    if (!compress_packet(&ctx_, packet, avail)) return add_result::refused;
    pending_bytes_ += total;
    return add_result::added;
}

void link_sender::add_frame(const uint8_t *frame, size_t len) {
    if (len < ETH_HLEN) {
        figures_.drop_malformed++;
        return;
    }
    uint16_t type = uint16_t(frame[12] << 8 | frame[13]);
    if (type != ETH_P_IP) {
        figures_.drop_not_ipv4++;
        return;
    }
    const uint8_t *packet = frame + ETH_HLEN;
    uint32_t avail = uint32_t(len - ETH_HLEN);
    uint32_t total = carriable_length(packet, avail);
    if (total == 0) {
        figures_.drop_malformed++;
        return;
    }

    add_result result = try_add(packet, avail, total);
    // Refused by a frame that holds packets: the frame is full, so it goes and the packet starts
    // the next one. Refused by an empty frame: the compressor cannot carry the packet.
    if (result == add_result::refused && get_pcount(&ctx_) > 0) {
        send_compressed();
        result = try_add(packet, avail, total);
    }
    if (result == add_result::no_buffer) figures_.drop_no_buffer++;
    if (result == add_result::refused) send_plain(packet, total);
}

void link_sender::flush() {
    if (frame_open_ && get_pcount(&ctx_) > 0) send_compressed();
}

void link_sender::write_header(uint8_t *frame, uint16_t type) const {
    std::memcpy(frame, peer_, ETH_ALEN);
    std::memcpy(frame + ETH_ALEN, source_, ETH_ALEN);
    frame[12] = uint8_t(type >> 8);
    frame[13] = uint8_t(type);
}

void link_sender::send_compressed() {
    sk_buff *skb = get_compressed(&ctx_);
    frame_open_ = false;
    if (skb == nullptr) return;
    uint32_t packets = get_pcount(&ctx_);
    write_header(skb->data, frame_type_);
    if (out_(skb->data, skb->len)) {
        figures_.frames_sent++;
        figures_.packets_sent += packets;
        figures_.packet_bytes_sent += pending_bytes_;
        figures_.record_bytes_sent += get_size(&ctx_);
    } else {
        figures_.drop_send_failed += packets;
    }
    kfree_skb(skb);
}

void link_sender::send_plain(const uint8_t *packet, uint32_t len) {
    // A copy: refused packets are rare (fragments, odd protocols) and at most an MTU long.
    std::vector<uint8_t> frame(ETH_HLEN + size_t(len));
    write_header(frame.data(), ETH_P_AGGREGATE);
    std::memcpy(frame.data() + ETH_HLEN, packet, len);
    if (out_(frame.data(), frame.size())) {
        figures_.frames_sent++;
        figures_.plain_frames_refused++;
        figures_.packets_sent++;
        figures_.packet_bytes_sent += len;
        figures_.record_bytes_sent += len;
    } else {
        figures_.drop_send_failed++;
    }
}
