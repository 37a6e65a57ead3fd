// SPDX-License-Identifier: BSD-3-Clause
// What the link accepts as the tap's addresses and routes, and the device checks at start-up.
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>

#include "tools/link/link_setup.hpp"

namespace {

struct prefix_case {
    const char *text;
    bool parses;
    uint32_t address = 0;
    unsigned int length = 0;
};

TEST(LinkSetup, ParsesOnlyStrictDottedDecimalWithPrefixLength) {
    const prefix_case cases[] = {
        {"192.0.2.1/24", true, 0xc0000201, 24},
        {"0.0.0.0/0", true, 0, 0},
        {"255.255.255.255/32", true, 0xffffffff, 32},
        {"198.51.100.0/24", true, 0xc6336400, 24},
        {"192.0.2.1", false},      // no prefix length
        {"192.0.2.1/", false},     // empty length
        {"192.0.2.1/33", false},   // length out of range
        {"192.0.2.1/024", false},  // leading zero in the length
        {"192.0.2.1/-1", false},
        {"192.0.2.1/+8", false},
        {"192.0.2.01/24", false},  // leading zero: octal to inet_aton
        {"192.0.2.256/24", false},
        {"192.0.2/24", false},  // three octets
        {"192.0.2.1.5/24", false},
        {"192.0.2.1 /24", false},
        {" 192.0.2.1/24", false},
        {"192.0.2.1/24 ", false},
        {"192.0.2.1/24/8", false},
        {"192.0..1/24", false},
        {"0x7f.0.0.1/8", false},
        {"1000.0.0.1/8", false},
        {"", false},
    };
    for (const prefix_case &c : cases) {
        ipv4_prefix p{};
        std::string why = parse_ipv4_prefix(c.text, p);
        EXPECT_EQ(why.empty(), c.parses) << "'" << c.text << "': " << why;
        if (!c.parses) {
            EXPECT_NE(why.find(c.text), std::string::npos) << "the reason names the text";
            continue;
        }
        EXPECT_EQ(p.address, c.address) << c.text;
        EXPECT_EQ(p.length, c.length) << c.text;
        EXPECT_EQ(format_prefix(p), c.text);
    }
}

ipv4_prefix prefix(const char *text) {
    ipv4_prefix p{};
    EXPECT_EQ(parse_ipv4_prefix(text, p), "") << text;
    return p;
}

TEST(LinkSetup, TapAddressesMustBeHostAddresses) {
    const std::pair<const char *, bool> cases[] = {
        {"192.0.2.1/24", true},    {"192.0.2.254/24", true}, {"198.51.100.7/32", true},
        {"192.0.2.0/31", true},  // a point-to-point pair has no network address of its own
        {"192.0.2.1/31", true},    {"192.0.2.0/24", false},  // the network itself
        {"192.0.2.255/24", false},                           // its broadcast address
        {"192.0.2.1/0", false},    {"0.1.2.3/8", false},     {"127.0.0.2/8", false},
        {"224.0.0.5/24", false},   {"240.0.0.1/8", false},
    };
    for (auto [text, ok] : cases) EXPECT_EQ(tap_address_problem(prefix(text)).empty(), ok) << text;
}

TEST(LinkSetup, RouteDestinationsHaveNoBitsPastTheirLength) {
    EXPECT_EQ(route_problem(prefix("198.51.100.0/24")), "");
    EXPECT_EQ(route_problem(prefix("0.0.0.0/0")), "");
    EXPECT_EQ(route_problem(prefix("198.51.100.7/32")), "");
    EXPECT_EQ(route_problem(prefix("198.51.100.128/25")), "");
    std::string why = route_problem(prefix("198.51.100.1/24"));
    EXPECT_NE(why.find("the network is 198.51.100.0/24"), std::string::npos) << why;
    EXPECT_NE(route_problem(prefix("10.0.0.0/0")), "");
}

TEST(LinkSetup, DeviceProblemsNameTheDeviceAndTheCause) {
    struct device_case {
        unsigned int type, flags, mtu;
        uint32_t max_size;
        const char *says;  // nullptr: no problem
    };
    const device_case cases[] = {
        {ARPHRD_ETHER, IFF_UP | IFF_RUNNING, 1500, 1500, nullptr},
        {ARPHRD_ETHER, IFF_UP, 9000, 1500, nullptr},  // no carrier yet: a warning, not an error
        {ARPHRD_ETHER, IFF_UP, 1499, 1500, "eth9 has MTU 1499, less than --max-size 1500"},
        {ARPHRD_ETHER, 0, 1500, 1500, "eth9 is down"},
        {ARPHRD_LOOPBACK, IFF_UP, 65536, 1500, "eth9 is not an Ethernet device"},
        {ARPHRD_NONE, IFF_UP, 1500, 1500, "eth9 is not an Ethernet device"},
    };
    for (const device_case &c : cases) {
        std::string why = link_device_problem("eth9", c.type, c.flags, c.mtu, c.max_size);
        if (c.says == nullptr)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos);
    }
}

}  // namespace
