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
#include "receive/walk.hpp"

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

// The tools' writer for the frame walk: a buffer of its own per packet, zeroed (so that a
// refused record shows only what the decoder wrote), shown to the step and freed once the walk
// is done with it.
class inspecting_writer {
  public:
    explicit inspecting_writer(const walk_fn &step) : step_(step) {}

    sk_buff *buffer(uint32_t len, uint16_t) {
        sk_buff *b = alloc_skb_put(len + DEAGR_EXTRA, DEAGR_HEADROOM, ETH_HLEN + len, GFP_ATOMIC);
        if (b != nullptr) std::memset(b->data, 0, ETH_HLEN + len);
        return b;
    }
    void found(sk_buff *skb, uint32_t offset, uint32_t end, uint16_t type,
               const decompress_ctx *ctx) {
        if (step_) step_({offset, end, true, packet_of(skb), ctx, type});
    }
    void done(sk_buff *skb) { kfree_skb(skb); }
    void refused(sk_buff *skb, uint32_t offset, const decompress_ctx *ctx) {
        if (step_) step_({offset, ctx->pos, false, packet_of(skb), ctx});
        kfree_skb(skb);
    }

  private:
    static std::span<const uint8_t> packet_of(const sk_buff *skb) {
        return {skb->data + ETH_HLEN, skb->len - ETH_HLEN};
    }
    const walk_fn &step_;
};

// How the walk that stopped at `end` of the body ended, as the tools tell it.
frame_walk ended(std::span<const uint8_t> body, const walk_result &r) {
    frame_walk w{r.packets, r.end, false, r.stop == walk_stop::refused, false};
    if (w.refused) return w;
    w.complete = r.end == body.size();
    w.padded = !w.complete && only_padding(body.subspan(r.end));
    return w;
}

// The 0x88B5 walk: a frame refused whole by its kind or reserved byte, the one frame of kind
// 2, or the packets of kind 1 up to one whose length get_ip_packet_len refuses.
frame_walk walk_ext(std::span<const uint8_t> body, inspecting_writer &writer) {
    uint16_t inner = 0;
    const ext_frame_status kind = read_ext_frame(body.data(), uint32_t(body.size()), &inner);
    frame_walk w{0, 0, false, false, false};
    if (kind == ext_frame_status::other_frame)
        w = ended(body, walk_other_frame(body.data(), uint32_t(body.size()), inner, writer));
    if (kind == ext_frame_status::ip_aggregate) {
        const walk_result r = walk_ip_aggregate(body.data(), uint32_t(body.size()), writer);
        w = ended(body, r);
        if (r.stop == walk_stop::ip_len && !w.padded) w.stop = r.ip_stop;
    }
    // A request to slow down holds no packet, and is whole as it is.
    if (kind == ext_frame_status::pace_request) {
        w.end = uint32_t(body.size());
        w.complete = true;
    }
    w.ext = kind;
    return w;
}

}  // namespace

bool is_aggregate_frame(std::span<const uint8_t> frame) {
    if (frame.size() < ETH_HLEN) return false;
    uint16_t type = ethertype_of(frame);
    return type == ETH_P_AGGREGATE || type == ETH_P_AGGREGATE_COMPRESSED ||
           type == ETH_P_AGGREGATE_EXT;
}

frame_walker::frame_walker() = default;
frame_walker::~frame_walker() = default;

frame_walk frame_walker::walk(std::span<const uint8_t> frame, const walk_fn &step) {
    auto body = frame.subspan(ETH_HLEN);
    inspecting_writer writer(step);
    switch (ethertype_of(frame)) {
        case ETH_P_AGGREGATE:
            return ended(body, walk_plain(body.data(), uint32_t(body.size()), writer));
        case ETH_P_AGGREGATE_EXT:
            return walk_ext(body, writer);
        default:
            return ended(body,
                         walk_records(body.data(), uint32_t(body.size()), dstate_.get(), writer));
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
