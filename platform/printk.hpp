// SPDX-License-Identifier: BSD-3-Clause
// The log: printk, its sink, and the rate limiter for lines that any host on a link can
// trigger frame after frame.
#pragma once

#include "platform/types.hpp"

namespace aggr::platform {

// Formats one log line (printf style) and hands it to the log sink, as it is, trailing newline
// included. Returns the number of characters formatted.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The log sink. Default: standard error.
using log_sink_fn = void (*)(const char *line, void *user);
void printk_set_sink(log_sink_fn fn, void *user);

// Rate limiter in the manner of the kernel's net_ratelimit: true for a burst of `burst` calls,
// then for at most one call per interval; quiet time earns calls back at one per interval, up to
// a burst. When lines were suppressed, the first call let through after them first logs
// "net_ratelimit: N callbacks suppressed".
constexpr int NET_RATELIMIT_BURST = 10;
constexpr uint64_t NET_RATELIMIT_INTERVAL_NS = 5'000'000'000ull;
bool net_ratelimit();

// For tests: forget the limiter's window and suppression count.
void net_ratelimit_reset();
// For tests: the clock the limiter reads, in nanoseconds; null restores the monotonic clock.
void net_ratelimit_set_clock(uint64_t (*now_ns)());

}  // namespace aggr::platform
