// SPDX-License-Identifier: BSD-3-Clause
// The link's sender: how packets read from the tap become frames, and that those frames give
// the same packets back through the receive module.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/ip_frame.hpp"
#include "receive/module.hpp"
#include "support/handler_run.hpp"
#include "support/platform_fixture.hpp"
#include "support/record_builder.hpp"
#include "tools/codec_builder.hpp"
#include "tools/link/send/link_sender.hpp"

using namespace aggr::platform;

namespace {

const unsigned char LOCAL_MAC[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
const unsigned char PEER_MAC[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};
const int MODE_HEADER = codec_mode(frame_mode::header);

// A frame as the tap hands it over: the host's stack addresses it to the tap itself.
bytes tap_frame(const bytes &packet, uint16_t type = ETH_P_IP) {
    bytes f(ETH_HLEN + packet.size());
    std::memcpy(f.data(), LOCAL_MAC, ETH_ALEN);
    std::memcpy(f.data() + ETH_ALEN, LOCAL_MAC, ETH_ALEN);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    if (!packet.empty()) std::memcpy(f.data() + ETH_HLEN, packet.data(), packet.size());
    return f;
}

uint16_t frame_type(const bytes &frame) {
    return uint16_t(frame[12] << 8 | frame[13]);
}
bytes frame_body(const bytes &frame) {
    return bytes(frame.begin() + ETH_HLEN, frame.end());
}

// The first fragment of a 60-byte UDP datagram (more fragments set): no record can carry it.
bytes first_fragment(uint16_t id) {
    bytes fragment = make_packet(IPPROTO_UDP_NUM, 60, 5, id);
    fragment[6] = 0x20;
    finish_checksums(fragment);
    return fragment;
}

// A sender whose frames are kept, and which can be told to have the device refuse them.
struct sender_rig {
    link_counts figures;
    peer_counts peer;  // what the peer's figures count of the same frames
    std::vector<bytes> frames;
    send_status device = send_status::sent;  // what the device does with the next frame
    link_sender sender;

    sender_rig(int mode, uint32_t max_size, bool ipv4_only = false)
        : sender(
              mode, max_size, LOCAL_MAC, PEER_MAC,
              [this](const uint8_t *f, size_t n) {
                  if (device == send_status::sent) frames.emplace_back(f, f + n);
                  return device;
              },
              figures, ipv4_only) {
        sender.count_for_peer(peer);
    }
    bool add(const bytes &packet) {
        bytes f = tap_frame(packet);
        return sender.add_frame(f.data(), f.size());
    }
};

// A TCP segment of one flow: same addresses and ports, sequence numbers running on.
bytes flow_segment(uint32_t total, uint32_t n) {
    bytes p = make_packet(IPPROTO_TCP_NUM, total, 5, 7);
    store_be16(p.data() + 4, uint16_t(100 + n));
    store_be32(p.data() + 20 + TCP_OFF_SEQ, 0x01000000u + n * (total - 40));
    finish_checksums(p);
    return p;
}

// n UDP packets of 100 bytes: one a frame when max_size is 150.
std::vector<bytes> udp_packets(uint16_t n) {
    std::vector<bytes> v;
    for (uint16_t i = 0; i < n; ++i) v.push_back(make_valid_packet(IPPROTO_UDP_NUM, 100, 5, i));
    return v;
}

// Each frame carries the packet of the same index, alone.
void expect_one_packet_each(const std::vector<bytes> &frames, const std::vector<bytes> &packets) {
    ASSERT_EQ(frames.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(frame_body(frames[i]), packets[i]) << i;
}

// Packets of several kinds, as a host routes them: a TCP flow, UDP, ICMP, IPv4 options.
std::vector<bytes> mixed_packets() {
    std::vector<bytes> v;
    for (uint32_t i = 0; i < 5; ++i) v.push_back(flow_segment(40 + 60 * i, i));
    v.push_back(make_valid_packet(IPPROTO_UDP_NUM, 36, 5, 3));
    v.push_back(make_valid_packet(1, 84, 5, 4));
    v.push_back(make_valid_packet(IPPROTO_UDP_NUM, 64, 6, 5));
    for (uint32_t i = 5; i < 12; ++i) v.push_back(flow_segment(52, i));
    return v;
}

class SenderRoundTrip : public ::testing::TestWithParam<int> {};

// Every mode: what the sender makes, the receive module turns back into the same packets, in
// order, each with the frame's addresses.
TEST_P(SenderRoundTrip, FramesGiveBackEveryPacketInOrder) {
    platform_recorder rec;
    net_device dev = make_ether_device("veth0");
    std::memcpy(dev.dev_addr, PEER_MAC, ETH_ALEN);
    const std::vector<bytes> packets = mixed_packets();
    {
        sender_rig rig(GetParam(), 1500);
        for (const bytes &p : packets) rig.add(p);
        rig.sender.flush();
        ASSERT_EQ(rig.frames.size(), 1u);
        EXPECT_EQ(frame_type(rig.frames[0]),
                  GetParam() == COMPR_NONE ? ETH_P_AGGREGATE : ETH_P_AGGREGATE_COMPRESSED);
        EXPECT_EQ(rig.figures.packets_sent, packets.size());

        ASSERT_EQ(init_module(), 0);
        for (const bytes &f : rig.frames)
            receive_frame(&dev, frame_type(f), frame_body(f), PACKET_HOST);
        cleanup_module();
    }
    const std::vector<delivered_packet> got = rec.packets();
    ASSERT_EQ(got.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(got[i].packet, packets[i]) << "packet " << i;
        // The frame's addresses, unswapped: the peer's stack finds itself the destination.
        EXPECT_EQ(0, std::memcmp(got[i].eth.data(), PEER_MAC, ETH_ALEN));
        EXPECT_EQ(0, std::memcmp(got[i].eth.data() + ETH_ALEN, TEST_SRC_MAC, ETH_ALEN));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SenderRoundTrip,
                         ::testing::Values(COMPR_NONE, MODE_HEADER, COMPR_HDR_DATA));

// What crosses beside IPv4: a mixed stream of IPv4, IPv6 and ARP, as a dual-stack host routes
// it into the tap. Each goes in a frame of its kind, and through the receive module every one
// comes back byte for byte with its own type, each version's packets in the order they came.
TEST_P(SenderRoundTrip, IPv6AndOtherFramesComeBackWithTheirTypes) {
    platform_recorder rec;
    net_device dev = make_ether_device("veth0");
    std::memcpy(dev.dev_addr, PEER_MAC, ETH_ALEN);
    const bytes arp(28, 0x01);
    std::vector<std::pair<uint16_t, bytes>> sent;  // type, payload
    for (uint8_t i = 0; i < 6; ++i) {
        sent.push_back({ETH_P_IP, make_valid_packet(IPPROTO_UDP_NUM, 60 + i, 5, i)});
        sent.push_back({ETH_P_IPV6_TYPE, make_ipv6_packet(IPPROTO_UDP_NUM, bytes(8 + i, i))});
    }
    sent.insert(sent.begin() + 3, {0x0806, arp});
    std::vector<bytes> frames;
    {
        sender_rig rig(GetParam(), 1500);
        for (auto &[type, payload] : sent) {
            bytes f = tap_frame(payload, type);
            ASSERT_TRUE(rig.sender.add_frame(f.data(), f.size()));
        }
        // ARP went at once, alone; the packets wait for their frames to close.
        ASSERT_EQ(rig.frames.size(), 1u);
        EXPECT_EQ(frame_type(rig.frames[0]), ETH_P_AGGREGATE_EXT);
        EXPECT_EQ(rig.frames[0][ETH_HLEN], EXT_KIND_FRAME);
        rig.sender.flush();
        ASSERT_EQ(rig.frames.size(), 3u);
        EXPECT_EQ(frame_type(rig.frames[1]),
                  GetParam() == COMPR_NONE ? ETH_P_AGGREGATE : ETH_P_AGGREGATE_COMPRESSED);
        EXPECT_EQ(frame_type(rig.frames[2]), ETH_P_AGGREGATE_EXT);
        EXPECT_EQ(rig.frames[2][ETH_HLEN], EXT_KIND_IP);
        EXPECT_EQ(rig.frames[2][ETH_HLEN + 1], 0);
        for (const bytes &f : rig.frames) EXPECT_EQ(0, std::memcmp(f.data(), PEER_MAC, ETH_ALEN));
        EXPECT_EQ(rig.figures.frames_sent, 2u);
        EXPECT_EQ(rig.figures.packets_sent, 12u);
        EXPECT_EQ(rig.figures.ipv6_packets_sent, 6u);
        EXPECT_EQ(rig.figures.other_frames_sent, 1u);
        EXPECT_EQ(rig.peer.other_frames_sent, 1u);
        EXPECT_EQ(rig.peer.frames_sent, 2u) << "an ARP frame counted as an aggregate frame";
        frames = rig.frames;
    }
    ASSERT_EQ(init_module(), 0);
    for (const bytes &f : frames) receive_frame(&dev, frame_type(f), frame_body(f), PACKET_HOST);
    cleanup_module();
    std::vector<std::pair<uint16_t, bytes>> got;
    for (const delivered_packet &p : rec.packets()) {
        const uint16_t type = uint16_t(p.eth[12] << 8 | p.eth[13]);
        // ARP's payload comes back as sent; a short frame would only add padding after it.
        got.push_back({type, p.packet});
    }
    auto of_type = [](const std::vector<std::pair<uint16_t, bytes>> &v, uint16_t type) {
        std::vector<bytes> out;
        for (auto &[t, payload] : v)
            if (t == type) out.push_back(payload);
        return out;
    };
    ASSERT_EQ(got.size(), sent.size());
    for (uint16_t type : {uint16_t(ETH_P_IP), ETH_P_IPV6_TYPE, uint16_t(0x0806)})
        EXPECT_EQ(of_type(got, type), of_type(sent, type)) << std::hex << type;
}

TEST(Sender, FrameIsAddressedToThePeerFromTheDevice) {
    platform_recorder rec;
    sender_rig rig(COMPR_NONE, 1500);
    const bytes a = make_valid_packet(IPPROTO_UDP_NUM, 40, 5, 1);
    const bytes b = make_valid_packet(IPPROTO_UDP_NUM, 60, 5, 2);
    rig.add(a);
    rig.add(b);
    EXPECT_TRUE(rig.frames.empty()) << "nothing goes out before the flush";
    EXPECT_EQ(rig.sender.pending(), 2u);
    rig.sender.flush();
    ASSERT_EQ(rig.frames.size(), 1u);
    const bytes &f = rig.frames[0];
    EXPECT_EQ(0, std::memcmp(f.data(), PEER_MAC, ETH_ALEN));
    EXPECT_EQ(0, std::memcmp(f.data() + ETH_ALEN, LOCAL_MAC, ETH_ALEN));
    EXPECT_EQ(frame_type(f), ETH_P_AGGREGATE);
    EXPECT_EQ(frame_body(f), concat({a, b}));

    rig.sender.flush();
    EXPECT_EQ(rig.frames.size(), 1u) << "an empty frame is never sent";
}

// max_size 150 holds one 100-byte packet and not two: each packet that does not fit opens the
// next frame, and no frame is longer than 14 + max_size.
TEST(Sender, PacketThatDoesNotFitOpensTheNextFrame) {
    platform_recorder rec;
    sender_rig rig(COMPR_NONE, 150);
    std::vector<bytes> packets;
    for (uint16_t i = 0; i < 3; ++i)
        packets.push_back(make_valid_packet(IPPROTO_UDP_NUM, 100, 5, i));
    packets.push_back(make_valid_packet(IPPROTO_UDP_NUM, 50, 5, 9));
    for (const bytes &p : packets) rig.add(p);
    rig.sender.flush();
    ASSERT_EQ(rig.frames.size(), 3u);
    EXPECT_EQ(frame_body(rig.frames[0]), packets[0]);
    EXPECT_EQ(frame_body(rig.frames[1]), packets[1]);
    EXPECT_EQ(frame_body(rig.frames[2]), concat({packets[2], packets[3]}));
    for (const bytes &f : rig.frames) EXPECT_LE(f.size(), ETH_HLEN + 150u);
    EXPECT_EQ(rig.figures.frames_sent, 3u);
    EXPECT_EQ(rig.figures.packets_sent, 4u);
    EXPECT_EQ(rig.figures.plain_frames_refused, 0u);
}

// A fragment cannot be carried as a record: the open frame goes first, then the fragment alone
// in a plain frame, then the packets after it in a new frame.
TEST(Sender, RefusedPacketGoesAloneInPlainFrameKeepingOrder) {
    platform_recorder rec;
    sender_rig rig(MODE_HEADER, 1500);
    const bytes before = make_valid_packet(IPPROTO_UDP_NUM, 60, 5, 1);
    const bytes fragment = first_fragment(2);
    const bytes after = make_valid_packet(IPPROTO_UDP_NUM, 60, 5, 3);

    rig.add(before);
    rig.add(fragment);
    rig.add(after);
    rig.sender.flush();
    ASSERT_EQ(rig.frames.size(), 3u);
    EXPECT_EQ(frame_type(rig.frames[0]), ETH_P_AGGREGATE_COMPRESSED);
    EXPECT_EQ(frame_type(rig.frames[1]), ETH_P_AGGREGATE);
    EXPECT_EQ(frame_body(rig.frames[1]), fragment);
    EXPECT_EQ(frame_type(rig.frames[2]), ETH_P_AGGREGATE_COMPRESSED);
    EXPECT_EQ(rig.figures.plain_frames_refused, 1u);
    EXPECT_EQ(rig.figures.packets_sent, 3u);
}

// For a peer that takes IPv4 alone: everything else is dropped too.
TEST(Sender, DropsWhatIsNotCarriableIPv4AndCountsWhy) {
    platform_recorder rec;
    sender_rig rig(COMPR_HDR_DATA, 1500, true);
    const bytes arp(28, 0x01);
    bytes f = tap_frame(arp, 0x0806);
    rig.sender.add_frame(f.data(), f.size());
    bytes ipv6 = tap_frame(bytes(40, 0x60), 0x86dd);
    rig.sender.add_frame(ipv6.data(), ipv6.size());

    bytes longer = make_valid_packet(IPPROTO_UDP_NUM, 60);
    longer[3] = 61;  // total length one past the bytes read
    rig.add(longer);
    bytes short_ihl = make_valid_packet(IPPROTO_UDP_NUM, 60);
    short_ihl[0] = 0x44;
    rig.add(short_ihl);
    bytes runt = tap_frame({0x45, 0x00});
    rig.sender.add_frame(runt.data(), runt.size());
    rig.sender.add_frame(f.data(), ETH_HLEN - 1);

    rig.sender.flush();
    EXPECT_TRUE(rig.frames.empty());
    EXPECT_EQ(rig.figures.drop_not_ipv4, 2u);
    EXPECT_EQ(rig.figures.drop_malformed, 4u);
    EXPECT_EQ(rig.figures.packets_sent, 0u);
}

// What the third type cannot carry is dropped, each by its reason, and sends nothing.
TEST(Sender, DropsWhatNoFrameCarriesAndCountsWhy) {
    platform_recorder rec;
    sender_rig rig(COMPR_HDR_DATA, 1500);
    const bytes udp6 = make_ipv6_packet(IPPROTO_UDP_NUM, bytes(16, 7));
    bytes jumbogram = udp6;
    jumbogram[4] = jumbogram[5] = 0;
    bytes cut = udp6;
    cut.pop_back();  // its payload length one past the bytes read
    const struct {
        uint16_t type;
        bytes payload;
    } cases[] = {
        {ETH_P_IPV6_TYPE, make_valid_packet(IPPROTO_UDP_NUM, 60)},  // IPv4 in an IPv6 frame
        {ETH_P_IPV6_TYPE, jumbogram},
        {ETH_P_IPV6_TYPE, cut},
        {ETH_P_IPV6_TYPE, {}},
        {ETH_P_AGGREGATE, make_valid_packet(IPPROTO_UDP_NUM, 60)},  // the link's own types
        {ETH_P_AGGREGATE_EXT, bytes(20, 0)},
        {0x88cc, bytes(1500 - 3, 0x55)},  // one byte longer than a kind-2 frame holds
    };
    for (const auto &c : cases) {
        bytes f = tap_frame(c.payload, c.type);
        EXPECT_TRUE(rig.sender.add_frame(f.data(), f.size()));
    }
    // One that fits exactly goes.
    bytes lldp = tap_frame(bytes(1500 - 4, 0x55), 0x88cc);
    rig.sender.add_frame(lldp.data(), lldp.size());
    rig.sender.flush();
    EXPECT_EQ(rig.figures.drop_malformed, 4u);
    EXPECT_EQ(rig.figures.drop_not_carried, 3u);
    ASSERT_EQ(rig.frames.size(), 1u);
    EXPECT_EQ(rig.frames[0].size(), ETH_HLEN + 1500u);
    EXPECT_EQ(rig.figures.packets_sent, 0u);
}

// IPv6 fills kind-1 frames as IPv4 fills its own: a packet that does not fit closes the frame
// and opens the next, a frame the device is busy for waits, and the order holds throughout.
TEST(Sender, IPv6FramesFillAndWaitInOrder) {
    platform_recorder rec;
    sender_rig rig(COMPR_HDR_DATA, 300);
    std::vector<bytes> packets;
    for (uint8_t i = 0; i < 7; ++i) packets.push_back(make_ipv6_packet(17, bytes(60, i)));
    // Three of 100 bytes a frame of 300 (2 bytes of kind and reserved byte): two fit.
    for (size_t i = 0; i < 3; ++i) {
        bytes f = tap_frame(packets[i], ETH_P_IPV6_TYPE);
        ASSERT_TRUE(rig.sender.add_frame(f.data(), f.size()));
    }
    ASSERT_EQ(rig.frames.size(), 1u);
    EXPECT_EQ(rig.frames[0].size(), ETH_HLEN + 2 + 2 * 100u);
    rig.device = send_status::busy;
    size_t taken = 3;
    for (; taken < packets.size(); ++taken) {
        bytes f = tap_frame(packets[taken], ETH_P_IPV6_TYPE);
        if (!rig.sender.add_frame(f.data(), f.size())) break;
    }
    // The busy device holds one closed frame back, and the open one fills behind it.
    EXPECT_EQ(taken, 6u);
    rig.device = send_status::sent;
    while (taken < packets.size() || rig.sender.pending() > 0 || rig.sender.queued() > 0) {
        rig.sender.push();
        if (taken < packets.size()) {
            bytes f = tap_frame(packets[taken], ETH_P_IPV6_TYPE);
            if (rig.sender.add_frame(f.data(), f.size())) ++taken;
        } else {
            rig.sender.flush();
        }
    }
    std::vector<bytes> carried;
    for (const bytes &f : rig.frames) {
        ASSERT_EQ(frame_type(f), ETH_P_AGGREGATE_EXT);
        for (size_t at = ETH_HLEN + 2; at < f.size(); at += 100)
            carried.emplace_back(f.begin() + long(at), f.begin() + long(at + 100));
    }
    EXPECT_EQ(carried, packets);
    EXPECT_EQ(rig.figures.ipv6_packets_sent, packets.size());
    EXPECT_EQ(rig.figures.packet_bytes_sent, 700u);
    EXPECT_EQ(rig.figures.record_bytes_sent, 700u + 2 * rig.frames.size());
    EXPECT_EQ(rig.peer.frames_sent, rig.frames.size());
    EXPECT_EQ(rig.peer.packets_sent, packets.size());
    EXPECT_EQ(rig.peer.packet_bytes_sent, 700u);
    EXPECT_EQ(rig.peer.record_bytes_sent, 700u + 2 * rig.frames.size());
}

TEST(Sender, FrameTheDeviceRefusesCountsItsPacketsAsDropped) {
    platform_recorder rec;
    sender_rig rig(MODE_HEADER, 1500);
    rig.device = send_status::failed;
    for (uint32_t i = 0; i < 4; ++i) rig.add(flow_segment(100, i));
    rig.sender.flush();
    EXPECT_EQ(rig.figures.drop_send_failed, 4u);
    EXPECT_EQ(rig.figures.frames_sent, 0u);
    EXPECT_EQ(rig.figures.packets_sent, 0u);
    EXPECT_EQ(rig.peer.drops_sent, 4u);
    EXPECT_EQ(rig.peer.frames_sent, 0u);
}

// A device whose MTU was lowered below --max-size refuses every long frame: said once, with
// what to do, however many frames and senders meet it.
TEST(Sender, FramesTooLongForTheDeviceAreCountedAndSaidOnce) {
    platform_recorder rec;
    sender_rig one(MODE_HEADER, 1500), two(MODE_HEADER, 1500);
    testing::internal::CaptureStderr();
    for (sender_rig *rig : {&one, &two}) {
        rig->device = send_status::too_long;
        for (uint32_t i = 0; i < 4; ++i) {
            rig->add(flow_segment(100, i));
            rig->sender.flush();
        }
        EXPECT_EQ(rig->figures.drop_send_failed, 4u);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const auto line = log.find("MTU");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("MTU", log.find('\n', line)), std::string::npos) << log;
    EXPECT_NE(log.find("--max-size 1500"), std::string::npos) << log;
}

// A busy device holds frames back and loses none: the closed frame waits while the next one
// fills; with that one full as well the sender takes no more, and the refused packet is offered
// again once the device has taken the waiting frame. Every packet arrives once, in order.
TEST(Sender, BusyDeviceMakesFramesWaitInOrder) {
    platform_recorder rec;
    sender_rig rig(COMPR_NONE, 150);  // one 100-byte packet a frame
    const std::vector<bytes> packets = udp_packets(4);
    rig.device = send_status::busy;
    EXPECT_TRUE(rig.add(packets[0]));
    EXPECT_TRUE(rig.add(packets[1])) << "the first frame closes and waits";
    EXPECT_TRUE(rig.sender.waiting());
    EXPECT_FALSE(rig.add(packets[2])) << "both frames are full";
    rig.sender.flush();
    EXPECT_FALSE(rig.sender.push()) << "still busy";
    EXPECT_TRUE(rig.frames.empty());

    rig.device = send_status::sent;
    EXPECT_TRUE(rig.sender.push());
    EXPECT_TRUE(rig.add(packets[2]));
    EXPECT_TRUE(rig.add(packets[3]));
    rig.sender.flush();
    expect_one_packet_each(rig.frames, packets);
    EXPECT_EQ(rig.figures.packets_sent, 4u);
    EXPECT_EQ(rig.figures.device_busy, 1u);
    EXPECT_EQ(rig.figures.drop_device_queue, 0u);
}

// A packet that must go alone in a plain frame waits behind a waiting frame too.
TEST(Sender, RefusedPacketWaitsBehindTheWaitingFrame) {
    platform_recorder rec;
    sender_rig rig(MODE_HEADER, 1500);
    const bytes before = make_valid_packet(IPPROTO_UDP_NUM, 60, 5, 1);
    const bytes fragment = first_fragment(2);
    rig.add(before);
    rig.device = send_status::busy;
    rig.sender.flush();
    EXPECT_TRUE(rig.sender.waiting());
    EXPECT_FALSE(rig.add(fragment));
    rig.device = send_status::sent;
    EXPECT_TRUE(rig.sender.push());
    EXPECT_TRUE(rig.add(fragment));
    ASSERT_EQ(rig.frames.size(), 2u);
    EXPECT_EQ(frame_type(rig.frames[0]), ETH_P_AGGREGATE_COMPRESSED);
    EXPECT_EQ(frame_body(rig.frames[1]), fragment);
}

// Frames the device's queue dropped, and a frame still waiting when the link stops, are
// counted where they were lost: the device's queue.
TEST(Sender, FramesLostInTheDeviceQueueAreCountedThere) {
    platform_recorder rec;
    sender_rig rig(MODE_HEADER, 1500);
    rig.device = send_status::dropped;
    for (uint32_t i = 0; i < 3; ++i) rig.add(flow_segment(100, i));
    rig.sender.flush();
    rig.device = send_status::busy;
    rig.add(flow_segment(100, 3));
    rig.sender.flush();
    rig.sender.discard_waiting();
    EXPECT_FALSE(rig.sender.waiting());
    EXPECT_EQ(rig.figures.drop_device_queue, 4u);
    EXPECT_EQ(rig.figures.drop_send_failed, 0u);
    EXPECT_EQ(rig.figures.packets_sent, 0u);
}

// Packets of one flow compress: the records take fewer bytes than the packets did; a plain
// frame saves nothing.
TEST(Sender, BytesSavedAreThePacketBytesLessTheRecordBytes) {
    platform_recorder rec;
    for (int mode : {COMPR_NONE, MODE_HEADER}) {
        sender_rig rig(mode, 1500);
        uint64_t total = 0;
        for (uint32_t i = 0; i < 7; ++i) {  // 1400 bytes: one plain frame holds them all
            bytes p = flow_segment(200, i);
            total += p.size();
            rig.add(p);
        }
        rig.sender.flush();
        ASSERT_EQ(rig.frames.size(), 1u);
        EXPECT_EQ(rig.figures.packet_bytes_sent, total);
        EXPECT_EQ(rig.figures.record_bytes_sent, rig.frames[0].size() - ETH_HLEN);
        if (mode == COMPR_NONE)
            EXPECT_EQ(rig.figures.record_bytes_sent, total);
        else
            EXPECT_LT(rig.figures.record_bytes_sent, total);
    }
}

}  // namespace

// A sender with a queue of several frames, handed to a device that answers each frame as its
// script says (sent once the script has run out), and the calls it made.
struct queue_rig {
    link_counts figures;
    std::vector<bytes> frames;        // taken, in order
    std::vector<size_t> call_sizes;   // frames offered per call
    std::vector<send_status> script;  // the device's answers, frame by frame
    link_sender sender;

    queue_rig(size_t queue_frames)
        : sender(
              COMPR_NONE, 150, LOCAL_MAC, PEER_MAC,
              [this](const iovec *f, size_t n, size_t &taken) {
                  call_sizes.push_back(n);
                  for (taken = 0; taken < n; ++taken) {
                      send_status s = send_status::sent;
                      if (!script.empty()) {
                          s = script.front();
                          script.erase(script.begin());
                      }
                      if (s != send_status::sent) return s;
                      const auto *p = static_cast<const uint8_t *>(f[taken].iov_base);
                      frames.emplace_back(p, p + f[taken].iov_len);
                  }
                  return send_status::sent;
              },
              queue_frames, figures) {}
    bool add(const bytes &packet) {
        bytes f = tap_frame(packet);
        return sender.add_frame(f.data(), f.size());
    }
};

// One 100-byte packet a frame (max_size 150): the frames closed go to the device together when
// the queue is full, and on flush; what the device does with each is counted for that frame.
TEST(Sender, QueuedFramesGoTogetherAndWaitInOrder) {
    using st = send_status;
    struct {
        std::string name;
        std::vector<st> script;
        std::vector<size_t> calls;  // frames offered per call, the pushes after the flush too
        std::vector<size_t> taken;  // the packets (by index) of the frames taken, in order
        uint64_t busy, lost, failed;
    } cases[] = {
        {"all taken", {}, {4, 2}, {0, 1, 2, 3, 4, 5}, 0, 0, 0},
        // Each frame the device did not take is counted, and the rest offered again at once.
        {"one dropped, one refused",
         {st::sent, st::dropped, st::failed},
         {4, 2, 1, 2},
         {0, 3, 4, 5},
         0,
         1,
         1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform_recorder rec;
        queue_rig rig(4);
        rig.script = c.script;
        const std::vector<bytes> packets = udp_packets(6);
        for (const bytes &p : packets) EXPECT_TRUE(rig.add(p));
        rig.sender.flush();
        rig.sender.push();
        EXPECT_EQ(rig.sender.queued(), 0u);
        EXPECT_FALSE(rig.sender.waiting());
        EXPECT_EQ(rig.call_sizes, c.calls);
        ASSERT_EQ(rig.frames.size(), c.taken.size());
        for (size_t i = 0; i < c.taken.size(); ++i)
            EXPECT_EQ(frame_body(rig.frames[i]), packets[c.taken[i]]) << i;
        EXPECT_EQ(rig.figures.frames_sent, c.taken.size());
        EXPECT_EQ(rig.figures.device_busy, c.busy);
        EXPECT_EQ(rig.figures.drop_device_queue, c.lost);
        EXPECT_EQ(rig.figures.drop_send_failed, c.failed);
    }
}

// With the queue full of frames the device is busy for and the open frame full, packets stay
// out until a push makes room; until then nothing is lost.
TEST(Sender, FullQueueAndFullFrameRefusePackets) {
    platform_recorder rec;
    queue_rig rig(2);
    rig.script = {send_status::busy, send_status::busy};
    const std::vector<bytes> packets = udp_packets(4);
    EXPECT_TRUE(rig.add(packets[0]));
    EXPECT_TRUE(rig.add(packets[1]));
    EXPECT_EQ(rig.sender.queued(), 1u);
    EXPECT_FALSE(rig.sender.waiting()) << "queued, not yet offered";
    EXPECT_TRUE(rig.add(packets[2])) << "the queue fills and is offered";
    EXPECT_TRUE(rig.sender.waiting());
    EXPECT_FALSE(rig.add(packets[3]));
    EXPECT_FALSE(rig.sender.push()) << "still busy";
    EXPECT_TRUE(rig.sender.push());
    EXPECT_TRUE(rig.add(packets[3]));
    rig.sender.flush();
    expect_one_packet_each(rig.frames, packets);
    EXPECT_EQ(rig.figures.device_busy, 1u);
    EXPECT_EQ(rig.figures.drop_device_queue, 0u);
}

// A device that was busy gets one frame at a time: the frames it was busy for wait, in order,
// and nothing more is closed behind them; frames go alone until the device has taken 64 without
// being busy, then in batches again.
TEST(Sender, BusyDeviceGetsOneFrameAtATimeUntilItKeepsUp) {
    platform_recorder rec;
    queue_rig rig(4);
    rig.script = {send_status::sent, send_status::busy};
    const std::vector<bytes> packets = udp_packets(5 + 69);
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(rig.add(packets[i]));
    EXPECT_TRUE(rig.sender.waiting());
    EXPECT_EQ(rig.sender.queued(), 3u);
    EXPECT_FALSE(rig.add(packets[5])) << "the queue holds one frame now, and has three";
    EXPECT_TRUE(rig.sender.push());
    for (size_t i = 5; i < packets.size(); ++i) EXPECT_TRUE(rig.add(packets[i]));

    std::vector<size_t> calls = {4, 3};
    calls.insert(calls.end(), 61, 1);  // 4 taken since the busy, 64 after these
    calls.insert(calls.end(), {4, 4});
    EXPECT_EQ(rig.call_sizes, calls);
    expect_one_packet_each(rig.frames, std::vector<bytes>(packets.begin(), packets.end() - 1));
    EXPECT_EQ(rig.figures.device_busy, 1u);
}
