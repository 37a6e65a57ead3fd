// SPDX-License-Identifier: BSD-3-Clause
// When the receiver reads batches alone and when its workers come back: one flow's batches go
// alone while decoding them is the smaller part; spread flows and heavy decoding bring the
// workers back, the latter for a hold that doubles with each failed try.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/link/receive/batch_mode.hpp"

namespace {

constexpr uint32_t ONE_FLOW_LARGEST = 48, SPREAD_LARGEST = 20, TOTAL = 64;

// Batches read alone until the window is weighed, each decoding and writing as given.
void alone_window(batch_mode &m, uint64_t decode_ns, uint64_t write_ns) {
    for (unsigned i = 0; i < batch_mode::WINDOW; ++i) {
        ASSERT_TRUE(m.alone());
        m.batch_done(true, ONE_FLOW_LARGEST, TOTAL, decode_ns, write_ns);
    }
}

// Batches with the workers, all of one flow, until the reader tries alone; how many it took.
unsigned helped_until_alone(batch_mode &m) {
    unsigned n = 0;
    while (!m.alone() && n < 100'000) {
        m.batch_done(false, ONE_FLOW_LARGEST, TOTAL, 0, 0);
        ++n;
    }
    return n;
}

TEST(LinkBatchMode, OneFlowGoesAloneAndSpreadFlowsBringTheWorkersBack) {
    batch_mode m;
    EXPECT_FALSE(m.alone());
    m.batch_done(false, SPREAD_LARGEST, TOTAL, 0, 0);
    EXPECT_FALSE(m.alone());
    m.batch_done(false, 0, 0, 0, 0);  // no packets: nothing learnt
    EXPECT_FALSE(m.alone());
    // Just under three quarters in one bucket is not one flow's batch; three quarters is.
    m.batch_done(false, TOTAL * 3 / 4 - 1, TOTAL, 0, 0);
    EXPECT_FALSE(m.alone());
    m.batch_done(false, TOTAL * 3 / 4, TOTAL, 0, 0);
    EXPECT_TRUE(m.alone());
    // Cheap decoding keeps it alone past the window.
    alone_window(m, 10, 100);
    alone_window(m, 10, 100);
    EXPECT_TRUE(m.alone());
    // One batch of spread flows, mid-window, and the workers are back at once.
    m.batch_done(true, ONE_FLOW_LARGEST, TOTAL, 10, 100);
    m.batch_done(true, SPREAD_LARGEST, TOTAL, 10, 100);
    EXPECT_FALSE(m.alone());
    EXPECT_EQ(helped_until_alone(m), 1u);
}

TEST(LinkBatchMode, HeavyDecodingHoldsTheWorkersForLongerAfterEachFailedTry) {
    batch_mode m;
    EXPECT_EQ(helped_until_alone(m), 1u);
    // One slow batch does not decide; the window's sum does.
    m.batch_done(true, ONE_FLOW_LARGEST, TOTAL, 1'000, 100);
    for (unsigned i = 1; i < batch_mode::WINDOW; ++i) {
        ASSERT_TRUE(m.alone());
        m.batch_done(true, ONE_FLOW_LARGEST, TOTAL, 10, 100);
    }
    EXPECT_TRUE(m.alone());
    unsigned hold = batch_mode::HOLD;
    for (int tries = 0; tries < 8; ++tries) {
        alone_window(m, 300, 100);
        EXPECT_FALSE(m.alone());
        EXPECT_EQ(helped_until_alone(m), hold + 1);
        hold = std::min(hold * 2, batch_mode::HOLD_MOST);
    }
    // A try that pays starts the hold over.
    alone_window(m, 10, 100);
    alone_window(m, 300, 100);
    EXPECT_EQ(helped_until_alone(m), batch_mode::HOLD + 1);
}

}  // namespace
