// SPDX-License-Identifier: BSD-3-Clause
#include "platform/ethernet.hpp"

#include <cstring>

#include "platform/netdevice.hpp"
#include "platform/skbuff.hpp"

namespace aggr::platform {

uint16_t eth_type_trans(sk_buff *skb, net_device *dev) {
    skb->dev = dev;
    // Both pointers are taken before the pull, which moves data past the 14 header bytes.
    skb->mac_header = skb->data;
    const unsigned char *dest = skb->data;
    skb_pull(skb, ETH_HLEN);

    static const unsigned char broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The low bit of the first octet marks a group address; broadcast is its all-ones case.
    if (dest[0] & 0x01)
        skb->pkt_type =
            std::memcmp(dest, broadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    else if (std::memcmp(dest, dev->dev_addr, ETH_ALEN) != 0)
        skb->pkt_type = PACKET_OTHERHOST;
    else
        skb->pkt_type = PACKET_HOST;

    // The type stays in network order: a little-endian host gets 0x0800 back as 0x0008.
    uint16_t type_be;
    std::memcpy(&type_be, skb->mac_header + 2 * ETH_ALEN, sizeof type_be);
    return type_be;
}

}  // namespace aggr::platform
