// SPDX-License-Identifier: BSD-3-Clause
// What the link checks and sets up around its data path: the device it runs over, and the
// tap's IPv4 and IPv6 addresses and routes (set by the link itself, so that a restart, which
// makes a new tap, brings them back).
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/link/transport/link_device.hpp"

using ipv6_address = std::array<uint8_t, 16>;  // network byte order

struct ip_prefix {
    int family = AF_INET;  // AF_INET or AF_INET6
    uint32_t address = 0;  // AF_INET: host byte order
    ipv6_address address6{};
    unsigned int length = 0;
};

// Parses "a.b.c.d/n" strictly: four decimal octets of at most 255 without leading zeros, and a
// prefix length of 0 to 32, nothing before or after. Returns an empty text, or why the text is
// not such a prefix.
std::string parse_ipv4_prefix(std::string_view text, ip_prefix &out);

// Parses an IPv6 prefix, "2001:db8::1/64", strictly: an address as inet_pton reads it (no zone,
// no blanks) and a prefix length of 0 to 128 without leading zeros. Returns an empty text, or
// why the text is not such a prefix.
std::string parse_ipv6_prefix(std::string_view text, ip_prefix &out);

// An IPv6 prefix when the text holds a colon, else an IPv4 one.
std::string parse_ip_prefix(std::string_view text, ip_prefix &out);

// Why p cannot be an address of the tap, or an empty text. IPv4: prefix length 0, an address of
// this-network, loopback, multicast or reserved space, or the network's own or broadcast
// address. IPv6: prefix length 0, the unspecified or loopback address, multicast, an IPv4-mapped
// address, or the subnet's own address (its subnet-router anycast address).
std::string tap_address_problem(const ip_prefix &p);

// Why p cannot be a route's destination (bits set past the prefix length), or an empty text.
std::string route_problem(const ip_prefix &p);

std::string format_prefix(const ip_prefix &p);

// The IPv6 link-local address a device of hardware address mac has by EUI-64: fe80::/64 and
// the address with the universal/local bit flipped and ff:fe in its middle.
ipv6_address link_local_of(const unsigned char mac[6]);

// What keeps the device from carrying the link's frames, or an empty text: it must be an
// Ethernet device (ARPHRD_ETHER), up, with an MTU of at least max_size (the frame's record
// bytes; the MTU does not count the Ethernet header).
std::string link_device_problem(const std::string &name, unsigned int hardware_type,
                                unsigned int flags, unsigned int mtu, uint32_t max_size);

// Throws with link_device_problem's text when the device cannot carry the link; logs a warning
// when it has no carrier yet (frames wait until it has).
void check_link_device(const link_device &link, uint32_t max_size);

// Gives the interface the addresses, then adds a route through it to each destination, over
// rtnetlink. The interface must be up. IPv4 routes are on the link (the peer answers ARP for
// what it routes on: tap_device); IPv6 routes go through the IPv6 address at gateway when it is
// given, so that the stack resolves one neighbour, the peer, for every destination behind it,
// and are on the link otherwise. Throws on the first that the kernel refuses, naming it.
void configure_addresses(const std::string &ifname, const std::vector<ip_prefix> &addresses,
                         const std::vector<ip_prefix> &routes,
                         const ipv6_address *gateway = nullptr);

// What a reload changes of the interface's addresses and routes.
struct address_changes {
    std::vector<ip_prefix> added_addresses, removed_addresses;
    std::vector<ip_prefix> added_routes, removed_routes;  // through the interface, as above
};

// Applies changes over rtnetlink: removes the routes and addresses first (one already gone
// counts as removed), then adds the addresses and the routes, as configure_addresses adds
// them: IPv6 routes removed through old_gateway, added through new_gateway (on the link where
// null). Nothing else of the interface is touched. When the kernel refuses a step, undoes the
// steps before it and throws, naming the prefix and the kernel's reason.
void change_addresses(const std::string &ifname, const address_changes &changes,
                      const ipv6_address *old_gateway = nullptr,
                      const ipv6_address *new_gateway = nullptr);
