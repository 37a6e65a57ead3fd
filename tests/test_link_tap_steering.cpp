// SPDX-License-Identifier: BSD-3-Clause
// The tap's steering program, run by the kernel on test frames (BPF_PROG_TEST_RUN): one flow
// always picks the same queue, the flows spread over all queues (IPv6 too), a datagram's
// fragments stay together, and what is no IP goes to the first queue. Needs the right to load
// programs (root); skipped without it.
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "support/packet_builder.hpp"
#include "tools/link/tap/tap_steering.hpp"

namespace {

class TapSteering : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            program_ = load_flow_steering();
        } catch (const std::system_error &e) {
            GTEST_SKIP() << e.what();
        }
    }

    // The program's result for an Ethernet frame carrying packet (cut to keep bytes of it, 0
    // for all). The test run hands a socket filter the packet after one Ethernet header, where
    // the tap hands it the whole frame: an outer header goes first.
    uint32_t queue_value(const bytes &packet, uint16_t type = 0x0800, size_t keep = 0) {
        bytes in(2 * 14 + packet.size());
        for (size_t at : {size_t(0), size_t(14)}) {
            in[at] = 0x02;       // a unicast destination
            in[at + 11] = 0x01;  // and source
            in[at + 12] = uint8_t(type >> 8);
            in[at + 13] = uint8_t(type);
        }
        std::memcpy(in.data() + 28, packet.data(), packet.size());
        if (keep) in.resize(28 + keep);
        bpf_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.test.prog_fd = uint32_t(program_.get());
        attr.test.data_in = uint64_t(reinterpret_cast<uintptr_t>(in.data()));
        attr.test.data_size_in = uint32_t(in.size());
        attr.test.repeat = 1;
        EXPECT_EQ(::syscall(SYS_bpf, BPF_PROG_TEST_RUN, &attr, sizeof attr), 0)
            << std::strerror(errno);
        return attr.test.retval;
    }

    unique_fd program_;
};

TEST_F(TapSteering, OneFlowOneQueueAndTheFlowsSpreadOverAll) {
    std::set<uint32_t> queues;
    for (uint16_t sport = 10000; sport < 10064; ++sport) {
        uint32_t v = queue_value(flow_datagram(sport, 1, 64));
        EXPECT_EQ(queue_value(flow_datagram(sport, 99, 700)), v) << sport;
        queues.insert(v % 4);
    }
    EXPECT_EQ(queues.size(), 4u);
    // TCP ports are read past IP options.
    ip_fields plain, with_options;
    with_options.options = bytes(8, 1);
    tcp_fields t;
    std::set<uint32_t> streams;
    for (uint16_t sport = 40000; sport < 40016; ++sport) {
        t.sport = sport;
        uint32_t v = queue_value(make_tcp_packet(plain, t, counting_bytes(10)));
        EXPECT_EQ(queue_value(make_tcp_packet(with_options, t, counting_bytes(10))), v);
        streams.insert(v);
    }
    EXPECT_GT(streams.size(), 1u);
}

TEST_F(TapSteering, FragmentsOfADatagramStayTogether) {
    uint32_t first = queue_value(flow_datagram(20000, 5, 64, 0x2000));
    EXPECT_EQ(queue_value(flow_datagram(20000, 5, 64, 0x0008)), first);
    EXPECT_EQ(queue_value(flow_datagram(20001, 6, 64, 0x2004)), first);  // the ports are not read
    EXPECT_NE(first, 0u);
}

TEST_F(TapSteering, WhatIsNoIpv4GoesToTheFirstQueue) {
    EXPECT_EQ(queue_value(flow_datagram(1234, 1, 64), 0x0806), 0u);  // ARP's type
    EXPECT_EQ(queue_value(flow_datagram(1234, 1, 64), 0x0800, 10),
              0u);  // cut inside the IPv4 header
    EXPECT_NE(queue_value(flow_datagram(1234, 1, 64)), 0u);
}

// IPv6 UDP from sport to 6000, or led by next_header (a fragment header: no ports read).
bytes ipv6_datagram(uint16_t sport, size_t payload, uint8_t next_header = 17) {
    bytes body(8 + payload, 0x33);
    store_be16(body.data(), sport);
    store_be16(body.data() + 2, 6000);
    return make_ipv6_packet(next_header, body);
}

TEST_F(TapSteering, IPv6FlowsByAddressesAndPortsSpreadOverAll) {
    std::set<uint32_t> queues;
    for (uint16_t sport = 10000; sport < 10064; ++sport) {
        const uint32_t v = queue_value(ipv6_datagram(sport, 10), 0x86dd);
        EXPECT_EQ(queue_value(ipv6_datagram(sport, 900), 0x86dd), v) << sport;
        queues.insert(v % 4);
    }
    EXPECT_EQ(queues.size(), 4u);
    // Led by an extension header: by the addresses and that header, whatever follows.
    const uint32_t ext = queue_value(ipv6_datagram(1, 10, 44), 0x86dd);
    EXPECT_EQ(queue_value(ipv6_datagram(2, 10, 44), 0x86dd), ext);
    EXPECT_NE(ext, 0u);
    // Cut inside the fixed header: the first queue.
    EXPECT_EQ(queue_value(ipv6_datagram(1, 10), 0x86dd, 30), 0u);
}

}  // namespace
