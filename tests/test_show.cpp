// SPDX-License-Identifier: BSD-3-Clause
// What `aggr show` finds in a frame: every record of frames the compressor built, with its
// offset, flags and rebuilt packet, and where and why a damaged frame's walk stops.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
#include "support/packet_builder.hpp"
#include "support/record_builder.hpp"
#include "tools/show.hpp"

using namespace aggr::platform;

namespace {

const bytes HEADER = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};

bytes with_header(uint16_t type, const bytes &body) {
    bytes f = HEADER;
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The frame the compressor makes of the packets in this mode.
bytes compressed(int mode, const std::vector<bytes> &packets) {
    compress_ctx ctx{};
    EXPECT_EQ(init_compress(&ctx, mode, 1500), 1);
    EXPECT_EQ(reset_compress(&ctx), 1);
    for (const auto &p : packets) EXPECT_EQ(compress_packet(&ctx, p.data(), uint32_t(p.size())), 1);
    sk_buff *skb = get_compressed(&ctx);
    bytes body(skb->data + 14, skb->tail);
    kfree_skb(skb);
    uninit_compress(&ctx);
    return with_header(mode == COMPR_NONE ? ETH_P_AGGREGATE : ETH_P_AGGREGATE_COMPRESSED, body);
}

// A UDP datagram whose payload the predictor codes: zeros, as its table starts.
bytes zero_payload_datagram() {
    bytes p = make_packet(IPPROTO_UDP_NUM, 300, 5, 5);
    std::fill(p.begin() + 28, p.end(), 0);
    finish_checksums(p);
    return p;
}

// An IPv6 UDP datagram of 56 bytes from 2001:db8::1 port 1000 to 2001:db8::2 port 53.
const bytes V6 =
    make_ipv6_packet(IPPROTO_UDP_NUM, {0x03, 0xe8, 0, 53, 0, 16, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});

const std::vector<bytes> PACKETS = {
    make_valid_packet(IPPROTO_UDP_NUM, 60, 5, 1),
    make_valid_packet(IPPROTO_TCP_NUM, 200, 5, 2),
    make_valid_packet(IPPROTO_TCP_NUM, 48, 6, 3),
    make_valid_packet(1, 84, 5, 4),
    zero_payload_datagram(),
};

TEST(Show, ListsEveryRecordOfCompressedFramesInEveryMode) {
    frame_walker walker;
    for (int mode : {COMPR_NONE, 2, COMPR_HDR_DATA}) {
        bytes frame = compressed(mode, PACKETS);
        shown_frame f = inspect_frame(walker, frame, uint32_t(frame.size()));
        ASSERT_TRUE(f.aggregate);
        EXPECT_EQ(f.end, frame_end::complete) << f.reason;
        ASSERT_EQ(f.records.size(), PACKETS.size()) << "mode " << mode;
        uint32_t next = 0;
        for (size_t i = 0; i < PACKETS.size(); ++i) {
            const shown_record &r = f.records[i];
            EXPECT_EQ(r.offset, next) << "records lie back to back";
            next = r.offset + r.length;
            EXPECT_EQ(r.packet.length, PACKETS[i].size());
            EXPECT_EQ(r.packet.proto, PACKETS[i][IP_OFF_PROTO]);
            EXPECT_EQ(r.packet.src, "192.0.2.1");
            EXPECT_EQ(r.word.has_value(), mode != COMPR_NONE);
        }
        EXPECT_EQ(next, frame.size() - 14);
        if (mode == COMPR_NONE) continue;
        // The second TCP segment takes the addresses from the first; valid checksums are
        // rebuilt, not carried.
        uint32_t flags = record_flags(*f.records[2].word);
        EXPECT_TRUE(flags & HC_SADDR) << flag_names(flags);
        EXPECT_TRUE(flags & HC_NOCSUM) << flag_names(flags);
        EXPECT_EQ(summary_line(f.records[1].packet),
                  "192.0.2.1 > 198.51.100.2 TCP 1002 > 80 len 200");
        EXPECT_FALSE(f.records[1].coded) << "a payload the predictor cannot shorten goes raw";
        EXPECT_EQ(f.records[4].coded, mode == COMPR_HDR_DATA);
    }
}

TEST(Show, FlagNames) {
    EXPECT_EQ(flag_names(0), "-");
    EXPECT_EQ(flag_names(HC_SADDR | HC_DADDR | HC_DATA_PRED), "SADDR|DADDR|DATA_PRED");
}

struct stop_case {
    const char *name;
    uint16_t type;
    std::function<bytes()> body;
    frame_end end;
    size_t records;
    std::string reason;  // a part of the reason
};

TEST(Show, SaysWhereAndWhyAWalkStops) {
    const bytes udp = PACKETS[0], tcp = PACKETS[1];
    const stop_case cases[] = {
        {"zero padding after a plain packet", ETH_P_AGGREGATE,
         [&] {
             bytes b = udp;
             b.resize(b.size() + 18, 0);
             return b;
         },
         frame_end::padding, 1, "18 bytes of zero padding"},
        {"zero padding after a record", ETH_P_AGGREGATE_COMPRESSED,
         [&] {
             bytes b = make_record(udp, 0);
             b.resize(b.size() + 6, 0);
             return b;
         },
         frame_end::padding, 1, "6 bytes of zero padding"},
        {"stray bytes after a plain packet", ETH_P_AGGREGATE,
         [&] {
             bytes b = udp;
             b.insert(b.end(), {1, 2, 3});
             return b;
         },
         frame_end::stopped, 1, "3 bytes left, too few for an IPv4 header"},
        {"plain packet longer than the frame", ETH_P_AGGREGATE,
         [&] { return bytes(tcp.begin(), tcp.begin() + 100); }, frame_end::stopped, 0,
         "packet of 200 bytes, only 100 left"},
        {"record total length out of range", ETH_P_AGGREGATE_COMPRESSED,
         [&] {
             bytes b = make_record(udp, 0);
             b.insert(b.end(), {0x00, 0x00, 0x07, 0xd0});
             return b;
         },
         frame_end::stopped, 1, "total length 2000 outside 20..1500"},
        {"first record names the addresses", ETH_P_AGGREGATE_COMPRESSED,
         [&] { return make_record(udp, HC_SADDR); }, frame_end::stopped, 0,
         "first record of the frame names SADDR, which have no default"},
        {"reference beyond the history", ETH_P_AGGREGATE_COMPRESSED,
         [&] {
             bytes b = make_record(udp, 0);
             append_record(b, tcp, HC_SADDR, 3);
             return b;
         },
         frame_end::stopped, 1, "reference 3, but only 1 packets before it"},
        {"ports from a reference of another protocol", ETH_P_AGGREGATE_COMPRESSED,
         [&] {
             bytes b = make_record(PACKETS[3], 0);
             append_record(b, udp, HC_SPORT, 0);
             return b;
         },
         frame_end::stopped, 1, "SPORT from a reference that is not UDP"},
        {"record cut inside its IPv4 header", ETH_P_AGGREGATE_COMPRESSED,
         [&] {
             bytes b = make_record(tcp, 0);
             b.resize(10);
             return b;
         },
         frame_end::stopped, 0, "record ends inside its IPv4 header"},
        {"record cut in its payload", ETH_P_AGGREGATE_COMPRESSED,
         [&] {
             bytes b = make_record(udp, 0);
             append_record(b, tcp, 0, 0);
             b.pop_back();
             return b;
         },
         frame_end::stopped, 1, "record ends before its last byte"},
        {"zero padding after an IPv6 packet", ETH_P_AGGREGATE_EXT,
         [&] {
             return concat({{EXT_KIND_IP, 0}, V6, bytes(4, 0)});
         },
         frame_end::padding, 1, "4 bytes of zero padding"},
        {"IP version 5 after an IPv6 packet", ETH_P_AGGREGATE_EXT,
         [&] {
             return concat({{EXT_KIND_IP, 0}, V6, bytes(40, 0x50)});
         },
         frame_end::stopped, 1, "IP version 5"},
        {"IPv6 jumbogram", ETH_P_AGGREGATE_EXT,
         [&] {
             bytes jumbo = V6;
             store_be16(jumbo.data() + IPV6_OFF_PAYLOAD_LEN, 0);
             return concat({{EXT_KIND_IP, 0}, udp, jumbo});
         },
         frame_end::stopped, 1, "jumbogram"},
        {"IPv6 packet one byte past the end", ETH_P_AGGREGATE_EXT,
         [&] {
             return concat({{EXT_KIND_IP, 0}, udp, bytes(V6.begin(), V6.end() - 1)});
         },
         frame_end::stopped, 1, "packet of 56 bytes, only 55 left"},
        {"IPv4 total length below its header in kind 1", ETH_P_AGGREGATE_EXT,
         [&] {
             bytes b = concat({{EXT_KIND_IP, 0}, V6, bytes(24, 0)});
             b[2 + V6.size()] = 0x46;
             b[2 + V6.size() + 3] = 20;
             return b;
         },
         frame_end::stopped, 1, "IPv4 total length 20 below its header"},
        {"unknown kind", ETH_P_AGGREGATE_EXT,
         [&] {
             return concat({{4, 0}, V6});
         },
         frame_end::stopped, 0, "unknown kind 4"},
        {"reserved byte set", ETH_P_AGGREGATE_EXT,
         [&] {
             return concat({{1, 1}, V6});
         },
         frame_end::stopped, 0, "reserved byte 0x01 set"},
        {"kind 2 of IPv4", ETH_P_AGGREGATE_EXT,
         [&] {
             return concat({{EXT_KIND_FRAME, 0, 0x08, 0x00}, udp});
         },
         frame_end::stopped, 0, "type 0x0800, never carried alone"},
        {"coded payload cut", ETH_P_AGGREGATE_COMPRESSED,
         [&] {
             predictor_oracle coder;
             bytes b;
             append_record(b, tcp, 0, 0, &coder);
             b.resize(b.size() - 20);
             return b;
         },
         frame_end::stopped, 0, "coded payload does not decode"},
    };
    frame_walker walker;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes frame = with_header(c.type, c.body());
        shown_frame f = inspect_frame(walker, frame, uint32_t(frame.size()));
        EXPECT_EQ(f.end, c.end) << c.name << ": " << f.reason;
        EXPECT_EQ(f.records.size(), c.records) << c.name;
        EXPECT_NE(f.reason.find(c.reason), std::string::npos) << c.name << ": " << f.reason;
        uint32_t walked = f.records.empty() ? 0 : f.records.back().offset + f.records.back().length;
        EXPECT_EQ(f.end_offset, walked) << c.name << ": the walk stops after the last record";
    }
}

TEST(Show, NotesAFrameCapturedShort) {
    frame_walker walker;
    bytes frame = compressed(COMPR_HDR_DATA, PACKETS);
    uint32_t original = uint32_t(frame.size());
    frame.resize(frame.size() - 30);
    shown_frame f = inspect_frame(walker, frame, original);
    EXPECT_EQ(f.end, frame_end::stopped);
    EXPECT_NE(f.reason.find("the capture holds only"), std::string::npos) << f.reason;
}

TEST(Show, WalksTaggedFramesAsTheReceiveModuleGetsThemUntagged) {
    frame_walker walker;
    const bytes frame = compressed(COMPR_HDR_DATA, PACKETS);
    const shown_frame untagged = inspect_frame(walker, frame, uint32_t(frame.size()));
    // 802.1ad VLAN 100 outside, 802.1Q VLAN 5 inside (priority bits set, not part of the ID).
    bytes tagged(frame.begin(), frame.begin() + 12);
    const bytes tags = {0x88, 0xa8, 0x00, 0x64, 0x81, 0x00, 0xa0, 0x05};
    tagged.insert(tagged.end(), tags.begin(), tags.end());
    tagged.insert(tagged.end(), frame.begin() + 12, frame.end());
    shown_frame f = inspect_frame(walker, tagged, uint32_t(tagged.size()));
    ASSERT_TRUE(f.aggregate);
    EXPECT_EQ(f.vlans, (std::vector<uint16_t>{100, 5}));
    EXPECT_EQ(f.ethertype, ETH_P_AGGREGATE_COMPRESSED);
    EXPECT_EQ(f.end, frame_end::complete) << f.reason;
    ASSERT_EQ(f.records.size(), untagged.records.size());
    for (size_t i = 0; i < f.records.size(); ++i) {
        EXPECT_EQ(f.records[i].offset, untagged.records[i].offset) << "offsets after the tags";
        EXPECT_EQ(summary_line(f.records[i].packet), summary_line(untagged.records[i].packet));
    }
    EXPECT_EQ(f.end_offset, untagged.end_offset);
    EXPECT_TRUE(untagged.vlans.empty());
}

// The packets of a kind-1 frame and the frame a kind-2 frame holds, as the module delivers them.
TEST(Show, ListsThePacketsAndFramesOf0x88B5Frames) {
    frame_walker walker;
    // Hop-by-hop options, then a first fragment: ports are shown only for whole datagrams.
    const bytes fragment = make_ipv6_packet(
        0, concat({{44, 0, 1, 4, 0, 0, 0, 0}, {17, 0, 0, 1, 0, 0, 0, 9}, bytes(8, 1)}));
    const bytes ip =
        with_header(ETH_P_AGGREGATE_EXT, concat({{EXT_KIND_IP, 0}, V6, PACKETS[0], fragment}));
    shown_frame f = inspect_frame(walker, ip, uint32_t(ip.size()));
    ASSERT_TRUE(f.aggregate);
    EXPECT_EQ(f.end, frame_end::complete) << f.reason;
    ASSERT_EQ(f.records.size(), 3u);
    EXPECT_EQ(f.records[0].offset, EXT_HDR_LEN);
    EXPECT_FALSE(f.records[0].word) << "no record words outside 0x9001 frames";
    EXPECT_EQ(summary_line(f.records[0].packet), "2001:db8::1 > 2001:db8::2 UDP 1000 > 53 len 56");
    EXPECT_EQ(f.records[1].packet.ethertype, 0x0800);
    EXPECT_EQ(f.records[1].offset, EXT_HDR_LEN + 56);
    EXPECT_EQ(summary_line(f.records[2].packet), "2001:db8::1 > 2001:db8::2 UDP fragment len 64");

    const bytes arp =
        with_header(ETH_P_AGGREGATE_EXT, concat({{EXT_KIND_FRAME, 0, 0x08, 0x06}, bytes(28, 1)}));
    f = inspect_frame(walker, arp, uint32_t(arp.size()));
    EXPECT_EQ(f.end, frame_end::complete) << f.reason;
    ASSERT_EQ(f.records.size(), 1u);
    EXPECT_EQ(f.records[0].offset, EXT_HDR_LEN + EXT_INNER_TYPE_LEN);
    EXPECT_EQ(summary_line(f.records[0].packet), "ARP len 28");
}

TEST(Show, OtherFramesHaveNoRecords) {
    frame_walker walker;
    bytes frame = with_header(0x0800, PACKETS[0]);
    shown_frame f = inspect_frame(walker, frame, uint32_t(frame.size()));
    EXPECT_FALSE(f.aggregate);
    EXPECT_EQ(f.ethertype, 0x0800);
    EXPECT_TRUE(f.records.empty());
}

}  // namespace
