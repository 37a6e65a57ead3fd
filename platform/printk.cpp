// SPDX-License-Identifier: BSD-3-Clause
#include "platform/printk.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace aggr::platform {

namespace {

// Formats log lines in a stack buffer and passes them to a replaceable sink held in two atomics,
// so printk itself takes no lock. The rate limiter is one mutex-guarded state shared by all
// threads: each call turns the time since the previous one into credit, then spends an interval of
// it or counts a miss. The misses are reported through printk and so reach the same sink.
void stderr_sink(const char *line, void *) {
    std::fputs(line, stderr);
}

std::atomic<log_sink_fn> log_sink{stderr_sink};
std::atomic<void *> log_sink_user{nullptr};

uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// A token bucket, as the kernel's net_ratelimit keeps it: credit in nanoseconds, one interval
// per line, earned back with time up to a burst of lines, and full at the start.
constexpr uint64_t RATELIMIT_FULL = NET_RATELIMIT_BURST * NET_RATELIMIT_INTERVAL_NS;

struct ratelimit_state {
    std::mutex lock;
    uint64_t (*now)() = monotonic_ns;
    bool started = false;
    uint64_t last = 0;
    uint64_t credit = 0;
    int missed = 0;
};

ratelimit_state &limiter() {
    static ratelimit_state s;
    return s;
}

}  // namespace

int printk(const char *fmt, ...) {
    // Longer text is cut to 255 characters, yet the return value is still the full formatted
    // length.
    char line[256];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n < 0) return n;
    log_sink.load(std::memory_order_acquire)(line, log_sink_user.load(std::memory_order_acquire));
    return n;
}

void printk_set_sink(log_sink_fn fn, void *user) {
    // Stored before the function, so a printk that loads the new function also sees its user
    // pointer.
    log_sink_user.store(user, std::memory_order_release);
    log_sink.store(fn ? fn : stderr_sink, std::memory_order_release);
}

bool net_ratelimit() {
    ratelimit_state &s = limiter();
    int suppressed = 0;
    bool pass;
    {
        std::lock_guard g(s.lock);
        uint64_t now = s.now();
        if (!s.started) {
            s.started = true;
            s.last = now;
            s.credit = RATELIMIT_FULL;
        }
        // A clock that went back earns nothing.
        const uint64_t elapsed = now > s.last ? now - s.last : 0;
        s.last = now;
        // Comparing with the room left avoids overflow in the sum. With 2 s of credit, 4 s elapsed
        // gives 6 s: the call passes and leaves 1 s.
        s.credit = elapsed >= RATELIMIT_FULL - s.credit ? RATELIMIT_FULL : s.credit + elapsed;
        pass = s.credit >= NET_RATELIMIT_INTERVAL_NS;
        if (pass) {
            s.credit -= NET_RATELIMIT_INTERVAL_NS;
            suppressed = s.missed;
            s.missed = 0;
        } else {
            ++s.missed;
        }
    }
    // Logged after the lock is released, since a sink that calls net_ratelimit would otherwise
    // deadlock.
    if (suppressed > 0) printk("net_ratelimit: %d callbacks suppressed\n", suppressed);
    return pass;
}

void net_ratelimit_reset() {
    ratelimit_state &s = limiter();
    std::lock_guard g(s.lock);
    // The next call refills the credit; the chosen clock stays.
    s.started = false;
    s.credit = 0;
    s.missed = 0;
}

void net_ratelimit_set_clock(uint64_t (*now_ns)()) {
    ratelimit_state &s = limiter();
    std::lock_guard g(s.lock);
    s.now = now_ns ? now_ns : monotonic_ns;
}

}  // namespace aggr::platform
