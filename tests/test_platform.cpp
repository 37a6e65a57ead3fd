// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/platform_fixture.hpp"

using namespace aggr::platform;

namespace {

constexpr uint16_t TYPE_X = 0x88B5;  // local experimental Ethernet types
constexpr uint16_t TYPE_Y = 0x88B6;

// Handlers count their calls through the record's private pointer and free their reference.
int counting_handler(sk_buff *skb, net_device *, packet_type *pt, net_device *) {
    static_cast<std::atomic<int> *>(pt->af_packet_priv)->fetch_add(1);
    kfree_skb(skb);
    return 0;
}

packet_type make_type(uint16_t type, net_device *dev, void *priv,
                      packet_handler func = counting_handler) {
    return packet_type{host_to_be16(type), dev, func, priv, nullptr};
}

TEST(Platform, ReceiveEntryDispatchesByTypeAndDevice) {
    platform_recorder rec;
    net_device eth0 = make_ether_device("eth0");
    net_device eth1 = make_ether_device("eth1");
    std::atomic<int> any_x{0}, eth1_x{0}, any_y{0};
    packet_type pt_any_x = make_type(TYPE_X, nullptr, &any_x);
    packet_type pt_eth1_x = make_type(TYPE_X, &eth1, &eth1_x);
    packet_type pt_any_y = make_type(TYPE_Y, nullptr, &any_y);
    dev_add_pack(&pt_any_x);
    dev_add_pack(&pt_eth1_x);
    dev_add_pack(&pt_any_y);

    const bytes body(30, 0x11);
    EXPECT_EQ(receive_frame(&eth0, TYPE_X, body), 1);
    EXPECT_EQ(receive_frame(&eth1, TYPE_X, body), 2);  // one frame, two handlers, freed once
    EXPECT_EQ(receive_frame(&eth1, TYPE_Y, body), 1);
    EXPECT_EQ(receive_frame(&eth0, 0x0800, body), 0);  // nobody's: freed by the entry
    EXPECT_EQ(any_x.load(), 2);
    EXPECT_EQ(eth1_x.load(), 1);
    EXPECT_EQ(any_y.load(), 1);

    dev_remove_pack(&pt_any_x);
    dev_remove_pack(&pt_eth1_x);
    dev_remove_pack(&pt_any_y);
    EXPECT_EQ(receive_frame(&eth1, TYPE_X, body), 0);
}

// A handler that stays in its call until released, so that removal can be seen to wait.
struct held_call {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
};

bool wait_for(const std::atomic<bool> &flag) {
    for (int i = 0; i < 10000 && !flag.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return flag.load();
}

int holding_handler(sk_buff *skb, net_device *, packet_type *pt, net_device *) {
    auto *h = static_cast<held_call *>(pt->af_packet_priv);
    h->running.fetch_add(1);
    h->entered.store(true);
    wait_for(h->release);
    h->running.fetch_sub(1);
    kfree_skb(skb);
    return 0;
}

TEST(Platform, RemoveWaitsForARunningHandlerWhileOthersReceive) {
    platform_recorder rec;
    net_device eth0 = make_ether_device();
    held_call held;
    std::atomic<int> other_calls{0};
    packet_type pt_held = make_type(TYPE_X, nullptr, &held, holding_handler);
    packet_type pt_other = make_type(TYPE_Y, nullptr, &other_calls);
    dev_add_pack(&pt_held);
    dev_add_pack(&pt_other);
    const bytes body(30, 0x22);

    std::thread in_handler([&] { receive_frame(&eth0, TYPE_X, body); });
    ASSERT_TRUE(wait_for(held.entered));
    std::vector<std::thread> receivers;
    for (int t = 0; t < 3; ++t)
        receivers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) receive_frame(&eth0, TYPE_Y, body);
        });
    std::atomic<int> running_at_return{-1};
    std::thread remover([&] {
        dev_remove_pack(&pt_held);
        running_at_return.store(held.running.load());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(running_at_return.load(), -1) << "returned while the handler was still running";
    held.release.store(true);
    remover.join();
    in_handler.join();
    for (std::thread &t : receivers) t.join();

    EXPECT_EQ(running_at_return.load(), 0);
    EXPECT_EQ(other_calls.load(), 3 * 500);
    EXPECT_EQ(receive_frame(&eth0, TYPE_X, body), 0);
    dev_remove_pack(&pt_other);
}

std::atomic<uint64_t> fake_now{0};
uint64_t fake_clock() {
    return fake_now.load();
}

TEST(Platform, RateLimiterBurstIntervalAndSuppressedLine) {
    platform_recorder rec;
    net_ratelimit_set_clock(fake_clock);
    net_ratelimit_reset();
    fake_now = 1000;
    for (int i = 0; i < NET_RATELIMIT_BURST; ++i) EXPECT_TRUE(net_ratelimit()) << i;
    EXPECT_FALSE(net_ratelimit());
    EXPECT_FALSE(net_ratelimit());
    fake_now = 1000 + NET_RATELIMIT_INTERVAL_NS - 1;
    EXPECT_FALSE(net_ratelimit());
    EXPECT_TRUE(rec.log().empty());

    fake_now = 1000 + NET_RATELIMIT_INTERVAL_NS;
    EXPECT_TRUE(net_ratelimit());
    EXPECT_EQ(rec.log(), std::vector<std::string>{"net_ratelimit: 3 callbacks suppressed\n"});
    // After the burst, one line per interval, however many are asked for.
    EXPECT_FALSE(net_ratelimit());
    EXPECT_EQ(rec.log().size(), 1u) << "the suppressed count is logged once";
    fake_now = 1000 + 2 * NET_RATELIMIT_INTERVAL_NS - 1;
    EXPECT_FALSE(net_ratelimit());
    fake_now = 1000 + 2 * NET_RATELIMIT_INTERVAL_NS;
    EXPECT_TRUE(net_ratelimit());
    EXPECT_FALSE(net_ratelimit());

    // Quiet time earns one line per interval back, never more than a burst.
    fake_now += 3 * NET_RATELIMIT_INTERVAL_NS;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(net_ratelimit()) << i;
    EXPECT_FALSE(net_ratelimit());
    fake_now += 100 * NET_RATELIMIT_INTERVAL_NS;
    for (int i = 0; i < NET_RATELIMIT_BURST; ++i) EXPECT_TRUE(net_ratelimit()) << i;
    EXPECT_FALSE(net_ratelimit());

    net_ratelimit_reset();
    for (int i = 0; i < NET_RATELIMIT_BURST; ++i) EXPECT_TRUE(net_ratelimit()) << i;
    net_ratelimit_set_clock(nullptr);
}

}  // namespace
