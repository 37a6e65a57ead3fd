// SPDX-License-Identifier: BSD-3-Clause
// The compression context and the header compressor.
//
// A record is written into the frame beyond `size` first and becomes part of the frame only
// when all of it fits: then `size` moves over it, the packet enters the header history and the
// predictor keeps what it coded. A packet refused for lack of room so leaves the context and the
// frame exactly as they were, and can start the next frame.
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <iterator>
#include <utility>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "codec/codec.hpp"
#include "codec/host_sum.hpp"
#include "platform/ethernet.hpp"
#include "platform/kmem.hpp"
#include "platform/printk.hpp"

using namespace aggr::platform;

namespace {

// Room asked for beyond max_size: the Ethernet header and 2 bytes never written.
constexpr uint32_t FRAME_EXTRA = ETH_HLEN + 2;
// A TCP or UDP checksum is left out for packets shorter than this.
constexpr uint32_t NOCSUM_BELOW = 200;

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

// The protocol a header-mode record is written for. The header-mode path is built once per
// protocol, so that each packet branches on its protocol once rather than in every check, the
// key, the checksums and the writer.
enum class transport { tcp, udp, other };

template <transport T>
constexpr uint32_t transport_header_len = T == transport::tcp   ? TCP_BASE_HDR
                                          : T == transport::udp ? UDP_HDR
                                                                : 0;

// --- Checksums as the receiver computes them ----------------------------------------------
//
// Summed inline with whole-word loads in host order, 64-bit words with the carry out added back
// in, and folded once: the ones'-complement sum of host-order words, folded and swapped on a
// little-endian host, is the sum of the big-endian words (RFC 1071), and since a checksum field
// is compared in host order too, nothing is swapped at all. Any way of summing that keeps the
// value modulo 0xFFFF and keeps a sum that is not 0 from becoming 0 folds to the same 16 bits.

using host_sum::add_wrapped;
using host_sum::load_host16;
using host_sum::load_host32;
using host_sum::load_host64;
using host_sum::memory_bytes;
using host_sum::sum_at_least_8;

// Whether the IPv4 header checksum is the one the receiver writes. Called, not inlined, as it
// was before it asked rebuilt_ip_checksum: inlined into every protocol's path, it cost header
// mode 2-4% in register spills (bench_compress).
[[gnu::noinline]] bool ip_checksum_rebuilt_exactly(const uint8_t *ip) {
    return load_host16(ip + IP_OFF_CSUM) == rebuilt_ip_checksum(ip);
}

// Whether a record may leave out the TCP or UDP checksum: only for a short packet whose field
// holds exactly what the receiver will compute. A wrong checksum, a UDP 0 ("no checksum") and a
// TCP 0xFFFF where 0 is computed are all carried, so that they arrive as they were sent.
template <transport T>
bool checksum_rebuilt_exactly(const uint8_t *ip, uint32_t tot) {
    if constexpr (T == transport::other) {
        return false;
    } else {
        if (tot >= NOCSUM_BELOW) return false;
        const uint8_t *th = ip + ip_header_len(ip);
        constexpr uint32_t field = T == transport::udp ? UDP_OFF_CSUM : TCP_OFF_CSUM;
        constexpr uint8_t proto = T == transport::udp ? IPPROTO_UDP_NUM : IPPROTO_TCP_NUM;
        return load_host16(th + field) == rebuilt_transport_checksum<proto>(ip, tot);
    }
}

// The transport fields a record does not carry hold what the receiver rebuilds: the UDP length
// is T - 4*IHL; without ACK the acknowledgement number is 0, without URG the urgent pointer.
template <transport T>
bool transport_rebuilt_exactly(const uint8_t *ip, uint32_t tot) {
    const uint32_t h = ip_header_len(ip);
    const uint8_t *th = ip + h;
    if (T == transport::udp) return load_be16(th + UDP_OFF_LEN) == tot - h;
    if (T == transport::other) return true;
    const uint8_t tcp_flags = th[TCP_OFF_FLAGS + 1];
    if (!(tcp_flags & TCP_FLAG_ACK) && load_be32(th + TCP_OFF_ACK) != 0) return false;
    return (tcp_flags & TCP_FLAG_URG) || load_be16(th + TCP_OFF_URG) == 0;
}

// A packet a receiver can rebuild from its record: 20 to 1500 bytes, all of them held, IHL 5 or
// more (here) and the header part inside the packet (below, per mode).
bool packet_held(const uint8_t *ip, uint32_t avail) {
    if (avail < IP_MIN_LEN) return false;
    const uint32_t tot = load_be16(ip + IP_OFF_TOTLEN);
    return tot >= IP_MIN_LEN && tot <= IP_MAX_LEN && tot <= avail &&
           ip_header_len(ip) >= IPV4_BASE_HDR;
}

// Why packet_held failed, in the order the tools tell it: too few bytes to read a header, a
// length no record carries, then one past the bytes held.
[[gnu::cold, gnu::noinline]] compress_refusal why_not_held(const uint8_t *ip, uint32_t avail) {
    if (avail < IP_MIN_LEN) return compress_refusal::not_held;
    const uint32_t tot = load_be16(ip + IP_OFF_TOTLEN);
    if (tot > IP_MAX_LEN) return compress_refusal::too_long;
    if (tot > avail) return compress_refusal::not_held;
    return compress_refusal::bad_length;
}

// A fragment travels unchanged in plain frames, transport header or not.
bool plain_acceptable(const uint8_t *ip, uint32_t tot) {
    if (is_tcp_or_udp(ip) && is_ipv4_fragment(ip)) return tot >= ip_header_len(ip);
    return tot >= header_length(ip);
}

// In the modes that compress headers a record must rebuild the packet byte for byte, so these
// are refused too: a TCP or UDP fragment (the bytes after its IPv4 header are not a whole
// transport header, and the rebuilt UDP length and checksums would corrupt it), an IPv4 header
// checksum other than the one the receiver computes, and transport fields the record does not
// carry that the receiver would rebuild otherwise.
template <transport T>
bool header_mode_acceptable(const uint8_t *ip, uint32_t tot) {
    if (T != transport::other && is_ipv4_fragment(ip)) return false;
    if (tot < ip_header_len(ip) + transport_header_len<T>) return false;
    return ip_checksum_rebuilt_exactly(ip) && transport_rebuilt_exactly<T>(ip, tot);
}

// Why header_mode_acceptable failed: its checks again, one by one, off the packet's path.
template <transport T>
[[gnu::cold, gnu::noinline]] compress_refusal why_not_header_mode(const uint8_t *ip, uint32_t tot) {
    if (T != transport::other && is_ipv4_fragment(ip)) return compress_refusal::fragment;
    const uint32_t h = ip_header_len(ip);
    if (tot < h + transport_header_len<T>) return compress_refusal::bad_length;
    if (!ip_checksum_rebuilt_exactly(ip)) return compress_refusal::ip_checksum;
    // Only transport_rebuilt_exactly is left, and it holds for any other protocol.
    const uint8_t *th = ip + h;
    if (T == transport::udp) return compress_refusal::udp_length;
    if (T == transport::tcp && !(th[TCP_OFF_FLAGS + 1] & TCP_FLAG_ACK) &&
        load_be32(th + TCP_OFF_ACK) != 0)
        return compress_refusal::ack_without_ack;
    return compress_refusal::urgent_without_urg;
}

// Returns 0 with the reason kept in the context.
int refuse(compress_ctx *ctx, compress_refusal why) {
    ctx->refused = why;
    return 0;
}

// --- Choosing the reference ------------------------------------------------------------------

struct reference_choice {
    uint32_t flags;
    uint32_t index;
};

reference_choice choose_without_history(const uint8_t *ip, bool nocsum) {
    uint32_t f = 0;
    if (load_be16(ip + IP_OFF_VER_TOS) == DEFAULT_VER_TOS_WORD) f |= HC_VER_TOS;
    if (load_be16(ip + IP_OFF_FRAG) == 0) f |= HC_FRAG;
    if (ip[IP_OFF_TTL] == DEFAULT_TTL) f |= HC_TTL;
    const uint8_t proto = ip[IP_OFF_PROTO];
    if (proto == DEFAULT_PROTO) f |= HC_PROTO;
    if (nocsum) f |= HC_NOCSUM;
    return {f, 0};
}

// A packet's comparison key (the layout of hdr_history's keys).
using packet_key = std::array<uint64_t, HISTORY_KEY_WORDS>;

// v, a value of n bytes in host order, placed at memory bytes first .. first + n - 1 of a word.
constexpr uint64_t at_bytes(uint64_t v, uint32_t first, uint32_t n) {
    return std::endian::native == std::endian::little ? v << (8 * first)
                                                      : v << (8 * (8 - first - n));
}

// Built from whole-word loads, shifts and masks: writing the key bytewise and reading it back
// as words stalled on store forwarding (a third of header mode's time on the small-packet mix).
// The IPv4 fields fill the first half, the transport fields and two copies of the protocol
// the second, so that each half is one compare and each byte of its result one table lookup.
template <transport T>
packet_key key_of(const uint8_t *ip) {
    const uint8_t *th = ip + ip_header_len(ip);
    const uint8_t proto = ip[IP_OFF_PROTO];
    const uint64_t first_two = load_host64(ip) & memory_bytes(0, 2);
    const uint64_t id_to_proto = load_host64(ip + IP_OFF_ID);  // bytes 4-9 wanted at 2-7
    const uint64_t ip_word =
        first_two |
        (std::endian::native == std::endian::little ? id_to_proto << 16 : id_to_proto >> 16);
    uint64_t seq_window = at_bytes(proto, 4, 1);
    uint64_t ports = at_bytes(proto, 4, 1);
    if (T == transport::tcp) {
        uint16_t window;
        std::memcpy(&window, th + TCP_OFF_WINDOW, 2);
        seq_window |= at_bytes(load_host32(th + TCP_OFF_SEQ), 0, 4) | at_bytes(window, 5, 2);
        ports |= at_bytes(load_host32(th), 0, 4);
    } else if (T == transport::udp) {
        ports |= at_bytes(load_host32(th), 0, 4);
    }
    return {ip_word, load_host64(ip + IP_OFF_SADDR), seq_window, ports};
}

// Stores a key as the scoring loads it, 16 bytes at a time: a 16-byte load of what two 8-byte
// stores just wrote would wait for them to reach the cache.
void store_key(uint64_t *dst, const packet_key &k) {
#ifdef __SSE2__
    auto *d = reinterpret_cast<__m128i *>(dst);
    _mm_storeu_si128(d, _mm_set_epi64x(int64_t(k[1]), int64_t(k[0])));
    _mm_storeu_si128(d + 1, _mm_set_epi64x(int64_t(k[3]), int64_t(k[2])));
#else
    std::memcpy(dst, k.data(), sizeof k);
#endif
}

// Which bytes of the two keys are equal: bit i of ip for byte i of the first half, of
// transport for byte i of the second. With SSE2 (every x86-64) one byte compare per half.
struct key_match {
    uint32_t ip;
    uint32_t transport;
};

key_match equal_key_bytes(const packet_key &a, const uint64_t *b) {
#ifdef __SSE2__
    // The packet's key from its words, not loaded as 16 bytes: a wide load of a key just
    // written as words waits for the words to reach the cache.
    const __m128i a0 = _mm_set_epi64x(int64_t(a[1]), int64_t(a[0]));
    const __m128i a1 = _mm_set_epi64x(int64_t(a[3]), int64_t(a[2]));
    const auto *pb = reinterpret_cast<const __m128i *>(b);
    return {uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, _mm_loadu_si128(pb)))),
            uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, _mm_loadu_si128(pb + 1))))};
#else
    // Bit i set when byte i (in memory order) of the two words is equal.
    const auto equal_bytes = [](uint64_t x, uint64_t y) {
        uint64_t v = x ^ y;
        if (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
        constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
        const uint64_t high = (((v & low7) + low7) | v) & ~low7;  // top bit of non-zero bytes
        return ~uint32_t(((high >> 7) * 0x0102040810204080ull) >> 56) & 0xFF;
    };
    return {equal_bytes(a[0], b[0]) | equal_bytes(a[1], b[1]) << 8,
            equal_bytes(a[2], b[2]) | equal_bytes(a[3], b[3]) << 8};
#endif
}

// A key field: its bytes in one key word, the header bytes its flag saves and the flag.
struct key_field {
    uint8_t bytes;
    uint8_t points;
    uint32_t flag;
};

// A score: points << 16 | recency << 13 | flags, so that the greatest is the entry that saves
// the most and, of those, the most recent (recency 7 for entry 0).
constexpr uint32_t SCORE_SHIFT = 16;
constexpr uint32_t RECENCY_SHIFT = 13;
constexpr uint32_t FLAG_BITS = (1u << RECENCY_SHIFT) - 1;
static_assert(((HC_VER_TOS | HC_ID | HC_FRAG | HC_TTL | HC_PROTO | HC_SADDR | HC_DADDR | HC_SPORT |
                HC_DPORT | HC_NOCSUM | HC_SEQ | HC_WINDOW) &
               ~FLAG_BITS) == 0);

// For each pattern of equal bytes of one key word, the points and flags of the fields that are
// all equal; 0 unless the bytes `needed` are equal, and then `bonus` added.
template <size_t N>
constexpr std::array<uint32_t, 256> score_table(const key_field (&fields)[N], uint32_t needed = 0,
                                                uint32_t bonus = 0) {
    std::array<uint32_t, 256> t{};
    for (uint32_t m = 0; m < 256; ++m) {
        if ((m & needed) != needed) continue;
        t[m] = bonus;
        for (const key_field &f : fields)
            if ((m & f.bytes) == f.bytes) t[m] += uint32_t(f.points) << SCORE_SHIFT | f.flag;
    }
    return t;
}

// Key words: IPv4 bytes 0-1 and 4-9 (version to protocol without the total length); the two
// addresses; the TCP sequence number, the protocol and the TCP window; the ports and the
// protocol. The transport words count only against an entry of the same protocol (their
// protocol byte equal), and only for TCP and UDP; UDP has no sequence number or window.
constexpr key_field IP_WORD_FIELDS[] = {{0x03, 2, HC_VER_TOS},
                                        {0x0C, 2, HC_ID},
                                        {0x30, 2, HC_FRAG},
                                        {0x40, 1, HC_TTL},
                                        {0x80, 1, HC_PROTO}};
constexpr key_field ADDRESS_FIELDS[] = {{0x0F, 4, HC_SADDR}, {0xF0, 4, HC_DADDR}};
constexpr key_field SEQ_WINDOW_FIELDS[] = {{0x0F, 4, HC_SEQ}, {0x60, 2, HC_WINDOW}};
constexpr key_field PORT_FIELDS[] = {{0x03, 2, HC_SPORT}, {0x0C, 2, HC_DPORT}};
constexpr uint32_t SAME_PROTOCOL = 0x10;  // byte 4 of either transport word
// The UDP length, never carried, and a checksum the receiver rebuilds.
constexpr uint32_t UDP_BONUS = 2u << SCORE_SHIFT;
constexpr uint32_t NOCSUM_BONUS = 2u << SCORE_SHIFT | HC_NOCSUM;

constexpr auto IP_WORD_SCORES = score_table(IP_WORD_FIELDS);
constexpr auto ADDRESS_SCORES = score_table(ADDRESS_FIELDS);
constexpr std::array<uint32_t, 256> NO_SCORES{};
constexpr auto TCP_SEQ_WINDOW_SCORES = score_table(SEQ_WINDOW_FIELDS, SAME_PROTOCOL);
constexpr auto TCP_PORT_SCORES = score_table(PORT_FIELDS, SAME_PROTOCOL);
constexpr auto TCP_NOCSUM_PORT_SCORES = score_table(PORT_FIELDS, SAME_PROTOCOL, NOCSUM_BONUS);
constexpr auto UDP_PORT_SCORES = score_table(PORT_FIELDS, SAME_PROTOCOL, UDP_BONUS);
constexpr auto UDP_NOCSUM_PORT_SCORES =
    score_table(PORT_FIELDS, SAME_PROTOCOL, UDP_BONUS + NOCSUM_BONUS);

// What the packet brings to every comparison: its key, and the tables of its transport words.
struct packet_terms {
    packet_key key;
    const uint32_t *seq_window_scores;
    const uint32_t *port_scores;
};

template <transport T>
packet_terms terms_of(const uint8_t *ip, bool nocsum) {
    if (T == transport::tcp)
        return {key_of<T>(ip), TCP_SEQ_WINDOW_SCORES.data(),
                (nocsum ? TCP_NOCSUM_PORT_SCORES : TCP_PORT_SCORES).data()};
    if (T == transport::udp)
        return {key_of<T>(ip), NO_SCORES.data(),
                (nocsum ? UDP_NOCSUM_PORT_SCORES : UDP_PORT_SCORES).data()};
    return {key_of<T>(ip), NO_SCORES.data(), NO_SCORES.data()};
}

// Points << 16 | flags of referring to the entry with this key.
uint32_t score_entry(const packet_terms &p, const uint64_t *entry) {
    const key_match m = equal_key_bytes(p.key, entry);
    return IP_WORD_SCORES[m.ip & 0xFF] + ADDRESS_SCORES[m.ip >> 8] +
           p.seq_window_scores[m.transport & 0xFF] + p.port_scores[m.transport >> 8];
}

// The entry that saves the most; ties go to the more recent packet, and an entry that saves
// nothing is no reference at all (it scores 0, flags included, so entry 0 is named with no
// flags). Entry i is at keys[newest + HISTORY_SIZE - i], the ring being kept twice.
// Inlined into each protocol's path: called, it takes the packet's key through memory, and the
// compares wait on those stores.
[[gnu::always_inline]] inline reference_choice choose_reference(const hdr_history *h,
                                                                const packet_terms &p) {
    const uint32_t valid = h->count < HISTORY_SIZE ? h->count : HISTORY_SIZE;
    const uint64_t(*const entry0)[HISTORY_KEY_WORDS] = h->keys + h->newest + HISTORY_SIZE;
    uint32_t best = 0;
    for (uint32_t i = 0; i < valid; ++i) {
        const uint32_t s = score_entry(p, entry0[-int32_t(i)]) | (HISTORY_SIZE - 1 - i)
                                                                     << RECENCY_SHIFT;
        best = s > best ? s : best;
    }
    return {best & FLAG_BITS, HISTORY_SIZE - 1 - ((best >> RECENCY_SHIFT) & (HISTORY_SIZE - 1))};
}

// --- Writing the record ----------------------------------------------------------------------

// Appends bytes to a record (its payload, after the header part) with a room check each time;
// once they do not fit, nothing more is written and ok stays false.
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

// The header part is written without a room test per field: one test for the whole part,
// against the most it can take. (Storing every field, carried or not, and moving on by its
// length or 0 had no branch per field but took more instructions, and was slower here.)
constexpr uint32_t HEADER_PART_MAX = 4 + 16 + 40 + 20;  // word, length, IPv4, options, TCP

// Copies the N bytes at src to o if they are carried; returns o moved over them.
template <uint32_t N>
uint8_t *field(uint8_t *o, const uint8_t *src, bool carried) {
    if (!carried) return o;
    std::memcpy(o, src, N);
    return o + N;
}

template <uint32_t N>
uint8_t *field_unless(uint8_t *o, uint32_t flags, uint32_t flag, const uint8_t *src) {
    return field<N>(o, src, (flags & flag) == 0);
}

// The IPv4 fields of the record's table that the flags do not name, unrolled at compile time.
template <size_t... I>
[[gnu::always_inline]] inline uint8_t *write_ip_fields(uint8_t *o, uint32_t f, const uint8_t *ip,
                                                       std::index_sequence<I...>) {
    ((o = field_unless<RECORD_IP_FIELDS[I].size>(o, f, RECORD_IP_FIELDS[I].flag,
                                                 ip + RECORD_IP_FIELDS[I].offset)),
     ...);
    return o;
}

uint8_t *write_tcp_part(uint8_t *o, uint32_t f, const uint8_t *th) {
    const uint8_t tcp_flags = th[TCP_OFF_FLAGS + 1];
    std::memcpy(o, th + TCP_OFF_FLAGS, 2);
    o += 2;
    o = field_unless<2>(o, f, HC_SPORT, th + L4_OFF_SPORT);
    o = field_unless<2>(o, f, HC_DPORT, th + L4_OFF_DPORT);
    o = field_unless<4>(o, f, HC_SEQ, th + TCP_OFF_SEQ);
    o = field<4>(o, th + TCP_OFF_ACK, (tcp_flags & TCP_FLAG_ACK) != 0);
    o = field_unless<2>(o, f, HC_WINDOW, th + TCP_OFF_WINDOW);
    o = field_unless<2>(o, f, HC_NOCSUM, th + TCP_OFF_CSUM);
    return field<2>(o, th + TCP_OFF_URG, (tcp_flags & TCP_FLAG_URG) != 0);
}

uint8_t *write_udp_part(uint8_t *o, uint32_t f, const uint8_t *th) {
    o = field_unless<2>(o, f, HC_SPORT, th + L4_OFF_SPORT);
    o = field_unless<2>(o, f, HC_DPORT, th + L4_OFF_DPORT);
    return field_unless<2>(o, f, HC_NOCSUM, th + UDP_OFF_CSUM);
}

// Everything of the record before its payload, in the order of the record format, written at
// out (HEADER_PART_MAX bytes of room). Returns its length.
template <transport T>
uint32_t write_header_part(uint8_t *out, const uint8_t *ip, reference_choice c) {
    const uint32_t f = c.flags;
    const uint32_t ihl_bytes = ip_header_len(ip);
    store_be16(out, record_word(f, c.index));
    std::memcpy(out + 2, ip + IP_OFF_TOTLEN, 2);
    uint8_t *o = out + RECORD_HEAD_LEN;
    o = write_ip_fields(o, f, ip, std::make_index_sequence<std::size(RECORD_IP_FIELDS)>());
    if (ihl_bytes > IPV4_BASE_HDR) {
        std::memcpy(o, ip + IPV4_BASE_HDR, ihl_bytes - IPV4_BASE_HDR);
        o += ihl_bytes - IPV4_BASE_HDR;
    }
    if (T == transport::tcp) o = write_tcp_part(o, f, ip + ihl_bytes);
    if (T == transport::udp) o = write_udp_part(o, f, ip + ihl_bytes);
    return uint32_t(o - out);
}

// The header part into the frame at out, as a writer holding it; ok is false when it does not
// fit. Near the end of a frame it is written aside first and copied in if it fits.
template <transport T>
record_writer put_header_part(uint8_t *out, uint32_t room, const uint8_t *ip, reference_choice c) {
    uint8_t aside[HEADER_PART_MAX];
    const bool roomy = room >= HEADER_PART_MAX;
    const uint32_t len = write_header_part<T>(roomy ? out : aside, ip, c);  // one call, inlined
    if (roomy) return {out, room, len, true};
    if (len > room) return {out, room, 0, false};
    std::memcpy(out, aside, len);
    return {out, room, len, true};
}

// Payload raw, or coded where the context has a predictor and that is shorter. Inlined into
// each protocol's path: left a call there, header mode on the small-packet mix was slower than
// with the one path for all protocols. True when coded.
[[gnu::always_inline]] inline bool put_payload(record_writer *w, predictor_state *ps,
                                               const uint8_t *payload, uint32_t n) {
    if (!w->ok) return false;
    uint32_t coded_len = 0;
    const uint32_t room = w->room - w->len;
    // Even coded, every group of eight takes a flag byte: a payload that could not fit coded
    // is not tried (it would not fit raw either), as at the end of a full frame.
    if (ps != nullptr && room >= n / PREDICTOR_GROUP &&
        predictor_encode(ps, payload, n, w->out + w->len, room, &coded_len)) {
        w->len += coded_len;
        return true;
    }
    put(w, payload, n);
    return false;
}

// A record of exactly its word and total length would be lost at the end of a frame, since a
// receiver reads a record only while more than 4 bytes remain. Such a record carries its TTL
// as well. All fields after the TTL are absent then, so the byte goes at the end.
void avoid_bare_record(record_writer *w, const uint8_t *ip, reference_choice *c, bool coded) {
    if (!w->ok || w->len != RECORD_HEAD_LEN) return;
    c->flags &= ~HC_TTL;
    store_be16(w->out, record_word(c->flags | (coded ? HC_DATA_PRED : 0), c->index));
    put(w, ip + IP_OFF_TTL, 1);
}

void remember_packet(hdr_history *h, const packet_key &key) {
    h->newest = (h->newest + 1) % HISTORY_SIZE;
    store_key(h->keys[h->newest], key);
    store_key(h->keys[h->newest + HISTORY_SIZE], key);
    h->count += 1;
}

int append_plain(compress_ctx *ctx, const uint8_t *ip, uint32_t tot) {
    if (!plain_acceptable(ip, tot)) return refuse(ctx, compress_refusal::bad_length);
    if (ctx->capacity - ctx->size < tot) return refuse(ctx, compress_refusal::no_room);
    std::memcpy(ctx->records + ctx->size, ip, tot);
    ctx->size += tot;
    ctx->pcount += 1;
    return 1;
}

template <transport T>
int append_record(compress_ctx *ctx, const uint8_t *ip, uint32_t tot) {
    if (!header_mode_acceptable<T>(ip, tot)) return refuse(ctx, why_not_header_mode<T>(ip, tot));
    const bool nocsum = checksum_rebuilt_exactly<T>(ip, tot);
    const packet_terms terms = terms_of<T>(ip, nocsum);
    reference_choice c = ctx->history->count == 0 ? choose_without_history(ip, nocsum)
                                                  : choose_reference(ctx->history, terms);
    record_writer w =
        put_header_part<T>(ctx->records + ctx->size, ctx->capacity - ctx->size, ip, c);
    const uint32_t hl = ip_header_len(ip) + transport_header_len<T>;
    predictor_state *const ps = ctx->predictor;
    const bool coded = put_payload(&w, ps, ip + hl, tot - hl);
    if (coded) w.out[0] = uint8_t(w.out[0] | (record_word(HC_DATA_PRED, 0) >> 8));
    avoid_bare_record(&w, ip, &c, coded);
    if (!w.ok) {
        if (coded) predictor_undo(ps);
        return refuse(ctx, compress_refusal::no_room);
    }
    if (coded) predictor_commit(ps);
    remember_packet(ctx->history, terms.key);
    ctx->size += w.len;
    ctx->pcount += 1;
    return 1;
}

}  // namespace

int init_compress(compress_ctx *ctx, int mode, uint32_t max_size) {
    ctx->max_size = max_size;
    ctx->history = nullptr;
    ctx->predictor = nullptr;
    ctx->refused = compress_refusal::no_frame;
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
    if (ctx->frame == nullptr) return refuse(ctx, compress_refusal::no_frame);
    if (!packet_held(packet, avail)) return refuse(ctx, why_not_held(packet, avail));
    const uint32_t tot = load_be16(packet + IP_OFF_TOTLEN);
    if (ctx->history == nullptr) return append_plain(ctx, packet, tot);
    switch (packet[IP_OFF_PROTO]) {
        case IPPROTO_TCP_NUM:
            return append_record<transport::tcp>(ctx, packet, tot);
        case IPPROTO_UDP_NUM:
            return append_record<transport::udp>(ctx, packet, tot);
        default:
            return append_record<transport::other>(ctx, packet, tot);
    }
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
