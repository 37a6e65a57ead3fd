// SPDX-License-Identifier: BSD-3-Clause
// The clock the link's loops time themselves by.
#pragma once

#include <time.h>

#include <cstdint>

inline uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}
