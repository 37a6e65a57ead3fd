// SPDX-License-Identifier: BSD-3-Clause
#include "tools/common/mac_address.hpp"

std::optional<mac_address> parse_mac(const std::string &text) {
    // Exactly "xx:xx:xx:xx:xx:xx": no sign, space or 0x that a scanf conversion would let in.
    constexpr size_t TEXT_LEN = 17;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() != TEXT_LEN) return std::nullopt;
    mac_address mac{};
    for (size_t i = 0; i < mac.size(); ++i) {
        const char *p = text.data() + 3 * i;
        int hi = hex(p[0]), lo = hex(p[1]);
        if (hi < 0 || lo < 0 || (i + 1 < mac.size() && p[2] != ':')) return std::nullopt;
        mac[i] = uint8_t(hi << 4 | lo);
    }
    return mac;
}
