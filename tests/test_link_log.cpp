// SPDX-License-Identifier: BSD-3-Clause
// Journal detection and the priority prefixes of the link's log lines.
#include <gtest/gtest.h>

#include "tools/link/report/link_log.hpp"

namespace {

TEST(LinkLog, JournalStreamMustNameThisVeryFile) {
    const dev_t dev = 64769;
    const ino_t ino = 123456;
    const std::pair<const char *, bool> cases[] = {
        {"64769:123456", true},
        {"64769:123457", false},  // another file on the device: stderr
                                  // redirected since
        {"64770:123456", false},
        {"64769:", false},
        {":123456", false},
        {"64769", false},
        {"64769:123456:1", false},
        {"64769:123456 ", false},
        {"-64769:123456", false},
        {"0x fd01:123456", false},
        {"", false},
    };
    for (auto [text, match] : cases) EXPECT_EQ(is_journal_stream(text, dev, ino), match) << text;
    EXPECT_FALSE(is_journal_stream(nullptr, dev, ino));
}

TEST(LinkLog, EveryLineGetsThePriorityOnlyForTheJournal) {
    EXPECT_EQ(with_priority(log_priority::warning, "deagr: bogus IP packet\n", true),
              "<4>deagr: bogus IP packet\n");
    EXPECT_EQ(with_priority(log_priority::info, "one\ntwo\n", true), "<6>one\n<6>two\n");
    EXPECT_EQ(with_priority(log_priority::err, "aggr: link: failed", true),
              "<3>aggr: link: failed\n");
    EXPECT_EQ(with_priority(log_priority::info, "one\ntwo\n", false), "one\ntwo\n");
    EXPECT_EQ(with_priority(log_priority::err, "no newline", false), "no newline\n");
    // An empty line inside the text is a line too.
    EXPECT_EQ(with_priority(log_priority::info, "a\n\nb\n", true), "<6>a\n<6>\n<6>b\n");
}

}  // namespace
