// SPDX-License-Identifier: BSD-3-Clause
// Text from files and the wire, escaped before it reaches a terminal or a log.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/printable.hpp"

namespace {

TEST(Printable, ControlsAndBrokenUtf8AreEscapedTheRestKept) {
    struct row {
        const char *name;
        std::string in, out;
    };
    const row rows[] = {
        {"plain text", "eth0 \"x\" \\ ~", "eth0 \"x\" \\ ~"},
        {"colour escape", "a\x1b[31mb", "a\\x1b[31mb"},
        {"line ends", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {"NUL", std::string("de\0v", 4), "de\\x00v"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI in UTF-8",
         "a\xc2\x9b"
         "31m",
         "a\\xc2\\x9b31m"},
        {"no-break space",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"two, three, four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"stray bytes", "\xff\xfe\x80", "\\xff\\xfe\\x80"},
        {"cut short at the end", "a\xe2\x82", "a\\xe2\\x82"},
        {"cut short inside", "\xe2\x82z", "\\xe2\\x82z"},
        {"overlong slash", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(printable(r.in), r.out) << r.name;
        EXPECT_EQ(printable(printable(r.in)), r.out) << r.name << ": escaped twice";
    }
}

TEST(Printable, LinesKeepTheirEndsAndLoseTheRest) {
    EXPECT_EQ(printable_lines("tap a\x1b[2J\n  sent 5\r\n\n"), "tap a\\x1b[2J\n  sent 5\\x0d\n\n");
    EXPECT_EQ(printable_lines("no end\x07"), "no end\\x07");
    EXPECT_EQ(printable_lines(""), "");
}

}  // namespace
