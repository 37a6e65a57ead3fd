// SPDX-License-Identifier: BSD-3-Clause
// The Ethernet device the link runs over, and its packet sockets.
#pragma once

#include <cstdint>
#include <string>

#include "platform/netdevice.hpp"
#include "tools/link/fd.hpp"

struct link_device {
    aggr::platform::net_device
        dev;           // name, ifindex, hardware address and ARPHRD type, for the handlers
    unsigned int mtu;  // largest frame payload the device carries
};

// Looks the device up by name. Throws when it does not exist or cannot be read.
link_device open_link_device(const std::string &name);

// A packet socket bound to the device that receives frames of Ethernet type `type` (host order)
// and never the host's own outgoing frames. Throws on failure.
unique_fd open_rx_socket(const link_device &link, uint16_t type);

// Joins rx to a load-balancing fanout group, so that each frame goes to one socket of the group.
// A negative group_id makes a new group with an id of the kernel's choice (0 is a valid id).
// Returns the group's id.
int join_fanout(int rx, int group_id);

// A packet socket bound to the device for sending whole Ethernet frames; it receives nothing.
unique_fd open_tx_socket(const link_device &link);
