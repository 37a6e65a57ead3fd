// SPDX-License-Identifier: BSD-3-Clause
#include "tools/common/module_log.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/printk.hpp"
#include "tools/common/plural.hpp"

using namespace aggr::platform;

namespace {

std::atomic<bool> verbose_log{false};

// "1 frame not addressed to this host" or "97 frames not addressed to this host".
void add_count(std::string &out, uint64_t n, const char *one, const char *many, const char *what) {
    if (n == 0) return;
    if (!out.empty()) out += ", ";
    out += count_of(n, one, many) + " " + what;
}

}  // namespace

log_priority module_line_priority(std::string_view line) {
    // By the start of each line the module writes.
    struct meaning {
        std::string_view start;
        log_priority priority;
    };
    static constexpr meaning MEANINGS[] = {
        {"deagr: registering", log_priority::info},
        {"deagr: unregistering", log_priority::info},
        {"deagr: packet not from", log_priority::notice},  // a frame refused, as it should be
        {"deagr: packet type", log_priority::notice},
        {"net_ratelimit:", log_priority::notice},
        {"deagr: bogus", log_priority::warning},  // a sender that writes bad lengths
        {"deagr: failed", log_priority::err},
    };
    for (const meaning &m : MEANINGS)
        if (line.substr(0, m.start.size()) == m.start) return m.priority;
    return log_priority::warning;
}

void show_module_log(bool verbose) {
    verbose_log.store(verbose, std::memory_order_relaxed);
    printk_set_sink(module_log_sink, nullptr);
}

bool module_log_shown() {
    return verbose_log.load(std::memory_order_relaxed);
}

void module_log_sink(const char *line, void *) {
    if (verbose_log.load(std::memory_order_relaxed)) std::fputs(line, stderr);
}

std::string describe_rejections(const deagr_counters &before, const deagr_counters &after) {
    std::string out;
    add_count(out, after.not_for_host - before.not_for_host, "frame", "frames",
              "not addressed to this host");
    add_count(out, after.not_ether - before.not_ether, "frame", "frames",
              "not from an Ethernet device");
    add_count(out, after.bogus_length - before.bogus_length, "frame", "frames",
              "cut short by a bogus packet length");
    add_count(out, after.decode_failures - before.decode_failures, "record", "records",
              "that did not decode (each ends its frame)");
    add_count(out, after.alloc_failures - before.alloc_failures, "packet buffer", "packet buffers",
              "that could not be allocated");
    add_count(out,
              (after.ext_too_short + after.ext_unknown_kind + after.ext_reserved_set) -
                  (before.ext_too_short + before.ext_unknown_kind + before.ext_reserved_set),
              "0x88B5 frame", "0x88B5 frames", "of an unknown kind or version");
    add_count(out, after.ext_forbidden_type - before.ext_forbidden_type, "0x88B5 frame",
              "0x88B5 frames", "of a type never carried alone");
    add_count(out,
              (after.ext_bad_version + after.ext_short_length + after.ext_jumbogram) -
                  (before.ext_bad_version + before.ext_short_length + before.ext_jumbogram),
              "0x88B5 frame", "0x88B5 frames", "cut short by a bad IP version or length");
    return out;
}
