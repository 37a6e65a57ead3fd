// SPDX-License-Identifier: BSD-3-Clause
// The bucket a delivered packet waits in for the receive thread that writes it into the tap:
// one flow always the same one, whatever else differs between its packets, and the flows
// spread over all of them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "support/packet_builder.hpp"
#include "tools/link/flow_class.hpp"

namespace {

// The packet in an IPv4 Ethernet frame (only the type matters here). Filled in place: g++ 12
// at -O2 warns (-Wstringop-overflow) on a copy into a frame built from a moved-from size.
bytes ipv4_frame(const bytes &packet) {
    bytes frame(ETH_HLEN + packet.size());
    store_be16(frame.data() + 12, ETH_P_IP);
    std::memcpy(frame.data() + ETH_HLEN, packet.data(), packet.size());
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
