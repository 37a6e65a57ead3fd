// SPDX-License-Identifier: BSD-3-Clause
// Progress of a long run on standard error: bytes read of the file's size and the rate. Shown
// only when standard error is a terminal.
#pragma once

#include <chrono>

#include "tools/capture.hpp"

class progress {
  public:
    explicit progress(const capture_reader &reader);
    ~progress();  // clears the line
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    // Call once per record; looks at the clock only every so many records.
    void tick() {
        if (shown_ && ++records_ % CHECK_EVERY == 0) update();
    }

  private:
    static constexpr unsigned CHECK_EVERY = 1024;
    void update();

    const capture_reader &reader_;
    bool shown_;
    bool drawn_ = false;
    unsigned records_ = 0;
    std::chrono::steady_clock::time_point start_, last_;
};
