// SPDX-License-Identifier: BSD-3-Clause
// The `aggr link` subcommand: a live aggregating link over a Linux Ethernet device.
#pragma once

#include <CLI/CLI.hpp>

// Adds the `link` subcommand and its options to app; running it runs the link.
void add_link_command(CLI::App &app);
