// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include "receive/module.hpp"
#include "support/handler_run.hpp"
#include "support/record_builder.hpp"

using namespace aggr::platform;

namespace {

// n UDP packets of one flow, each record but the first rebuilt against the packet eight back
// when there is one (index 7), else against the previous one.
struct flow_frame {
    std::vector<bytes> packets;
    bytes body;
};

flow_frame make_flow(size_t n, predictor_oracle *coder = nullptr) {
    flow_frame f;
    for (size_t i = 0; i < n; ++i) {
        f.packets.push_back(make_valid_packet(IPPROTO_UDP_NUM, 40 + uint32_t(i), 5, 7));
        bytes &p = f.packets.back();
        store_be16(p.data() + IP_OFF_ID, uint16_t(100 + i));
        finish_checksums(p);
        uint32_t flags = i == 0 ? 0 : HC_SADDR | HC_DADDR | HC_SPORT | HC_DPORT | HC_NOCSUM;
        append_record(f.body, p, flags, i >= 8 ? 7 : 0, coder);
    }
    return f;
}

std::vector<bytes> first(const std::vector<bytes> &v, size_t n) {
    return std::vector<bytes>(v.begin(), v.begin() + long(n));
}

struct compressed_case {
    const char *name;
    handler_input in;
    std::vector<bytes> delivered;
    std::vector<std::string> log;
};

TEST(CompressedReceive, EdgeCases) {
    const flow_frame three = make_flow(3);
    const flow_frame ten = make_flow(10);
    flow_frame bad_fifth = make_flow(6);
    {
        // Record 5 names an index past the history; a good record follows it.
        flow_frame head = make_flow(4);
        bytes body = head.body;
        append_record(body, bad_fifth.packets[4], HC_SADDR, 5);
        append_record(body, bad_fifth.packets[5], 0, 0);
        bad_fifth.body = body;
    }
    bytes len19 = three.body;
    len19.insert(len19.end(), {0x00, 0x00, 0x00, 0x13, 0x45, 0x00});
    bytes len1501 = three.body;
    len1501.insert(len1501.end(), {0x00, 0x00, 0x05, 0xDD, 0x45, 0x00});
    bytes padded = three.body;
    padded.insert(padded.end(), 30, 0x00);

    const compressed_case cases[] = {
        {"three records", {ETH_P_AGGREGATE_COMPRESSED, three.body}, three.packets, {}},
        {"ten records", {ETH_P_AGGREGATE_COMPRESSED, ten.body}, ten.packets, {}},
        {"four bytes or fewer", {ETH_P_AGGREGATE_COMPRESSED, {0x00, 0x00, 0x00, 0x14}}, {}, {}},
        {"empty", {ETH_P_AGGREGATE_COMPRESSED, {}}, {}, {}},
        {"zero padding", {ETH_P_AGGREGATE_COMPRESSED, padded}, three.packets, {}},
        {"total length 19", {ETH_P_AGGREGATE_COMPRESSED, len19}, three.packets, {}},
        {"total length 1501", {ETH_P_AGGREGATE_COMPRESSED, len1501}, three.packets, {}},
        {"decode failure at the fifth record",
         {ETH_P_AGGREGATE_COMPRESSED, bad_fifth.body},
         first(bad_fifth.packets, 4),
         {}},
        {"broadcast",
         {ETH_P_AGGREGATE_COMPRESSED, three.body, PACKET_BROADCAST},
         {},
         {"deagr: packet type 1 (not PACKET_HOST)\n"}},
        {"another host's",
         {ETH_P_AGGREGATE_COMPRESSED, three.body, PACKET_OTHERHOST},
         {},
         {"deagr: packet type 3 (not PACKET_HOST)\n"}},
        {"not an Ethernet device",
         {ETH_P_AGGREGATE_COMPRESSED, three.body, -1, 772},
         {},
         {"deagr: packet not from ETHER device\n"}},
    };
    for (const compressed_case &c : cases) {
        SCOPED_TRACE(c.name);
        handler_outcome out = run_handler(deagr_rcv_compressed, c.in);
        EXPECT_EQ(out.packets, c.delivered);
        EXPECT_EQ(out.log, c.log);
    }
}

TEST(CompressedReceive, AllocationFailureAtEachRecord) {
    const flow_frame ten = make_flow(10);
    for (long nth = 1; nth <= 10; ++nth) {
        SCOPED_TRACE(nth);
        handler_outcome out = run_handler(
            deagr_rcv_compressed, {ETH_P_AGGREGATE_COMPRESSED, ten.body, -1, ARPHRD_ETHER, nth});
        EXPECT_EQ(out.packets, first(ten.packets, size_t(nth - 1)));
        EXPECT_EQ(out.log, std::vector<std::string>{"deagr: failed to allocate packet\n"});
    }
}

// When each packet reaches the IPv4 input, counted in packet buffers allocated so far: record k
// goes right after record k + 8 is rebuilt (before the next record's buffer is asked for), the
// last eight at the end. The recorder frees each buffer as it is delivered, so delivering one
// still in the history would be caught as a use after free when index 7 refers to it.
struct timed_delivery {
    std::vector<uint16_t> ids;
    std::vector<long> allocated;
};

void record_when_delivered(sk_buff *skb, void *user) {
    auto *t = static_cast<timed_delivery *>(user);
    t->ids.push_back(load_be16(skb->data + IP_OFF_ID));
    t->allocated.push_back(skb_get_counters().allocated);
    kfree_skb(skb);
}

TEST(CompressedReceive, DeliversEachRecordWhenItLeavesTheHistory) {
    const size_t n = 12;
    const flow_frame f = make_flow(n);
    platform_recorder rec;
    timed_delivery t;
    net_device dev = make_ether_device();
    sk_buff *frame = make_received_frame(&dev, ETH_P_AGGREGATE_COMPRESSED, f.body);
    long before = skb_get_counters().allocated;
    netif_rx_set_sink(record_when_delivered, &t);
    deagr_rcv_compressed(frame, &dev, nullptr, nullptr);
    ASSERT_EQ(t.ids.size(), n);
    for (size_t k = 1; k <= n; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t.ids[k - 1], 100 + k - 1);
        EXPECT_EQ(t.allocated[k - 1] - before, long(std::min(k + 8, n)));
    }
}

// The decoder state of one frame must not leak into the next: the same coded frame twice gives
// the same packets only if the second starts from a fresh table.
TEST(CompressedReceive, FreshDecoderStateEveryFrame) {
    predictor_oracle coder;
    const flow_frame f = make_flow(10, &coder);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        handler_outcome out =
            run_handler(deagr_rcv_compressed, {ETH_P_AGGREGATE_COMPRESSED, f.body});
        EXPECT_EQ(out.packets, f.packets);
        EXPECT_TRUE(out.log.empty());
    }
}

}  // namespace
