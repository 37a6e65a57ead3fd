// The aggr command: capture tools (compress, decompress, stats) and the live link.
#include <CLI/CLI.hpp>

#include "tools/capture_commands.hpp"
#include "tools/link/link_command.hpp"

int main(int argc, char **argv) {
    CLI::App app{"aggr: many IPv4 packets in one Ethernet frame"};
    app.require_subcommand(1);
    add_capture_commands(app);
    add_link_command(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return app.exit(e);
    }
    return 0;
}
