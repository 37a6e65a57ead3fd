// SPDX-License-Identifier: BSD-3-Clause
// The receive module's log while a command runs. Its lines are the module's own and stay as
// they are, but a command shows them only when asked (-v); otherwise it reports what the
// module refused in its own summary, from the module's counters.
#pragma once

#include <string>

#include "receive/counters.hpp"

// Installs the log sink of the command: lines to standard error when verbose, else dropped.
void show_module_log(bool verbose);

// The rejections counted between two readings of the module's counters, in words, comma
// separated ("97 frames not addressed to this host, 2 bogus packet lengths"); empty when there
// were none.
std::string describe_rejections(const deagr_counters &before, const deagr_counters &after);
