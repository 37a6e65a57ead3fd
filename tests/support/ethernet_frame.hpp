// SPDX-License-Identifier: BSD-3-Clause
// An Ethernet frame around a body, for tests that feed records to the capture tools.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

// Destination dst0:00:00:00:00:02 (dst0 1 or 0xff for multicast, broadcast), source
// 02:00:00:00:00:01, the Ethernet type, then the body.
inline std::vector<uint8_t> ethernet_frame(uint8_t dst0, uint16_t type,
                                           const std::vector<uint8_t> &body) {
    std::vector<uint8_t> f(14 + body.size());
    const uint8_t header[14] = {dst0,         0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, uint8_t(type >> 8),
                                uint8_t(type)};
    std::copy(std::begin(header), std::end(header), f.begin());
    std::copy(body.begin(), body.end(), f.begin() + 14);
    return f;
}
