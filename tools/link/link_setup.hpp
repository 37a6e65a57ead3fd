// SPDX-License-Identifier: BSD-3-Clause
// What the link checks and sets up around its data path: the device it runs over, and the
// tap's IPv4 addresses and routes (set by the link itself, so that a restart, which makes a new
// tap, brings them back).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/link/link_device.hpp"

struct ipv4_prefix {
    uint32_t address = 0;  // host byte order
    unsigned int length = 0;
};

// Parses "a.b.c.d/n" strictly: four decimal octets of at most 255 without leading zeros, and a
// prefix length of 0 to 32, nothing before or after. Returns an empty text, or why the text is
// not such a prefix.
std::string parse_ipv4_prefix(std::string_view text, ipv4_prefix &out);

// Why p cannot be an address of the tap (prefix length 0, an address of this-network, loopback,
// multicast or reserved space, or the network's own or broadcast address), or an empty text.
std::string tap_address_problem(const ipv4_prefix &p);

// Why p cannot be a route's destination (bits set past the prefix length), or an empty text.
std::string route_problem(const ipv4_prefix &p);

std::string format_prefix(const ipv4_prefix &p);

// What keeps the device from carrying the link's frames, or an empty text: it must be an
// Ethernet device (ARPHRD_ETHER), up, with an MTU of at least max_size (the frame's record
// bytes; the MTU does not count the Ethernet header).
std::string link_device_problem(const std::string &name, unsigned int hardware_type,
                                unsigned int flags, unsigned int mtu, uint32_t max_size);

// Throws with link_device_problem's text when the device cannot carry the link; logs a warning
// when it has no carrier yet (frames wait until it has).
void check_link_device(const link_device &link, uint32_t max_size);

// Gives the interface the addresses, then adds a route through it to each destination, over
// rtnetlink. The interface must be up. Throws on the first that the kernel refuses, naming it.
void configure_addresses(const std::string &ifname, const std::vector<ipv4_prefix> &addresses,
                         const std::vector<ipv4_prefix> &routes);
