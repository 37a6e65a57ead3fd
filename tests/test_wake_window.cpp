// SPDX-License-Identifier: BSD-3-Clause
// The window in which a half of the link polls instead of sleeping: when the owner polls, when
// an opening wakes it, and that an opening while it is awake costs no wake-up.
#include <gtest/gtest.h>
#include <poll.h>

#include "tools/link/wake_window.hpp"

namespace {

constexpr uint64_t SPAN = 1000;

bool wake_pending(const wake_window &w) {
    pollfd p{w.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(WakeWindow, OwnerPollsOnlyWhileTheWindowIsOpen) {
    wake_window w(SPAN);
    EXPECT_FALSE(w.poll_only(5));  // never opened
    w.woken();
    w.open(100);
    EXPECT_TRUE(w.poll_only(100));
    EXPECT_TRUE(w.poll_only(100 + SPAN - 1));
    w.found_work();
    EXPECT_FALSE(w.poll_only(100 + SPAN));
    w.woken();
    // A later opening moves the end on.
    w.open(500);
    w.open(900);
    EXPECT_TRUE(w.poll_only(900 + SPAN - 1));
}

TEST(WakeWindow, OpeningWakesASleepingOwnerOnly) {
    wake_window w(SPAN);
    // Awake (it never went to wait): an opening writes nothing.
    w.open(10);
    EXPECT_FALSE(wake_pending(w));
    // Asleep: the opening makes its descriptor readable, and woken() clears it.
    ASSERT_FALSE(w.poll_only(10 + SPAN));
    w.open(20 + SPAN);
    EXPECT_TRUE(wake_pending(w));
    w.woken();
    EXPECT_FALSE(wake_pending(w));
    // Back from its wait it is awake again: the next opening does not wake it.
    w.open(30 + SPAN);
    EXPECT_FALSE(wake_pending(w));
}

TEST(WakeWindow, AWindowThatFoundNothingDisarmsTheNextUntilWorkComes) {
    wake_window w(SPAN);
    w.open(0);
    ASSERT_TRUE(w.poll_only(10));
    w.found_work();  // an answer came in the window: the next ones stay armed
    ASSERT_FALSE(w.poll_only(SPAN));
    w.woken();
    w.open(2 * SPAN);
    ASSERT_TRUE(w.poll_only(2 * SPAN + 10));
    // Nothing came (a stream nobody answers): once it closes, openings are ignored.
    ASSERT_FALSE(w.poll_only(3 * SPAN));
    w.open(3 * SPAN + 10);
    EXPECT_FALSE(wake_pending(w));
    EXPECT_FALSE(w.poll_only(3 * SPAN + 20));
    w.woken();
    // Work found after an ordinary wake-up arms it again.
    w.found_work();
    w.open(4 * SPAN);
    EXPECT_TRUE(w.poll_only(4 * SPAN + 10));
}

TEST(WakeWindow, ZeroSpanNeverOpens) {
    wake_window w(0);
    ASSERT_FALSE(w.poll_only(0));
    w.open(0);
    EXPECT_FALSE(wake_pending(w));
    EXPECT_FALSE(w.poll_only(0));
}

}  // namespace
