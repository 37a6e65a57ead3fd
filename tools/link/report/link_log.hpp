// SPDX-License-Identifier: BSD-3-Clause
// The link's log: lines on standard error. When standard error is the journal's stream (a
// systemd service), each line starts with its syslog priority ("<3>", "<4>", "<6>"), which the
// journal takes off and keeps as the entry's priority, so `journalctl -p warning` finds the
// warnings.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/common/log_priority.hpp"

// Whether journal_stream, the value of JOURNAL_STREAM ("DEVICE:INODE" in decimal, set by
// systemd for a service whose output goes to the journal), names the file with this device and
// inode. False for a null or malformed value.
bool is_journal_stream(const char *journal_stream, dev_t dev, ino_t ino);

// Whether standard error is the journal's stream. Looked at once, on the first call.
bool stderr_is_journal();

// text (one or more lines), with "<N>" put before every line when to_journal. Every line ends
// in a newline, the last one too.
std::string with_priority(log_priority priority, std::string_view text, bool to_journal);

// Writes text to standard error in one write, as with_priority makes it for the stream there.
void log_text(log_priority priority, std::string_view text);

// For a line that may come many times a second (every frame a device refuses): whether to
// write it now, at most once every every_s seconds, whichever thread asks.
class log_limit {
  public:
    explicit log_limit(uint32_t every_s) : every_s_(every_s) {}
    bool allow();

  private:
    uint32_t every_s_;
    std::atomic<uint32_t> next_s_{0};  // monotonic seconds, 1 on: 0 lets the first line out
};
