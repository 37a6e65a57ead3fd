// SPDX-License-Identifier: BSD-3-Clause
// The receive module's log lines as the command passes them on: with the priority each line's
// meaning gives it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receive/module.hpp"
#include "support/platform_fixture.hpp"
#include "tools/common/module_log.hpp"

namespace {

TEST(ModuleLog, EachLineOfTheModuleHasThePriorityOfWhatItSays) {
    {
        platform_recorder rec;
        ASSERT_EQ(init_module(), 0);
        cleanup_module();
        const auto lines = rec.log();
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string &line : lines)
            EXPECT_EQ(module_line_priority(line), log_priority::info) << line;
    }

    const std::pair<const char *, log_priority> rows[] = {
        {"deagr: packet not from ETHER device\n", log_priority::notice},
        {"deagr: packet type 3 (not PACKET_HOST)\n", log_priority::notice},
        {"net_ratelimit: 12 callbacks suppressed\n", log_priority::notice},
        {"deagr: bogus IP packet, len 17\n", log_priority::warning},
        {"deagr: failed to allocate packet\n", log_priority::err},
        {"deagr: something new\n", log_priority::warning},
        {"", log_priority::warning},
    };
    for (const auto &[line, priority] : rows)
        EXPECT_EQ(module_line_priority(line), priority) << line;
}

}  // namespace
