// SPDX-License-Identifier: BSD-3-Clause
// Test support: the sender's last step and the receiver's first. Canonical packets are what the
// receive module rebuilds from a record (checksums recomputed, the fields a record does not carry
// as the receiver rebuilds them); built frames are addressed to a device and pushed through the
// receive entry. Free of any test framework.
#pragma once

#include <cstring>
#include <vector>

#include "codec/codec.hpp"
#include "platform/netdevice.hpp"

using namespace aggr::platform;

// Rewrites a packet whose header fields lie within its bytes into the form in which the
// receiver rebuilds it from a record: valid IPv4 header checksum and, for a TCP or UDP packet
// that is no fragment and holds its whole transport header, acknowledgement number and urgent
// pointer 0 without their bits, the UDP length from the total length and a valid TCP or UDP
// checksum (a UDP sum of 0 as 0xFFFF). Anything else is left as it is.
inline void canonicalise_packet(uint8_t *p, uint32_t held) {
    if (held < IP_MIN_LEN) return;
    const uint32_t tot = load_be16(p + IP_OFF_TOTLEN);
    const uint32_t h = ip_header_len(p);
    if (tot > held || h < IPV4_BASE_HDR || tot < h) return;
    set_ip_checksum(p);
    if (is_ipv4_fragment(p) || tot < header_length(p)) return;
    uint8_t *th = p + h;
    if (p[IP_OFF_PROTO] == IPPROTO_TCP_NUM) {
        if (!(th[TCP_OFF_FLAGS + 1] & TCP_FLAG_ACK)) store_be32(th + TCP_OFF_ACK, 0);
        if (!(th[TCP_OFF_FLAGS + 1] & TCP_FLAG_URG)) store_be16(th + TCP_OFF_URG, 0);
        store_be16(th + TCP_OFF_CSUM, 0);
        store_be16(th + TCP_OFF_CSUM, transport_checksum(p, tot));
    } else if (p[IP_OFF_PROTO] == IPPROTO_UDP_NUM) {
        store_be16(th + UDP_OFF_LEN, uint16_t(tot - h));
        store_be16(th + UDP_OFF_CSUM, 0);
        // A 0 in this field means "no checksum" (RFC 768): a sum of 0 is sent as 0xFFFF.
        const uint16_t sum = transport_checksum(p, tot);
        store_be16(th + UDP_OFF_CSUM, sum == 0 ? 0xFFFF : sum);
    }
}

inline const uint8_t BUILT_FRAME_SRC_MAC[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

// Writes the Ethernet header of a frame taken with get_compressed (to dev's address, from
// BUILT_FRAME_SRC_MAC, of the given type) and hands it to the receive entry, which consumes it.
inline int send_built_frame(net_device *dev, sk_buff *frame, uint16_t ethertype) {
    std::memcpy(frame->data, dev->dev_addr, ETH_ALEN);
    std::memcpy(frame->data + ETH_ALEN, BUILT_FRAME_SRC_MAC, ETH_ALEN);
    store_be16(frame->data + 2 * ETH_ALEN, ethertype);
    frame->protocol = eth_type_trans(frame, dev);
    return netif_receive_skb(frame);
}

inline uint16_t frame_type_of(const compress_ctx *ctx) {
    return ctx->history == nullptr ? ETH_P_AGGREGATE : ETH_P_AGGREGATE_COMPRESSED;
}
