// SPDX-License-Identifier: BSD-3-Clause
// The walk over an aggregate frame's body (the bytes after its Ethernet header): one loop per
// frame type, over a writer that says what becomes of each packet. The handlers' writer
// allocates a buffer per packet and delivers it; the tools' writer decodes into buffers of its
// own and looks at each step. So the tools stop exactly where the handlers stop.
//
// A writer W has:
//   sk_buff *buffer(uint32_t len, uint16_t type)
//       a buffer whose data holds the 14-byte Ethernet header (of that type) and len bytes to
//       be written; null stops the walk (no_buffer).
//   void found(sk_buff *skb, uint32_t offset, uint32_t end, uint16_t type,
//              const decompress_ctx *ctx)
//       the packet in skb is whole: copied from body bytes offset..end, or rebuilt from the
//       record there (ctx the decoder's context after it; null in the other frame types).
//   void done(sk_buff *skb)
//       the walk holds skb no longer: at once after found, or, in 0x9001 frames, once the
//       packet leaves the decoder's history or the frame ends (oldest first, so in record
//       order).
//   void refused(sk_buff *skb, uint32_t offset, const decompress_ctx *ctx)
//       0x9001 frames: the decoder refused the record at offset (ctx->failed says why); skb
//       holds what it had written. The walk ends.
// Every frame byte is read through the codec's bounded readers; nothing is allocated here.
// Each walk is inlined into its caller, so that the writer's calls are too: left a call, the
// walk kept the writer in memory and cost the small-packet frames 7% (bench_receive).
#pragma once

#include <cstdint>

#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
#include "platform/skbuff.hpp"

// Why a walk ended.
enum class walk_stop : uint8_t {
    rest_too_short,  // too few bytes left for a further packet or record (none left included);
                     // 0x9001: get_original_len gave 0
    past_end,        // 0x9000: a packet longer than the bytes left
    bogus_length,    // 0x9000: a total length below 20
    no_buffer,       // the writer gave no buffer
    refused,         // 0x9001: the decoder refused a record
    ip_len,          // 0x88B5 kind 1: get_ip_packet_len refused the next packet (ip_stop)
};

struct walk_result {
    uint32_t packets;  // packets found (rebuilt, in 0x9001 frames)
    uint32_t end;      // body offset where the walk stopped: the refused record's, in 0x9001
    walk_stop stop;
    ip_len_status ip_stop = ip_len_status::ok;
};

// The packet of len bytes at the reader (the caller saw that many left), copied into a buffer
// from the writer and done with; false when the writer gave none.
template <class W>
[[gnu::always_inline]] inline bool copy_packet(byte_reader *in, uint32_t len, uint16_t type, W &w) {
    aggr::platform::sk_buff *skb = w.buffer(len, type);
    if (skb == nullptr) return false;
    const uint32_t offset = in->pos;
    take_bytes(in, skb->data + ETH_HLEN, len);
    w.found(skb, offset, in->pos, type, nullptr);
    w.done(skb);
    return true;
}

// 0x9000: IPv4 packets back to back, each as long as its total length. Before each packet: if
// fewer than 20 bytes are left, or fewer than its total length, the walk ends; a total length
// below 20 ends it too (bogus_length).
template <class W>
[[gnu::always_inline]] inline walk_result walk_plain(const uint8_t *body, uint32_t len, W &w) {
    byte_reader in{body, len, 0};
    uint32_t packets = 0;
    for (;;) {
        const uint32_t offset = in.pos;
        if (reader_remaining(&in) < IPV4_BASE_HDR)
            return {packets, offset, walk_stop::rest_too_short};
        const uint32_t total = load_be16(in.data + offset + IP_OFF_TOTLEN);
        if (reader_remaining(&in) < total) return {packets, offset, walk_stop::past_end};
        if (total < IP_MIN_LEN) return {packets, offset, walk_stop::bogus_length};
        if (!copy_packet(&in, total, ETH_P_IP, w)) return {packets, offset, walk_stop::no_buffer};
        ++packets;
    }
}

// 0x9001: records, each rebuilt against the packets before it. For each record: its total
// length (get_original_len; 0 ends the walk), a buffer, the buffer the decode pushes out of
// the history, the decode. A rebuilt packet is done when it leaves the history or when the
// frame ends, so packets are done in record order. `ds` is this frame's alone.
template <class W>
[[gnu::always_inline]] inline walk_result walk_records(const uint8_t *body, uint32_t len,
                                                       predictor_dstate *ds, W &w) {
    using aggr::platform::sk_buff;
    decompress_ctx ctx;
    init_decompress(&ctx, body, len);
    walk_result r{0, 0, walk_stop::rest_too_short};
    for (;;) {
        const uint32_t total = get_original_len(&ctx);
        if (total == 0) {
            r.end = ctx.pos;
            break;
        }
        sk_buff *skb = w.buffer(total, ETH_P_IP);
        if (skb == nullptr) {
            r = {0, ctx.pos, walk_stop::no_buffer};
            break;
        }
        // Asked before the decode: the buffer a successful decode pushes out of the history.
        sk_buff *oldest = get_oldest(&ctx);
        const uint32_t offset = ctx.pos;
        if (!decompress_packet(&ctx, ds, skb)) {
            w.refused(skb, offset, &ctx);
            r = {0, offset, walk_stop::refused};
            break;
        }
        w.found(skb, offset, ctx.pos, ETH_P_IP, &ctx);
        if (oldest != nullptr) w.done(oldest);
    }
    // The buffers still held, oldest first.
    for (uint32_t i = HISTORY_SIZE; i-- > 0;)
        if (ctx.history[i] != nullptr) w.done(ctx.history[i]);
    r.packets = ctx.count;
    return r;
}

// 0x88B5 kind 1 (read_ext_frame gave ip_aggregate): IPv4 and IPv6 packets back to back from
// EXT_HDR_LEN on, each of the type its version gives and as long as its own header says; the
// walk ends at the body's end or where get_ip_packet_len refuses (the caller tells padding).
template <class W>
[[gnu::always_inline]] inline walk_result walk_ip_aggregate(const uint8_t *body, uint32_t len,
                                                            W &w) {
    byte_reader in{body, len, EXT_HDR_LEN};
    uint32_t packets = 0;
    while (reader_remaining(&in) > 0) {
        const uint32_t offset = in.pos;
        const uint8_t *at = in.data + offset;
        uint32_t plen = 0;
        const ip_len_status why = get_ip_packet_len(at, reader_remaining(&in), &plen);
        if (why != ip_len_status::ok) return {packets, offset, walk_stop::ip_len, why};
        if (!copy_packet(&in, plen, ip_packet_ethertype(at), w))
            return {packets, offset, walk_stop::no_buffer};
        ++packets;
    }
    return {packets, in.pos, walk_stop::rest_too_short};
}

// 0x88B5 kind 2 (read_ext_frame gave other_frame and its inner type): the one frame it holds,
// from EXT_HDR_LEN + EXT_INNER_TYPE_LEN to the body's end.
template <class W>
[[gnu::always_inline]] inline walk_result walk_other_frame(const uint8_t *body, uint32_t len,
                                                           uint16_t type, W &w) {
    constexpr uint32_t head = EXT_HDR_LEN + EXT_INNER_TYPE_LEN;
    byte_reader in{body, len, 0};
    if (take_span(&in, head) == nullptr) return {0, 0, walk_stop::rest_too_short};
    if (!copy_packet(&in, reader_remaining(&in), type, w)) return {0, head, walk_stop::no_buffer};
    return {1, len, walk_stop::rest_too_short};
}
