// SPDX-License-Identifier: BSD-3-Clause
#include "tools/progress.hpp"

#include <unistd.h>

#include <cstdio>

#include "tools/common/printable.hpp"

namespace {
constexpr auto REDRAW = std::chrono::milliseconds(250);
constexpr double MB = 1e6;
}  // namespace

progress::progress(const capture_reader &reader)
    : reader_(reader),
      shown_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

progress::~progress() {
    if (drawn_) std::fprintf(stderr, "\r\033[K");
}

void progress::update() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < REDRAW) return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double read = double(reader_.bytes_read()) / MB;
    if (auto size = reader_.file_size())
        std::fprintf(stderr, "\r\033[K%s: %.1f of %.1f MB (%.0f%%), %.1f MB/s",
                     printable(reader_.path()).c_str(), read, double(*size) / MB,
                     *size ? 100.0 * read * MB / double(*size) : 100.0, read / seconds);
    else
        std::fprintf(stderr, "\r\033[K%s: %.1f MB, %.1f MB/s", printable(reader_.path()).c_str(),
                     read, read / seconds);
    drawn_ = true;
}
