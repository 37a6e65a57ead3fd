// SPDX-License-Identifier: BSD-3-Clause
// The record decompressor: rebuilds each record of a compressed aggregate frame into the
// caller's buffer, against the buffers of the records before it.
//
// Every frame byte is taken through one byte_reader over ctx->data/len/pos: each record part
// with one bounds test, its fields then copied straight to their places in the packet. The rebuilt
// buffers themselves are the history; references are read in place through their header marks.

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

#include "codec/codec.hpp"
#include "codec/host_sum.hpp"
#include "platform/ethernet.hpp"

using namespace aggr::platform;

namespace {

using host_sum::host_word;
using host_sum::sum_written_words;

// The bytes the IPv4 fields of a record take, by its seven IPv4 flags.
constexpr auto IP_FIELDS_LEN = [] {
    std::array<uint8_t, HC_IP_FIELDS + 1> len{};
    for (uint32_t flags = 0; flags <= HC_IP_FIELDS; ++flags)
        len[flags] = uint8_t(record_ip_fields_len(flags));
    return len;
}();

// What a field not carried is rebuilt from with an empty history: the defaults its flags stand
// for, zeros elsewhere (fields without a default are refused before they are read); and the
// zeros of a TCP field not carried (acknowledgement number, urgent pointer) or a checksum to be
// computed.
constexpr uint8_t DEFAULT_BASE_HEADER[IPV4_BASE_HDR] = {
    DEFAULT_VER_TOS[0], DEFAULT_VER_TOS[1], 0, 0, 0, 0, 0, 0, DEFAULT_TTL, DEFAULT_PROTO,
};
constexpr uint8_t ZEROS[TCP_BASE_HDR] = {};

// A record being rebuilt: the reader over the frame, the packet's place in the buffer and what
// the record's first fields said.
struct rebuild {
    byte_reader in;
    uint8_t *ip;
    uint32_t room;  // bytes from ip to the buffer's end
    uint32_t flags;
    const sk_buff *ref;    // the reference, or null with an empty history
    uint32_t total;        // T
    uint32_t ihl_len;      // H
    uint32_t hdr_len;      // HL: H plus the transport header the record carries
    uint32_t payload_sum;  // the carried payload's running sum in host order, when summed
    bool payload_summed;   // the payload was carried and its checksum is to be computed
    decompress_failure failed;
};

// Returns false with the reason kept. Only a failing record comes here, so a record that is
// rebuilt costs no more for the reasons.
inline bool fail(rebuild *r, decompress_failure why) {
    r->failed = why;
    return false;
}

// Each record part (the word and total length; the IPv4 fields; the TCP offset and flags; the
// rest of the transport fields) is bounds-tested once as a whole, its length known from what
// came before. Each field is then one fixed-size copy, from the span when the record carries it
// and else from the reference (or a default, or zeros), the source chosen without a branch:
// which fields a record carries changes from record to record, so branches on them are
// mispredicted, and a field at a time through take_bytes cost a test and a variable-size copy
// each.
template <uint32_t N>
void put_field(const uint8_t **span, bool carried, const uint8_t *otherwise, uint8_t *dst) {
    std::memcpy(dst, carried ? *span : otherwise, N);
    *span += carried ? N : 0;
}

// The IPv4 fields of the record's table, each from the span f when carried and else from base,
// unrolled at compile time.
template <size_t... I>
void put_ip_fields(const uint8_t *f, uint32_t flags, const uint8_t *base, uint8_t *ip,
                   std::index_sequence<I...>) {
    (put_field<RECORD_IP_FIELDS[I].size>(&f, !(flags & RECORD_IP_FIELDS[I].flag),
                                         base + RECORD_IP_FIELDS[I].offset,
                                         ip + RECORD_IP_FIELDS[I].offset),
     ...);
}

// Steps up to the IPv4 header's fixed 20 bytes, all written but the checksum; false when the
// record fails.
bool rebuild_base_header(rebuild *r, const decompress_ctx *ctx) {
    const uint8_t *head = take_span(&r->in, RECORD_HEAD_LEN);
    if (head == nullptr)
        return fail(r, reader_remaining(&r->in) < 2 ? decompress_failure::record_word_cut
                                                    : decompress_failure::total_length_cut);
    // Widened at once: a 16-bit value kept across the branches below was spilled and reloaded
    // as 32 bits by g++ 12, a store-forwarding stall that cost a fifth of the record's time.
    const uint32_t word = load_be16(head);
    const uint32_t flags = word >> RECORD_INDEX_BITS, index = word & RECORD_INDEX_MASK;
    r->flags = flags;
    const uint8_t *f = take_span(&r->in, IP_FIELDS_LEN[flags & HC_IP_FIELDS]);
    if (f == nullptr) return fail(r, decompress_failure::ip_fields_cut);
    const uint8_t *base;
    if (ctx->count == 0) {
        // Fields without a default cannot be rebuilt against an empty history.
        if (flags & HC_IP_WITHOUT_DEFAULT) return fail(r, decompress_failure::no_default);
        r->ref = nullptr;
        base = DEFAULT_BASE_HEADER;
    } else {
        if (index >= ctx->count) return fail(r, decompress_failure::reference_beyond_history);
        r->ref = ctx->history[index];
        base = r->ref->network_header;
    }
    uint8_t *ip = r->ip;
    std::memcpy(ip + IP_OFF_TOTLEN, head + 2, 2);
    put_ip_fields(f, flags, base, ip, std::make_index_sequence<std::size(RECORD_IP_FIELDS)>());
    return true;
}

// The transport header the record's fields not carried come from: the reference's, when the
// reference carries the record's protocol and its packet holds that header's `need` bytes;
// zeros when the record carries them all; else null, and the record cannot be rebuilt.
const uint8_t *transport_source(const rebuild *r, uint32_t wanted, uint8_t proto, uint32_t need) {
    if (wanted == 0) return ZEROS;
    const sk_buff *ref = r->ref;
    if (ref == nullptr) return nullptr;
    const uint8_t *ref_ip = ref->network_header;
    if (ref_ip[IP_OFF_PROTO] != proto) return nullptr;
    uint32_t ref_h = ip_header_len(ref_ip);
    if (ref->transport_header != ref_ip + ref_h) return nullptr;
    if (load_be16(ref_ip + IP_OFF_TOTLEN) < ref_h + need) return nullptr;
    return ref->transport_header;
}

// Why transport_source gave none: no reference at all (the fields have no default), or one
// that does not hold the record's TCP or UDP header.
[[gnu::cold]] bool fail_transport_source(rebuild *r) {
    return fail(r, r->ref == nullptr ? decompress_failure::no_default
                                     : decompress_failure::reference_lacks_transport);
}

bool take_udp_header(rebuild *r, uint8_t *th) {
    const uint32_t flags = r->flags;
    const bool sport = !(flags & HC_SPORT), dport = !(flags & HC_DPORT),
               csum = !(flags & HC_NOCSUM);
    const uint8_t *f = take_span(&r->in, 2 * (sport + dport + csum));
    if (f == nullptr) return fail(r, decompress_failure::transport_fields_cut);
    const uint8_t *ref = transport_source(r, flags & HC_PORTS, IPPROTO_UDP_NUM, UDP_HDR);
    if (ref == nullptr) return fail_transport_source(r);
    put_field<2>(&f, sport, ref + L4_OFF_SPORT, th + L4_OFF_SPORT);
    put_field<2>(&f, dport, ref + L4_OFF_DPORT, th + L4_OFF_DPORT);
    put_field<2>(&f, csum, ZEROS, th + UDP_OFF_CSUM);
    store_be16(th + UDP_OFF_LEN, uint16_t(r->total - r->ihl_len));
    return true;
}

// The offset and flags first: their ACK and URG bits say whether the acknowledgement number
// and the urgent pointer follow; each is rebuilt as zeros when it does not.
bool take_tcp_header(rebuild *r, uint8_t *th) {
    const uint8_t *offset_flags = take_span(&r->in, 2);
    if (offset_flags == nullptr) return fail(r, decompress_failure::transport_fields_cut);
    std::memcpy(th + TCP_OFF_FLAGS, offset_flags, 2);
    const uint32_t flags = r->flags;
    const uint8_t bits = offset_flags[1];
    const bool sport = !(flags & HC_SPORT), dport = !(flags & HC_DPORT), seq = !(flags & HC_SEQ),
               ack = bits & TCP_FLAG_ACK, window = !(flags & HC_WINDOW),
               csum = !(flags & HC_NOCSUM), urg = bits & TCP_FLAG_URG;
    const uint8_t *f =
        take_span(&r->in, 2 * (sport + dport + window + csum + urg) + 4 * (seq + ack));
    if (f == nullptr) return fail(r, decompress_failure::transport_fields_cut);
    const uint8_t *ref =
        transport_source(r, flags & (HC_PORTS | HC_TCP_ONLY), IPPROTO_TCP_NUM, TCP_BASE_HDR);
    if (ref == nullptr) return fail_transport_source(r);
    put_field<2>(&f, sport, ref + L4_OFF_SPORT, th + L4_OFF_SPORT);
    put_field<2>(&f, dport, ref + L4_OFF_DPORT, th + L4_OFF_DPORT);
    put_field<4>(&f, seq, ref + TCP_OFF_SEQ, th + TCP_OFF_SEQ);
    put_field<4>(&f, ack, ZEROS, th + TCP_OFF_ACK);
    put_field<2>(&f, window, ref + TCP_OFF_WINDOW, th + TCP_OFF_WINDOW);
    put_field<2>(&f, csum, ZEROS, th + TCP_OFF_CSUM);
    put_field<2>(&f, urg, ZEROS, th + TCP_OFF_URG);
    return true;
}

// The TCP or UDP header part; other protocols have none.
bool rebuild_transport_header(rebuild *r) {
    uint8_t proto = r->ip[IP_OFF_PROTO];
    uint32_t th_len = proto == IPPROTO_TCP_NUM   ? TCP_BASE_HDR
                      : proto == IPPROTO_UDP_NUM ? UDP_HDR
                                                 : 0;
    r->hdr_len = r->ihl_len + th_len;
    if (th_len == 0) return true;
    if (r->total < r->hdr_len) return fail(r, decompress_failure::total_below_transport);
    // A buffer too small for its own header part only comes from a caller that sized it by
    // another length than the record's; refuse it rather than write past its end.
    if (r->room < r->hdr_len) return fail(r, decompress_failure::no_room);
    uint8_t *th = r->ip + r->ihl_len;
    return proto == IPPROTO_TCP_NUM ? take_tcp_header(r, th) : take_udp_header(r, th);
}

inline void store_host64(uint8_t *p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// Payloads up to this length are copied and summed in one pass, in 8-byte words; longer ones
// are copied by memcpy and summed by checksum_add, whose vector sums pay from there on.
constexpr uint32_t SHORT_PAYLOAD = 256;

// Copies n bytes (8 to SHORT_PAYLOAD) from src to dst and returns their running sum, folded,
// in host order: the words summed are stored as they are loaded, then the last 8 bytes whole
// (their first bytes again, the same values).
uint32_t copy_and_sum(uint8_t *dst, const uint8_t *src, uint32_t n) {
    const uint64_t s = host_sum::sum_at_least_8(
        src, n, [dst](uint32_t at, uint64_t v) { store_host64(dst + at, v); });
    store_host64(dst + n - 8, host_sum::load_host64(src + n - 8));
    return checksum_fold(s);
}

// Whether the record's TCP or UDP checksum is left out, to be computed here.
bool checksum_to_compute(const rebuild *r) {
    const uint8_t proto = r->ip[IP_OFF_PROTO];
    return (r->flags & HC_NOCSUM) && (proto == IPPROTO_TCP_NUM || proto == IPPROTO_UDP_NUM);
}

bool rebuild_payload(rebuild *r, decompress_ctx *ctx, predictor_dstate *ds) {
    uint32_t d = r->total - r->hdr_len;
    if (r->room - r->hdr_len < d) return fail(r, decompress_failure::no_room);
    uint8_t *out = r->ip + r->hdr_len;
    if (!(r->flags & HC_DATA_PRED)) {
        const uint8_t *src = take_span(&r->in, d);
        if (src == nullptr) return fail(r, decompress_failure::payload_cut);
        if (!checksum_to_compute(r)) {
            std::memcpy(out, src, d);
            return true;
        }
        r->payload_summed = true;
        if (d >= 8 && d <= SHORT_PAYLOAD) {
            r->payload_sum = copy_and_sum(out, src, d);
        } else {
            std::memcpy(out, src, d);
            r->payload_sum = d == 0 ? 0 : host_word(checksum_add(src, d, 0));
        }
        return true;
    }
    if (ctx->dstate_init == 0) {
        predictor_dstate_reset(ds);
        ctx->dstate_init = 1;
    }
    if (d == 0 || predictor_decode(ds, &r->in, out, d) == 1) return true;
    return fail(r, decompress_failure::coded_payload_cut);
}

// The transport checksum of a header just written field by field is summed as written words
// (host_sum.hpp), in host order and not folded: the ones-complement sum does not depend on byte
// order (RFC 1071, 2.B), so every piece is taken in host order and the result stored as it
// comes out, no byte swap per word.

// The complement of a host-order sum, stored in the host order it was summed in. In UDP a 0
// in the field means "no checksum" (RFC 768), so a result of 0 goes out as 0xFFFF (both the
// same in either order).
void store_complement(uint8_t *field, uint32_t s, bool udp = false) {
    uint16_t v = uint16_t(~checksum_fold(s) & 0xFFFF);
    if (udp && v == 0) v = 0xFFFF;
    std::memcpy(field, &v, 2);
}

void set_transport_checksum(rebuild *r) {
    uint8_t proto = r->ip[IP_OFF_PROTO];
    if (!(r->flags & HC_NOCSUM)) return;
    if (proto != IPPROTO_TCP_NUM && proto != IPPROTO_UDP_NUM) return;
    const uint32_t csum_at = proto == IPPROTO_TCP_NUM ? TCP_OFF_CSUM : UDP_OFF_CSUM;
    uint8_t *field = r->ip + r->ihl_len + csum_at;
    if (r->payload_summed) {
        // The pseudo-header, the header as written (its checksum field left out) and the
        // payload's sum taken as it was copied.
        const uint8_t *th = r->ip + r->ihl_len;
        const uint32_t s = sum_written_words(r->ip, IP_OFF_SADDR, IP_OFF_DADDR + 4) +
                           host_word(r->total - r->ihl_len) + host_word(proto) +
                           sum_written_words(th, 0, csum_at) +
                           sum_written_words(th, csum_at + 2, r->hdr_len - r->ihl_len) +
                           r->payload_sum;
        store_complement(field, s, proto == IPPROTO_UDP_NUM);
        return;
    }
    store_be16(field, 0);
    uint16_t sum = transport_checksum(r->ip, r->total);
    if (proto == IPPROTO_UDP_NUM && sum == 0) sum = 0xFFFF;
    store_be16(field, sum);
}

bool rebuild_packet(rebuild *r, decompress_ctx *ctx, predictor_dstate *ds) {
    if (!rebuild_base_header(r, ctx)) return false;
    r->total = load_be16(r->ip + IP_OFF_TOTLEN);
    r->ihl_len = ip_header_len(r->ip);
    // An IHL below 5 would lay the transport header over the IPv4 header.
    if (r->ihl_len < IPV4_BASE_HDR) return fail(r, decompress_failure::ihl_below_5);
    if (r->total < r->ihl_len) return fail(r, decompress_failure::total_below_ihl);
    if (r->room < r->ihl_len) return fail(r, decompress_failure::no_room);
    if (!take_bytes(&r->in, r->ip + IPV4_BASE_HDR, r->ihl_len - IPV4_BASE_HDR))
        return fail(r, decompress_failure::options_cut);
    const uint16_t ip_checksum = rebuilt_ip_checksum<header_stores::by_field>(r->ip);
    std::memcpy(r->ip + IP_OFF_CSUM, &ip_checksum, 2);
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
    ctx->failed = decompress_failure::none;
}

int decompress_packet(decompress_ctx *ctx, predictor_dstate *dstate, sk_buff *skb) {
    // The caller's buffer holds the Ethernet header and then room for the packet; one too small
    // for even the fixed IPv4 header is refused before anything is taken.
    if (skb->end - skb->data < ptrdiff_t(ETH_HLEN + IPV4_BASE_HDR)) {
        ctx->failed = decompress_failure::no_room;
        return 0;
    }
    rebuild r{};
    r.in = byte_reader{ctx->data, ctx->len, ctx->pos};
    r.ip = skb->data + ETH_HLEN;
    r.room = uint32_t(skb->end - r.ip);
    bool ok = rebuild_packet(&r, ctx, dstate);
    // On failure too, pos stays past every byte taken before the failing test.
    ctx->pos = r.in.pos;
    if (!ok) {
        ctx->failed = r.failed;
        return 0;
    }
    push_history(ctx, skb, r.ip, r.ihl_len);
    return 1;
}
