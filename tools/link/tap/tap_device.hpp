// SPDX-License-Identifier: BSD-3-Clause
// The tap device through which the host's stack uses the link.
#pragma once

#include <string>
#include <vector>

#include "platform/ethernet.hpp"
#include "tools/link/fd.hpp"

// Creates the tap `name` with hardware address mac, the given MTU and a queue of queue_len
// packets (the host's packets wait there for the link, and are dropped there when it is full),
// and brings it up. Reads and writes are whole Ethernet frames; reads do not block. The device
// lives as long as the object: it is not persistent, so closing the descriptor removes it.
// Throws on failure.
//
// With ipv6_mtu > 0 the tap is the Ethernet a router expects: ARP on (proxy ARP too, for the
// peer's on-link routes), and IPv6 with that MTU (a kind-1 frame spends two bytes of the
// link's frame on its kind) and a link-local address made from mac by EUI-64 whatever the
// host's default, so that each end of the link knows the other's (link_local_of), and no
// duplicate address detection (its one neighbour is the peer), so that its addresses are
// usable as soon as they are set. With 0, for a
// peer that takes IPv4 alone, ARP is off: the stack then sends every frame at once, and the link
// addresses it to the peer.
//
// With offload, every read and write starts with a struct virtio_net_hdr (IFF_VNET_HDR), and
// the host's stack may hand over packets with the TCP or UDP checksum unfinished and TCP
// super-packets of up to 64 KB to be cut, IPv4 and IPv6 (TUN_F_CSUM, TUN_F_TSO4, TUN_F_TSO6,
// TUN_F_TSO_ECN), and takes
// super-packets written into it: the stack then runs once per super-packet, not per segment.
//
// With more than one queue (IFF_MULTI_QUEUE) the host's packets are spread over the queues by
// flow (tap_steering), each read through its own descriptor; any descriptor may be written.
// queue_len is then shared out among the queues.
class tap_device {
  public:
    tap_device(const std::string &name, const unsigned char mac[ETH_ALEN], unsigned int mtu,
               unsigned int queue_len, bool offload, unsigned int queues = 1,
               unsigned int ipv6_mtu = 0);
    int fd() const { return fds_.front().get(); }
    // The descriptor of queue i, i < queues().
    int fd(unsigned int i) const { return fds_[i].get(); }
    unsigned int queues() const { return unsigned(fds_.size()); }
    const std::string &name() const { return name_; }
    bool offload() const { return offload_; }

  private:
    std::vector<unique_fd> fds_;
    std::string name_;
    bool offload_;
};
