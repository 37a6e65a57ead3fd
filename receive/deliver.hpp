// SPDX-License-Identifier: BSD-3-Clause
// What the handlers share: the source checks, the rebuilt buffer's set-up, and delivery.
#pragma once

#include <cstdint>
#include <cstring>

#include "codec/ip_frame.hpp"
#include "platform/netdevice.hpp"
#include "receive/counters.hpp"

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

// The handlers' writer for the frame walk (receive/walk.hpp): a buffer per packet from
// deagr_alloc_packet, each delivered when the walk is done with it; a refused record counted
// and its buffer freed. Counts what it delivered, and of those the IPv6 packets.
struct deagr_writer {
    const aggr::platform::sk_buff *frame;
    aggr::platform::net_device *dev;
    uint64_t delivered = 0;
    uint64_t ipv6 = 0;

    aggr::platform::sk_buff *buffer(uint32_t len, uint16_t type) {
        return deagr_alloc_packet(frame, len, type);
    }
    void found(aggr::platform::sk_buff *, uint32_t, uint32_t, uint16_t type, const void *) {
        if (type == ETH_P_IPV6_TYPE) ++ipv6;
    }
    void done(aggr::platform::sk_buff *skb) {
        deagr_deliver(skb, dev);
        ++delivered;
    }
    void refused(aggr::platform::sk_buff *skb, uint32_t, const void *) {
        deagr_count(deagr_event::decode_failure);
        aggr::platform::kfree_skb(skb);
    }
};
