// SPDX-License-Identifier: BSD-3-Clause
// The bucket a delivered packet waits in for the receive thread that writes it into the tap:
// one flow always the same one, whatever else differs between its packets, and the flows
// spread over all of them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "support/packet_builder.hpp"
#include "tools/link/send/flow_class.hpp"

namespace {

// The packet in an IPv4 Ethernet frame (only the type matters here). The header, then the
// packet appended into room reserved for both: g++ 12 warns (-Wstringop-overflow, -Warray-bounds)
// on a copy into a frame built from a moved-from size at -O2, and on the other ways at -O3.
bytes ipv4_frame(const bytes &packet) {
    bytes frame;
    frame.reserve(ETH_HLEN + packet.size());
    frame.resize(ETH_HLEN);
    store_be16(frame.data() + 12, ETH_P_IP);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

unsigned class_of(const bytes &packet, unsigned buckets) {
    bytes frame = ipv4_frame(packet);
    return flow_class(frame.data(), frame.size(), buckets);
}

TEST(LinkFlowClass, OneFlowOneBucketAndTheFlowsSpreadOverAll) {
    for (unsigned buckets : {2u, 3u, 4u, 8u}) {
        std::set<unsigned> used;
        for (uint16_t sport = 10000; sport < 10200; ++sport) {
            unsigned first = class_of(flow_datagram(sport, 1, 64), buckets);
            ASSERT_LT(first, buckets);
            used.insert(first);
            // Identification, length, payload and TTL are no part of the flow.
            ip_fields other;
            other.id = 999;
            other.ttl = 3;
            EXPECT_EQ(class_of(flow_datagram(sport, 77, 900), buckets), first) << sport;
            EXPECT_EQ(class_of(make_udp_packet(other, sport, 6001, counting_bytes(10)), buckets),
                      first);
        }
        EXPECT_EQ(used.size(), buckets) << buckets << " buckets";
    }
}

TEST(LinkFlowClass, PortsAreReadPastIpOptions) {
    // The same TCP stream with and without IP options: the ports sit after the options.
    ip_fields plain, with_options;
    with_options.options = bytes(8, 1);  // NOPs
    tcp_fields t;
    std::set<unsigned> streams;
    for (uint16_t sport = 40000; sport < 40064; ++sport) {
        t.sport = sport;
        unsigned c = class_of(make_tcp_packet(plain, t, counting_bytes(100)), 4);
        EXPECT_EQ(class_of(make_tcp_packet(with_options, t, counting_bytes(100)), 4), c);
        streams.insert(c);
    }
    EXPECT_GT(streams.size(), 1u);  // the ports count at all
}

TEST(LinkFlowClass, AllFragmentsOfADatagramShareABucket) {
    // A first fragment carries the ports, a later one does not: both go by addresses and
    // protocol, so a datagram's fragments reach the host in the order they came.
    for (uint16_t sport = 20000; sport < 20100; ++sport) {
        unsigned first = class_of(flow_datagram(sport, 5, 64, 0x2000), 4);   // MF
        unsigned later = class_of(flow_datagram(sport, 5, 64, 0x0008), 4);   // offset 64 bytes
        unsigned middle = class_of(flow_datagram(sport, 5, 64, 0x2004), 4);  // MF, offset 32
        EXPECT_EQ(first, later);
        EXPECT_EQ(first, middle);
        EXPECT_EQ(first, class_of(flow_datagram(20000, 9, 64, 0x2000), 4));
    }
}

// An IPv6 packet in an IPv6 Ethernet frame: UDP from sport to 6000, or led by next_header.
bytes ipv6_frame(uint16_t sport, uint32_t payload, uint8_t next_header = IPPROTO_UDP_NUM,
                 const uint8_t *src = TEST_ADDR6_A) {
    bytes body(8 + payload, 0x5a);
    store_be16(body.data(), sport);
    store_be16(body.data() + 2, 6000);
    const bytes packet = make_ipv6_packet(next_header, body, 0, src);
    bytes frame(ETH_HLEN + packet.size());
    store_be16(frame.data() + 12, ETH_P_IPV6_TYPE);
    std::memcpy(frame.data() + ETH_HLEN, packet.data(), packet.size());
    return frame;
}

unsigned class_of6(const bytes &frame, unsigned buckets) {
    return flow_class(frame.data(), frame.size(), buckets);
}

TEST(LinkFlowClass, IPv6FlowsByAddressesAndPortsSpreadOverAll) {
    uint8_t other_src[16];
    std::memcpy(other_src, TEST_ADDR6_A, 16);
    other_src[3] ^= 0x40;
    for (unsigned buckets : {2u, 4u, 8u}) {
        std::set<unsigned> by_port, by_address;
        for (uint16_t sport = 10000; sport < 10200; ++sport) {
            const unsigned c = class_of6(ipv6_frame(sport, 10), buckets);
            ASSERT_LT(c, buckets);
            // The length and payload are no part of the flow.
            EXPECT_EQ(class_of6(ipv6_frame(sport, 700), buckets), c) << sport;
            by_port.insert(c);
            other_src[15] = uint8_t(sport);
            by_address.insert(class_of6(ipv6_frame(1, 10, IPPROTO_UDP_NUM, other_src), buckets));
        }
        EXPECT_EQ(by_port.size(), buckets);
        EXPECT_EQ(by_address.size(), buckets);
    }
}

TEST(LinkFlowClass, IPv6ExtensionHeadersFirstAskForArrivalOrder) {
    const std::pair<uint8_t, bool> cases[] = {
        {IPPROTO_UDP_NUM, false},
        {IPPROTO_TCP_NUM, false},
        {58, false},  // ICMPv6
        {50, false},  // ESP: a flow
        {0, true},
        {43, true},
        {44, true},
        {60, true},
        {135, true},
    };
    for (auto [next, extension] : cases) {
        bytes f = ipv6_frame(4000, 20, next);
        EXPECT_EQ(ipv6_extension_first(f.data(), f.size()), extension) << int(next);
        EXPECT_FALSE(ipv4_fragment(f.data(), f.size()));
    }
    // Cut inside the fixed header, or IPv4 in the frame: none.
    bytes f = ipv6_frame(4000, 20, 44);
    EXPECT_FALSE(ipv6_extension_first(f.data(), ETH_HLEN + 39));
    EXPECT_EQ(flow_class(f.data(), ETH_HLEN + 39, 4), 0u);
    f[ETH_HLEN] = 0x45;
    EXPECT_FALSE(ipv6_extension_first(f.data(), f.size()));
}

unsigned queue_class_of(const bytes &packet, unsigned buckets) {
    bytes frame = ipv4_frame(packet);
    return queue_class(frame.data(), frame.size(), buckets);
}

TEST(LinkFlowClass, SenderQueueKeepsAUdpFlowWithItsFragmentsAndTcpStreamsApart) {
    constexpr unsigned QUEUES = 1024;
    // A UDP flow's whole datagrams and its fragments (first, later) in one class, whatever the
    // ports: the queue may serve two classes in either order.
    const unsigned udp = queue_class_of(flow_datagram(20000, 1, 64), QUEUES);
    for (uint16_t sport = 20000; sport < 20050; ++sport) {
        EXPECT_EQ(queue_class_of(flow_datagram(sport, 5, 64), QUEUES), udp);
        EXPECT_EQ(queue_class_of(flow_datagram(sport, 5, 64, 0x2000), QUEUES), udp);
        EXPECT_EQ(queue_class_of(flow_datagram(sport, 5, 64, 0x4000), QUEUES), udp);  // DF
        EXPECT_EQ(queue_class_of(flow_datagram(sport, 5, 64, 0x0008), QUEUES), udp);
    }
    // TCP streams with DF set are told apart by their ports; without DF (a stream that may be
    // fragmented) they go by addresses, as their fragments would.
    ip_fields df, no_df;
    df.frag = 0x4000;
    tcp_fields t;
    std::set<unsigned> streams;
    unsigned undivided = queue_class_of(make_tcp_packet(no_df, t, counting_bytes(100)), QUEUES);
    for (uint16_t sport = 40000; sport < 40064; ++sport) {
        t.sport = sport;
        streams.insert(queue_class_of(make_tcp_packet(df, t, counting_bytes(100)), QUEUES));
        EXPECT_EQ(queue_class_of(make_tcp_packet(no_df, t, counting_bytes(100)), QUEUES),
                  undivided);
    }
    EXPECT_GT(streams.size(), 32u);
    // The protocol counts: TCP and UDP between the same two hosts are two classes here.
    EXPECT_NE(undivided, udp);
    // IPv6 alike: UDP and a fragment (a fragment header first) between two hosts in one class,
    // TCP told apart by its ports.
    const unsigned udp6 = [] {
        bytes f = ipv6_frame(4000, 20);
        return queue_class(f.data(), f.size(), 1024);
    }();
    std::set<unsigned> streams6;
    for (uint16_t sport = 4000; sport < 4064; ++sport) {
        bytes whole = ipv6_frame(sport, 20), fragment = ipv6_frame(sport, 20, 44);
        EXPECT_EQ(queue_class(whole.data(), whole.size(), 1024), udp6);
        EXPECT_EQ(queue_class(fragment.data(), fragment.size(), 1024), udp6);
        bytes tcp = ipv6_frame(sport, 20, IPPROTO_TCP_NUM);
        streams6.insert(queue_class(tcp.data(), tcp.size(), 1024));
        EXPECT_TRUE(is_tcp(tcp.data(), tcp.size()));
        EXPECT_FALSE(is_tcp(whole.data(), whole.size()));
    }
    EXPECT_GT(streams6.size(), 32u);
}

TEST(LinkFlowClass, WhatIsNoIpv4FlowGoesToTheFirstBucket) {
    // Each case changes one byte of a good frame, or cuts it.
    struct {
        const char *what;
        size_t at;
        uint8_t value;
        size_t cut;  // bytes kept, 0 for all
    } cases[] = {
        {"not IPv4 by type", 13, 0x06, 0},
        {"IPv6 by version", 14, 0x65, 0},
        {"header shorter than 20", 14, 0x44, 0},
        {"header longer than the frame", 14, 0x4f, 14 + 40},
        {"frame cut inside the header", 14, 0x45, 14 + 19},
    };
    for (const auto &c : cases) {
        bytes frame = ipv4_frame(flow_datagram(1234, 1, 64));
        frame[c.at] = c.value;
        const size_t len = c.cut ? c.cut : frame.size();
        for (unsigned buckets : {2u, 5u}) {
            EXPECT_EQ(flow_class(frame.data(), len, buckets), 0u) << c.what;
            EXPECT_EQ(queue_class(frame.data(), len, buckets), 0u) << c.what;
        }
    }
    // One bucket takes everything; a good frame is placed somewhere in range.
    bytes good = ipv4_frame(flow_datagram(1234, 1, 64));
    EXPECT_EQ(flow_class(good.data(), good.size(), 1), 0u);
    EXPECT_LT(flow_class(good.data(), good.size(), 5), 5u);
}

}  // namespace
