// SPDX-License-Identifier: BSD-3-Clause
// The packet codec: compression and decompression contexts and every codec function.
//
// Codec functions return 1 for success and 0 for failure and never throw; a failed decode logs
// nothing. The compressor allocates only in init_compress (state blocks) and reset_compress (one
// frame buffer per frame); the decompressor allocates nothing: its caller provides every buffer
// and delivers or frees it.
#pragma once

#include <cstdint>

#include "codec/checksum.hpp"
#include "codec/predictor.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/skbuff.hpp"

// --- Sending: the compression context ------------------------------------------------------

// Header history of the compressor: the last eight packets of the open frame as the keys they
// are compared by, kept as a ring (entry 0, the most recent, in slot `newest`, entry i in slot
// (newest - i) mod 8), and the ring again in slots 8-15, so that entries 0 to 7 lie at
// newest + 8 down to newest + 1. Each key is computed once, when its packet enters the history.
constexpr uint32_t HISTORY_KEY_WORDS = 4;
struct hdr_history {
    // Per entry, four words in memory order: IPv4 bytes 0-1 and 4-9; the source and destination
    // addresses; the TCP sequence number, the protocol, the TCP window and 0; the TCP or UDP
    // ports, the protocol and 0 (transport fields 0 where the protocol has none).
    uint64_t keys[2 * HISTORY_SIZE][HISTORY_KEY_WORDS];
    uint32_t newest;
    uint32_t count;  // packets added since the frame began
};

// Why compress_packet refused a packet, in the order it checks (the first that holds is told).
enum class compress_refusal : uint8_t {
    no_frame,            // no frame open
    not_held,            // fewer than 20 bytes held, or a total length above what is held
    too_long,            // total length above 1500
    bad_length,          // total length below 20 or below the header part, or IHL below 5
    fragment,            // a TCP or UDP fragment, in a mode that compresses headers
    ip_checksum,         // an IPv4 header checksum other than the one the receiver writes
    udp_length,          // a UDP length other than total length - 4*IHL
    ack_without_ack,     // a TCP acknowledgement number other than 0 without ACK
    urgent_without_urg,  // a TCP urgent pointer other than 0 without URG
    no_room,             // the record does not fit in what is left of the frame (last)
};
constexpr uint32_t COMPRESS_REFUSAL_COUNT = uint32_t(compress_refusal::no_room) + 1;

// Owned by the caller; the codec allocates and frees only the blocks it points to.
struct compress_ctx {
    hdr_history *history;        // null in mode COMPR_NONE
    predictor_state *predictor;  // set only in mode COMPR_HDR_DATA
    uint32_t capacity;           // record bytes the open frame may hold (= max_size)
    uint32_t size;               // record bytes written into the open frame
    uint8_t *records;            // the frame buffer's first data byte + 14
    uint32_t max_size;
    aggr::platform::sk_buff *frame;  // the open frame, or null
    uint32_t pcount;                 // packets appended to the open frame
    // Why the last compress_packet returned 0; written only then, so a success costs nothing.
    compress_refusal refused;
};

// Sets up a context that holds no blocks. Mode COMPR_NONE allocates nothing, COMPR_HDR_DATA a
// header history and a predictor state with two tables, any other value a header history.
// Returns 0 when memory ran out (logged); the context then keeps what it obtained and only
// uninit_compress may follow.
int init_compress(compress_ctx *ctx, int mode, uint32_t max_size);

// Opens a new frame (releasing one still open): a buffer of max_size + 16 bytes whose first 14
// bytes are left for the Ethernet header. Returns 0 when no buffer was had (logged); no frame
// is open then.
int reset_compress(compress_ctx *ctx);

// Appends the IPv4 packet at `packet`, of which the caller holds `avail` bytes, as one record.
// Every packet taken comes back from the receiver byte for byte, in every mode.
// Returns 1 when appended (pcount grew by one). Returns 0, with the reason in ctx->refused and
// nothing else changed, when no frame is open, when the frame has no room for the record, or
// when the packet is refused: total length outside 20..1500, above avail or below its header
// length, or IHL below 5; and in the modes that compress headers, where a record could not
// rebuild it exactly: a TCP or UDP fragment (mode COMPR_NONE takes it as it is), an IPv4 header
// checksum other than the valid one, a UDP length other than total length - 4*IHL, a TCP
// acknowledgement number other than 0 without ACK, or an urgent pointer other than 0 without
// URG. A TCP or UDP checksum is left out of the record (HC_NOCSUM) only for a packet under 200
// bytes whose field holds exactly the value the receiver computes; any other checksum, a wrong
// one or a UDP 0 among them, is carried.
int compress_packet(compress_ctx *ctx, const uint8_t *packet, uint32_t avail);

// Record bytes of the open frame (or of the frame just taken); 0 before the first successful
// reset_compress and after a failed one.
uint32_t get_size(const compress_ctx *ctx);
// Packets of the open frame (or of the frame just taken); 0 as for get_size.
uint32_t get_pcount(const compress_ctx *ctx);

// Hands the open frame to the caller, 14 + size bytes long with the Ethernet header still to be
// written; the caller owns it from then on. Null when no frame is open.
aggr::platform::sk_buff *get_compressed(compress_ctx *ctx);

// Releases every block the context holds and sets its pointers to null; a second call does
// nothing.
void uninit_compress(compress_ctx *ctx);

// --- Receiving: the decompression context --------------------------------------------------

// Why decompress_packet failed, by the step of a record's reading that failed, in the order
// they come (the first that fails is told).
enum class decompress_failure : uint8_t {
    none,                       // no record has failed
    record_word_cut,            // fewer than 2 bytes left for the record word
    total_length_cut,           // fewer than 2 bytes left for the total length
    ip_fields_cut,              // fewer bytes left than the carried IPv4 fields take
    no_default,                 // an empty history, and a flag for a field without default
                                // (HC_ID, HC_SADDR, HC_DADDR; for TCP and UDP the transport flags)
    reference_beyond_history,   // a reference index of count or more
    ihl_below_5,                // IHL below 5: the transport header would overlay the IPv4 one
    total_below_ihl,            // total length below 4*IHL
    options_cut,                // fewer than 4*IHL - 20 bytes left for the options
    total_below_transport,      // UDP: total length below 4*IHL + 8; TCP: below 4*IHL + 20
    transport_fields_cut,       // fewer bytes left than the carried TCP or UDP fields take
    reference_lacks_transport,  // transport fields from a reference not of the record's
                                // protocol, or too short to hold its header
    no_room,                    // the buffer has less room than the packet (the caller's fault)
    payload_cut,                // raw payload: fewer bytes left than the payload length
    coded_payload_cut,          // coded payload: the frame ends before the payload is decoded
};
constexpr uint32_t DECOMPRESS_FAILURE_COUNT = uint32_t(decompress_failure::coded_payload_cut) + 1;

// One per frame, owned by the caller. history holds the rebuilt buffers themselves (not owned):
// entries 0 .. min(count, 8) - 1 are set, the rest null.
struct decompress_ctx {
    uint32_t len;  // frame bytes after the Ethernet header
    uint32_t pos;  // offset of the next unread byte; never beyond len
    const uint8_t *data;
    aggr::platform::sk_buff *history[HISTORY_SIZE];
    uint32_t count;        // packets rebuilt so far in this frame
    uint32_t dstate_init;  // 1 once the frame's first coded record set up the decoder state
    // Why the last decompress_packet returned 0 (none before any has); written only then, so a
    // record rebuilt costs nothing for it.
    decompress_failure failed;
};

// Starts a context over the len frame bytes at data (after the Ethernet header).
void init_decompress(decompress_ctx *ctx, const uint8_t *data, uint32_t len);

// The total length (20 to 1500) of the next record's packet, or 0 when no further record can be
// read (fewer than 4 bytes left, or a total length outside 20..1500). Changes nothing. Inline,
// as get_oldest: the receive loop asks both for every record.
inline uint32_t get_original_len(const decompress_ctx *ctx) {
    // A record may be as short as its word and total length: every other field from the
    // reference, the payload empty or fully predicted.
    if (ctx->len - ctx->pos < 4) return 0;
    const uint32_t total = load_be16(ctx->data + ctx->pos + IP_OFF_TOTLEN);
    return total >= IP_MIN_LEN && total <= IP_MAX_LEN ? total : 0;
}

// The buffer that the next successful decode pushes out of the history (entry 7), or null.
inline aggr::platform::sk_buff *get_oldest(const decompress_ctx *ctx) {
    return ctx->history[HISTORY_SIZE - 1];
}

// Rebuilds the next record into skb, whose data holds the 14-byte Ethernet header followed by
// room for the packet (skb->data + 14 .. skb->end). On success (1) the packet is written with
// valid checksums, skb->network_header and skb->transport_header mark its headers and skb is
// history entry 0. On failure (0), with the reason in ctx->failed, the history is as it was and
// skb is not in it; the caller frees skb and ends the frame. Never reads outside the frame or the
// reference packets, never writes outside the packet's bytes.
int decompress_packet(decompress_ctx *ctx, predictor_dstate *dstate, aggr::platform::sk_buff *skb);
