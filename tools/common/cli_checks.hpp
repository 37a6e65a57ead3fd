// SPDX-License-Identifier: BSD-3-Clause
// Checks of option values shared by the commands, in the words their errors use.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A number from min to max. Text that is no number at all is said to be none ("not a number:
// abc"), rather than out of range; an empty value, as `1,,2` gives in a list, is refused.
template <typename T>
CLI::Validator number_in(T min, T max) {
    CLI::Range range(min, max);
    return CLI::Validator(
        [range](std::string &text) -> std::string {
            if (text.empty()) return "an empty value in the list";
            char *end = nullptr;
            (void)std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0') return "not a number: " + text;
            return range(text);
        },
        range.get_description());
}

// Comma-separated values, each checked by `each`. CLI11's own splitting drops empty values,
// which would let `1,,2` through as `1,2`.
inline CLI::Validator list_of(const CLI::Validator &each) {
    return CLI::Validator(
        [each](std::string &text) -> std::string {
            for (size_t at = 0;;) {
                const size_t comma = text.find(',', at);
                std::string value =
                    text.substr(at, comma == std::string::npos ? comma : comma - at);
                std::string why = each(value);
                if (!why.empty() || comma == std::string::npos) return why;
                at = comma + 1;
            }
        },
        each.get_description() + ",...");
}

// The numbers of lists list_of(number_in(...)) has passed, in order.
template <typename T>
std::vector<T> numbers_of(const std::vector<std::string> &lists) {
    std::vector<T> out;
    for (const std::string &list : lists)
        for (size_t at = 0; at <= list.size();) {
            size_t comma = std::min(list.find(',', at), list.size());
            T n{};
            std::from_chars(list.data() + at, list.data() + comma, n);
            out.push_back(n);
            at = comma + 1;
        }
    return out;
}
