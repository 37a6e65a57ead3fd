// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include "receive/module.hpp"
#include "support/handler_run.hpp"
#include "support/record_builder.hpp"

using namespace aggr::platform;

namespace {

const bytes P1 = make_valid_packet(IPPROTO_UDP_NUM, 40, 5, 1);
const bytes P2 = make_valid_packet(IPPROTO_TCP_NUM, 60, 5, 2);
const bytes P3 = make_valid_packet(1, 20, 5, 3);

bytes with_total(uint16_t total, size_t size) {
    bytes p(size, 0);
    store_be16(p.data() + IP_OFF_TOTLEN, total);
    return p;
}

struct plain_case {
    const char *name;
    handler_input in;
    std::vector<bytes> delivered;
    std::vector<std::string> log;
};

TEST(PlainReceive, EdgeCases) {
    const std::string bogus0 = "deagr: bogus IP packet, len 0\n";
    const plain_case cases[] = {
        {"one packet", {ETH_P_AGGREGATE, P3}, {P3}, {}},
        {"three packets in frame order", {ETH_P_AGGREGATE, concat({P1, P2, P3})}, {P1, P2, P3}, {}},
        {"19 trailing bytes dropped silently",
         {ETH_P_AGGREGATE, concat({P1, P2, bytes(19, 0x45)})},
         {P1, P2},
         {}},
        {"one trailing byte dropped silently", {ETH_P_AGGREGATE, concat({P1, {0x45}})}, {P1}, {}},
        {"zero padding", {ETH_P_AGGREGATE, concat({P1, bytes(20, 0)})}, {P1}, {bogus0}},
        {"packet longer than the rest of the frame",
         {ETH_P_AGGREGATE, concat({P1, with_total(200, 40), P2})},
         {P1},
         {}},
        {"shorter than an IPv4 header", {ETH_P_AGGREGATE, bytes(19, 0x45)}, {}, {}},
        {"empty", {ETH_P_AGGREGATE, {}}, {}, {}},
        {"total length 19",
         {ETH_P_AGGREGATE, concat({with_total(19, 20), P1})},
         {},
         {"deagr: bogus IP packet, len 19\n"}},
        {"broadcast",
         {ETH_P_AGGREGATE, P1, PACKET_BROADCAST},
         {},
         {"deagr: packet type 1 (not PACKET_HOST)\n"}},
        {"another host's",
         {ETH_P_AGGREGATE, P1, PACKET_OTHERHOST},
         {},
         {"deagr: packet type 3 (not PACKET_HOST)\n"}},
        {"not an Ethernet device",
         {ETH_P_AGGREGATE, P1, -1, 772},
         {},
         {"deagr: packet not from ETHER device\n"}},
    };
    for (const plain_case &c : cases) {
        SCOPED_TRACE(c.name);
        handler_outcome out = run_handler(deagr_rcv_plain, c.in);
        EXPECT_EQ(out.packets, c.delivered);
        EXPECT_EQ(out.log, c.log);
    }
}

TEST(PlainReceive, AllocationFailureAtEachPacket) {
    const std::vector<bytes> all = {P1, P2, P3};
    for (long nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        handler_outcome out =
            run_handler(deagr_rcv_plain, {ETH_P_AGGREGATE, concat(all), -1, ARPHRD_ETHER, nth});
        EXPECT_EQ(out.packets, std::vector<bytes>(all.begin(), all.begin() + (nth - 1)));
        EXPECT_EQ(out.log, std::vector<std::string>{"deagr: failed to allocate packet\n"});
    }
}

// Any host can send frames that make the handler log, so the lines are rate limited.
TEST(PlainReceive, RejectionLinesAreRateLimited) {
    platform_recorder rec;
    net_ratelimit_set_clock([]() -> uint64_t { return 1; });  // one interval for the whole test
    net_device dev = make_ether_device();
    for (int i = 0; i < 3 * NET_RATELIMIT_BURST; ++i)
        deagr_rcv_plain(make_received_frame(&dev, ETH_P_AGGREGATE, P1, PACKET_BROADCAST), &dev,
                        nullptr, nullptr);
    net_ratelimit_set_clock(nullptr);
    EXPECT_EQ(rec.log().size(), size_t(NET_RATELIMIT_BURST));
}

}  // namespace
