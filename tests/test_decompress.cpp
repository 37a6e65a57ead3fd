// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/codec.hpp"
#include "platform/ethernet.hpp"
#include "support/platform_fixture.hpp"
#include "support/record_builder.hpp"

using namespace aggr::platform;

namespace {

// The 38 bytes of a two-record frame: a UDP packet rebuilt against the empty history, then the
// next packet of the same flow rebuilt against it.
const bytes WORKED_FRAME = {
    0x10, 0x00, 0x00, 0x20, 0x45, 0x00, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x0A,
    0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02, 0x04, 0xD2, 0x16, 0x2E, 0x61, 0x62,
    0x63, 0x64, 0x1F, 0xE8, 0x00, 0x20, 0x12, 0x35, 0x61, 0x62, 0x63, 0x64,
};
const bytes WORKED_PACKET_1 = {0x45, 0x00, 0x00, 0x20, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x14,
                               0x97, 0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02, 0x04, 0xD2,
                               0x16, 0x2E, 0x00, 0x0C, 0x0C, 0x0D, 0x61, 0x62, 0x63, 0x64};
const bytes WORKED_PACKET_2 = {0x45, 0x00, 0x00, 0x20, 0x12, 0x35, 0x40, 0x00, 0x40, 0x11, 0x14,
                               0x96, 0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02, 0x04, 0xD2,
                               0x16, 0x2E, 0x00, 0x0C, 0x0C, 0x0D, 0x61, 0x62, 0x63, 0x64};

// One frame's decode with buffers made as the receive path makes them: 14 bytes of Ethernet
// header, then room for the record's total length (or as told). Frees every buffer at the end.
struct frame_decoder {
    bytes body;
    decompress_ctx ctx;
    predictor_dstate ds;
    std::vector<sk_buff *> buffers;

    explicit frame_decoder(bytes b, int fill = 0xA5) : body(std::move(b)) {
        skb_set_fill(fill);
        std::memset(&ds, 0x5A, sizeof ds);  // what an earlier frame left
        init_decompress(&ctx, body.data(), uint32_t(body.size()));
    }
    ~frame_decoder() {
        skb_set_fill(-1);
        for (sk_buff *skb : buffers) kfree_skb(skb);
    }

    uint32_t next_total() const {
        return ctx.len - ctx.pos < 4 ? 0 : load_be16(body.data() + ctx.pos + 2);
    }
    sk_buff *new_buffer(uint32_t room) {
        sk_buff *skb = alloc_skb(ETH_HLEN + room, GFP_ATOMIC);
        skb_put(skb, ETH_HLEN + room);
        buffers.push_back(skb);
        return skb;
    }
    // Decodes the next record; room defaults to its total length (at least 20, as the receive
    // path guarantees).
    int decode(long room = -1) {
        uint32_t r = room >= 0 ? uint32_t(room) : std::max<uint32_t>(next_total(), IP_MIN_LEN);
        return decompress_packet(&ctx, &ds, new_buffer(r));
    }
    static bytes packet_of(const sk_buff *skb) {
        const uint8_t *ip = skb->data + ETH_HLEN;
        return bytes(ip, ip + load_be16(ip + IP_OFF_TOTLEN));
    }
    // The packets of the successful decodes, in record order.
    std::vector<bytes> rebuilt() const {
        std::vector<bytes> out;
        for (sk_buff *skb : buffers)
            if (skb->network_header != nullptr) out.push_back(packet_of(skb));
        return out;
    }
};

// Decodes every record of body; the rebuilt packets, as long as each decode succeeds.
std::vector<bytes> decode_all(const bytes &body, int fill) {
    frame_decoder d(body, fill);
    while (get_original_len(&d.ctx) != 0 && d.decode() == 1) {
    }
    return d.rebuilt();
}

bool ip_checksum_valid(const bytes &p) {
    return checksum_add(p.data(), ip_header_len(p.data()), 0) == 0xFFFF;
}

TEST(Decompress, WorkedExampleByteForByte) {
    platform_recorder rec;
    frame_decoder d(WORKED_FRAME);
    EXPECT_EQ(get_original_len(&d.ctx), 32u);
    ASSERT_EQ(d.decode(), 1);
    EXPECT_EQ(d.ctx.pos, 28u);
    EXPECT_EQ(get_original_len(&d.ctx), 32u);
    ASSERT_EQ(d.decode(), 1);
    EXPECT_EQ(d.ctx.pos, 38u);
    EXPECT_EQ(get_original_len(&d.ctx), 0u);

    EXPECT_EQ(frame_decoder::packet_of(d.buffers[0]), WORKED_PACKET_1);
    EXPECT_EQ(frame_decoder::packet_of(d.buffers[1]), WORKED_PACKET_2);
    EXPECT_EQ(d.ctx.count, 2u);
    EXPECT_EQ(d.ctx.history[0], d.buffers[1]);
    EXPECT_EQ(d.ctx.history[1], d.buffers[0]);
    EXPECT_EQ(d.ctx.history[2], nullptr);
    EXPECT_EQ(d.ctx.dstate_init, 0u);
    EXPECT_EQ(d.buffers[0]->network_header, d.buffers[0]->data + ETH_HLEN);
    EXPECT_EQ(d.buffers[0]->transport_header, d.buffers[0]->data + ETH_HLEN + 20);
}

TEST(Decompress, OriginalLengthAtEachBoundary) {
    struct len_case {
        const char *name;
        bytes body;
        uint32_t expected;
    };
    const len_case cases[] = {
        {"exactly four bytes, a whole record", {0x1F, 0xF8, 0x00, 0x14}, 20},
        {"three bytes", {0x00, 0x00, 0x00}, 0},
        {"five bytes, total 20", {0x00, 0x00, 0x00, 0x14, 0x45}, 20},
        {"total 19", {0x00, 0x00, 0x00, 0x13, 0x45}, 0},
        {"total 1500", {0x00, 0x00, 0x05, 0xDC, 0x45}, 1500},
        {"total 1501", {0x00, 0x00, 0x05, 0xDD, 0x45}, 0},
        {"zero padding", bytes(20, 0), 0},
    };
    for (const len_case &c : cases) {
        SCOPED_TRACE(c.name);
        decompress_ctx ctx;
        init_decompress(&ctx, c.body.data(), uint32_t(c.body.size()));
        EXPECT_EQ(get_original_len(&ctx), c.expected);
        EXPECT_EQ(ctx.pos, 0u);
    }
}

// A 4-byte record (everything from the reference, empty payload) at the very end of a frame is
// read and rebuilt.
TEST(Decompress, FourByteRecordAtTheEndOfTheFrame) {
    platform_recorder rec;
    bytes p = make_valid_packet(1, 20);
    bytes body = make_record(p, 0);
    append_record(body, p, 0x007F, 0);
    ASSERT_EQ(body.size() - 4, make_record(p, 0).size());
    EXPECT_EQ(decode_all(body, 0xA5), (std::vector<bytes>{p, p}));
}

// Frames whose every record is good: the rebuilt packets are the originals, whatever the new
// buffers held before.
TEST(Decompress, RebuildsGoodFramesExactly) {
    struct good_case {
        const char *name;
        std::vector<bytes> packets;
        bytes body;
    };
    std::vector<good_case> cases;
    {
        // Empty history, fragment field 0, TTL 63, protocol TCP: the three defaults; index 5 is
        // not looked at.
        bytes p = make_packet(IPPROTO_TCP_NUM, 60);
        store_be16(p.data() + IP_OFF_FRAG, 0);
        p[IP_OFF_TTL] = 63;
        finish_checksums(p);
        cases.push_back({"empty-history defaults", {p}, make_record(p, 0x001C, 5)});
    }
    {
        bytes p = make_valid_packet(1, 40, 6);
        cases.push_back({"ICMP with options, HC_NOCSUM ignored", {p}, make_record(p, HC_NOCSUM)});
    }
    {
        bytes p = make_packet(IPPROTO_TCP_NUM, 50);
        p[20 + TCP_OFF_FLAGS + 1] = 0x02;  // SYN only: no ack number, no urgent pointer
        store_be32(p.data() + 20 + TCP_OFF_ACK, 0);
        finish_checksums(p);
        cases.push_back({"TCP without ACK and URG", {p}, make_record(p, HC_NOCSUM)});
    }
    {
        bytes p = make_packet(IPPROTO_TCP_NUM, 50);
        p[20 + TCP_OFF_FLAGS + 1] = 0x30;  // ACK and URG
        store_be16(p.data() + 20 + TCP_OFF_URG, 7);
        finish_checksums(p);
        cases.push_back({"TCP with ACK and URG", {p}, make_record(p, 0)});
    }
    {
        bytes a = make_valid_packet(IPPROTO_TCP_NUM, 300, 5, 1);
        bytes b = make_valid_packet(IPPROTO_TCP_NUM, 120, 5, 1);
        store_be16(b.data() + IP_OFF_ID, 9);
        finish_checksums(b);
        bytes body = make_record(a, 0);
        append_record(body, b, 0x0FFD, 0);
        cases.push_back({"TCP flow, every field but id from the reference", {a, b}, body});
    }
    {
        bytes t = make_valid_packet(IPPROTO_TCP_NUM, 60, 5, 1);
        bytes u = make_valid_packet(IPPROTO_UDP_NUM, 40, 5, 2);
        bytes i = make_valid_packet(1, 30, 5, 3);
        bytes body = make_record(t, 0);
        append_record(body, u, HC_SADDR | HC_DADDR | HC_SEQ | HC_WINDOW, 0);
        append_record(body, i, HC_SADDR | HC_SPORT | HC_DPORT, 1);
        cases.push_back({"flags with no meaning for the protocol", {t, u, i}, body});
    }
    {
        // A UDP payload chosen so that the checksum computes to 0: stored as 0xFFFF.
        bytes p = make_packet(IPPROTO_UDP_NUM, 30);
        store_be16(p.data() + 28, 0);
        uint16_t sum = transport_checksum(p.data(), 30);
        store_be16(p.data() + 28, sum);
        ASSERT_EQ(transport_checksum(p.data(), 30), 0);
        set_ip_checksum(p.data());
        bytes expected = p;
        store_be16(expected.data() + 20 + UDP_OFF_CSUM, 0xFFFF);
        cases.push_back(
            {"UDP checksum of 0 sent as 0xFFFF", {expected}, make_record(p, HC_NOCSUM)});
    }
    for (const good_case &c : cases) {
        SCOPED_TRACE(c.name);
        platform_recorder rec;
        EXPECT_EQ(decode_all(c.body, 0x00), c.packets);
        EXPECT_EQ(decode_all(c.body, 0xFF), c.packets);
    }
}

TEST(Decompress, HeaderChecksumValidForEveryIhl) {
    platform_recorder rec;
    for (uint8_t ihl = 5; ihl <= 15; ++ihl) {
        SCOPED_TRACE(int(ihl));
        bytes p = make_valid_packet(IPPROTO_UDP_NUM, 4u * ihl + 8 + 3, ihl);
        std::vector<bytes> out = decode_all(make_record(p, HC_NOCSUM), 0xA5);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(ip_checksum_valid(out[0]));
        EXPECT_EQ(out[0], p);
    }
}

// A left-out TCP or UDP checksum over every payload length from none to past the lengths the
// decoder copies and sums in one pass (odd and even, under and over one 8-byte word), with and
// without IPv4 options before it.
TEST(Decompress, TransportChecksumRebuiltForEveryPayloadLength) {
    platform_recorder rec;
    for (uint8_t proto : {IPPROTO_TCP_NUM, IPPROTO_UDP_NUM})
        for (uint8_t ihl : {uint8_t(5), uint8_t(7)}) {
            const uint32_t headers = 4u * ihl + (proto == IPPROTO_TCP_NUM ? TCP_BASE_HDR : UDP_HDR);
            for (uint32_t payload = 0; payload <= 300; ++payload) {
                SCOPED_TRACE(::testing::Message()
                             << int(proto) << " ihl " << int(ihl) << " payload " << payload);
                bytes p = make_valid_packet(proto, headers + payload, ihl, uint16_t(payload));
                EXPECT_EQ(decode_all(make_record(p, HC_NOCSUM), 0xA5), std::vector<bytes>{p});
            }
        }
}

TEST(Decompress, ReferenceIndexMustNameARebuiltPacket) {
    platform_recorder rec;
    bytes p = make_valid_packet(1, 24);
    bytes body = make_record(p, 0);
    size_t second = body.size();
    append_record(body, p, HC_SADDR, 1);
    frame_decoder d(body);
    ASSERT_EQ(d.decode(), 1);
    EXPECT_EQ(d.decode(), 0);
    // The IPv4 fields were taken before the index was found wanting.
    EXPECT_EQ(d.ctx.pos, second + 2 + 2 + 2 + 2 + 2 + 1 + 1 + 4);
    EXPECT_EQ(d.ctx.count, 1u);
    EXPECT_EQ(d.ctx.history[0], d.buffers[0]);
    EXPECT_EQ(d.ctx.history[1], nullptr);
}

TEST(Decompress, EveryIndexGoodOnceEightAreHeld) {
    platform_recorder rec;
    bytes body;
    std::vector<bytes> packets;
    for (uint16_t i = 0; i < 16; ++i) {
        packets.push_back(make_valid_packet(1, 24u + i, 5, uint16_t(i + 1)));
        bytes &p = packets.back();
        if (i >= 8) {  // same addresses as the packet i - 8, named by index 7
            append_record(body, p, HC_SADDR | HC_DADDR, i % 8);
        } else {
            append_record(body, p, 0, 0);
        }
    }
    EXPECT_EQ(decode_all(body, 0xA5), packets);
}

TEST(Decompress, TenRecordsLeaveTheNewestEightInTheHistory) {
    platform_recorder rec;
    bytes body;
    for (uint16_t i = 0; i < 10; ++i)
        append_record(body, make_valid_packet(IPPROTO_UDP_NUM, 40, 5, i), 0, 0);
    frame_decoder d(body);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(get_oldest(&d.ctx), i >= 8 ? d.buffers[size_t(i - 8)] : nullptr);
        ASSERT_EQ(d.decode(), 1);
    }
    EXPECT_EQ(d.ctx.count, 10u);
    for (size_t e = 0; e < 8; ++e) EXPECT_EQ(d.ctx.history[e], d.buffers[9 - e]) << e;
}

// A record that must fail, and why, read after the good records of prefix, into a buffer of
// the record's total length plus room_delta.
struct bad_case {
    const char *name;
    bytes prefix;
    bytes record;
    decompress_failure why;
    long room_delta = 0;
};

using F = decompress_failure;

// Why a record cut `cut` bytes in fails: by the part the cut falls in, each given by where it
// ends.
decompress_failure part_cut(size_t cut, std::initializer_list<std::pair<size_t, F>> parts) {
    for (auto [end, why] : parts)
        if (cut < end) return why;
    return F::payload_cut;
}

bytes with_total(bytes p, uint16_t total) {
    store_be16(p.data() + IP_OFF_TOTLEN, total);
    return p;
}

std::vector<bad_case> bad_cases() {
    bytes tcp = make_valid_packet(IPPROTO_TCP_NUM, 60);
    bytes udp = make_valid_packet(IPPROTO_UDP_NUM, 40);
    bytes icmp = make_valid_packet(1, 40);
    bytes ihl4 = make_packet(1, 40);
    ihl4[0] = 0x44;
    std::vector<bad_case> cases = {
        {"IHL below 5", {}, make_record(ihl4, 0), F::ihl_below_5},
        {"IHL 0 from the empty-history default", {}, make_record(tcp, HC_VER_TOS), F::ihl_below_5},
        {"total length below 4*IHL",
         {},
         make_record(with_total(make_packet(1, 24, 6), 22), 0),
         F::total_below_ihl},
        {"UDP shorter than its header",
         {},
         make_record(with_total(udp, 27), 0),
         F::total_below_transport},
        {"TCP shorter than its header",
         {},
         make_record(with_total(tcp, 39), 0),
         F::total_below_transport},
        {"empty history, HC_ID", {}, make_record(icmp, HC_ID), F::no_default},
        {"empty history, HC_SADDR", {}, make_record(icmp, HC_SADDR), F::no_default},
        {"empty history, HC_DADDR", {}, make_record(icmp, HC_DADDR), F::no_default},
        {"empty history, UDP HC_SPORT", {}, make_record(udp, HC_SPORT), F::no_default},
        {"empty history, UDP HC_DPORT", {}, make_record(udp, HC_DPORT), F::no_default},
        {"empty history, TCP HC_SPORT", {}, make_record(tcp, HC_SPORT), F::no_default},
        {"empty history, TCP HC_DPORT", {}, make_record(tcp, HC_DPORT), F::no_default},
        {"empty history, TCP HC_SEQ", {}, make_record(tcp, HC_SEQ), F::no_default},
        {"empty history, TCP HC_WINDOW", {}, make_record(tcp, HC_WINDOW), F::no_default},
        {"UDP ports from a TCP reference", make_record(tcp, 0), make_record(udp, HC_SPORT),
         F::reference_lacks_transport},
        {"TCP sequence from a UDP reference", make_record(udp, 0), make_record(tcp, HC_SEQ),
         F::reference_lacks_transport},
        {"UDP ports from an ICMP reference", make_record(icmp, 0), make_record(udp, HC_DPORT),
         F::reference_lacks_transport},
        {"TCP window from an ICMP reference", make_record(icmp, 0), make_record(tcp, HC_WINDOW),
         F::reference_lacks_transport},
        {"reference beyond the history", make_record(icmp, 0), make_record(icmp, HC_SADDR, 1),
         F::reference_beyond_history},
        {"buffer one byte short", {}, make_record(udp, 0), F::no_room, -1},
    };
    // Cut anywhere, a record fails: every field of a TCP record with options, ACK and URG.
    bytes full = make_packet(IPPROTO_TCP_NUM, 4 * 7 + 20 + 5, 7);
    full[4 * 7 + TCP_OFF_FLAGS + 1] = 0x30;
    finish_checksums(full);
    bytes rec = make_record(full, 0);
    for (size_t cut = 0; cut < rec.size(); ++cut)
        cases.push_back({"TCP record cut short",
                         {},
                         bytes(rec.begin(), rec.begin() + long(cut)),
                         part_cut(cut, {{2, F::record_word_cut},
                                        {4, F::total_length_cut},
                                        {20, F::ip_fields_cut},
                                        {28, F::options_cut},
                                        {48, F::transport_fields_cut}})});
    bytes urec = make_record(udp, 0);
    for (size_t cut = 0; cut < urec.size(); ++cut)
        cases.push_back({"UDP record cut short",
                         {},
                         bytes(urec.begin(), urec.begin() + long(cut)),
                         part_cut(cut, {{2, F::record_word_cut},
                                        {4, F::total_length_cut},
                                        {20, F::ip_fields_cut},
                                        {26, F::transport_fields_cut}})});
    return cases;
}

TEST(Decompress, RejectsHostileRecords) {
    for (const bad_case &c : bad_cases()) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.record.size());
        platform_recorder rec;
        bytes body = c.prefix;
        body.insert(body.end(), c.record.begin(), c.record.end());
        frame_decoder d(body);
        uint32_t good = 0;
        while (d.ctx.pos < c.prefix.size()) {
            ASSERT_EQ(d.decode(), 1);
            ++good;
        }
        sk_buff *first = d.ctx.history[0];
        uint32_t total = d.next_total();
        long room = std::max<long>(long(total) + c.room_delta, long(IP_MIN_LEN));
        EXPECT_EQ(d.decode(room), 0);
        EXPECT_EQ(d.ctx.failed, c.why);
        EXPECT_EQ(d.ctx.count, good);
        EXPECT_EQ(d.ctx.history[0], first);
        EXPECT_LE(d.ctx.pos, d.ctx.len);
        EXPECT_EQ(d.buffers.back()->network_header, nullptr);
    }
}

// A rejected IHL writes nothing past the 20 bytes of the base header.
TEST(Decompress, LowIhlWritesNothingAtTheTransportHeader) {
    platform_recorder rec;
    bytes p = make_packet(IPPROTO_UDP_NUM, 40);
    p[0] = 0x43;
    frame_decoder d(make_record(p, 0), 0xA5);
    ASSERT_EQ(d.decode(), 0);
    const uint8_t *ip = d.buffers[0]->data + ETH_HLEN;
    EXPECT_TRUE(std::all_of(ip + 20, ip + 40, [](uint8_t b) { return b == 0xA5; }));
}

// Exactly 14 + T bytes of buffer suffice, as does one more; with one less the record fails at
// the room check, after its header part was taken, and nothing is written past the buffer's
// end. The block a buffer lies in is a power of two, so bytes past skb->end are the block's
// own: an overrun there is no fault to ASan. A canary laid there shows it.
TEST(Decompress, RoomCheckExactAndOneShort) {
    platform_recorder rec;
    bytes p = make_valid_packet(IPPROTO_UDP_NUM, 40);
    bytes record = make_record(p, 0);
    constexpr size_t CANARY = 16;
    constexpr uint8_t CANARY_BYTE = 0xC3;  // not the fill
    for (uint32_t room : {41u, 40u, 39u}) {
        SCOPED_TRACE(room);
        frame_decoder d(record);
        sk_buff *skb = d.new_buffer(room);
        const auto *h = reinterpret_cast<const detail::skb_block_header *>(skb) - 1;
        const auto *block_end = reinterpret_cast<const uint8_t *>(h) +
                                (size_t(1) << (detail::SKB_MIN_CLASS_SHIFT + h->size_class));
        ASSERT_GE(size_t(block_end - skb->end), CANARY);
        std::memset(skb->end, CANARY_BYTE, CANARY);
        if (room >= 40) {
            ASSERT_EQ(decompress_packet(&d.ctx, &d.ds, skb), 1);
            EXPECT_EQ(frame_decoder::packet_of(skb), p);
        } else {
            EXPECT_EQ(decompress_packet(&d.ctx, &d.ds, skb), 0);
            EXPECT_EQ(d.ctx.failed, decompress_failure::no_room);
            EXPECT_EQ(d.ctx.pos, record.size() - (40 - 28));
        }
        EXPECT_TRUE(
            std::all_of(skb->end, skb->end + CANARY, [](uint8_t b) { return b == CANARY_BYTE; }));
    }
}

TEST(Decompress, CodedPayloads) {
    platform_recorder rec;
    bytes zeros = make_packet(1, 36);
    std::fill(zeros.begin() + 20, zeros.end(), 0);
    finish_checksums(zeros);
    bytes coded = make_record(zeros, HC_DATA_PRED);
    coded.resize(coded.size() - 16);
    coded.push_back(0xFF);
    {
        SCOPED_TRACE("sixteen zeros from two flag bytes");
        coded.push_back(0xFF);
        frame_decoder d(coded);
        ASSERT_EQ(d.decode(), 1);
        EXPECT_EQ(frame_decoder::packet_of(d.buffers[0]), zeros);
        EXPECT_EQ(d.ctx.pos, coded.size());
        EXPECT_EQ(d.ctx.dstate_init, 1u);
        coded.pop_back();
    }
    {
        SCOPED_TRACE("cut after the first flag byte");
        frame_decoder d(coded);
        EXPECT_EQ(d.decode(), 0);
        EXPECT_EQ(d.ctx.failed, decompress_failure::coded_payload_cut);
        EXPECT_EQ(d.ctx.dstate_init, 1u);
    }
    {
        SCOPED_TRACE("empty coded payload reads nothing but sets the decoder up");
        bytes empty = make_valid_packet(1, 20);
        frame_decoder d(make_record(empty, HC_DATA_PRED));
        ASSERT_EQ(d.decode(), 1);
        EXPECT_EQ(d.ctx.pos, d.ctx.len);
        EXPECT_EQ(d.ctx.dstate_init, 1u);
        EXPECT_EQ(d.ds.hash, 0);
        EXPECT_EQ(d.ds.mask, 1u);
    }
}

// Coded records of one frame form one stream: groups run on from record to record, raw
// records between them leave the decoder alone, and a new frame starts afresh.
TEST(Decompress, CodedStreamRunsAcrossRecordsAndRestartsPerFrame) {
    platform_recorder rec;
    std::vector<bytes> packets;
    bytes body;
    predictor_oracle coder;
    for (uint16_t i = 0; i < 12; ++i) {
        packets.push_back(
            make_valid_packet(i % 2 ? IPPROTO_UDP_NUM : 1, 28u + 5 * i + i % 3, 5, 7));
        append_record(body, packets.back(), 0, 0, i % 4 == 3 ? nullptr : &coder);
    }
    frame_decoder d(body);
    while (get_original_len(&d.ctx) != 0) ASSERT_EQ(d.decode(), 1);
    EXPECT_EQ(d.ctx.pos, body.size());
    EXPECT_EQ(d.rebuilt(), packets);
    // The same frame again with d's decoder state, as left by the first pass.
    decompress_ctx again;
    init_decompress(&again, body.data(), uint32_t(body.size()));
    for (size_t i = 0; i < packets.size(); ++i) {
        sk_buff *skb = d.new_buffer(get_original_len(&again));
        ASSERT_EQ(decompress_packet(&again, &d.ds, skb), 1);
        EXPECT_EQ(frame_decoder::packet_of(skb), packets[i]);
    }
}

}  // namespace
