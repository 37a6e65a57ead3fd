// SPDX-License-Identifier: BSD-3-Clause
#include "tools/receive_session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "codec/ipv4.hpp"
#include "platform/ethernet.hpp"
#include "platform/skbuff.hpp"
#include "receive/counters.hpp"
#include "receive/deliver.hpp"
#include "receive/module.hpp"

using namespace aggr::platform;

namespace {

uint16_t ethertype_of(std::span<const uint8_t> frame) {
    return load_be16(frame.data() + ETH_OFF_TYPE);
}

// Zero bytes after the last record are padding (a short frame padded to the Ethernet
// minimum), not a record cut short.
bool only_padding(std::span<const uint8_t> rest) {
    return std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; });
}

// The 0x9000 walk stops where deagr_rcv_plain stops: fewer than 20 bytes left, a total length
// below 20 or one longer than what is left.
frame_walk walk_plain(std::span<const uint8_t> body, const walk_fn &step) {
    frame_walk w{0, 0, false, false, false};
    size_t pos = 0;
    while (body.size() - pos >= IP_MIN_LEN) {
        uint32_t total = uint32_t(body[pos + 2] << 8 | body[pos + 3]);
        if (total < IP_MIN_LEN || total > body.size() - pos) break;
        if (step)
            step({uint32_t(pos), uint32_t(pos + total), true, body.subspan(pos, total), nullptr});
        pos += total;
        ++w.packets;
    }
    w.end = uint32_t(pos);
    w.complete = pos == body.size();
    w.padded = !w.complete && only_padding(body.subspan(pos));
    return w;
}

// The 0x88B5 walk stops where deagr_rcv_ext stops: a frame refused whole by its kind or
// reserved byte, or in a kind-1 frame a packet whose length get_ip_packet_len refuses.
frame_walk walk_ext(std::span<const uint8_t> body, const walk_fn &step) {
    frame_walk w{0, 0, false, false, false};
    uint16_t inner = 0;
    w.ext = read_ext_frame(body.data(), uint32_t(body.size()), &inner);
    if (*w.ext == ext_frame_status::other_frame) {
        constexpr uint32_t head = EXT_HDR_LEN + EXT_INNER_TYPE_LEN;
        if (step) step({head, uint32_t(body.size()), true, body.subspan(head), nullptr, inner});
        w.packets = 1;
        w.end = uint32_t(body.size());
        w.complete = true;
        return w;
    }
    // A request to slow down holds no packet, and is whole as it is.
    if (*w.ext == ext_frame_status::pace_request) {
        w.end = uint32_t(body.size());
        w.complete = true;
        return w;
    }
    if (*w.ext != ext_frame_status::ip_aggregate) return w;
    size_t pos = EXT_HDR_LEN;
    while (pos < body.size()) {
        uint32_t len = 0;
        const ip_len_status why =
            get_ip_packet_len(body.data() + pos, uint32_t(body.size() - pos), &len);
        if (why != ip_len_status::ok) {
            if (!only_padding(body.subspan(pos))) w.stop = why;
            break;
        }
        if (step)
            step({uint32_t(pos), uint32_t(pos + len), true, body.subspan(pos, len), nullptr,
                  ip_packet_ethertype(body.data() + pos)});
        pos += len;
        ++w.packets;
    }
    w.end = uint32_t(pos);
    w.complete = pos == body.size();
    w.padded = !w.complete && w.stop == ip_len_status::ok;
    return w;
}

}  // namespace

// Decodes the records into a ring of nine scratch buffers: eight for the decoder's history and
// the one being rebuilt, each reused once it has left the history.
class scratch_decoder {
  public:
    scratch_decoder() {
        for (auto &b : buffers_) b = alloc_skb(IP_MAX_LEN + DEAGR_EXTRA, GFP_ATOMIC);
    }
    ~scratch_decoder() {
        for (auto *b : buffers_) kfree_skb(b);
    }
    scratch_decoder(const scratch_decoder &) = delete;
    scratch_decoder &operator=(const scratch_decoder &) = delete;

    frame_walk walk(std::span<const uint8_t> body, const walk_fn &step) {
        frame_walk w{0, 0, false, false, false};
        for (auto *b : buffers_)
            if (b == nullptr) return w;
        decompress_ctx ctx;
        init_decompress(&ctx, body.data(), uint32_t(body.size()));
        size_t next_free = 0;
        std::array<bool, 9> in_history{};
        while (uint32_t len = get_original_len(&ctx)) {
            sk_buff *oldest = get_oldest(&ctx);
            while (in_history[next_free]) next_free = (next_free + 1) % buffers_.size();
            sk_buff *b = buffers_[next_free];
            b->data = b->tail = b->head;
            b->len = 0;
            skb_reserve(b, DEAGR_HEADROOM);
            std::memset(skb_put(b, ETH_HLEN + len), 0, ETH_HLEN + len);
            const uint32_t offset = ctx.pos;
            const bool ok = decompress_packet(&ctx, &dstate_, b) == 1;
            if (step)
                step(
                    {offset, ctx.pos, ok, std::span<const uint8_t>(b->data + ETH_HLEN, len), &ctx});
            if (!ok) {
                w.refused = true;
                w.end = offset;
                return w;
            }
            in_history[next_free] = true;
            for (size_t i = 0; i < buffers_.size(); ++i)
                if (buffers_[i] == oldest) in_history[i] = false;
            ++w.packets;
        }
        w.end = ctx.pos;
        w.complete = ctx.pos == ctx.len;
        w.padded = !w.complete && only_padding(body.subspan(ctx.pos));
        return w;
    }

  private:
    std::array<sk_buff *, 9> buffers_{};
    predictor_dstate dstate_{};
};

bool is_aggregate_frame(std::span<const uint8_t> frame) {
    if (frame.size() < ETH_HLEN) return false;
    uint16_t type = ethertype_of(frame);
    return type == ETH_P_AGGREGATE || type == ETH_P_AGGREGATE_COMPRESSED ||
           type == ETH_P_AGGREGATE_EXT;
}

frame_walker::frame_walker() : decoder_(std::make_unique<scratch_decoder>()) {}
frame_walker::~frame_walker() = default;

frame_walk frame_walker::walk(std::span<const uint8_t> frame, const walk_fn &step) {
    auto body = frame.subspan(ETH_HLEN);
    switch (ethertype_of(frame)) {
        case ETH_P_AGGREGATE:
            return walk_plain(body, step);
        case ETH_P_AGGREGATE_EXT:
            return walk_ext(body, step);
        default:
            return decoder_->walk(body, step);
    }
}

receive_session::receive_session(std::optional<mac_address> host)
    : classify_by_host_(host.has_value()) {
    dev_.type = ARPHRD_ETHER;
    std::strncpy(dev_.name, "capture0", sizeof dev_.name - 1);
    if (host) std::memcpy(dev_.dev_addr, host->data(), ETH_ALEN);
    dev_.ifindex = 1;
    init_module();
    netif_rx_set_sink(&receive_session::on_rx, this);
}

receive_session::~receive_session() {
    netif_rx_set_sink(nullptr, nullptr);
    cleanup_module();
}

void receive_session::on_rx(sk_buff *skb, void *user) {
    auto *self = static_cast<receive_session *>(user);
    ++self->delivered_;
    if (self->deliver_ != nullptr)
        (*self->deliver_)(std::span<const uint8_t>(skb->mac_header, skb->tail));
    kfree_skb(skb);
}

namespace {

// Every way the module's walk over a frame ends before the frame's last packet (a bogus length
// is counted in trailing_bytes unless only padding follows it), or refuses the frame whole.
uint64_t frames_stopped(const deagr_counters &c) {
    return c.not_ether + c.not_for_host + c.alloc_failures + c.decode_failures + c.trailing_bytes +
           c.ext_too_short + c.ext_unknown_kind + c.ext_reserved_set + c.ext_forbidden_type +
           c.ext_bad_version + c.ext_short_length + c.ext_jumbogram + c.ext_past_end;
}

}  // namespace

receive_session::outcome receive_session::receive(std::span<const uint8_t> frame,
                                                  const deliver_fn &deliver) {
    const uint64_t before = frames_stopped(deagr_get_counters());
    uint32_t delivered = this->deliver(frame, deliver);
    return {delivered, frames_stopped(deagr_get_counters()) != before};
}

uint32_t receive_session::deliver(std::span<const uint8_t> frame, const deliver_fn &deliver) {
    sk_buff *skb = alloc_skb(unsigned(frame.size()), GFP_ATOMIC);
    if (skb == nullptr) throw std::runtime_error("out of memory for a received frame");
    std::memcpy(skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb->protocol = eth_type_trans(skb, &dev_);
    // A capture file has no receiving device; without --host the frame is taken as ours.
    if (!classify_by_host_ && skb->pkt_type == PACKET_OTHERHOST) skb->pkt_type = PACKET_HOST;

    deliver_ = &deliver;
    delivered_ = 0;
    netif_receive_skb(skb);
    deliver_ = nullptr;
    return delivered_;
}
