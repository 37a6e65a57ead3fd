// SPDX-License-Identifier: BSD-3-Clause
// What stats says about a packet that came back different, and what a frame takes on the wire.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tools/stats.hpp"

namespace {

using bytes = std::vector<uint8_t>;

// A TCP segment (flags as given) and a UDP datagram, each with 4 payload bytes.
bytes tcp_segment(uint8_t flags) {
    bytes p(44, 0);
    p[0] = 0x45;
    p[3] = 44;
    p[9] = 6;
    p[20 + 12] = 0x50;
    p[20 + 13] = flags;
    return p;
}
bytes udp_datagram() {
    bytes p(32, 0);
    p[0] = 0x45;
    p[3] = 32;
    p[9] = 17;
    return p;
}

struct reason_case {
    const char *name;
    bytes original;
    std::function<void(bytes &)> change;
    std::string reason;
};

TEST(DifferenceReason, NamesTheFieldsTheFormatRebuilds) {
    const reason_case cases[] = {
        {"identical", udp_datagram(), [](bytes &) {}, ""},
        {"IPv4 checksum", udp_datagram(), [](bytes &p) { p[11] ^= 1; }, "IPv4 checksum recomputed"},
        {"UDP checksum 0 filled", udp_datagram(), [](bytes &p) { p[26] = 0x12; },
         "UDP checksum recomputed"},
        {"TCP checksum", tcp_segment(0x18), [](bytes &p) { p[37] = 7; }, "TCP checksum recomputed"},
        {"ack without ACK", tcp_segment(0x02), [](bytes &p) { p[28] = 1; },
         "acknowledgement without ACK zeroed"},
        {"ack with ACK", tcp_segment(0x10), [](bytes &p) { p[28] = 1; }, "other bytes"},
        {"urgent without URG", tcp_segment(0x10), [](bytes &p) { p[39] = 1; },
         "urgent pointer without URG zeroed"},
        {"urgent with URG", tcp_segment(0x30), [](bytes &p) { p[39] = 1; }, "other bytes"},
        {"two rebuilt fields", tcp_segment(0x02),
         [](bytes &p) {
             p[10] = 1;
             p[29] = 1;
         },
         "IPv4 checksum recomputed, acknowledgement without ACK zeroed"},
        {"payload byte", udp_datagram(), [](bytes &p) { p[31] = 1; }, "other bytes"},
        {"length", udp_datagram(), [](bytes &p) { p.pop_back(); }, "length differs"},
    };
    for (const auto &c : cases) {
        bytes rebuilt = c.original;
        c.change(rebuilt);
        EXPECT_EQ(difference_reason(c.original, rebuilt), c.reason) << c.name;
    }
}

TEST(WireBytes, ShortFramesArePaddedTo60) {
    EXPECT_EQ(wire_bytes(14), 84u);
    EXPECT_EQ(wire_bytes(60), 84u);
    EXPECT_EQ(wire_bytes(61), 85u);
    EXPECT_EQ(wire_bytes(1514), 1538u);
}

}  // namespace
