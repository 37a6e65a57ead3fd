// SPDX-License-Identifier: BSD-3-Clause
// The receive module's log while a command runs. Its lines are the module's own and stay as
// they are, but a command shows them only when asked (-v); otherwise it reports what the
// module refused in its own summary, from the module's counters.
#pragma once

#include <string>
#include <string_view>

#include "receive/counters.hpp"
#include "tools/common/log_priority.hpp"

// Installs the log sink of the command: lines to standard error when verbose, else dropped.
void show_module_log(bool verbose);

// Whether the module's lines are shown (-v).
bool module_log_shown();

// The priority a line of the module's has by what it says: loading and unloading are
// information, frames refused a notice (a bogus length a warning), a failure to allocate an
// error; a line it does not know, the warning the kernel's default level would give it.
log_priority module_line_priority(std::string_view line);

// The sink show_module_log installs, for a command that puts a sink of its own in its place
// for a while (the link's, which reads the lines too): to pass lines on, and to restore.
void module_log_sink(const char *line, void *user);

// The rejections counted between two readings of the module's counters, in words, comma
// separated ("97 frames not addressed to this host, 2 bogus packet lengths"); empty when there
// were none.
std::string describe_rejections(const deagr_counters &before, const deagr_counters &after);
