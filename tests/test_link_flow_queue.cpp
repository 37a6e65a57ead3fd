// SPDX-License-Identifier: BSD-3-Clause
// The sender's flow queue: flows served in turn, a sparse flow ahead of a flood, each flow in
// order, drops for the wait (CoDel and the hard bound) and over the limit, and the sojourn
// figures.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "tools/link/send/flow_queue.hpp"

namespace {

constexpr uint64_t MS = 1'000'000;
constexpr size_t PACKET = 100;

// Queues a packet of `flow` carrying (flow, seq) at now_ns.
void push(flow_queue &q, unsigned flow, unsigned seq, uint64_t now_ns) {
    uint8_t *b = q.buffer();
    ASSERT_NE(b, nullptr);
    std::memset(b, 0, PACKET);
    std::memcpy(b, &flow, sizeof flow);
    std::memcpy(b + sizeof flow, &seq, sizeof seq);
    q.push(PACKET, flow, now_ns);
}

// The (flow, seq) of the next packet, or (-1, -1) when none.
std::pair<int, int> pop(flow_queue &q, uint64_t now_ns) {
    size_t len = 0;
    bool mark;
    const uint8_t *b = q.pop(now_ns, len, mark);
    if (b == nullptr) return {-1, -1};
    EXPECT_EQ(len, PACKET);
    unsigned flow, seq;
    std::memcpy(&flow, b, sizeof flow);
    std::memcpy(&seq, b + sizeof flow, sizeof seq);
    return {int(flow), int(seq)};
}

TEST(LinkFlowQueue, SparseFlowPassesAFloodEveryTimeAndEachFlowKeepsItsOrder) {
    flow_queue q({}, PACKET);
    int next_seq[3] = {};
    for (unsigned i = 0; i < 200; ++i) push(q, 1, i, 0);
    // The flood's first turn, then it is an old flow.
    for (int i = 0; i < 20; ++i) {
        auto [flow, seq] = pop(q, 0);
        ASSERT_EQ(flow, 1);
        EXPECT_EQ(seq, next_seq[1]++);
        EXPECT_FALSE(q.popped_sparse()) << "a flood's first turn";
    }
    // A ping now and then, while the flood keeps its queue: each leaves next, told as sparse
    // (the sender closes its frame after it), the flood's packets not.
    for (unsigned ping = 0; ping < 5; ++ping) {
        push(q, 2, ping, 0);
        EXPECT_EQ(pop(q, 0), std::make_pair(2, int(ping))) << "ping " << ping;
        EXPECT_TRUE(q.popped_sparse());
        for (int i = 0; i < 10; ++i) {
            auto [flow, seq] = pop(q, 0);
            ASSERT_EQ(flow, 1);
            EXPECT_EQ(seq, next_seq[1]++);
            EXPECT_FALSE(q.popped_sparse());
        }
    }
}

TEST(LinkFlowQueue, FlowsThatKeepAQueueShareTurnsByBytes) {
    flow_queue q({}, PACKET);
    for (unsigned i = 0; i < 300; ++i) {
        push(q, 1, i, 0);
        push(q, 2, i, 0);
    }
    int count[3] = {};
    int next_seq[3] = {};
    for (int i = 0; i < 300; ++i) {
        auto [flow, seq] = pop(q, 0);
        ASSERT_TRUE(flow == 1 || flow == 2);
        EXPECT_EQ(seq, next_seq[flow]++) << "flow " << flow << " out of order";
        count[flow]++;
    }
    // A quantum of 1514 bytes is 15 packets of 100: each side within a turn of half.
    EXPECT_NEAR(count[1], 150, 16);
    EXPECT_NEAR(count[2], 150, 16);
}

TEST(LinkFlowQueue, WaitAboveTargetForAnIntervalStartsDroppingAndTheHardBoundAlways) {
    flow_queue_config c;
    flow_queue q(c, PACKET);
    // A standing queue of 20 packets, each waiting 10 ms (above the 5 ms target): one packet
    // in and one out every half millisecond. Nothing is dropped in the first interval above
    // target; once it has lasted longer, drops begin.
    constexpr uint64_t STEP = MS / 2;
    unsigned seq = 0;
    uint64_t now = 0;
    for (; now < 10 * MS; now += STEP) push(q, 1, seq++, now);
    const uint64_t first_above = now;
    for (; now < first_above + c.interval_ns; now += STEP) {
        push(q, 1, seq++, now);
        EXPECT_NE(pop(q, now).first, -1);
    }
    EXPECT_EQ(q.stats().dropped_sojourn, 0u);
    for (int i = 0; i < 40; ++i, now += STEP) {
        push(q, 1, seq++, now);
        pop(q, now);
    }
    EXPECT_GT(q.stats().dropped_sojourn, 0u);

    // Past max_sojourn a packet goes whatever CoDel's state: a fresh queue, waited 25 ms.
    flow_queue fresh(c, PACKET);
    push(fresh, 1, 0, 0);
    push(fresh, 1, 1, 0);
    push(fresh, 1, 2, 24 * MS);
    EXPECT_EQ(pop(fresh, 25 * MS), std::make_pair(1, 2));
    EXPECT_EQ(fresh.stats().dropped_sojourn, 2u);

    // TCP backs off by itself: its segments are neither dropped for the bound nor by CoDel,
    // however long they wait.
    flow_queue tcp(c, PACKET);
    for (unsigned i = 0; i < 50; ++i) {
        uint8_t *b = tcp.buffer();
        ASSERT_NE(b, nullptr);
        tcp.push(PACKET, 3, 0, false, true);
    }
    size_t len;
    bool mark;
    for (uint64_t t = 10 * MS; tcp.pop(t, len, mark) != nullptr; t += 10 * MS) {
    }
    EXPECT_EQ(tcp.stats().dropped_sojourn, 0u);
    EXPECT_EQ(tcp.stats().left, 50u);

    // Not by time: nothing is dropped for its wait, however long.
    flow_queue untimed(c, PACKET);
    for (unsigned i = 0; i < 50; ++i) push(untimed, 4, i, 0);
    for (uint64_t t = 10 * MS; untimed.pop(t, len, mark, false) != nullptr; t += 10 * MS) {
    }
    EXPECT_EQ(untimed.stats().dropped_sojourn, 0u);
    EXPECT_EQ(untimed.stats().left, 50u);

    // Under the target nothing is dropped, however long it lasts.
    flow_queue calm(c, PACKET);
    for (uint64_t t = 0; t < 1000 * MS; t += MS) {
        push(calm, 1, 0, t);
        push(calm, 1, 1, t);
        pop(calm, t + 2 * MS);
        pop(calm, t + 2 * MS);
    }
    EXPECT_EQ(calm.stats().dropped_sojourn, 0u);
    EXPECT_EQ(calm.stats().left, 2000u);
}

TEST(LinkFlowQueue, OverTheLimitTheFloodLosesItsOldestNotTheSparseFlow) {
    flow_queue_config c;
    c.limit = 32;
    flow_queue q(c, PACKET);
    push(q, 2, 0, 0);  // one packet of a sparse flow
    for (unsigned i = 0; i < 100; ++i) push(q, 1, i, 0);
    EXPECT_LE(q.packets(), c.limit);
    EXPECT_GT(q.stats().dropped_overflow, 0u);
    EXPECT_EQ(q.stats().dropped_overflow + q.packets(), 101u);
    // What is left of the flood is its newest, in order; the sparse packet survived.
    bool sparse_seen = false;
    int last = -1;
    for (auto p = pop(q, 0); p.first != -1; p = pop(q, 0)) {
        if (p.first == 2) {
            sparse_seen = true;
            continue;
        }
        EXPECT_GT(p.second, last);
        last = p.second;
    }
    EXPECT_TRUE(sparse_seen);
    EXPECT_EQ(last, 99);
}

TEST(LinkFlowQueue, SojournBucketsHoldTheirWaitsAndGiveThePercentile) {
    for (uint64_t us : {0ull, 1ull, 3ull, 4ull, 5ull, 7ull, 8ull, 100ull, 1000ull, 4999ull,
                        20'000ull, 1'000'000ull}) {
        const unsigned b = sojourn_bucket(us);
        EXPECT_GE(sojourn_bucket_top_us(b), us) << us;
        // A bucket spans a quarter of an octave: its top is within 25% of what it holds.
        EXPECT_LE(double(sojourn_bucket_top_us(b)), double(us) * 1.25 + 1) << us;
        if (b > 0) {
            EXPECT_LT(sojourn_bucket_top_us(b - 1), us) << us;
        }
    }
    uint64_t counts[SOJOURN_BUCKETS] = {};
    EXPECT_EQ(sojourn_percentile_us(counts, 0.99), 0u);
    counts[sojourn_bucket(100)] = 98;
    counts[sojourn_bucket(5000)] = 2;
    EXPECT_EQ(sojourn_percentile_us(counts, 0.98), sojourn_bucket_top_us(sojourn_bucket(100)));
    EXPECT_EQ(sojourn_percentile_us(counts, 0.99), sojourn_bucket_top_us(sojourn_bucket(5000)));
}

}  // namespace
