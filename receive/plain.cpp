// SPDX-License-Identifier: BSD-3-Clause
// deagr_rcv_plain: frames of type 0x9000, whole IPv4 packets back to back, each as long as its
// own total length.

#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/printk.hpp"
#include "receive/counters.hpp"
#include "receive/deliver.hpp"
#include "receive/module.hpp"
#include "receive/walk.hpp"

using namespace aggr::platform;

namespace {

// The walk delivers each packet before it looks at the next; where it ends,
// the bytes left are counted unless they are padding, and a total length below 20 is logged.
void split_frame(const sk_buff *frame, net_device *dev) {
    // Frames are always linear here: all skb->len bytes lie contiguous from skb->data.
    deagr_writer w{frame, dev};
    const walk_result r = walk_plain(frame->data, frame->len, w);
    const uint8_t *rest = frame->data + r.end;
    switch (r.stop) {
        case walk_stop::bogus_length:
            deagr_count(deagr_event::bogus_length);
            deagr_count_trailing(rest, frame->len - r.end);
            if (net_ratelimit())
                printk("deagr: bogus IP packet, len %d\n", int(load_be16(rest + IP_OFF_TOTLEN)));
            break;
        case walk_stop::rest_too_short:
        case walk_stop::past_end:
            deagr_count_trailing(rest, frame->len - r.end);
            break;
        default:  // no buffer: counted and logged as it happened
            break;
    }
    deagr_count(deagr_event::packet_delivered, w.delivered);
}

}  // namespace

int deagr_rcv_plain(sk_buff *skb, net_device *dev, packet_type *, net_device *) {
    deagr_count(deagr_event::plain_frame);
    if (deagr_check_source(skb, dev)) split_frame(skb, dev);
    kfree_skb(skb);
    return 0;
}
