// SPDX-License-Identifier: BSD-3-Clause
// Pacing at the peer's request: how many packets leave in a span of time, when the request
// lapses, and how long a paced sender is told to wait.
#include <gtest/gtest.h>

#include "tools/link/send/pace.hpp"

namespace {

constexpr uint64_t MS = 1'000'000;
constexpr uint64_t T0 = 5'000 * MS;  // any start: the clock is the caller's

// Packets pace_allows lets go when asked every step_ns from `from` for span_ns.
uint64_t let_go(link_pace &p, uint64_t from, uint64_t span_ns, uint64_t step_ns) {
    uint64_t n = 0;
    for (uint64_t t = from; t < from + span_ns; t += step_ns)
        while (pace_allows(p, t)) {
            ++n;
            if (n > 10'000'000) return n;  // never paced
        }
    return n;
}

TEST(LinkPace, PacketsLeaveAtTheRateAskedUntilItLapses) {
    struct row {
        const char *what;
        pace_request asked;
        uint64_t span_ns, step_ns;
        uint64_t least, most;  // packets let go in the span
    } rows[] = {
        // 100 000/s over 50 ms: 5 000, and the first burst of a millisecond's worth on top.
        {"asked every 10 us", {100'000, 200}, 50 * MS, 10'000, 5'000, 5'101},
        // Time not used is not saved up past a burst: what the peer's queue took meanwhile.
        {"asked every 3 ms: a burst each time", {100'000, 200}, 50 * MS, 3 * MS, 1'700, 1'700},
        {"the least rate", {PACE_MIN_RATE, 200}, 100 * MS, 100'000, 100, 102},
        // A burst, then rests until the clock is half a burst ahead, then half a burst.
        {"a packet a nanosecond", {1'000'000'000, 200}, 1 * MS, 100'000, 1'600'000, 1'600'000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        link_pace p;
        take_pace_request(p, r.asked, T0);
        const uint64_t n = let_go(p, T0, r.span_ns, r.step_ns);
        EXPECT_GE(n, r.least);
        EXPECT_LE(n, r.most);
    }
    // Once the request's time is up, nothing holds packets back.
    link_pace p;
    take_pace_request(p, {10'000, 20}, T0);
    let_go(p, T0, 20 * MS, MS);
    EXPECT_TRUE(pacing(p, T0 + 20 * MS - 1));
    EXPECT_FALSE(pacing(p, T0 + 20 * MS));
    EXPECT_EQ(let_go(p, T0 + 20 * MS, 1, 1), 10'000'001u);
}

TEST(LinkPace, NewestRequestReplacesTheOneBefore) {
    link_pace p;
    take_pace_request(p, {1'000'000, 10}, T0);
    EXPECT_GT(let_go(p, T0, 5 * MS, MS), 4'900u);
    // Slower and longer: from here on 10 000/s, for 30 ms from the new request.
    take_pace_request(p, {10'000, 30}, T0 + 5 * MS);
    const uint64_t n = let_go(p, T0 + 5 * MS, 30 * MS, MS);
    EXPECT_GE(n, 300u);
    EXPECT_LE(n, 301u);
    EXPECT_TRUE(pacing(p, T0 + 35 * MS - 1));
    // A request of rate or time 0 (never read from the wire) changes nothing.
    take_pace_request(p, {0, 1000}, T0 + 35 * MS - 1);
    take_pace_request(p, {5, 0}, T0 + 35 * MS - 1);
    EXPECT_FALSE(pacing(p, T0 + 35 * MS));
}

// Once held back, packets rest until half a burst may go at once: paced packets fill frames
// instead of going one a frame.
TEST(LinkPace, WaitEndsWhenHalfABurstMayGo) {
    link_pace p;
    EXPECT_EQ(pace_wait_ns(p, T0), 0u) << "not pacing";
    take_pace_request(p, {10'000, 50}, T0);  // 100 us a packet
    for (uint64_t t : {T0, T0 + 7 * MS + 12'345}) {
        while (pace_allows(p, t)) {
        }
        const uint64_t wait = pace_wait_ns(p, t);
        ASSERT_GT(wait, 0u);
        EXPECT_LE(wait, PACE_BURST_NS / 2 + 1);
        EXPECT_FALSE(pace_allows(p, t + wait - 1));
        uint64_t n = 0;
        while (pace_allows(p, t + wait)) ++n;
        EXPECT_GE(n, 5u);
        EXPECT_LE(n, 6u);
    }
}

TEST(LinkPace, MailboxHandsOverEachNewRequestOnce) {
    pace_mailbox box;
    uint32_t seen = 0;
    pace_request r{};
    EXPECT_FALSE(box.take(seen, r));
    box.post({20'000, 100});
    box.post({30'000, 40});
    ASSERT_TRUE(box.take(seen, r));
    EXPECT_EQ(r, (pace_request{30'000, 40}));
    EXPECT_FALSE(box.take(seen, r));
}

}  // namespace
