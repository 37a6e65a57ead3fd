// SPDX-License-Identifier: BSD-3-Clause
// The capture-file subcommands of aggr: compress, decompress, stats.
#pragma once

#include <CLI/CLI.hpp>

void add_capture_commands(CLI::App &app);
