// SPDX-License-Identifier: BSD-3-Clause
// The adaptive hold: how long an open frame waits for more packets at a given rate, and how the
// mean gap between packets follows the traffic.
#include <gtest/gtest.h>

#include "tools/link/send/hold_policy.hpp"

namespace {

TEST(LinkHoldPolicy, HoldFollowsTheRateWithinItsBound) {
    const hold_rule rule;  // 50 us at most, frames of 8, at least 2 packets expected
    struct row {
        const char *what;
        uint64_t gap_ns;
        uint32_t pending;
        uint64_t hold_ns;
    } rows[] = {
        {"idle link: a lone packet goes at once", IDLE_GAP_NS, 1, 0},
        {"a ping every 20 ms", 20'000'000, 1, 0},
        {"250 000 packets/s: seven more gaps", 4'000, 1, 28'000},
        {"the same, frame nearly full", 4'000, 7, 28'000},
        {"the same, frame full enough", 4'000, 8, 0},
        {"100 000 packets/s: the bound", 10'000, 1, 50'000},
        {"two packets expected within the bound", 25'000, 1, 50'000},
        {"fewer than two expected", 25'001, 1, 0},
        {"packets read all at once", 0, 1, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(adaptive_hold_ns(r.gap_ns, r.pending, rule), r.hold_ns) << r.what;

    hold_rule off = rule;
    off.max_ns = 0;
    EXPECT_EQ(adaptive_hold_ns(4'000, 1, off), 0u) << "no bound: never hold";
}

// Runs `packets` gaps of gap_ns through the mean.
uint64_t after(uint64_t mean, uint64_t gap_ns, int packets) {
    for (int i = 0; i < packets; ++i) mean = next_mean_gap(mean, gap_ns);
    return mean;
}

TEST(LinkHoldPolicy, MeanGapComesDownOverAFloodAndOneIdleGapEndsTheHold) {
    const hold_rule rule;
    // From an idle link, 250 000 packets/s turn the hold on within some hundred packets
    // (0.4 ms of them), not at the first few.
    uint64_t mean = IDLE_GAP_NS;
    EXPECT_EQ(adaptive_hold_ns(after(mean, 4'000, 8), 1, rule), 0u);
    mean = after(mean, 4'000, 120);
    EXPECT_GT(adaptive_hold_ns(mean, 1, rule), 0u);
    EXPECT_LE(adaptive_hold_ns(mean, 1, rule), 50'000u);
    // It settles on the rate.
    mean = after(mean, 4'000, 200);
    EXPECT_NEAR(double(mean), 4'000.0, 100.0);
    // The first packet after 20 ms of silence goes at once: one long gap lifts the mean past
    // the bound.
    EXPECT_EQ(adaptive_hold_ns(next_mean_gap(mean, 20'000'000), 1, rule), 0u);
    // A gap of hours counts as one of a second, and cannot overflow the mean.
    EXPECT_EQ(next_mean_gap(IDLE_GAP_NS, UINT64_MAX), IDLE_GAP_NS);
}

}  // namespace
