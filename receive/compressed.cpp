// SPDX-License-Identifier: BSD-3-Clause
// deagr_rcv_compressed: frames of type 0x9001, one compressed record per packet.
//
// A rebuilt buffer stays in the decompressor's history while later records may refer to it,
// and is delivered when it leaves the history or when the frame ends, so packets reach the
// IPv4 input in record order.

#include "codec/codec.hpp"
#include "receive/counters.hpp"
#include "receive/deliver.hpp"
#include "receive/module.hpp"
#include "receive/walk.hpp"

using namespace aggr::platform;

namespace {

void decompress_frame(const sk_buff *frame, net_device *dev) {
    // One decoder state per call: each frame's decode has it to itself without a lock, and
    // decompress_packet sets it up fresh at the frame's first coded record.
    predictor_dstate dstate;
    deagr_writer w{frame, dev};
    // Frames are always linear here: all skb->len bytes lie contiguous from skb->data.
    const walk_result r = walk_records(frame->data, frame->len, &dstate, w);
    // A refused record is counted as it happens, no buffer where it was asked for.
    if (r.stop == walk_stop::rest_too_short)
        deagr_count_trailing(frame->data + r.end, frame->len - r.end);
    deagr_count(deagr_event::packet_delivered, w.delivered);
}

}  // namespace

int deagr_rcv_compressed(sk_buff *skb, net_device *dev, packet_type *, net_device *) {
    deagr_count(deagr_event::compressed_frame);
    if (deagr_check_source(skb, dev)) decompress_frame(skb, dev);
    kfree_skb(skb);
    return 0;
}
