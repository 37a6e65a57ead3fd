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
        ip_prefix p{};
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

ip_prefix prefix(const char *text) {
    ip_prefix p{};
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

TEST(LinkSetup, ParsesIPv6PrefixesStrictlyAndFormatsThemShort) {
    const std::pair<const char *, const char *> cases[] = {
        // text, as formatted (nullptr: refused)
        {"2001:db8::1/64", "2001:db8::1/64"},
        {"2001:DB8:0:0:0:0:0:1/128", "2001:db8::1/128"},
        {"::/0", "::/0"},
        {"fe80::1/64", "fe80::1/64"},
        {"2001:db8::1", nullptr},      // no prefix length
        {"2001:db8::1/", nullptr},     // empty length
        {"2001:db8::1/129", nullptr},  // length out of range
        {"2001:db8::1/064", nullptr},  // leading zero
        {"2001:db8::1/+64", nullptr},
        {"2001:db8::1%eth0/64", nullptr},  // a zone
        {"2001:db8:::1/64", nullptr},
        {"2001:db8::1::2/64", nullptr},
        {"2001:db8::12345/64", nullptr},
        {" 2001:db8::1/64", nullptr},
        {"2001:db8::1/64 ", nullptr},
        {"2001:db8::g/64", nullptr},
        {":/64", nullptr},
    };
    for (auto [text, formatted] : cases) {
        ip_prefix p{};
        std::string why = parse_ip_prefix(text, p);
        EXPECT_EQ(why.empty(), formatted != nullptr) << "'" << text << "': " << why;
        if (formatted == nullptr) {
            EXPECT_NE(why.find(text), std::string::npos) << "the reason names the text";
            continue;
        }
        EXPECT_EQ(p.family, AF_INET6) << text;
        EXPECT_EQ(format_prefix(p), formatted);
    }
    // An IPv4 text stays IPv4, and an IPv4 prefix parsed into a reused one is no IPv6 one.
    ip_prefix p{};
    ASSERT_EQ(parse_ip_prefix("2001:db8::1/64", p), "");
    ASSERT_EQ(parse_ip_prefix("192.0.2.1/24", p), "");
    EXPECT_EQ(p.family, AF_INET);
    EXPECT_EQ(format_prefix(p), "192.0.2.1/24");
}

ip_prefix prefix6(const char *text) {
    ip_prefix p{};
    EXPECT_EQ(parse_ip_prefix(text, p), "") << text;
    return p;
}

TEST(LinkSetup, IPv6TapAddressesMustBeHostAddresses) {
    const std::pair<const char *, bool> cases[] = {
        {"2001:db8::1/64", true},
        {"2001:db8::/127", true},  // a point-to-point pair: no anycast address of its own
        {"2001:db8::/128", true},
        {"fe80::2/64", true},
        {"2001:db8::/64", false},  // the subnet's own address
        {"2001:db8:0:2::/63", false},
        {"2001:db8::1/0", false},
        {"::/128", false},
        {"::1/128", false},
        {"ff02::1/64", false},
        {"::ffff:192.0.2.1/96", false},
    };
    for (auto [text, ok] : cases) EXPECT_EQ(tap_address_problem(prefix6(text)).empty(), ok) << text;
}

TEST(LinkSetup, IPv6RouteDestinationsHaveNoBitsPastTheirLength) {
    EXPECT_EQ(route_problem(prefix6("2001:db8:1::/48")), "");
    EXPECT_EQ(route_problem(prefix6("::/0")), "");
    EXPECT_EQ(route_problem(prefix6("2001:db8::1/128")), "");
    EXPECT_EQ(route_problem(prefix6("2001:db8:1:8000::/49")), "");
    std::string why = route_problem(prefix6("2001:db8:1:4000::/49"));
    EXPECT_NE(why.find("the network is 2001:db8:1::/49"), std::string::npos) << why;
    EXPECT_NE(route_problem(prefix6("2001:db8::1/127")), "");
}

TEST(LinkSetup, LinkLocalAddressIsTheEui64OfTheHardwareAddress) {
    const unsigned char mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    ip_prefix p{};
    p.family = AF_INET6;
    p.address6 = link_local_of(mac);
    p.length = 64;
    // The universal/local bit flipped, ff:fe in the middle: what the kernel makes (eui64 mode).
    EXPECT_EQ(format_prefix(p), "fe80::5eff:fe10:2030/64");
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
