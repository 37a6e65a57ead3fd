// SPDX-License-Identifier: BSD-3-Clause
// When the receiving half asks its peer to slow down, and for what rate.
#include <gtest/gtest.h>

#include "tools/link/receive/rx_pressure.hpp"

namespace {

constexpr uint64_t MS = 1'000'000;
constexpr uint64_t T0 = 1'000 * MS;

// A reader behind for 20 ms, delivering 400 000 packets a second, seen every millisecond.
rx_pressure behind_at_400k() {
    rx_pressure p;
    for (uint64_t t = 0; t <= 20; ++t) note_delivery(p, T0 + t * MS, t * 400);
    return p;
}

TEST(LinkRxPressure, AsksForAShareOfTheRateDeliveredWhileTheQueueGrowsHigh) {
    const uint32_t buffer = 1 << 20, high = buffer / PRESSURE_FILL;
    const uint64_t t = T0 + 21 * MS;
    struct row {
        const char *what;
        uint32_t before, now;  // what the queue held at the look before and at this one
        uint64_t apart_ns;
        bool dropped;
        bool asks;
    } rows[] = {
        {"over the mark and growing", high, high + 1, MS, false, true},
        {"at the mark, growing", high - 100, high, MS, false, false},
        {"high but draining: the reader was late", buffer - 1, buffer / 2, MS, false, false},
        {"high, the same", buffer / 2, buffer / 2, MS, false, false},
        {"growing since a look too long ago to tell", high, buffer / 2, 4 * MS, false, false},
        {"frames dropped", 0, 0, MS, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rx_pressure p = behind_at_400k();
        EXPECT_EQ(p.rate, 400'000u);
        pace_request got{};
        ASSERT_FALSE(pressure_request(p, t - r.apart_ns, r.before, buffer, false, &got));
        ASSERT_EQ(pressure_request(p, t, r.now, buffer, r.dropped, &got), r.asks);
        if (r.asks) {
            EXPECT_EQ(got, (pace_request{360'000, PRESSURE_MS}));
        }
    }
}

TEST(LinkRxPressure, RequestsAreSpacedAndNeedAMeasuredRate) {
    pace_request got{};
    rx_pressure unknown;
    note_delivery(unknown, T0, 0);
    EXPECT_FALSE(pressure_request(unknown, T0, 1 << 20, 1 << 20, true, &got)) << "no rate yet";

    rx_pressure p = behind_at_400k();
    const uint64_t t = T0 + 21 * MS;
    EXPECT_TRUE(pressure_request(p, t, 0, 0, true, &got));
    EXPECT_FALSE(pressure_request(p, t + PRESSURE_GAP_NS - 1, 0, 0, true, &got));
    EXPECT_TRUE(pressure_request(p, t + PRESSURE_GAP_NS, 0, 0, true, &got));

    // A window across a pause (the reader caught up in between) keeps the rate measured before.
    note_delivery(p, T0 + 200 * MS, 1'000'000);
    EXPECT_EQ(p.rate, 400'000u);
    // A window that shows less (the reader lost the processor) lowers it by an eighth only.
    note_delivery(p, T0 + 210 * MS, 1'001'000);
    EXPECT_EQ(p.rate, 350'000u);
    // A slow receiver is still asked for no less than the least rate.
    rx_pressure slow;
    for (uint64_t i = 0; i <= 2; ++i) note_delivery(slow, T0 + i * 10 * MS, i);
    EXPECT_EQ(slow.rate, 100u);
    ASSERT_TRUE(pressure_request(slow, T0 + 30 * MS, 0, 0, true, &got));
    EXPECT_EQ(got.packets_per_s, PACE_MIN_RATE);
}

}  // namespace
