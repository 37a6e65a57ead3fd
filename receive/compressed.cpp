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

using namespace aggr::platform;

namespace {

// Delivers the buffers still held, oldest first; returns how many.
uint64_t flush_history(const decompress_ctx *ctx, net_device *dev) {
    uint64_t delivered = 0;
    for (uint32_t i = HISTORY_SIZE; i-- > 0;)
        if (ctx->history[i] != nullptr) {
            deagr_deliver(ctx->history[i], dev);
            ++delivered;
        }
    return delivered;
}

void decompress_frame(const sk_buff *frame, net_device *dev) {
    // One decoder state per call: each frame's decode has it to itself without a lock, and
    // decompress_packet sets it up fresh at the frame's first coded record.
    predictor_dstate dstate;
    decompress_ctx ctx;
    // Frames are always linear here: all skb->len bytes lie contiguous from skb->data.
    init_decompress(&ctx, frame->data, frame->len);
    uint64_t delivered = 0;
    for (;;) {
        const uint32_t len = get_original_len(&ctx);
        if (len == 0) {
            deagr_count_trailing(ctx.data + ctx.pos, ctx.len - ctx.pos);
            break;
        }
        sk_buff *packet = deagr_alloc_packet(frame, len);
        if (packet == nullptr) break;
        // Asked before the decode: the buffer a successful decode pushes out of the history.
        sk_buff *oldest = get_oldest(&ctx);
        if (!decompress_packet(&ctx, &dstate, packet)) {
            deagr_count(deagr_event::decode_failure);
            kfree_skb(packet);
            break;
        }
        if (oldest != nullptr) {
            deagr_deliver(oldest, dev);
            ++delivered;
        }
    }
    delivered += flush_history(&ctx, dev);
    deagr_count(deagr_event::packet_delivered, delivered);
}

}  // namespace

int deagr_rcv_compressed(sk_buff *skb, net_device *dev, packet_type *, net_device *) {
    deagr_count(deagr_event::compressed_frame);
    if (deagr_check_source(skb, dev)) decompress_frame(skb, dev);
    kfree_skb(skb);
    return 0;
}
