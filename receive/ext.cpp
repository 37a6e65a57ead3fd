// SPDX-License-Identifier: BSD-3-Clause
// deagr_rcv_ext: frames of type 0x88B5 (layout in codec/ip_frame.hpp). Kind 1 is walked as
// IPv4 and IPv6 packets back to back, each delivered with type 0x0800 or 0x86DD by its
// version; kind 2 is delivered as the one frame of another type it holds; kind 3, a request
// to slow down that the link reads for itself, is counted and freed. Every other frame is
// dropped whole and counted by reason.

#include "codec/ip_frame.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/printk.hpp"
#include "receive/counters.hpp"
#include "receive/deliver.hpp"
#include "receive/module.hpp"

using namespace aggr::platform;

namespace {

// The lines below can be triggered by any host on the link, frame after frame, so they go
// through the rate limiter, as the other handlers' do.

void count_walk_stop(ip_len_status why, const uint8_t *at) {
    switch (why) {
        case ip_len_status::ok:
            return;
        case ip_len_status::bad_version:
            deagr_count(deagr_event::ext_bad_version);
            if (net_ratelimit()) printk("deagr: bogus IP version %d\n", int(ip_version(at)));
            return;
        case ip_len_status::short_length:
            deagr_count(deagr_event::ext_short_length);
            if (net_ratelimit())
                printk("deagr: bogus IP packet, len %d\n", int(load_be16(at + IP_OFF_TOTLEN)));
            return;
        case ip_len_status::jumbogram:
            deagr_count(deagr_event::ext_jumbogram);
            if (net_ratelimit()) printk("deagr: IPv6 jumbogram not carried\n");
            return;
        case ip_len_status::past_end:
            // Silent, as a 0x9000 packet longer than its frame is.
            deagr_count(deagr_event::ext_past_end);
            return;
    }
}

void split_ip_aggregate(const sk_buff *frame, net_device *dev) {
    // Frames are always linear here: all skb->len bytes lie contiguous from skb->data.
    byte_reader in{frame->data, frame->len, EXT_HDR_LEN};
    uint64_t delivered = 0, ipv6 = 0;
    while (reader_remaining(&in) > 0) {
        const uint8_t *at = in.data + in.pos;
        uint32_t len = 0;
        const ip_len_status why = get_ip_packet_len(at, reader_remaining(&in), &len);
        if (why != ip_len_status::ok) {
            if (!is_zero_padding(at, reader_remaining(&in))) count_walk_stop(why, at);
            break;
        }
        const uint16_t type = ip_packet_ethertype(at);
        sk_buff *packet = deagr_alloc_packet(frame, len, type);
        if (packet == nullptr) break;
        // get_ip_packet_len saw len bytes left, so the take cannot fail.
        if (!take_bytes(&in, packet->data + ETH_HLEN, len)) {
            kfree_skb(packet);
            break;
        }
        deagr_deliver(packet, dev);
        ++delivered;
        if (type == ETH_P_IPV6_TYPE) ++ipv6;
    }
    deagr_count(deagr_event::packet_delivered, delivered);
    deagr_count(deagr_event::ipv6_delivered, ipv6);
}

void deliver_other_frame(const sk_buff *frame, net_device *dev, uint16_t type) {
    constexpr uint32_t head = EXT_HDR_LEN + EXT_INNER_TYPE_LEN;
    // read_ext_frame saw the type, so head <= len.
    const uint32_t len = frame->len - head;
    sk_buff *packet = deagr_alloc_packet(frame, len, type);
    if (packet == nullptr) return;
    std::memcpy(packet->data + ETH_HLEN, frame->data + head, len);
    deagr_deliver(packet, dev);
    deagr_count(deagr_event::packet_delivered);
    deagr_count(deagr_event::other_frame_delivered);
}

void receive_ext_frame(const sk_buff *frame, net_device *dev) {
    uint16_t inner_type = 0;
    switch (read_ext_frame(frame->data, frame->len, &inner_type)) {
        case ext_frame_status::ip_aggregate:
            split_ip_aggregate(frame, dev);
            return;
        case ext_frame_status::other_frame:
            deliver_other_frame(frame, dev, inner_type);
            return;
        case ext_frame_status::pace_request:
            deagr_count(deagr_event::ext_pace_request);
            return;
        case ext_frame_status::too_short:
            deagr_count(deagr_event::ext_too_short);
            if (net_ratelimit()) printk("deagr: frame too short, len %d\n", int(frame->len));
            return;
        case ext_frame_status::unknown_kind:
            deagr_count(deagr_event::ext_unknown_kind);
            if (net_ratelimit())
                printk("deagr: unknown frame kind %d\n", int(frame->data[EXT_OFF_KIND]));
            return;
        case ext_frame_status::reserved_set:
            deagr_count(deagr_event::ext_reserved_set);
            if (net_ratelimit())
                printk("deagr: reserved byte %d set\n", int(frame->data[EXT_OFF_RESERVED]));
            return;
        case ext_frame_status::forbidden_type:
            deagr_count(deagr_event::ext_forbidden_type);
            if (net_ratelimit()) printk("deagr: type 0x%04x not carried alone\n", inner_type);
            return;
    }
}

}  // namespace

int deagr_rcv_ext(sk_buff *skb, net_device *dev, packet_type *, net_device *) {
    deagr_count(deagr_event::ext_frame);
    if (deagr_check_source(skb, dev)) receive_ext_frame(skb, dev);
    kfree_skb(skb);
    return 0;
}
