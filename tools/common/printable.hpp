// SPDX-License-Identifier: BSD-3-Clause
// Text taken from a file, the wire or the command line, made safe to print on a terminal or
// into a log: nothing in it can move the cursor, change colours, end the line or cut the
// message short.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// text with every control character (C0, DEL, and C1 as UTF-8 encodes it), and every byte
// that is not part of well-formed UTF-8, written as \xHH; the rest, backslashes included, as
// it is. So printable(printable(t)) == printable(t): text escaped where it was read and again
// where it is printed comes out escaped once.
inline std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](uint8_t byte) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(byte));
        out += buf;
    };
    for (size_t i = 0; i < text.size();) {
        const auto b = uint8_t(text[i]);
        if (b >= 0x20 && b < 0x7f) {
            out += char(b);
            ++i;
            continue;
        }
        // A multi-byte UTF-8 sequence: its length from the lead byte, the bounds of its second
        // byte from RFC 3629's table (no overlong forms, surrogates or code points past
        // U+10FFFF), then continuation bytes.
        size_t n = 0;
        uint8_t low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        bool whole = n > 0 && text.size() - i >= n;
        for (size_t k = 1; whole && k < n; ++k) {
            const auto c = uint8_t(text[i + k]);
            whole = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        }
        // U+0080..U+009F are controls too: a terminal may take U+009B as CSI.
        if (whole && !(b == 0xC2 && uint8_t(text[i + 1]) <= 0x9F)) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            escape(b);
            ++i;
        }
    }
    return out;
}

// Lines of text, each made printable: the line ends stay, so that a table keeps its rows.
inline std::string printable_lines(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        out += printable(text.substr(at, end - at));
        if (end < text.size()) out += '\n';
        at = end + 1;
    }
    return out;
}
