// SPDX-License-Identifier: BSD-3-Clause
// The `aggr link` subcommand: a live aggregating link over a Linux Ethernet device.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tools/link/link.hpp"

// Adds the `link` subcommand and its options to app; running it runs the link.
void add_link_command(CLI::App &app);

// Options of `aggr link` by their long names ("dev"), each with the values given.
using option_values = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The link's configuration from the options given (as on the command line) and the
// configuration file, as at start: the options given win over the file's. Throws with the
// reason (CLI::Error or std::runtime_error); a line of the file refused is named "FILE line N",
// its text escaped.
link_config read_link_config(const option_values &given, const std::string &file);
