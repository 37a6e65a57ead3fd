// SPDX-License-Identifier: BSD-3-Clause
// Counts in words: "1 frame", "2 frames".
#pragma once

#include <cstdint>
#include <string>

inline std::string count_of(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
