// SPDX-License-Identifier: BSD-3-Clause
// The compression context and the header compressor.
//
// A record is written into the frame beyond `size` first and becomes part of the frame only
// when all of it fits: then `size` moves over it, the packet enters the header history and the
// predictor keeps what it coded. A packet refused for lack of room so leaves the context and the
// frame exactly as they were, and can start the next frame.
#include <climits>
#include <cstring>

#include "codec/codec.hpp"
#include "platform/ethernet.hpp"
#include "platform/kmem.hpp"
#include "platform/printk.hpp"

using namespace aggr::platform;

namespace {

// Room asked for beyond max_size: the Ethernet header and 2 bytes never written.
constexpr uint32_t FRAME_EXTRA = ETH_HLEN + 2;
// The bytes every record starts with: record word and total length.
constexpr uint32_t RECORD_FIXED_LEN = 4;
// A TCP or UDP checksum is left out for packets shorter than this.
constexpr uint32_t NOCSUM_BELOW = 200;
constexpr uint16_t FRAG_MF_OFFSET = 0x3FFF;
constexpr uint16_t FIRST_PACKET_VER_TOS = 0x0045;

// --- Set-up and release ----------------------------------------------------------------------

void forget_frame(compress_ctx *ctx) {
    ctx->frame = nullptr;
    ctx->records = nullptr;
    ctx->capacity = 0;
    ctx->size = 0;
    ctx->pcount = 0;
}

int alloc_predictor(compress_ctx *ctx) {
    auto *ps = static_cast<predictor_state *>(kmalloc(sizeof(predictor_state), GFP_ATOMIC));
    ctx->predictor = ps;
    if (ps == nullptr) return 0;
    ps->table = static_cast<uint8_t *>(kmalloc(PREDICTOR_TABLE_SIZE, GFP_ATOMIC));
    ps->backup = static_cast<uint8_t *>(kmalloc(PREDICTOR_TABLE_SIZE, GFP_ATOMIC));
    return ps->table != nullptr && ps->backup != nullptr;
}

// --- Packet checks ---------------------------------------------------------------------------

bool is_tcp_or_udp(const uint8_t *ip) {
    return ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM || ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM;
}

bool is_fragment(const uint8_t *ip) {
    return (load_be16(ip + IP_OFF_FRAG) & FRAG_MF_OFFSET) != 0;
}

// The IPv4 header checksum as the receiver writes it: over the 4*IHL header bytes with the
// checksum field counted as 0.
uint16_t rebuilt_ip_checksum(const uint8_t *ip) {
    const uint32_t s = checksum_add(ip, IP_OFF_CSUM, 0);
    const uint32_t after = IP_OFF_CSUM + 2;
    return uint16_t(~checksum_add(ip + after, ip_header_len(ip) - after, s) & 0xFFFF);
}

// The TCP or UDP checksum as the receiver writes it when a record leaves it out: computed with
// the field counted as 0, a UDP result of 0 sent as 0xFFFF (0 there means "no checksum").
// REQUIRES: a TCP or UDP packet holding its whole transport header.
uint16_t rebuilt_transport_checksum(const uint8_t *ip, uint32_t tot) {
    const uint32_t h = ip_header_len(ip);
    const bool udp = ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM;
    const uint32_t field = udp ? UDP_OFF_CSUM : TCP_OFF_CSUM;
    uint32_t s = checksum_add(ip + h, field, 0);
    s = checksum_add(ip + h + field + 2, tot - h - field - 2, s);
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + IP_OFF_SADDR, 8);
    store_be16(pseudo + 8, uint16_t(tot - h));
    pseudo[10] = 0;
    pseudo[11] = ip[IP_OFF_PROTO];
    s = checksum_add(pseudo, sizeof pseudo, s);
    const uint16_t sum = uint16_t(~s & 0xFFFF);
    return udp && sum == 0 ? 0xFFFF : sum;
}

// Whether a record may leave out the TCP or UDP checksum: only for a short packet whose field
// holds exactly what the receiver will compute. A wrong checksum, a UDP 0 ("no checksum") and a
// TCP 0xFFFF where 0 is computed are all carried, so that they arrive as they were sent.
bool checksum_rebuilt_exactly(const uint8_t *ip, uint32_t tot) {
    if (!is_tcp_or_udp(ip) || tot >= NOCSUM_BELOW) return false;
    const uint8_t *th = ip + ip_header_len(ip);
    const uint32_t field = ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM ? UDP_OFF_CSUM : TCP_OFF_CSUM;
    return load_be16(th + field) == rebuilt_transport_checksum(ip, tot);
}

// The transport fields a record does not carry hold what the receiver rebuilds: the UDP length
// is T - 4*IHL; without ACK the acknowledgement number is 0, without URG the urgent pointer.
bool transport_rebuilt_exactly(const uint8_t *ip, uint32_t tot) {
    const uint32_t h = ip_header_len(ip);
    const uint8_t *th = ip + h;
    if (ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM) return load_be16(th + UDP_OFF_LEN) == tot - h;
    if (ip[IP_OFF_PROTO] != IPPROTO_TCP_NUM) return true;
    const uint8_t tcp_flags = th[TCP_OFF_FLAGS + 1];
    if (!(tcp_flags & TCP_FLAG_ACK) && load_be32(th + TCP_OFF_ACK) != 0) return false;
    return (tcp_flags & TCP_FLAG_URG) || load_be16(th + TCP_OFF_URG) == 0;
}

// A packet a receiver can rebuild from its record: 20 to 1500 bytes, all of them held, IHL 5 or
// more and the header part inside the packet. In the modes that compress headers a record must
// rebuild it byte for byte, so these are refused too: a TCP or UDP fragment (the bytes after its
// IPv4 header are not a whole transport header, and the rebuilt UDP length and checksums would
// corrupt it), an IPv4 header checksum other than the one the receiver computes, and transport
// fields the record does not carry that the receiver would rebuild otherwise.
bool packet_acceptable(const uint8_t *ip, uint32_t avail, bool compress_headers) {
    if (avail < IP_MIN_LEN) return false;
    const uint32_t tot = load_be16(ip + IP_OFF_TOTLEN);
    if (tot < IP_MIN_LEN || tot > IP_MAX_LEN || tot > avail) return false;
    if (ip_header_len(ip) < IPV4_BASE_HDR) return false;
    // A fragment travels unchanged in plain frames, transport header or not; in the other modes
    // it is refused.
    if (is_tcp_or_udp(ip) && is_fragment(ip)) return !compress_headers && tot >= ip_header_len(ip);
    if (tot < header_length(ip)) return false;
    if (!compress_headers) return true;
    return load_be16(ip + IP_OFF_CSUM) == rebuilt_ip_checksum(ip) &&
           transport_rebuilt_exactly(ip, tot);
}

// --- Choosing the reference ------------------------------------------------------------------

struct reference_choice {
    uint32_t flags;
    uint32_t index;
};

reference_choice choose_without_history(const uint8_t *ip, bool nocsum) {
    uint32_t f = 0;
    if (load_be16(ip + IP_OFF_VER_TOS) == FIRST_PACKET_VER_TOS) f |= HC_VER_TOS;
    if (load_be16(ip + IP_OFF_FRAG) == 0) f |= HC_FRAG;
    if (ip[IP_OFF_TTL] == DEFAULT_TTL) f |= HC_TTL;
    const uint8_t proto = ip[IP_OFF_PROTO];
    if (proto == IPPROTO_TCP_NUM) f |= HC_PROTO;
    if (nocsum) f |= HC_NOCSUM;
    return {f, 0};
}

struct scored {
    uint32_t score;  // header bytes the flags save
    uint32_t flags;
};

void match(scored *s, bool equal, uint32_t points, uint32_t flag) {
    if (!equal) return;
    s->score += points;
    s->flags |= flag;
}

bool same16(const uint8_t *a, const uint8_t *b) {
    return load_be16(a) == load_be16(b);
}
bool same32(const uint8_t *a, const uint8_t *b) {
    return load_be32(a) == load_be32(b);
}

// What referring to the stored headers (ref_ip, ref_l4) saves for the packet at ip.
scored score_entry(const uint8_t *ip, const uint8_t *l4, bool nocsum, const uint8_t *ref_ip,
                   const uint8_t *ref_l4) {
    scored s{0, 0};
    match(&s, same16(ip + IP_OFF_VER_TOS, ref_ip + IP_OFF_VER_TOS), 2, HC_VER_TOS);
    match(&s, same16(ip + IP_OFF_ID, ref_ip + IP_OFF_ID), 2, HC_ID);
    match(&s, same16(ip + IP_OFF_FRAG, ref_ip + IP_OFF_FRAG), 2, HC_FRAG);
    match(&s, ip[IP_OFF_TTL] == ref_ip[IP_OFF_TTL], 1, HC_TTL);
    const uint8_t proto = ip[IP_OFF_PROTO];
    const bool same_proto = proto == ref_ip[IP_OFF_PROTO];
    match(&s, same_proto, 1, HC_PROTO);
    if (same_proto && is_tcp_or_udp(ip)) {
        // The UDP length is never carried; against a UDP reference that is 2 bytes saved too.
        match(&s, proto == IPPROTO_UDP_NUM, 2, 0);
        match(&s, same16(l4 + L4_OFF_SPORT, ref_l4 + L4_OFF_SPORT), 2, HC_SPORT);
        match(&s, same16(l4 + L4_OFF_DPORT, ref_l4 + L4_OFF_DPORT), 2, HC_DPORT);
        match(&s, nocsum, 2, HC_NOCSUM);
        if (proto == IPPROTO_TCP_NUM) {
            match(&s, same32(l4 + TCP_OFF_SEQ, ref_l4 + TCP_OFF_SEQ), 4, HC_SEQ);
            match(&s, same16(l4 + TCP_OFF_WINDOW, ref_l4 + TCP_OFF_WINDOW), 2, HC_WINDOW);
        }
    }
    match(&s, same32(ip + IP_OFF_SADDR, ref_ip + IP_OFF_SADDR), 4, HC_SADDR);
    match(&s, same32(ip + IP_OFF_DADDR, ref_ip + IP_OFF_DADDR), 4, HC_DADDR);
    return s;
}

// The entry that saves the most; ties go to the more recent packet, and an entry that saves
// nothing is no reference at all.
reference_choice choose_reference(const hdr_history *h, const uint8_t *ip, uint32_t tot) {
    const bool nocsum = checksum_rebuilt_exactly(ip, tot);
    if (h->count == 0) return choose_without_history(ip, nocsum);
    const uint8_t *l4 = ip + ip_header_len(ip);
    const uint32_t valid = h->count < HISTORY_SIZE ? h->count : HISTORY_SIZE;
    reference_choice best{0, 0};
    uint32_t best_score = 0;
    for (uint32_t i = 0; i < valid; ++i) {
        const scored s = score_entry(ip, l4, nocsum, h->ip[i], h->l4[i]);
        if (s.score > best_score) {
            best_score = s.score;
            best = {s.flags, i};
        }
    }
    return best;
}

// --- Writing the record ----------------------------------------------------------------------

// Appends bytes to a record with a room check before each field; once a field does not fit,
// nothing more is written and ok stays false.
struct record_writer {
    uint8_t *out;
    uint32_t room;
    uint32_t len;
    bool ok;
};

void put(record_writer *w, const uint8_t *src, uint32_t n) {
    if (!w->ok || w->room - w->len < n) {
        w->ok = false;
        return;
    }
    std::memcpy(w->out + w->len, src, n);
    w->len += n;
}

void put_unless(record_writer *w, uint32_t flags, uint32_t flag, const uint8_t *src, uint32_t n) {
    if ((flags & flag) == 0) put(w, src, n);
}

void put_word(record_writer *w, uint32_t flags, uint32_t index) {
    uint8_t word[2];
    store_be16(word, record_word(flags, index));
    put(w, word, 2);
}

void put_tcp_part(record_writer *w, uint32_t f, const uint8_t *th) {
    const uint8_t tcp_flags = th[TCP_OFF_FLAGS + 1];
    put(w, th + TCP_OFF_FLAGS, 2);
    put_unless(w, f, HC_SPORT, th + L4_OFF_SPORT, 2);
    put_unless(w, f, HC_DPORT, th + L4_OFF_DPORT, 2);
    put_unless(w, f, HC_SEQ, th + TCP_OFF_SEQ, 4);
    if (tcp_flags & TCP_FLAG_ACK) put(w, th + TCP_OFF_ACK, 4);
    put_unless(w, f, HC_WINDOW, th + TCP_OFF_WINDOW, 2);
    put_unless(w, f, HC_NOCSUM, th + TCP_OFF_CSUM, 2);
    if (tcp_flags & TCP_FLAG_URG) put(w, th + TCP_OFF_URG, 2);
}

void put_udp_part(record_writer *w, uint32_t f, const uint8_t *th) {
    put_unless(w, f, HC_SPORT, th + L4_OFF_SPORT, 2);
    put_unless(w, f, HC_DPORT, th + L4_OFF_DPORT, 2);
    put_unless(w, f, HC_NOCSUM, th + UDP_OFF_CSUM, 2);
}

// Everything of the record before its payload, in the order of the record format.
void put_header_part(record_writer *w, const uint8_t *ip, reference_choice c) {
    const uint32_t f = c.flags;
    const uint32_t ihl_bytes = ip_header_len(ip);
    put_word(w, f, c.index);
    put(w, ip + IP_OFF_TOTLEN, 2);
    put_unless(w, f, HC_VER_TOS, ip + IP_OFF_VER_TOS, 2);
    put_unless(w, f, HC_ID, ip + IP_OFF_ID, 2);
    put_unless(w, f, HC_FRAG, ip + IP_OFF_FRAG, 2);
    put_unless(w, f, HC_TTL, ip + IP_OFF_TTL, 1);
    put_unless(w, f, HC_PROTO, ip + IP_OFF_PROTO, 1);
    put_unless(w, f, HC_SADDR, ip + IP_OFF_SADDR, 4);
    put_unless(w, f, HC_DADDR, ip + IP_OFF_DADDR, 4);
    put(w, ip + IPV4_BASE_HDR, ihl_bytes - IPV4_BASE_HDR);
    if (ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM) put_tcp_part(w, f, ip + ihl_bytes);
    if (ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM) put_udp_part(w, f, ip + ihl_bytes);
}

// Payload raw, or coded where the context has a predictor and that is shorter. Sets *coded when
// the predictor took it.
void put_payload(record_writer *w, predictor_state *ps, const uint8_t *payload, uint32_t n,
                 bool *coded) {
    *coded = false;
    if (!w->ok) return;
    uint32_t coded_len = 0;
    if (ps != nullptr &&
        predictor_encode(ps, payload, n, w->out + w->len, w->room - w->len, &coded_len)) {
        *coded = true;
        w->len += coded_len;
        return;
    }
    put(w, payload, n);
}

// A record of exactly its word and total length would be lost at the end of a frame, since a
// receiver reads a record only while more than 4 bytes remain. Such a record carries its TTL
// as well. All fields after the TTL are absent then, so the byte goes at the end.
void avoid_bare_record(record_writer *w, const uint8_t *ip, reference_choice *c, bool coded) {
    if (!w->ok || w->len != RECORD_FIXED_LEN) return;
    c->flags &= ~HC_TTL;
    store_be16(w->out, record_word(c->flags | (coded ? HC_DATA_PRED : 0), c->index));
    put(w, ip + IP_OFF_TTL, 1);
}

void remember_packet(hdr_history *h, const uint8_t *ip, reference_choice c) {
    std::memmove(h->ip[1], h->ip[0], (HISTORY_SIZE - 1) * IPV4_BASE_HDR);
    std::memcpy(h->ip[0], ip, IPV4_BASE_HDR);
    std::memmove(h->l4[1], h->l4[0], (HISTORY_SIZE - 1) * TCP_BASE_HDR);
    const uint8_t *th = ip + ip_header_len(ip);
    if (ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM) std::memcpy(h->l4[0], th, TCP_BASE_HDR);
    if (ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM) std::memcpy(h->l4[0], th, UDP_HDR);
    h->count += 1;
    h->last_flags = c.flags;
    h->last_index = c.index;
}

int append_plain(compress_ctx *ctx, const uint8_t *ip, uint32_t tot) {
    if (ctx->capacity - ctx->size < tot) return 0;
    std::memcpy(ctx->records + ctx->size, ip, tot);
    ctx->size += tot;
    ctx->pcount += 1;
    return 1;
}

int append_record(compress_ctx *ctx, const uint8_t *ip, uint32_t tot) {
    reference_choice c = choose_reference(ctx->history, ip, tot);
    record_writer w{ctx->records + ctx->size, ctx->capacity - ctx->size, 0, true};
    put_header_part(&w, ip, c);
    const uint32_t hl = header_length(ip);
    bool coded = false;
    put_payload(&w, ctx->predictor, ip + hl, tot - hl, &coded);
    if (coded) w.out[0] = uint8_t(w.out[0] | (record_word(HC_DATA_PRED, 0) >> 8));
    avoid_bare_record(&w, ip, &c, coded);
    if (!w.ok) {
        if (coded) predictor_undo(ctx->predictor);
        return 0;
    }
    if (coded) predictor_commit(ctx->predictor);
    remember_packet(ctx->history, ip, c);
    ctx->size += w.len;
    ctx->pcount += 1;
    return 1;
}

}  // namespace

int init_compress(compress_ctx *ctx, int mode, uint32_t max_size) {
    ctx->max_size = max_size;
    ctx->history = nullptr;
    ctx->predictor = nullptr;
    forget_frame(ctx);
    if (mode == COMPR_NONE) return 1;
    ctx->history = static_cast<hdr_history *>(kmalloc(sizeof(hdr_history), GFP_ATOMIC));
    if (ctx->history == nullptr) {
        printk("compr: unable to alloc mem for hdr compr\n");
        return 0;
    }
    if (mode != COMPR_HDR_DATA) return 1;
    if (!alloc_predictor(ctx)) {
        printk("compr: unable to alloc mem for data compr\n");
        return 0;
    }
    return 1;
}

int reset_compress(compress_ctx *ctx) {
    if (ctx->frame != nullptr) kfree_skb(ctx->frame);
    forget_frame(ctx);
    // A max_size this close to the top of the range cannot be asked for; it fails as no buffer.
    sk_buff *skb = ctx->max_size <= UINT_MAX - FRAME_EXTRA
                       ? alloc_skb(ctx->max_size + FRAME_EXTRA, GFP_ATOMIC)
                       : nullptr;
    if (skb == nullptr) {
        printk("compr: unable to alloc skb\n");
        return 0;
    }
    ctx->frame = skb;
    ctx->records = skb_put(skb, ETH_HLEN) + ETH_HLEN;
    ctx->capacity = ctx->max_size;
    if (ctx->history != nullptr) ctx->history->count = 0;
    if (ctx->predictor != nullptr) ctx->predictor->reset = 1;
    return 1;
}

int compress_packet(compress_ctx *ctx, const uint8_t *packet, uint32_t avail) {
    if (ctx->frame == nullptr) return 0;
    if (!packet_acceptable(packet, avail, ctx->history != nullptr)) return 0;
    const uint32_t tot = load_be16(packet + IP_OFF_TOTLEN);
    if (ctx->history == nullptr) return append_plain(ctx, packet, tot);
    return append_record(ctx, packet, tot);
}

uint32_t get_size(const compress_ctx *ctx) {
    return ctx->size;
}

uint32_t get_pcount(const compress_ctx *ctx) {
    return ctx->pcount;
}

sk_buff *get_compressed(compress_ctx *ctx) {
    sk_buff *skb = ctx->frame;
    if (skb == nullptr) return nullptr;
    ctx->frame = nullptr;
    skb_put(skb, ctx->size);
    return skb;
}

void uninit_compress(compress_ctx *ctx) {
    if (ctx->history != nullptr) {
        kfree(ctx->history);
        ctx->history = nullptr;
    }
    if (ctx->predictor != nullptr) {
        kfree(ctx->predictor->table);
        ctx->predictor->table = nullptr;
        kfree(ctx->predictor->backup);
        ctx->predictor->backup = nullptr;
        kfree(ctx->predictor);
        ctx->predictor = nullptr;
    }
    if (ctx->frame != nullptr) {
        kfree_skb(ctx->frame);
        ctx->frame = nullptr;
    }
}
