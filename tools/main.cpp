// SPDX-License-Identifier: BSD-3-Clause
// The aggr command: capture tools (compress, decompress, stats) and the live link.
//
// Exit status: 0 on success, 1 when a run fails (one line on standard error naming the file),
// 2 for a usage error (unknown option or mode, missing argument, IN and OUT the same file).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "tools/capture_commands.hpp"
#include "tools/link/link_command.hpp"
#include "tools/link/link_log.hpp"

namespace {
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"aggr: many IPv4 packets in one Ethernet frame"};
    app.require_subcommand(1);
    add_capture_commands(app);
    add_link_command(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int shown = app.exit(e);  // prints help, or the error and a hint
        return shown == 0 ? 0 : EXIT_USAGE;
    } catch (const std::exception &e) {
        // With the journal's priority when it is standard error (the link as a service).
        log_text(log_priority::err, std::string("aggr: ") + e.what());
        return EXIT_FAILED;
    }
    return 0;
}
