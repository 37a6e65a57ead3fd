// SPDX-License-Identifier: BSD-3-Clause
// deagr_rcv_plain: frames of type 0x9000, whole IPv4 packets back to back, each as long as its
// own total length.

#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/printk.hpp"
#include "receive/counters.hpp"
#include "receive/deliver.hpp"
#include "receive/module.hpp"

using namespace aggr::platform;

namespace {

// Where a walk stops silently: the bytes left are counted unless they are padding.
uint32_t stop_before_rest(const byte_reader *in) {
    deagr_count_trailing(in->data + in->pos, reader_remaining(in));
    return 0;
}

// The total length of the packet at the reader, or 0 when the walk ends there: fewer than 20
// bytes left, or a packet longer than what is left (both silently), or a total length below 20
// (logged).
uint32_t next_packet_len(const byte_reader *in) {
    if (reader_remaining(in) < IPV4_BASE_HDR) return stop_before_rest(in);
    byte_reader peek = *in;
    uint8_t head[IP_OFF_TOTLEN + 2];
    if (!take_bytes(&peek, head, sizeof head)) return stop_before_rest(in);
    uint32_t total = load_be16(head + IP_OFF_TOTLEN);
    if (reader_remaining(in) < total) return stop_before_rest(in);
    if (total < IP_MIN_LEN) {
        deagr_count(deagr_event::bogus_length);
        deagr_count_trailing(in->data + in->pos, reader_remaining(in));
        if (net_ratelimit()) printk("deagr: bogus IP packet, len %d\n", int(total));
        return 0;
    }
    return total;
}

void split_frame(const sk_buff *frame, net_device *dev) {
    // Frames are always linear here: all skb->len bytes lie contiguous from skb->data.
    byte_reader in{frame->data, frame->len, 0};
    uint64_t delivered = 0;
    for (uint32_t total; (total = next_packet_len(&in)) != 0;) {
        sk_buff *packet = deagr_alloc_packet(frame, total);
        if (packet == nullptr) break;
        // next_packet_len saw total bytes left, so the take cannot fail.
        if (!take_bytes(&in, packet->data + ETH_HLEN, total)) {
            kfree_skb(packet);
            break;
        }
        deagr_deliver(packet, dev);
        ++delivered;
    }
    deagr_count(deagr_event::packet_delivered, delivered);
}

}  // namespace

int deagr_rcv_plain(sk_buff *skb, net_device *dev, packet_type *, net_device *) {
    deagr_count(deagr_event::plain_frame);
    if (deagr_check_source(skb, dev)) split_frame(skb, dev);
    kfree_skb(skb);
    return 0;
}
