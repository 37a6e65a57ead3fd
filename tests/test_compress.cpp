// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "codec/codec.hpp"
#include "support/compress_snapshot.hpp"
#include "support/packet_builder.hpp"
#include "support/platform_fixture.hpp"

using namespace aggr::platform;

namespace {

// The room and refusal tests run each case in all three modes. Plain mode needs its own
// expectations there, since it copies packets as they are and accepts some that the header modes
// refuse.
constexpr int ALL_MODES[] = {COMPR_NONE, COMPR_HDR, COMPR_HDR_DATA};

// A context with an open frame, released on the way out. Construct it after the
// platform_recorder so that the recorder's leak check sees it released.
struct open_context {
    compress_ctx ctx;
    // The checks here are EXPECT and not ASSERT because gtest's fatal assertions return from the
    // function, which a constructor does not allow. After construction the context is ready for
    // compress_packet.
    explicit open_context(int mode, uint32_t max_size = 1500) {
        // The struct starts as garbage, not zeros, so a field that init_compress leaves unset
        // shows up as a wild pointer or size and not as a lucky null.
        std::memset(&ctx, 0xA5, sizeof ctx);
        EXPECT_EQ(init_compress(&ctx, mode, max_size), 1);
        EXPECT_EQ(reset_compress(&ctx), 1);
    }
    // Releases the context's blocks and a frame that is still open. A frame already taken with
    // get_compressed belongs to the test, which frees it with kfree_skb.
    ~open_context() { uninit_compress(&ctx); }
    // A copy would hold the same pointers, and both destructors would then release them.
    open_context(const open_context &) = delete;
    open_context &operator=(const open_context &) = delete;

    // avail is the number of bytes the caller holds, which may differ from the IP total length.
    // The refusal tests pass it separately to make the two disagree.
    int add(const bytes &p, uint32_t avail) { return compress_packet(&ctx, p.data(), avail); }
    int add(const bytes &p) { return add(p, uint32_t(p.size())); }
    // Adds the packet and returns its record (empty when refused).
    bytes record(const bytes &p) {
        // The record is whatever the frame grew by, so the old size marks its first byte. In the
        // mode with coded payloads, adding a packet may also finish a flag byte before this mark,
        // and that change is not part of the returned bytes.
        const uint32_t before = get_size(&ctx);
        if (!add(p)) return {};
        return bytes(ctx.records + before, ctx.records + get_size(&ctx));
    }
};

// Gives 0 for a refused packet, but 0 is also the word of a record that carries all its fields. A
// test that must tell the two apart has to look at the record itself.
uint16_t word_of(const bytes &record) {
    return record.size() < 2 ? 0 : load_be16(record.data());
}

bytes be16(uint32_t v) {
    return {uint8_t(v >> 8), uint8_t(v)};
}
bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// The cast to long gives the iterator arithmetic a signed offset. The offset must not exceed the
// packet's size, as nothing checks it here.
bytes tail_of(const bytes &p, size_t from) {
    return bytes(p.begin() + long(from), p.end());
}
bytes field(const bytes &p, size_t at, size_t n) {
    return bytes(p.begin() + long(at), p.begin() + long(at + n));
}

// TTL 63 is the value a first record leaves out, so tests pass 64 when they want the TTL carried.
// A new identification is what sets apart two otherwise equal packets of this flow.
ip_fields flow_ip(uint16_t id = 0x1234, uint8_t ttl = 63) {
    ip_fields f;
    f.id = id;
    f.ttl = ttl;
    return f;
}

// The total covers 20 bytes of IPv4 header and 20 of TCP without options, so 300 gives a payload
// of 260. It must be at least 40, or the unsigned subtraction wraps to a huge length.
bytes tcp_of_length(uint16_t total, uint16_t id, uint32_t seq, uint8_t ttl = 63) {
    tcp_fields t;
    t.seq = seq;
    return make_tcp_packet(flow_ip(id, ttl), t, counting_bytes(total - 40u));
}

// --- Records of single packets --------------------------------------------------------------

TEST(CompressFirstPacket, RecordWords) {
    ip_fields udp_ip = flow_ip(0x1234, 64);
    udp_ip.frag = 0x4000;
    ip_fields icmp_ip = flow_ip(0x1234, 64);
    icmp_ip.proto = 1;
    // The word holds the flags shifted left by three, above a 3-bit reference index. TCP with
    // fragment field 0 and TTL 63 has flags 0x1C, and 0x1C << 3 is 0x00E0. TTL 64 clears HC_TTL
    // (0x08), leaving 0x14 and the word 0x00A0. Leaving out the checksum adds 0x200, hence 0x10E0.
    // The lengths 199 and 200 pin the boundary from which a valid checksum is still carried.
    const struct {
        const char *name;
        bytes packet;
        uint16_t word;
    } cases[] = {
        {"TCP 300 bytes, fragment 0, TTL 63", tcp_of_length(300, 1, 1), 0x00E0},
        {"TCP 150 bytes leaves out its checksum", tcp_of_length(150, 1, 1), 0x10E0},
        {"TCP 199 bytes leaves out its checksum", tcp_of_length(199, 1, 1), 0x10E0},
        {"TCP 200 bytes keeps it", tcp_of_length(200, 1, 1), 0x00E0},
        {"TCP with TTL 64 carries it", tcp_of_length(300, 1, 1, 64), 0x00A0},
        {"UDP 100 bytes, DF, TTL 64", make_udp_packet(udp_ip, 1, 2, counting_bytes(72)), 0x1000},
        {"ICMP has no transport flags", make_ip_packet(icmp_ip, counting_bytes(40)), 0x0020},
    };
    // A new context for each case makes its packet the first of a frame, so no earlier packet can
    // serve as its reference.
    for (const auto &c : cases) {
        platform_recorder rec;
        open_context oc(COMPR_HDR);
        EXPECT_EQ(word_of(oc.record(c.packet)), c.word) << c.name;
    }
}

struct golden_record {
    const char *name;
    bytes packet;
    bytes record;
};

// The fragment field, TTL and protocol are missing because the word 0x00E0 stands for them, and
// the IPv4 checksum is not carried at all. The 40 header bytes shrink to 30, word included, and
// 260 payload bytes follow. The length 0x012C is 300.
golden_record tcp_first() {
    const bytes p = tcp_of_length(300, 0x1234, 1000);
    return {"TCP, 300 bytes", p,
            concat({
                {0x00, 0xE0, 0x01, 0x2C},  // word, total length
                {0x45, 0x00, 0x12, 0x34},  // bytes 0-1, identification
                be32(TEST_ADDR_A),
                be32(TEST_ADDR_B),  // addresses
                {0x50, 0x00},       // data offset and flags
                be16(40000),
                be16(80),
                be32(1000),  // ports, sequence; no ACK: no ack
                be16(8192),
                field(p, 36, 2),  // window, checksum; no URG: no urgent
                tail_of(p, 40),   // payload
            })};
}

// With DF set, TTL 64 and protocol UDP, no flag spares a field, so fragment field, TTL and
// protocol all appear. The UDP length is left out because it follows from the total length, and
// the checksum because the packet is short and its checksum valid. That makes 24 bytes in place of
// 28 before the payload.
golden_record udp_first() {
    ip_fields f = flow_ip(0x1234, 64);
    f.frag = 0x4000;
    const bytes p = make_udp_packet(f, 1234, 5678, counting_bytes(72));
    return {"UDP, 100 bytes: no checksum", p,
            concat({
                {0x10, 0x00, 0x00, 0x64, 0x45, 0x00, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11},
                be32(TEST_ADDR_A),
                be32(TEST_ADDR_B),
                be16(1234),
                be16(5678),
                tail_of(p, 28),
            })};
}

// The total length is 54: a 24-byte header, since the options add 4 bytes, and 30 bytes of
// payload. Only the fragment field 0 is spared (flag 0x04, word 0x0020), so TTL 0x40 and protocol
// 0x01 are carried. ICMP has no transport fields here, and what follows the IP header counts as
// payload.
golden_record icmp_with_options_first() {
    ip_fields f = flow_ip(0x1234, 64);
    f.proto = 1;
    f.options = {0x94, 0x04, 0x00, 0x00};
    const bytes p = make_ip_packet(f, counting_bytes(30, 0x80));
    return {"ICMP, IHL 6: options after the addresses, payload from byte 24", p,
            concat({
                {0x00, 0x20, 0x00, 54, 0x46, 0x00, 0x12, 0x34, 0x40, 0x01},
                be32(TEST_ADDR_A),
                be32(TEST_ADDR_B),
                f.options,
                tail_of(p, 24),
            })};
}

TEST(CompressFirstPacket, RecordBytes) {
    for (const golden_record &g : {tcp_first(), udp_first(), icmp_with_options_first()}) {
        platform_recorder rec;
        open_context oc(COMPR_HDR);
        EXPECT_EQ(oc.record(g.packet), g.record) << g.name;
    }
}

// --- Checksums left out only when the receiver rebuilds them exactly ---------------------------

// The packet with its TCP or UDP checksum field set to v (nothing else changes).
bytes with_transport_checksum(bytes p, uint16_t v) {
    // Any protocol other than UDP is taken as TCP, so the packet must be one of the two. Using the
    // real header length keeps the offset right when the packet has IP options.
    const unsigned at = ip_header_len(p.data()) +
                        (p[IP_OFF_PROTO] == IPPROTO_UDP_NUM ? UDP_OFF_CSUM : TCP_OFF_CSUM);
    store_be16(&p[at], v);
    return p;
}

uint16_t transport_checksum_of(const bytes &p) {
    const unsigned at = ip_header_len(p.data()) +
                        (p[IP_OFF_PROTO] == IPPROTO_UDP_NUM ? UDP_OFF_CSUM : TCP_OFF_CSUM);
    return load_be16(&p[at]);
}

// A small packet of the kind `make(k)` builds whose valid checksum is `wanted`, by trying k.
template <class Make>
bytes with_valid_checksum(uint16_t wanted, Make make) {
    // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and never end
    // the loop. The makers put k into a 16-bit word that the checksum covers, so the tries run
    // through the values the checksum can take.
    for (uint32_t k = 0; k <= 0xFFFF; ++k) {
        bytes p = make(uint16_t(k));
        if (transport_checksum_of(p) == wanted) return p;
    }
    ADD_FAILURE() << "no packet with checksum " << wanted;
    return make(0);
}

TEST(CompressChecksum, LeftOutOnlyWhenRebuiltExactly) {
    // The sequence number is part of the checksum, so each k gives another checksum while the
    // length stays at 100 bytes, below the 200 from which checksums are carried anyway.
    const auto tcp_seq = [](uint16_t k) { return tcp_of_length(100, 0x1234, 1000u + k); };
    const auto udp_port = [](uint16_t k) {
        return make_udp_packet(flow_ip(0x1234, 64), k, 53, counting_bytes(40));
    };
    const bytes tcp = tcp_seq(0);
    const bytes udp = udp_port(7);
    const bytes tcp_zero = with_valid_checksum(0x0000, tcp_seq);
    // In one's complement arithmetic 0x0000 and 0xFFFF are both zero, so a receiver that only
    // verifies accepts either. The record must restore the exact bytes, though. A computed 0 is
    // sent as 0 in TCP but as 0xFFFF in UDP, where 0 means that there is no checksum. Hence the
    // other form must be carried in each case, although a mere verification of the TCP one would
    // pass.
    const struct {
        const char *name;
        bytes packet;
        bool left_out;
    } cases[] = {
        {"TCP, valid", tcp, true},
        {"TCP, wrong", with_transport_checksum(tcp, uint16_t(transport_checksum_of(tcp) ^ 1)),
         false},
        {"TCP, valid 0", tcp_zero, true},
        {"TCP, 0xFFFF where 0 is computed", with_transport_checksum(tcp_zero, 0xFFFF), false},
        {"UDP, valid", udp, true},
        {"UDP, wrong", with_transport_checksum(udp, uint16_t(transport_checksum_of(udp) ^ 1)),
         false},
        {"UDP, 0: no checksum", with_transport_checksum(udp, 0), false},
        {"UDP, a sum of 0 sent as 0xFFFF", with_valid_checksum(0xFFFF, udp_port), true},
        {"UDP, 0 where a sum of 0 is computed",
         with_transport_checksum(with_valid_checksum(0xFFFF, udp_port), 0), false},
    };
    for (const auto &c : cases) {
        // As the first packet of a frame and against a reference of the same flow.
        for (bool with_reference : {false, true}) {
            const std::string what =
                std::string(c.name) + (with_reference ? ", with a reference" : ", first");
            platform_recorder rec;
            open_context oc(COMPR_HDR);
            if (with_reference) {
                // The same packet goes in twice, so the second finds a reference that agrees in
                // all its fields. The checksum decision must not change because of that.
                ASSERT_EQ(oc.add(c.packet), 1) << what;
            }
            const bytes r = oc.record(c.packet);
            ASSERT_FALSE(r.empty()) << what;
            EXPECT_EQ((record_flags(word_of(r)) & HC_NOCSUM) != 0, c.left_out) << what;
            // A record with the checksum carries the packet's own field just before its payload.
            const size_t payload = c.packet.size() - header_length(c.packet.data());
            if (!c.left_out) {
                // The checksum is the last header field here because none of these packets has URG
                // set; an urgent pointer would stand between it and the payload.
                EXPECT_EQ(field(r, r.size() - payload - 2, 2),
                          be16(transport_checksum_of(c.packet)))
                    << what;
            }
        }
    }
}

// --- References --------------------------------------------------------------------------------

TEST(CompressReference, NextSegmentOfTheFlow) {
    platform_recorder rec;
    open_context oc(COMPR_HDR);
    oc.add(tcp_of_length(300, 0x1234, 1000));
    const bytes p = tcp_of_length(300, 0x1235, 1260);
    const bytes expected = concat({
        {0x4F, 0xE8, 0x01, 0x2C, 0x12, 0x35, 0x50, 0x00},
        be32(1260),
        field(p, 36, 2),
        tail_of(p, 40),
    });
    const bytes r = oc.record(p);
    EXPECT_EQ(r, expected);
    EXPECT_EQ(record_flags(word_of(r)), 0x09FDu);
    EXPECT_EQ(record_index(word_of(r)), 0u);
}

TEST(CompressReference, AckAndUrgentTravelOnlyWithTheirBits) {
    platform_recorder rec;
    open_context oc(COMPR_HDR);
    oc.add(tcp_of_length(300, 0x1234, 1000));
    tcp_fields t;
    t.seq = 1260;
    t.ack = 0xA1B2C3D4;
    t.urg = 0x0102;
    t.flags = TCP_FLAG_ACK | TCP_FLAG_URG;
    t.options = {1, 1, 1, 0};  // data offset 6: the options lead the payload
    // The longer TCP header of 24 bytes and a payload of 256 again make 300 bytes, so word and
    // length equal those of a plain next segment. The receiver learns of the two extra fields from
    // the TCP flag byte 0x30, not from the record word. The acknowledgement number stands before
    // the checksum and the urgent pointer after it.
    const bytes p = make_tcp_packet(flow_ip(0x1235), t, counting_bytes(256));
    const bytes expected = concat({
        {0x4F, 0xE8, 0x01, 0x2C, 0x12, 0x35, 0x60, 0x30},
        be32(1260),
        be32(0xA1B2C3D4),
        field(p, 36, 2),
        be16(0x0102),
        tail_of(p, 40),
    });
    EXPECT_EQ(oc.record(p), expected);
}

TEST(CompressReference, ChoiceAmongEntries) {
    const bytes udp_x = make_udp_packet(flow_ip(1, 64), 7, 9, counting_bytes(20));
    ip_fields other = flow_ip(2, 64);
    other.saddr = TEST_ADDR_B;
    other.daddr = TEST_ADDR_A;
    const bytes udp_y = make_udp_packet(other, 7, 9, counting_bytes(20));
    // Same flow as udp_x with a new identification. Depending on the case it is a second reference
    // or the packet to be compressed.
    const bytes udp_x3 = make_udp_packet(flow_ip(3, 64), 7, 9, counting_bytes(20));
    const bytes udp_x4 = make_udp_packet(flow_ip(4, 64), 7, 9, counting_bytes(20));
    ip_fields nothing_alike;
    nothing_alike.tos = 0x10;
    nothing_alike.id = 0x7777;
    nothing_alike.frag = 0x2000;
    nothing_alike.ttl = 5;
    nothing_alike.proto = 1;
    nothing_alike.saddr = 0xC6336402;
    nothing_alike.daddr = 0xC0000202;
    // This packet is a fragment, which the header modes accept because its protocol is neither TCP
    // nor UDP. It differs from udp_x in each field a flag could spare.
    const bytes stranger = make_ip_packet(nothing_alike, counting_bytes(8));
    // Ports, addresses, TTL, protocol, bytes 0-1, fragment field, checksum (small packet).
    const uint32_t same_flow = 0x03FD;
    const struct {
        const char *name;
        std::vector<bytes> before;
        bytes packet;
        uint16_t word;
    } cases[] = {
        {"equal scores: the more recent entry", {udp_x, udp_x3}, udp_x4, record_word(same_flow, 0)},
        {"a better older entry", {udp_x, udp_y}, udp_x3, record_word(same_flow, 1)},
        {"nothing alike: every field carried", {udp_x}, stranger, 0x0000},
    };
    for (const auto &c : cases) {
        platform_recorder rec;
        open_context oc(COMPR_HDR);
        for (const bytes &b : c.before) oc.add(b);
        // Index 0 is the packet added last. With udp_x and then udp_y before it, the packet finds
        // udp_y at 0 with swapped addresses and udp_x at 1, which agrees in more fields and wins.
        const bytes r = oc.record(c.packet);
        EXPECT_EQ(word_of(r), c.word) << c.name;
        // A refused packet would also read as word 0, so the whole record is compared. It has all
        // header fields except the IPv4 checksum, with the total length moved to the front, right
        // after the word.
        if (c.word == 0) {
            EXPECT_EQ(r, concat({{0, 0},
                                 field(c.packet, 2, 2),
                                 field(c.packet, 0, 2),
                                 field(c.packet, 4, 6),
                                 field(c.packet, 12, 8),
                                 tail_of(c.packet, 20)}));
        }
    }
}

TEST(CompressReference, OnlyTheLastEightPackets) {
    // The flow's first packet is entry 7 for the ninth packet and gone for the tenth; the
    // packets in between share with it only bytes 0-1 and the fragment field.
    ip_fields icmp = flow_ip(0x100, 9);
    icmp.proto = 1;
    icmp.saddr = 0xC6336409;
    icmp.daddr = 0xC000020A;
    const bytes flow = make_udp_packet(flow_ip(0x200, 64), 7, 9, counting_bytes(20));
    // After seven packets the flow's first one is still entry 7, the highest index three bits can
    // hold, and the word is 0x1FE8 + 7 = 0x1FEF. After eight it has been overwritten, and the most
    // recent of the equally poor ICMP entries is chosen.
    for (int between : {7, 8}) {
        platform_recorder rec;
        open_context oc(COMPR_HDR);
        oc.add(flow);
        for (int i = 0; i < between; ++i) {
            // The identification stays clear of both UDP packets' values, so it never adds to what
            // an ICMP entry shares with the flow.
            icmp.id = uint16_t(0x300 + i);
            oc.add(make_ip_packet(icmp, counting_bytes(10)));
        }
        const bytes r = oc.record(make_udp_packet(flow_ip(0x201, 64), 7, 9, counting_bytes(20)));
        const uint16_t expected =
            between == 7 ? record_word(0x03FD, 7) : record_word(HC_VER_TOS | HC_FRAG, 0);
        EXPECT_EQ(word_of(r), expected) << between << " packets between";
        // The count takes in the first packet, those in between and the last one, so it reaches 9
        // and 10: it goes on past the eight entries that are kept.
        EXPECT_EQ(oc.ctx.history->count, uint32_t(between + 2));
    }
}

TEST(CompressNone, AppendsPacketsUnchanged) {
    platform_recorder rec;
    open_context oc(COMPR_NONE);
    ip_fields frag = flow_ip();
    frag.frag = 0x2000;  // fragments travel unchanged in this mode
    ip_fields other_protocol = flow_ip();
    other_protocol.proto = 99;
    // The last packet is a bare 20-byte header with a protocol that has no special handling in
    // these tests, so the smallest packet is covered as well.
    const bytes packets[] = {tcp_of_length(300, 1, 1),
                             make_udp_packet(frag, 1, 2, counting_bytes(100)),
                             make_ip_packet(other_protocol, {})};
    for (const bytes &p : packets) EXPECT_EQ(oc.add(p), 1);
    EXPECT_EQ(bytes(oc.ctx.records, oc.ctx.records + get_size(&oc.ctx)),
              concat({packets[0], packets[1], packets[2]}));
    EXPECT_EQ(get_pcount(&oc.ctx), 3u);
}

// --- Room: exact fit, and every size short of it -----------------------------------------------

// For each mode: the packet's record needs L bytes after the packets before it. With exactly L
// bytes of room it is appended and, unless its payload is coded (which may finish a flag byte
// stored in an earlier record), the bytes before it stay as they were, even after a coded attempt
// that fell back; with any room short of L it is refused and the context is exactly as before.
TEST(CompressRoom, ExactFitAndEveryShortfall) {
    const bytes udp_small = make_udp_packet(flow_ip(1, 64), 7, 9, {});
    const bytes udp_small2 = make_udp_packet(flow_ip(1, 64), 7, 9, {});
    ip_fields raw_ip = flow_ip(5, 63);
    raw_ip.proto = 99;
    const bytes zeros5 = make_udp_packet(flow_ip(1, 64), 7, 9, bytes(5, 0));
    const bytes zeros3 = make_udp_packet(flow_ip(1, 64), 7, 9, bytes(3, 0));
    const bytes misses =
        make_udp_packet(flow_ip(1, 64), 7, 9, {0, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67});
    tcp_fields t;
    t.flags = TCP_FLAG_ACK | TCP_FLAG_URG;
    t.options = {1, 1, 1, 0};
    ip_fields with_options = flow_ip(9, 64);
    with_options.options = {1, 1, 1, 0, 1, 1, 1, 0};
    const struct {
        const char *name;
        std::vector<bytes> before;
        bytes packet;
    } cases[] = {
        {"first TCP segment", {}, tcp_of_length(300, 1, 1)},
        {"TCP with options, ACK and URG",
         {tcp_of_length(300, 1, 1)},
         make_tcp_packet(with_options, t, counting_bytes(100))},
        {"UDP like the one before: word, length and TTL", {udp_small}, udp_small2},
        {"other protocol, 20 bytes, like the one before",
         {make_ip_packet(raw_ip, {})},
         make_ip_packet(raw_ip, {})},
        {"payload inside an open group", {zeros5}, zeros3},
        {"raw fall-back after an open group", {zeros5}, misses},
        {"repetitive payload", {}, make_udp_packet(flow_ip(), 7, 9, bytes(600, 0x61))},
    };
    for (int mode : ALL_MODES) {
        for (const auto &c : cases) {
            const std::string what = std::string(c.name) + ", mode " + std::to_string(mode);
            uint32_t before_size = 0, need = 0;
            {
                platform_recorder rec;
                open_context oc(mode, 4000);
                for (const bytes &b : c.before) ASSERT_EQ(oc.add(b), 1) << what;
                before_size = get_size(&oc.ctx);
                ASSERT_EQ(oc.add(c.packet), 1) << what;
                need = get_size(&oc.ctx) - before_size;
                EXPECT_TRUE(mode == COMPR_NONE || need != 4) << what;
            }
            for (uint32_t room = 0; room <= need; ++room) {
                platform_recorder rec;
                open_context oc(mode, before_size + room);
                for (const bytes &b : c.before) ASSERT_EQ(oc.add(b), 1) << what;
                const compress_snapshot s = take_snapshot(&oc.ctx);
                const int accepted = oc.add(c.packet);
                ASSERT_EQ(accepted, room == need ? 1 : 0) << what << ", room " << room;
                if (!accepted) {
                    EXPECT_EQ(oc.ctx.refused, compress_refusal::no_room) << what;
                }
                const compress_snapshot after = take_snapshot(&oc.ctx);
                const bool coded = accepted && (oc.ctx.records[before_size] & 0x80) != 0;
                if (accepted && !coded) {
                    EXPECT_TRUE(std::equal(s.frame_bytes.begin(), s.frame_bytes.end(),
                                           after.frame_bytes.begin()))
                        << what << ": bytes before the record changed";
                } else if (!accepted) {
                    ASSERT_TRUE(after == s) << what << ", room " << room;
                }
            }
        }
    }
}

TEST(CompressRoom, BareRecordCarriesItsTtl) {
    platform_recorder rec;
    open_context oc(COMPR_HDR);
    const bytes p = make_udp_packet(flow_ip(1, 64), 7, 9, {});
    oc.add(p);
    // The second packet equals the first, so all flags would be set: 0x03FF. Clearing HC_TTL
    // (0x08) gives 0x03F7, and shifted by three that is 0x1FB8. Then come the length 28 and the
    // TTL 64, five bytes in all.
    EXPECT_EQ(oc.record(p), (bytes{0x1F, 0xB8, 0x00, 28, 64}));  // 0x03FF without HC_TTL
}

TEST(CompressRoom, CodedBareRecordCarriesItsTtl) {
    platform_recorder rec;
    open_context oc(COMPR_HDR_DATA);
    // These five bytes leave three places in the group's flag byte, which is stored in this first
    // record. The next packet's three zeros are predicted and take just those places. Its word is
    // the uncoded 0x1FB8 plus the top bit, and its length is 20 + 8 + 3 = 31.
    oc.add(make_udp_packet(flow_ip(1, 64), 7, 9, bytes(5, 0)));
    // All three payload bytes fall into the open group: the record has no payload byte.
    EXPECT_EQ(oc.record(make_udp_packet(flow_ip(1, 64), 7, 9, bytes(3, 0))),
              (bytes{0x9F, 0xB8, 0x00, 31, 64}));
}

TEST(CompressPayload, PayloadGivenUpLeavesTheFlowsNextPayloadsCoded) {
    // Each payload is judged on its own: after flow A's random payload and one too short to
    // win are carried raw, the flow's next payloads are coded, in a new frame and in the same
    // one.
    platform_recorder rec;
    open_context oc(COMPR_HDR_DATA);
    std::mt19937 rng(4);
    bytes noise(600);
    for (auto &b : noise) b = uint8_t(rng());
    bytes counting(40);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i + 1);
    const auto coded = [&](const bytes &payload) {
        const bytes r = oc.record(make_udp_packet(flow_ip(), 1000, 9, payload));
        EXPECT_FALSE(r.empty());
        return (word_of(r) & record_word(HC_DATA_PRED, 0)) != 0;
    };
    for (bool new_frame : {true, false}) {
        EXPECT_EQ(reset_compress(&oc.ctx), 1);
        EXPECT_FALSE(coded(counting));
        EXPECT_TRUE(coded(bytes(200, 0)));
        EXPECT_FALSE(coded(noise));
        if (new_frame) {
            EXPECT_EQ(reset_compress(&oc.ctx), 1);
        }
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(coded(bytes(200, 0))) << "payload " << i;
    }
}

// --- Refusals ----------------------------------------------------------------------------------

bytes with_total_length(bytes p, uint16_t tot) {
    store_be16(&p[IP_OFF_TOTLEN], tot);
    return p;
}

uint16_t ip_checksum_of(const bytes &p) {
    return load_be16(&p[IP_OFF_CSUM]);
}
bytes with_ip_checksum(bytes p, uint16_t v) {
    store_be16(&p[IP_OFF_CSUM], v);
    return p;
}
// The UDP length field changed and the UDP checksum made valid again, so that only the length
// is off.
bytes with_udp_length(bytes p, uint16_t len) {
    store_be16(&p[IPV4_BASE_HDR + UDP_OFF_LEN], len);
    set_transport_checksum(p, UDP_OFF_CSUM);
    return p;
}
// An IPv4 header whose valid checksum is 0, carrying the other form of zero, 0xFFFF.
bytes ip_checksum_ffff_for_zero() {
    ip_fields f = flow_ip();
    f.proto = 1;
    // The identification is a 16-bit word of the header, so trying all its values reaches a header
    // whose checksum is 0. Replacing that by 0xFFFF still verifies, but a receiver that computes
    // the field would write 0 and change the packet.
    for (uint32_t id = 0; id <= 0xFFFF; ++id) {
        f.id = uint16_t(id);
        const bytes p = make_ip_packet(f, counting_bytes(20));
        if (ip_checksum_of(p) == 0) return with_ip_checksum(p, 0xFFFF);
    }
    ADD_FAILURE() << "no header with checksum 0";
    return {};
}

TEST(CompressRefusal, PacketsNoRecordCanCarry) {
    ip_fields icmp = flow_ip();
    icmp.proto = 1;
    bytes ihl4 = make_ip_packet(icmp, counting_bytes(20));
    ihl4[0] = 0x44;
    bytes ihl15 = make_ip_packet(icmp, counting_bytes(60));
    ihl15[0] = 0x4F;
    ip_fields more_fragments = flow_ip();
    more_fragments.frag = 0x2000;
    ip_fields offset = flow_ip();
    offset.frag = 0x0001;
    const bytes udp = make_udp_packet(flow_ip(), 7, 9, counting_bytes(100));
    const bytes tcp = tcp_of_length(300, 1, 1);
    tcp_fields no_bits;
    no_bits.ack = 1;
    const bytes ack_without_ack = make_tcp_packet(flow_ip(), no_bits, counting_bytes(50));
    no_bits.ack = 0;
    no_bits.urg = 0x8000;
    const bytes urgent_without_urg = make_tcp_packet(flow_ip(), no_bits, counting_bytes(50));
    const struct {
        const char *name;
        bytes packet;
        uint32_t avail;
        bool header_modes_only;
        compress_refusal why;  // as ctx.refused tells it
    } cases[] = {
        {"total length 19", with_total_length(make_ip_packet(icmp, {}), 19), 20, false,
         compress_refusal::bad_length},
        {"total length 1501", with_total_length(bytes(1501, 0x45), 1501), 1501, false,
         compress_refusal::too_long},
        {"total length above the bytes held", udp, uint32_t(udp.size() - 1), false,
         compress_refusal::not_held},
        {"fewer than 20 bytes held", make_ip_packet(icmp, {}), 19, false,
         compress_refusal::not_held},
        {"TCP shorter than its header length", with_total_length(tcp_of_length(300, 1, 1), 39), 300,
         false, compress_refusal::bad_length},
        {"UDP shorter than its header length", with_total_length(udp, 27), 128, false,
         compress_refusal::bad_length},
        {"IHL 4", ihl4, 40, false, compress_refusal::bad_length},
        {"IHL 15 and total length 59", with_total_length(ihl15, 59), 80, false,
         compress_refusal::bad_length},
        {"TCP with more fragments",
         make_tcp_packet(more_fragments, tcp_fields{}, counting_bytes(50)), 90, true,
         compress_refusal::fragment},
        {"UDP at a fragment offset", make_udp_packet(offset, 7, 9, counting_bytes(50)), 78, true,
         compress_refusal::fragment},
        // A later fragment need not hold a whole transport header; plain frames carry it as is.
        {"UDP fragment shorter than a UDP header",
         with_total_length(make_udp_packet(offset, 7, 9, {}), 24), 28, true,
         compress_refusal::fragment},
        // A record never carries what follows, and the receiver would rebuild it otherwise.
        {"IPv4 header checksum wrong", with_ip_checksum(tcp, uint16_t(ip_checksum_of(tcp) ^ 1)),
         300, true, compress_refusal::ip_checksum},
        {"IPv4 header checksum 0xFFFF where 0 is computed", ip_checksum_ffff_for_zero(), 40, true,
         compress_refusal::ip_checksum},
        {"ICMP with a wrong IPv4 header checksum", with_ip_checksum(make_ip_packet(icmp, {}), 0),
         20, true, compress_refusal::ip_checksum},
        {"UDP length one short", with_udp_length(udp, 107), 128, true,
         compress_refusal::udp_length},
        {"UDP length one long", with_udp_length(udp, 109), 128, true, compress_refusal::udp_length},
        {"TCP acknowledgement number without ACK", ack_without_ack, 90, true,
         compress_refusal::ack_without_ack},
        {"TCP urgent pointer without URG", urgent_without_urg, 90, true,
         compress_refusal::urgent_without_urg},
    };
    for (int mode : ALL_MODES) {
        for (const auto &c : cases) {
            platform_recorder rec;
            open_context oc(mode, 4000);
            oc.add(tcp_of_length(300, 1, 1));
            const compress_snapshot s = take_snapshot(&oc.ctx);
            const int expected = c.header_modes_only && mode == COMPR_NONE ? 1 : 0;
            EXPECT_EQ(oc.add(c.packet, c.avail), expected) << c.name << ", mode " << mode;
            EXPECT_TRUE(expected == 1 || take_snapshot(&oc.ctx) == s) << c.name;
            if (expected == 0) {
                EXPECT_EQ(oc.ctx.refused, c.why) << c.name << ", mode " << mode;
            }
        }
    }
}

TEST(CompressRefusal, FragmentOfAnotherProtocolIsCompressed) {
    platform_recorder rec;
    open_context oc(COMPR_HDR);
    ip_fields f = flow_ip();
    f.proto = 1;
    // More fragments are to follow and the offset is not 0. TCP and UDP packets are refused for
    // either, but ICMP travels as plain payload, with no transport header that a fragment could
    // lack.
    f.frag = 0x2001;
    EXPECT_EQ(oc.add(make_ip_packet(f, counting_bytes(30))), 1);
}

// --- Context lifecycle -------------------------------------------------------------------------

TEST(CompressContext, BlocksPerMode) {
    // The header history is one block, and modes without a name of their own get it too.
    // COMPR_HDR_DATA adds the predictor state and its two tables, which makes four.
    const struct {
        int mode;
        long blocks;
    } cases[] = {{COMPR_NONE, 0}, {0, 1}, {2, 1}, {3, 1}, {5, 1}, {COMPR_HDR_DATA, 4}};
    for (const auto &c : cases) {
        platform_recorder rec;
        compress_ctx ctx;
        const long before = kmem_get_counters().alive;
        EXPECT_EQ(init_compress(&ctx, c.mode, 1500), 1);
        EXPECT_EQ(kmem_get_counters().alive - before, c.blocks) << "mode " << c.mode;
        EXPECT_EQ(ctx.history != nullptr, c.mode != COMPR_NONE);
        EXPECT_EQ(ctx.predictor != nullptr, c.mode == COMPR_HDR_DATA);
        uninit_compress(&ctx);
        uninit_compress(&ctx);  // releases nothing more
        EXPECT_TRUE(rec.log().empty());
    }
}

TEST(CompressContext, FrameBuffer) {
    platform_recorder rec;
    open_context oc(COMPR_NONE, 1500);
    // 14 bytes for the link header, 1500 for records and 2 more make 1516. Records start after the
    // 14 bytes, and the capacity counts record bytes only.
    EXPECT_EQ(oc.ctx.frame->end - oc.ctx.frame->head, 1516);
    EXPECT_EQ(oc.ctx.frame->data, oc.ctx.frame->head);
    EXPECT_EQ(oc.ctx.records, oc.ctx.frame->data + 14);
    EXPECT_EQ(oc.ctx.capacity, 1500u);
    // The packet has 20 + 8 + 1472 = 1500 bytes and fills the capacity exactly, so the taken frame
    // is 14 + 1500 = 1514 long.
    EXPECT_EQ(oc.add(make_udp_packet(flow_ip(), 7, 9, counting_bytes(1472))), 1);
    sk_buff *frame = get_compressed(&oc.ctx);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->len, 1514u);
    kfree_skb(frame);
}

TEST(CompressContext, FrameTakenEmpty) {
    platform_recorder rec;
    open_context oc(COMPR_HDR_DATA);
    sk_buff *frame = get_compressed(&oc.ctx);
    ASSERT_NE(frame, nullptr);
    // An empty frame can be taken as well. Its length is the 14 header bytes, which get_size
    // leaves out.
    EXPECT_EQ(frame->len, 14u);
    EXPECT_EQ(get_size(&oc.ctx), 0u);
    EXPECT_EQ(get_pcount(&oc.ctx), 0u);
    kfree_skb(frame);
}

TEST(CompressContext, NoFrameOpen) {
    platform_recorder rec;
    const bytes p = tcp_of_length(300, 1, 1);
    compress_ctx ctx;
    std::memset(&ctx, 0xA5, sizeof ctx);
    ASSERT_EQ(init_compress(&ctx, COMPR_HDR, 1500), 1);
    // Before the first reset_compress.
    EXPECT_EQ(get_size(&ctx), 0u);
    EXPECT_EQ(get_pcount(&ctx), 0u);
    EXPECT_EQ(get_compressed(&ctx), nullptr);
    ctx.refused = compress_refusal::no_room;
    EXPECT_EQ(compress_packet(&ctx, p.data(), uint32_t(p.size())), 0);
    EXPECT_EQ(ctx.refused, compress_refusal::no_frame);
    // After the frame was taken: the taken frame's figures stay.
    ASSERT_EQ(reset_compress(&ctx), 1);
    ASSERT_EQ(compress_packet(&ctx, p.data(), uint32_t(p.size())), 1);
    const uint32_t size = get_size(&ctx);
    sk_buff *frame = get_compressed(&ctx);
    ctx.refused = compress_refusal::no_room;
    EXPECT_EQ(compress_packet(&ctx, p.data(), uint32_t(p.size())), 0);
    EXPECT_EQ(ctx.refused, compress_refusal::no_frame);
    EXPECT_EQ(get_size(&ctx), size);
    EXPECT_EQ(get_pcount(&ctx), 1u);
    EXPECT_EQ(get_compressed(&ctx), nullptr);
    kfree_skb(frame);
    uninit_compress(&ctx);
}

TEST(CompressContext, ResetReleasesTheOpenFrame) {
    platform_recorder rec;
    const long before = skb_get_counters().alive;
    open_context oc(COMPR_HDR);
    oc.add(tcp_of_length(300, 1, 1));
    ASSERT_EQ(reset_compress(&oc.ctx), 1);
    // The count must be one, not two: the old frame is gone and only the new one is alive.
    EXPECT_EQ(skb_get_counters().alive - before, 1);
    EXPECT_EQ(get_size(&oc.ctx), 0u);
    EXPECT_EQ(get_pcount(&oc.ctx), 0u);
    // The new frame refers to nothing of the old one.
    EXPECT_EQ(word_of(oc.record(tcp_of_length(300, 2, 2))), 0x00E0);
}

// --- Allocation failures -----------------------------------------------------------------------

TEST(CompressContext, InitAllocationFailures) {
    const char *hdr = "compr: unable to alloc mem for hdr compr\n";
    const char *data = "compr: unable to alloc mem for data compr\n";
    // The allocations come in a fixed order: history, predictor state, first table, second table.
    // When the third fails the fourth is still made, so history, state and one table remain: three
    // blocks. When the second fails only the history is left.
    const struct {
        const char *name;
        int mode;
        long fail_nth;
        long blocks_kept;
        const char *line;
    } cases[] = {
        {"header history, mode 2", 2, 1, 0, hdr},
        {"header history, mode 4", COMPR_HDR_DATA, 1, 0, hdr},
        {"predictor state", COMPR_HDR_DATA, 2, 1, data},
        {"first table (the second is still asked for)", COMPR_HDR_DATA, 3, 3, data},
        {"second table", COMPR_HDR_DATA, 4, 3, data},
    };
    for (const auto &c : cases) {
        platform_recorder rec;
        compress_ctx ctx;
        std::memset(&ctx, 0xA5, sizeof ctx);
        const long before = kmem_get_counters().alive;
        // Armed right before init_compress, so that the count starts with its first allocation.
        kmem_fail_nth(c.fail_nth);
        EXPECT_EQ(init_compress(&ctx, c.mode, 1500), 0) << c.name;
        EXPECT_EQ(kmem_get_counters().alive - before, c.blocks_kept) << c.name;
        EXPECT_EQ(rec.log(), std::vector<std::string>{c.line}) << c.name;
        EXPECT_EQ(get_size(&ctx), 0u);
        // A failed init leaves the blocks it did get in the context, so uninit_compress has to run
        // after a failure too, or they would leak.
        uninit_compress(&ctx);
    }
}

TEST(CompressContext, ResetAllocationFailure) {
    // The failure must end in the same state whether or not a frame was open: no frame, both
    // figures 0 and packets refused.
    for (bool frame_open : {false, true}) {
        platform_recorder rec;
        const long before = skb_get_counters().alive;
        compress_ctx ctx;
        ASSERT_EQ(init_compress(&ctx, COMPR_HDR_DATA, 1500), 1);
        const bytes p = tcp_of_length(300, 1, 1);
        if (frame_open) {
            ASSERT_EQ(reset_compress(&ctx), 1);
            ASSERT_EQ(compress_packet(&ctx, p.data(), uint32_t(p.size())), 1);
        }
        // The very next frame allocation fails, and only that one, so the later reset on the same
        // context can succeed.
        skb_fail_nth(1);
        EXPECT_EQ(reset_compress(&ctx), 0);
        EXPECT_EQ(rec.log(), std::vector<std::string>{"compr: unable to alloc skb\n"});
        EXPECT_EQ(skb_get_counters().alive, before) << "the open frame is released";
        EXPECT_EQ(get_size(&ctx), 0u);
        EXPECT_EQ(get_pcount(&ctx), 0u);
        EXPECT_EQ(get_compressed(&ctx), nullptr);
        EXPECT_EQ(compress_packet(&ctx, p.data(), uint32_t(p.size())), 0);
        EXPECT_EQ(reset_compress(&ctx), 1);  // and the context recovers
        uninit_compress(&ctx);
    }
}

}  // namespace
