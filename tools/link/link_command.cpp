#include "tools/link/link_command.hpp"

#include <cstdio>

void add_link_command(CLI::App &app) {
    CLI::App *link = app.add_subcommand("link", "run a live aggregating link (not yet built)");
    link->callback([] {
        std::fprintf(stderr, "aggr link: not available in this build\n");
        throw CLI::RuntimeError(1);
    });
}
