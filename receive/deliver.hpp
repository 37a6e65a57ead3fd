// SPDX-License-Identifier: BSD-3-Clause
// What the handlers share: the source checks, the rebuilt buffer's set-up, and delivery.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/netdevice.hpp"

// Headroom and slack of a rebuilt packet buffer: allocated for L + 32 bytes, 18 reserved, then
// a 14-byte Ethernet header and the L packet bytes.
constexpr unsigned DEAGR_HEADROOM = 18;
constexpr unsigned DEAGR_EXTRA = 32;

// Counts and logs (rate limited) why the frame may not be split; returns false.
bool deagr_refuse_source(const aggr::platform::sk_buff *frame,
                         const aggr::platform::net_device *dev);

// True when the frame may be split: it came from an Ethernet device and is addressed to this
// host. Otherwise logs why (rate limited) and returns false. Inline: asked for every frame.
inline bool deagr_check_source(const aggr::platform::sk_buff *frame,
                               const aggr::platform::net_device *dev) {
    if (dev->type == ARPHRD_ETHER && frame->pkt_type == PACKET_HOST) return true;
    return deagr_refuse_source(frame, dev);
}

// Counts and logs (rate limited) "deagr: failed to allocate packet"; returns null.
aggr::platform::sk_buff *deagr_alloc_failed();

// A buffer for a packet of total length len, holding the Ethernet header (the frame's two
// addresses, unswapped, and `type`: 0x0800 but for the 0x88B5 handler's IPv6 packets and
// other frames) and len appended bytes not yet written; or null after logging "deagr: failed
// to allocate packet" (rate limited). Inline, as deagr_deliver: both are made for every
// packet.
inline aggr::platform::sk_buff *deagr_alloc_packet(const aggr::platform::sk_buff *frame,
                                                   uint32_t len, uint16_t type = ETH_P_IP) {
    using namespace aggr::platform;
    sk_buff *skb = alloc_skb_put(len + DEAGR_EXTRA, DEAGR_HEADROOM, ETH_HLEN + len, GFP_ATOMIC);
    if (skb == nullptr) return deagr_alloc_failed();
    unsigned char *eth = skb->data;
    // Destination then source, as received, not swapped.
    std::memcpy(eth, frame->mac_header, 2 * ETH_ALEN);
    eth[2 * ETH_ALEN] = uint8_t(type >> 8);
    eth[2 * ETH_ALEN + 1] = uint8_t(type & 0xFF);
    return skb;
}

// Counts trailing_bytes when any of the len bytes a walk stopped before is not zero (zero
// bytes are the padding of a frame shorter than the Ethernet minimum).
void deagr_count_trailing(const uint8_t *rest, uint32_t len);

// Hands a rebuilt buffer to the protocol input (IPv4, IPv6, ARP, ... by its type): sets dev, the
// protocol from eth_type_trans, and calls netif_rx. The caller counts packet_delivered, once per
// frame for all it delivered.
inline void deagr_deliver(aggr::platform::sk_buff *skb, aggr::platform::net_device *dev) {
    skb->dev = dev;
    skb->protocol = aggr::platform::eth_type_trans(skb, dev);
    aggr::platform::netif_rx(skb);
}
