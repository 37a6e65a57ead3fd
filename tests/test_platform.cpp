// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/epoch.hpp"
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

// The accounting the tests rely on: alive exact across threads and resets, a second free
// counted and not executed, references honoured.
TEST(Platform, BufferAccountingAcrossThreadsAndReferences) {
    skb_reset_counters();
    const skb_counters start = skb_get_counters();

    sk_buff *a = alloc_skb(100, GFP_ATOMIC);
    ASSERT_NE(a, nullptr);
    kfree_skb(a);
    kfree_skb(a);  // the second free of a released buffer
    EXPECT_EQ(skb_get_counters().bad_frees, start.bad_frees + 1);
    EXPECT_EQ(skb_get_counters().alive, start.alive);

    sk_buff *b = skb_get(alloc_skb(100, GFP_ATOMIC));  // two references
    kfree_skb(b);
    EXPECT_EQ(skb_get_counters().alive, start.alive + 1) << "one reference still held";
    kfree_skb(b);
    EXPECT_EQ(skb_get_counters().alive, start.alive);
    EXPECT_EQ(skb_get_counters().bad_frees, start.bad_frees + 1);

    // Allocated on a thread that ends, freed here; and the reverse.
    sk_buff *from_thread = nullptr;
    std::thread([&] { from_thread = alloc_skb(3000, GFP_ATOMIC); }).join();
    EXPECT_EQ(skb_get_counters().alive, start.alive + 1);
    kfree_skb(from_thread);
    sk_buff *from_here = alloc_skb(3000, GFP_ATOMIC);
    std::thread([&] { kfree_skb(from_here); }).join();
    EXPECT_EQ(skb_get_counters().alive, start.alive);
    EXPECT_EQ(skb_get_counters().allocated, start.allocated + 4);

    sk_buff *kept = alloc_skb(10, GFP_ATOMIC);
    skb_reset_counters();
    EXPECT_EQ(skb_get_counters().allocated, 0);
    EXPECT_EQ(skb_get_counters().bad_frees, 0);
    EXPECT_EQ(skb_get_counters().alive, start.alive + 1) << "a reset leaves alive exact";
    kfree_skb(kept);
    EXPECT_EQ(skb_get_counters().alive, start.alive);
}

// Every size gets its whole data area, also at the edges of the size classes and past the
// largest class kept per thread; the fill pattern covers it (AddressSanitizer checks the
// writes stay inside the block).
TEST(Platform, BufferSizesAroundTheClassEdges) {
    platform_recorder rec;
    skb_set_fill(0xA5);
    for (unsigned size : {0u, 1u, 100u, 127u, 128u, 129u, 255u, 256u, 1532u, 1533u, 4000u,
                          65536u - 200u, 65536u, 70000u, 300000u}) {
        SCOPED_TRACE(size);
        sk_buff *skb = alloc_skb(size, GFP_ATOMIC);
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ(skb_tailroom(skb), size);
        for (unsigned i = 0; i < size; ++i) ASSERT_EQ(skb->head[i], 0xA5) << i;
        std::memset(skb_put(skb, size), 0x5A, size);
        kfree_skb(skb);
        sk_buff *again = alloc_skb(size, GFP_ATOMIC);  // most likely the same block
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->len, 0u);
        EXPECT_EQ(again->users, 1);
        if (size > 0) {
            EXPECT_EQ(again->head[size - 1], 0xA5) << "filled anew";
        }
        kfree_skb(again);
    }
}

// Removal under a steady stream of frames: receivers never stop while dev_remove_pack runs, and
// no call of the handler may begin after it returns. (With a lock that prefers readers the
// remover could wait as long as the stream lasts; here the receivers stop only after it
// returned, or after a generous bound so that a hang fails rather than blocks.)
struct stream_handler {
    std::atomic<bool> removed{false};
    std::atomic<long> calls{0};
    std::atomic<long> calls_after_removal{0};
};

// Each call lasts a while, so that some receiver is always inside the receive entry.
void busy_for(std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

int stream_counting_handler(sk_buff *skb, net_device *, packet_type *pt, net_device *) {
    auto *h = static_cast<stream_handler *>(pt->af_packet_priv);
    if (h->removed.load()) h->calls_after_removal.fetch_add(1);
    h->calls.fetch_add(1, std::memory_order_relaxed);
    busy_for(std::chrono::microseconds(50));
    kfree_skb(skb);
    return 0;
}

TEST(Platform, RemoveReturnsWhileThreadsReceiveWithoutPause) {
    platform_recorder rec;
    net_device eth0 = make_ether_device();
    stream_handler h;
    stream_handler other;
    packet_type pt = make_type(TYPE_X, nullptr, &h, stream_counting_handler);
    packet_type pt_other = make_type(TYPE_Y, nullptr, &other, stream_counting_handler);
    dev_add_pack(&pt_other);
    dev_add_pack(&pt);
    const bytes body(30, 0x33);

    constexpr int RECEIVERS = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> receivers;
    for (int t = 0; t < RECEIVERS; ++t)
        receivers.emplace_back([&, t] {
            started.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed))
                receive_frame(&eth0, t % 2 ? TYPE_X : TYPE_Y, body);
        });
    while (started.load() < RECEIVERS || h.calls.load() < 100) std::this_thread::yield();

    std::atomic<bool> returned{false};
    std::thread remover([&] {
        dev_remove_pack(&pt);
        h.removed.store(true);
        returned.store(true);
    });
    for (int i = 0; i < 5000 && !returned.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(returned.load()) << "dev_remove_pack still waiting while frames keep coming";
    const long calls_at_return = h.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // receivers go on meanwhile
    stop.store(true);
    remover.join();
    for (std::thread &th : receivers) th.join();

    EXPECT_EQ(h.calls_after_removal.load(), 0);
    EXPECT_EQ(h.calls.load(), calls_at_return);
    EXPECT_GT(other.calls.load(), 0);
    dev_remove_pack(&pt_other);
}

std::atomic<uint64_t> fake_now{0};
uint64_t fake_clock() {
    return fake_now.load();
}

// The 32-bit epochs of a target without 8-byte atomics wrap: a slot that read the epoch just
// before the wrap is still older than the remover's epoch after it, and 0 (not receiving) is
// never an epoch.
TEST(Platform, EpochsCompareAcrossTheWrap) {
    constexpr uint32_t TOP = UINT32_MAX;
    struct row {
        uint32_t seen, now;
        bool before;
    };
    const row rows[] = {
        {1, 2, true},
        {2, 2, false},
        {3, 2, false},
        {TOP, 1, true},
        {TOP - 5, TOP, true},
        {1, TOP, false},
        {TOP, TOP, false},
        {0x7FFFFFFF, 0x80000000, true},
        {0xFFFFFFF0, 0x10, true},
        {0x10, 0xFFFFFFF0, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(epoch_before(r.seen, r.now), r.before) << r.seen << " before " << r.now;
    EXPECT_EQ(epoch_after(TOP), 1u);
    EXPECT_EQ(epoch_after(uint32_t(6)), 7u);
    EXPECT_TRUE(epoch_before(uint64_t(UINT64_MAX), uint64_t(1)));
    EXPECT_EQ(epoch_after(uint64_t(UINT64_MAX)), 1u);
    EXPECT_TRUE(epoch_before(uint64_t(TOP), uint64_t(TOP) + 1));  // no wrap at 32 bits here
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
