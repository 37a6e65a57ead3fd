// SPDX-License-Identifier: BSD-3-Clause
// Network devices, protocol-handler registration, the receive entry and netif_rx.
//
// The receive entry, netif_receive_skb, is what a driver calls for each received frame: it hands
// the frame to every handler registered for the frame's Ethernet type whose device is null or
// the frame's device. Handlers may run on several threads at once; dev_remove_pack returns only
// when no call of the removed handler is running and none can begin. The receive entry takes
// no lock: dev_remove_pack waits for the calls that began before it unlinked the record, not
// for later ones, so a steady stream of frames cannot hold it up.
//
// netif_rx hands a rebuilt packet to whatever the host program put behind it (a test's recorder,
// a capture writer, a tap device): the rx sink, which owns the buffer from then on.
#pragma once

#include <cstring>

#include "platform/ethernet.hpp"
#include "platform/skbuff.hpp"

namespace aggr::platform {

struct net_device {
    unsigned short type;               // ARPHRD_ETHER for Ethernet
    char name[16];                     // interface name, NUL-terminated
    unsigned char dev_addr[ETH_ALEN];  // hardware address
    int ifindex;
};

struct packet_type;
using packet_handler = int (*)(sk_buff *skb, net_device *dev, packet_type *pt,
                               net_device *orig_dev);

struct packet_type {
    uint16_t type;        // Ethernet type, network byte order
    net_device *dev;      // null: frames from every device
    packet_handler func;  // called once per matching frame, with one reference to free
    void *af_packet_priv;
    packet_type *next;  // registry linkage, owned by the platform
};

// For a buffer whose data starts with a 14-byte Ethernet header: marks the MAC header, takes
// the 14 bytes off the front, sets skb->dev and classes the frame into skb->pkt_type by its
// destination (broadcast, multicast, this device's address or another host's), as a driver's
// receive path does. Returns the Ethernet type in network byte order.
// Inline: the receive path makes this call for every packet it rebuilds.
inline uint16_t eth_type_trans(sk_buff *skb, net_device *dev) {
    skb->dev = dev;
    skb->mac_header = skb->data;
    const unsigned char *dest = skb->data;
    skb_pull(skb, ETH_HLEN);

    static constexpr unsigned char broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (dest[0] & 0x01)
        skb->pkt_type =
            std::memcmp(dest, broadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    else if (std::memcmp(dest, dev->dev_addr, ETH_ALEN) != 0)
        skb->pkt_type = PACKET_OTHERHOST;
    else
        skb->pkt_type = PACKET_HOST;

    uint16_t type_be;
    std::memcpy(&type_be, skb->mac_header + 2 * ETH_ALEN, sizeof type_be);
    return type_be;
}

// Registers pt; from the return on, func is called for every matching frame.
void dev_add_pack(packet_type *pt);
// Unregisters pt; on return no call of pt->func runs or can begin, but for one the calling
// thread itself is inside (a handler that removes a record returns to the receive entry).
void dev_remove_pack(packet_type *pt);

// The receive entry. REQUIRES: the driver has run eth_type_trans (skb->data is past the
// Ethernet header, mac_header, protocol, dev and pkt_type are set). Consumes the caller's
// reference. Returns the number of handlers the frame was given to.
int netif_receive_skb(sk_buff *skb);

// Hands a buffer to the rx sink, which owns it from then on. Without a sink the buffer is freed.
int netif_rx(sk_buff *skb);

// The rx sink. It is given each buffer passed to netif_rx and must free it or keep it.
using rx_sink_fn = void (*)(sk_buff *skb, void *user);
void netif_rx_set_sink(rx_sink_fn fn, void *user);

// Observers of registration: the live link opens a packet socket per registered type. Called
// with no lock of the registry held, after the registration took effect (added) or after
// it was removed and its last call finished (removed).
struct pack_observer {
    void (*added)(packet_type *pt, void *user);
    void (*removed)(packet_type *pt, void *user);
    void *user;
};
void dev_pack_set_observer(const pack_observer *observer);

}  // namespace aggr::platform
