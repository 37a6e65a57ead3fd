// SPDX-License-Identifier: BSD-3-Clause
// The JSON the command writes (--json, the link's status), made by nlohmann-json: text is escaped
// as JSON requires, and bytes that are not UTF-8 (a file name in Latin-1) become U+FFFD, so the
// output is valid JSON whatever the names in it.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

using json_object = nlohmann::ordered_json;

// value as one line of JSON text, no newline.
inline std::string json_text(const json_object &value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// x to `places` decimals, the precision a figure is worth showing with.
inline double json_rounded(double x, int places) {
    const double scale = std::pow(10.0, places);
    return std::round(x * scale) / scale;
}
