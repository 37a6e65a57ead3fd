// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/report/link_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads a decimal number that fills [first, last) exactly.
template <typename T>
bool parse_whole(const char *first, const char *last, T &out) {
    if (first == last) return false;
    auto [end, error] = std::from_chars(first, last, out);
    return error == std::errc() && end == last;
}

}  // namespace

bool is_journal_stream(const char *journal_stream, dev_t dev, ino_t ino) {
    if (journal_stream == nullptr) return false;
    const char *end = journal_stream + std::strlen(journal_stream);
    const char *colon = std::strchr(journal_stream, ':');
    if (colon == nullptr) return false;
    unsigned long long want_dev = 0, want_ino = 0;
    return parse_whole(journal_stream, colon, want_dev) && parse_whole(colon + 1, end, want_ino) &&
           want_dev == static_cast<unsigned long long>(dev) &&
           want_ino == static_cast<unsigned long long>(ino);
}

bool stderr_is_journal() {
    // systemd passes the variable on to child processes whose standard error may have been
    // redirected since; only the very stream it names counts.
    static const bool journal = [] {
        struct stat st;
        return ::fstat(STDERR_FILENO, &st) == 0 &&
               is_journal_stream(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
    }();
    return journal;
}

std::string with_priority(log_priority priority, std::string_view text, bool to_journal) {
    std::string out;
    out.reserve(text.size() + 8);
    // Built in place: g++ 12 at -O3 warns falsely (-Wrestrict) about "<" + std::to_string(...).
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "<%d>", int(priority));
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (to_journal) out += prefix;
        out += line;
        out += '\n';
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

void log_text(log_priority priority, std::string_view text) {
    std::string out = with_priority(priority, text, stderr_is_journal());
    // One call, so that lines from the receive threads and the sender never interleave.
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

bool log_limit::allow() {
    using namespace std::chrono;
    const auto now =
        uint32_t(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count()) + 1;
    uint32_t next = next_s_.load(std::memory_order_relaxed);
    if (now < next) return false;
    return next_s_.compare_exchange_strong(next, now + every_s_, std::memory_order_relaxed);
}
