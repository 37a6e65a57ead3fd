// SPDX-License-Identifier: BSD-3-Clause
// Runs one frame through a receive handler, called as the receive entry calls it, and returns
// what came out. Checks on the way what every handler owes every frame: the result 0, each
// delivered buffer set up as the protocol input expects, and (through platform_recorder) the frame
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

// A delivered buffer: the Ethernet type it was given and what follows its Ethernet header.
struct typed_packet {
    uint16_t type;
    bytes packet;
    bool operator==(const typed_packet &) const = default;
};

struct typed_outcome {
    std::vector<typed_packet> packets;
    std::vector<std::string> log;
};

// As run_handler, for a handler that delivers packets of several Ethernet types: each
// buffer's protocol must be the type its header was given.
inline typed_outcome run_handler_typed(packet_handler handler, const handler_input &in) {
    platform_recorder rec;
    net_device dev = make_ether_device("eth0", in.dev_type);
    sk_buff *frame = make_received_frame(&dev, in.ethertype, in.body, in.pkt_type);
    skb_fail_nth(in.fail_nth);
    EXPECT_EQ(handler(frame, &dev, nullptr, nullptr), 0);
    typed_outcome out;
    for (const delivered_packet &p : rec.packets()) {
        bytes addresses(dev.dev_addr, dev.dev_addr + ETH_ALEN);
        addresses.insert(addresses.end(), TEST_SRC_MAC, TEST_SRC_MAC + ETH_ALEN);
        EXPECT_EQ(bytes(p.eth.begin(), p.eth.begin() + 2 * ETH_ALEN), addresses)
            << "addresses as received, unswapped";
        const uint16_t type = uint16_t(p.eth[2 * ETH_ALEN] << 8 | p.eth[2 * ETH_ALEN + 1]);
        EXPECT_EQ(p.dev, &dev);
        EXPECT_EQ(p.protocol, host_to_be16(type));
        EXPECT_EQ(p.headroom_to_ip, 32u);
        out.packets.push_back({type, p.packet});
    }
    out.log = rec.log();
    return out;
}

struct handler_outcome {
    std::vector<bytes> packets;
    std::vector<std::string> log;
};

// For the handlers of 0x9000 and 0x9001 frames, which deliver IPv4 alone.
inline handler_outcome run_handler(packet_handler handler, const handler_input &in) {
    typed_outcome typed = run_handler_typed(handler, in);
    handler_outcome out;
    for (typed_packet &p : typed.packets) {
        EXPECT_EQ(p.type, ETH_P_IP) << "type 0x0800";
        out.packets.push_back(std::move(p.packet));
    }
    out.log = std::move(typed.log);
    return out;
}
