// SPDX-License-Identifier: BSD-3-Clause
// The record decompressor: rebuilds each record of a compressed aggregate frame into the
// caller's buffer, against the buffers of the records before it.
//
// Every frame byte is taken through one byte_reader over ctx->data/len/pos, and each field is
// taken straight to its place in the packet: one bounds test and one copy. The rebuilt buffers
// themselves are the history; references are read in place through their header marks.

#include <cstddef>
#include <cstring>

#include "codec/codec.hpp"
#include "platform/ethernet.hpp"

using namespace aggr::platform;

namespace {

// An IPv4 header field that a record carries unless its flag is set, in record order.
struct ip_field {
    uint32_t flag;
    uint8_t offset;
    uint8_t size;
};
constexpr ip_field IP_FIELDS[] = {
    {HC_VER_TOS, IP_OFF_VER_TOS, 2}, {HC_ID, IP_OFF_ID, 2},       {HC_FRAG, IP_OFF_FRAG, 2},
    {HC_TTL, IP_OFF_TTL, 1},         {HC_PROTO, IP_OFF_PROTO, 1}, {HC_SADDR, IP_OFF_SADDR, 4},
    {HC_DADDR, IP_OFF_DADDR, 4},
};

// Fields that have no value without a reference: a record naming them against an empty
// history cannot be rebuilt.
constexpr uint32_t IP_FLAGS_WITHOUT_DEFAULT = HC_ID | HC_SADDR | HC_DADDR;
constexpr uint32_t PORT_FLAGS = HC_SPORT | HC_DPORT;
constexpr uint32_t TCP_ONLY_FLAGS = HC_SEQ | HC_WINDOW;

// A record being rebuilt: the reader over the frame, the packet's place in the buffer and what
// the record's first fields said.
struct rebuild {
    byte_reader in;
    uint8_t *ip;
    uint32_t room;  // bytes from ip to the buffer's end
    uint32_t flags;
    const sk_buff *ref;  // the reference, or null with an empty history
    uint32_t total;      // T
    uint32_t ihl_len;    // H
    uint32_t hdr_len;    // HL: H plus the transport header the record carries
};

bool take_to(rebuild *r, uint32_t offset, uint32_t n) {
    return take_bytes(&r->in, r->ip + offset, n);
}

bool take_ip_fields(rebuild *r) {
    for (const ip_field &f : IP_FIELDS)
        if (!(r->flags & f.flag) && !take_to(r, f.offset, f.size)) return false;
    return true;
}

void fill_ip_defaults(rebuild *r) {
    uint8_t *ip = r->ip;
    if (r->flags & HC_VER_TOS) std::memcpy(ip + IP_OFF_VER_TOS, DEFAULT_VER_TOS, 2);
    if (r->flags & HC_FRAG) store_be16(ip + IP_OFF_FRAG, 0);
    if (r->flags & HC_TTL) ip[IP_OFF_TTL] = DEFAULT_TTL;
    if (r->flags & HC_PROTO) ip[IP_OFF_PROTO] = DEFAULT_PROTO;
}

void fill_ip_from_reference(rebuild *r) {
    const uint8_t *ref_ip = r->ref->network_header;
    for (const ip_field &f : IP_FIELDS)
        if (r->flags & f.flag) std::memcpy(r->ip + f.offset, ref_ip + f.offset, f.size);
}

// Steps up to the IPv4 header's fixed 20 bytes, all written; false when the record fails.
bool rebuild_base_header(rebuild *r, const decompress_ctx *ctx) {
    uint8_t word[2];
    if (!take_bytes(&r->in, word, 2)) return false;
    if (!take_to(r, IP_OFF_TOTLEN, 2)) return false;
    r->flags = record_flags(load_be16(word));
    uint32_t index = record_index(load_be16(word));
    if (!take_ip_fields(r)) return false;
    if (ctx->count == 0) {
        if (r->flags & IP_FLAGS_WITHOUT_DEFAULT) return false;
        r->ref = nullptr;
        fill_ip_defaults(r);
    } else {
        if (index >= ctx->count) return false;
        r->ref = ctx->history[index];
        fill_ip_from_reference(r);
    }
    return true;
}

// The transport header of the reference, when the reference carries the record's protocol and
// its packet holds that header's `need` bytes; else null.
const uint8_t *reference_transport(const sk_buff *ref, uint8_t proto, uint32_t need) {
    const uint8_t *ref_ip = ref->network_header;
    if (ref_ip[IP_OFF_PROTO] != proto) return nullptr;
    uint32_t ref_h = ip_header_len(ref_ip);
    if (ref->transport_header != ref_ip + ref_h) return nullptr;
    if (load_be16(ref_ip + IP_OFF_TOTLEN) < ref_h + need) return nullptr;
    return ref->transport_header;
}

// Fills the transport fields the record left to its reference; false when it names any that
// cannot be had (empty history, or a reference of another protocol).
bool fill_transport_from_reference(rebuild *r, uint8_t *th, uint8_t proto) {
    uint32_t wanted =
        r->flags & (proto == IPPROTO_TCP_NUM ? PORT_FLAGS | TCP_ONLY_FLAGS : PORT_FLAGS);
    if (wanted == 0) return true;
    if (r->ref == nullptr) return false;
    const uint8_t *ref_th =
        reference_transport(r->ref, proto, proto == IPPROTO_TCP_NUM ? TCP_BASE_HDR : UDP_HDR);
    if (ref_th == nullptr) return false;
    if (wanted & HC_SPORT) std::memcpy(th + L4_OFF_SPORT, ref_th + L4_OFF_SPORT, 2);
    if (wanted & HC_DPORT) std::memcpy(th + L4_OFF_DPORT, ref_th + L4_OFF_DPORT, 2);
    if (wanted & HC_SEQ) std::memcpy(th + TCP_OFF_SEQ, ref_th + TCP_OFF_SEQ, 4);
    if (wanted & HC_WINDOW) std::memcpy(th + TCP_OFF_WINDOW, ref_th + TCP_OFF_WINDOW, 2);
    return true;
}

bool take_unless(rebuild *r, uint32_t flag, uint32_t offset, uint32_t n) {
    return (r->flags & flag) || take_to(r, offset, n);
}

bool take_udp_header(rebuild *r) {
    uint32_t h = r->ihl_len;
    return take_unless(r, HC_SPORT, h + L4_OFF_SPORT, 2) &&
           take_unless(r, HC_DPORT, h + L4_OFF_DPORT, 2) &&
           take_unless(r, HC_NOCSUM, h + UDP_OFF_CSUM, 2);
}

// Carried only when its TCP flag bit is set; rebuilt as zeros otherwise.
bool take_if_tcp_flag(rebuild *r, uint8_t bit, uint32_t offset, uint32_t n) {
    if (r->ip[r->ihl_len + TCP_OFF_FLAGS + 1] & bit) return take_to(r, offset, n);
    std::memset(r->ip + offset, 0, n);
    return true;
}

bool take_tcp_header(rebuild *r) {
    uint32_t h = r->ihl_len;
    return take_to(r, h + TCP_OFF_FLAGS, 2) && take_unless(r, HC_SPORT, h + L4_OFF_SPORT, 2) &&
           take_unless(r, HC_DPORT, h + L4_OFF_DPORT, 2) &&
           take_unless(r, HC_SEQ, h + TCP_OFF_SEQ, 4) &&
           take_if_tcp_flag(r, TCP_FLAG_ACK, h + TCP_OFF_ACK, 4) &&
           take_unless(r, HC_WINDOW, h + TCP_OFF_WINDOW, 2) &&
           take_unless(r, HC_NOCSUM, h + TCP_OFF_CSUM, 2) &&
           take_if_tcp_flag(r, TCP_FLAG_URG, h + TCP_OFF_URG, 2);
}

// The TCP or UDP header part; other protocols have none.
bool rebuild_transport_header(rebuild *r) {
    uint8_t proto = r->ip[IP_OFF_PROTO];
    uint32_t th_len = proto == IPPROTO_TCP_NUM   ? TCP_BASE_HDR
                      : proto == IPPROTO_UDP_NUM ? UDP_HDR
                                                 : 0;
    r->hdr_len = r->ihl_len + th_len;
    if (th_len == 0) return true;
    if (r->total < r->hdr_len) return false;
    // A buffer too small for its own header part only comes from a caller that sized it by
    // another length than the record's; refuse it rather than write past its end.
    if (r->room < r->hdr_len) return false;
    uint8_t *th = r->ip + r->ihl_len;
    if (!(proto == IPPROTO_TCP_NUM ? take_tcp_header(r) : take_udp_header(r))) return false;
    if (!fill_transport_from_reference(r, th, proto)) return false;
    if (proto == IPPROTO_UDP_NUM) store_be16(th + UDP_OFF_LEN, uint16_t(r->total - r->ihl_len));
    return true;
}

bool rebuild_payload(rebuild *r, decompress_ctx *ctx, predictor_dstate *ds) {
    uint32_t d = r->total - r->hdr_len;
    if (r->room - r->hdr_len < d) return false;
    uint8_t *out = r->ip + r->hdr_len;
    if (!(r->flags & HC_DATA_PRED)) return take_bytes(&r->in, out, d);
    if (ctx->dstate_init == 0) {
        predictor_dstate_reset(ds);
        ctx->dstate_init = 1;
    }
    return d == 0 || predictor_decode(ds, &r->in, out, d) == 1;
}

void set_transport_checksum(rebuild *r) {
    uint8_t proto = r->ip[IP_OFF_PROTO];
    if (!(r->flags & HC_NOCSUM)) return;
    if (proto != IPPROTO_TCP_NUM && proto != IPPROTO_UDP_NUM) return;
    uint8_t *field = r->ip + r->ihl_len + (proto == IPPROTO_TCP_NUM ? TCP_OFF_CSUM : UDP_OFF_CSUM);
    store_be16(field, 0);
    uint16_t sum = transport_checksum(r->ip, r->total);
    // In UDP a 0 in this field means "no checksum" (RFC 768), so a sum of 0 goes out as 0xFFFF.
    if (proto == IPPROTO_UDP_NUM && sum == 0) sum = 0xFFFF;
    store_be16(field, sum);
}

bool rebuild_packet(rebuild *r, decompress_ctx *ctx, predictor_dstate *ds) {
    if (!rebuild_base_header(r, ctx)) return false;
    r->total = load_be16(r->ip + IP_OFF_TOTLEN);
    r->ihl_len = ip_header_len(r->ip);
    // An IHL below 5 would lay the transport header over the IPv4 header.
    if (r->ihl_len < IPV4_BASE_HDR || r->total < r->ihl_len) return false;
    if (r->room < r->ihl_len) return false;
    if (!take_to(r, IPV4_BASE_HDR, r->ihl_len - IPV4_BASE_HDR)) return false;
    set_ip_checksum(r->ip);
    if (!rebuild_transport_header(r)) return false;
    if (!rebuild_payload(r, ctx, ds)) return false;
    set_transport_checksum(r);
    return true;
}

void push_history(decompress_ctx *ctx, sk_buff *skb, uint8_t *ip, uint32_t ihl_len) {
    std::memmove(ctx->history + 1, ctx->history, (HISTORY_SIZE - 1) * sizeof ctx->history[0]);
    ctx->history[0] = skb;
    skb->network_header = ip;
    skb->transport_header = ip + ihl_len;
    ++ctx->count;
}

}  // namespace

void init_decompress(decompress_ctx *ctx, const uint8_t *data, uint32_t len) {
    ctx->len = len;
    ctx->pos = 0;
    ctx->data = data;
    for (sk_buff *&entry : ctx->history) entry = nullptr;
    ctx->count = 0;
    ctx->dstate_init = 0;
}

uint32_t get_original_len(const decompress_ctx *ctx) {
    // A record may be as short as its word and total length: every other field from the
    // reference, the payload empty or fully predicted.
    byte_reader peek{ctx->data, ctx->len, ctx->pos};
    uint8_t head[4];
    if (!take_bytes(&peek, head, sizeof head)) return 0;
    uint32_t total = load_be16(head + IP_OFF_TOTLEN);
    return total >= IP_MIN_LEN && total <= IP_MAX_LEN ? total : 0;
}

sk_buff *get_oldest(const decompress_ctx *ctx) {
    return ctx->history[HISTORY_SIZE - 1];
}

int decompress_packet(decompress_ctx *ctx, predictor_dstate *dstate, sk_buff *skb) {
    // The caller's buffer holds the Ethernet header and then room for the packet; one too small
    // for even the fixed IPv4 header is refused before anything is taken.
    if (skb->end - skb->data < ptrdiff_t(ETH_HLEN + IPV4_BASE_HDR)) return 0;
    rebuild r{};
    r.in = byte_reader{ctx->data, ctx->len, ctx->pos};
    r.ip = skb->data + ETH_HLEN;
    r.room = uint32_t(skb->end - r.ip);
    bool ok = rebuild_packet(&r, ctx, dstate);
    // On failure too, pos stays past every byte taken before the failing test.
    ctx->pos = r.in.pos;
    if (!ok) return 0;
    push_history(ctx, skb, r.ip, r.ihl_len);
    return 1;
}
