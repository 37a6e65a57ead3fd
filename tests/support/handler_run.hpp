// SPDX-License-Identifier: BSD-3-Clause
// Runs one frame through a receive handler, called as the receive entry calls it, and returns
// what came out. Checks on the way what every handler owes every frame: the result 0, each
// delivered buffer set up as the IPv4 input expects, and (through platform_recorder) the frame
// freed exactly once with nothing leaked.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ethernet.hpp"
#include "support/packet_builder.hpp"
#include "support/platform_fixture.hpp"

using namespace aggr::platform;

struct handler_input {
    // A constructor rather than an aggregate: g++ 12 at -O3 takes the aggregate's member-wise
    // clean-up in tables of cases for reads of uninitialised vectors and warns.
    handler_input(uint16_t type, bytes frame_body, int pkt = -1, unsigned short dev = ARPHRD_ETHER,
                  long fail = 0)
        : ethertype(type),
          body(std::move(frame_body)),
          pkt_type(pkt),
          dev_type(dev),
          fail_nth(fail) {}

    uint16_t ethertype;
    bytes body;
    int pkt_type;             // as eth_type_trans classed it unless >= 0
    unsigned short dev_type;  // net_device::type of the receiving device
    long fail_nth;            // the nth packet buffer is not had; 0: none fail
};

struct handler_outcome {
    std::vector<bytes> packets;
    std::vector<std::string> log;
};

inline handler_outcome run_handler(packet_handler handler, const handler_input &in) {
    platform_recorder rec;
    net_device dev = make_ether_device("eth0", in.dev_type);
    sk_buff *frame = make_received_frame(&dev, in.ethertype, in.body, in.pkt_type);
    skb_fail_nth(in.fail_nth);
    EXPECT_EQ(handler(frame, &dev, nullptr, nullptr), 0);
    handler_outcome out;
    for (const delivered_packet &p : rec.packets()) {
        bytes eth(dev.dev_addr, dev.dev_addr + ETH_ALEN);
        eth.insert(eth.end(), TEST_SRC_MAC, TEST_SRC_MAC + ETH_ALEN);
        eth.push_back(0x08);
        eth.push_back(0x00);
        EXPECT_EQ(p.eth, eth) << "addresses as received, unswapped, then type 0x0800";
        EXPECT_EQ(p.dev, &dev);
        EXPECT_EQ(p.protocol, host_to_be16(ETH_P_IP));
        EXPECT_EQ(p.headroom_to_ip, 32u);
        out.packets.push_back(p.packet);
    }
    out.log = rec.log();
    return out;
}
