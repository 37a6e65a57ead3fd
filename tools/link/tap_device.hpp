// SPDX-License-Identifier: BSD-3-Clause
// The tap device through which the host's IPv4 stack uses the link.
#pragma once

#include <string>

#include "platform/ethernet.hpp"
#include "tools/link/fd.hpp"

// Creates the tap `name` with hardware address mac, ARP off, the given MTU and a queue of
// queue_len packets (the host's packets wait there for the link, and are dropped there when it
// is full), and brings it up. Reads and writes are whole Ethernet frames; reads do not block.
// The device lives as long as the object: it is not persistent, so closing the descriptor
// removes it. Throws on failure.
class tap_device {
  public:
    tap_device(const std::string &name, const unsigned char mac[ETH_ALEN], unsigned int mtu,
               unsigned int queue_len);
    int fd() const { return fd_.get(); }
    const std::string &name() const { return name_; }

  private:
    unique_fd fd_;
    std::string name_;
};
