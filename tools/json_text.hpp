// SPDX-License-Identifier: BSD-3-Clause
// Text as a JSON string, for the commands' --json output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (uint8_t(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}
