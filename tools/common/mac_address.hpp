// SPDX-License-Identifier: BSD-3-Clause
// Ethernet addresses as the commands take them on their command lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

using mac_address = std::array<uint8_t, 6>;

// Parses "02:00:00:00:00:01"; nullopt when the text is not six hex bytes.
std::optional<mac_address> parse_mac(const std::string &text);
