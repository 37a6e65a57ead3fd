// SPDX-License-Identifier: BSD-3-Clause
// Ethernet and packet-type constants.
//
// The values are Linux's own; they are defined only where a system header has not already
// defined them, so this header and the system's socket headers can meet in one file.
#pragma once

#include <bit>

#include "platform/types.hpp"

namespace aggr::platform {

#ifndef ETH_ALEN
#define ETH_ALEN 6
#endif
#ifndef ETH_HLEN
#define ETH_HLEN 14
#endif
#ifndef ETH_P_IP
#define ETH_P_IP 0x0800
#endif
#ifndef ARPHRD_ETHER
#define ARPHRD_ETHER 1
#endif

// How the receiving device classed a frame (sk_buff::pkt_type).
#ifndef PACKET_HOST
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#endif

constexpr uint16_t host_to_be16(uint16_t v) {
    if constexpr (std::endian::native == std::endian::big) return v;
    return uint16_t((v >> 8) | (v << 8));
}
constexpr uint16_t be16_to_host(uint16_t v) {
    return host_to_be16(v);
}

// eth_type_trans is in platform/netdevice.hpp, with net_device.

}  // namespace aggr::platform
