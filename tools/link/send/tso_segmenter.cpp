// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/send/tso_segmenter.hpp"

#include <cstring>

#include "codec/checksum.hpp"
#include "codec/ip_frame.hpp"
#include "codec/ipv4.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/ethernet.hpp"
#include "tools/link/tap/virtio_net_hdr.hpp"

namespace {

constexpr uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80;
constexpr uint32_t IP_MAX_TOTAL = 65535;

// Completes a checksum the stack left to the device: the field at start + offset holds the
// pseudo-header's sum, and the sum of everything from start to the packet's end goes there,
// complemented. In an IPv4 packet the place must lie past the IPv4 header and the sum ends at
// the total length, not at bytes after it (in IPv6, past the fixed header, at 40 + the payload
// length); a UDP 0 is sent as 0xFFFF (0 means none there, and IPv6 has no UDP without one), a
// TCP 0 as it is, the value the peer's stack computes.
bool finish_checksum(uint8_t *frame, size_t len, uint32_t start, uint32_t offset) {
    bool udp = false;
    if (len >= ETH_HLEN + IPV6_HDR && load_be16(frame + ETH_OFF_TYPE) == ETH_P_IPV6_TYPE &&
        ip_version(frame + ETH_HLEN) == 6) {
        // The same for IPv6: past its fixed header, within its payload length; UDP when no
        // extension header comes first (the stack offloads no checksum behind one it adds).
        const uint8_t *ip = frame + ETH_HLEN;
        const uint32_t total = IPV6_HDR + load_be16(ip + IPV6_OFF_PAYLOAD_LEN);
        if (start < ETH_HLEN + IPV6_HDR) return false;
        if (total <= len - ETH_HLEN) len = ETH_HLEN + total;
        udp = ip[IPV6_OFF_NEXT_HDR] == IPPROTO_UDP_NUM;
    } else if (len >= ETH_HLEN + IPV4_BASE_HDR && load_be16(frame + ETH_OFF_TYPE) == ETH_P_IP) {
        const uint8_t *ip = frame + ETH_HLEN;
        if (const uint32_t total = whole_ipv4_len(ip, len - ETH_HLEN)) {
            if (start < ETH_HLEN + ip_header_len(ip)) return false;
            len = ETH_HLEN + total;
            udp = ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM;
        }
    }
    if (start >= len || offset + 2 > len - start) return false;
    uint32_t sum = checksum_add(frame + start, uint32_t(len - start), 0);
    uint16_t value = uint16_t(~sum & 0xFFFF);
    store_be16(frame + start + offset, value == 0 && udp ? 0xFFFF : value);
    return true;
}

}  // namespace

tso_segmenter::tso_segmenter(bool with_vnet_header) : vnet_(with_vnet_header) {
    if (vnet_) segment_.resize(ETH_HLEN + IP_MAX_TOTAL);
}

tap_read_fault tso_segmenter::start(uint8_t *buf, size_t len) {
    count_ = index_ = 0;
    v6_ = false;
    if (!vnet_) {
        frame_ = buf;
        frame_len_ = len;
        count_ = 1;
        return tap_read_fault::none;
    }
    virtio_net_hdr h;
    if (len < sizeof h) return tap_read_fault::short_read;
    std::memcpy(&h, buf, sizeof h);
    uint8_t *frame = buf + sizeof h;
    const size_t flen = len - sizeof h;
    const uint8_t gso = h.gso_type & uint8_t(~VIRTIO_NET_HDR_GSO_ECN);

    if (gso == VIRTIO_NET_HDR_GSO_NONE) {
        if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
            !finish_checksum(frame, flen, h.csum_start, h.csum_offset))
            return tap_read_fault::bad_checksum_at;
        frame_ = frame;
        frame_len_ = flen;
        count_ = 1;
        return tap_read_fault::none;
    }
    const bool udp = gso == VIRTIO_NET_HDR_GSO_UDP_L4;
    if ((gso != VIRTIO_NET_HDR_GSO_TCPV4 && gso != VIRTIO_NET_HDR_GSO_TCPV6 && !udp) ||
        h.gso_size == 0)
        return tap_read_fault::bad_offload;
    v6_ = gso == VIRTIO_NET_HDR_GSO_TCPV6;
    if (v6_) return start_tcp6(frame, flen, h.gso_size);

    // The headers are read from the frame itself, not from hdr_len or csum_start: what is cut
    // is what the frame says it is.
    if (flen < ETH_HLEN + IPV4_BASE_HDR || load_be16(frame + ETH_OFF_TYPE) != ETH_P_IP)
        return tap_read_fault::bad_packet;
    const uint8_t *ip = frame + ETH_HLEN;
    const uint32_t ihl = ip_header_len(ip);
    const uint32_t total = load_be16(ip + IP_OFF_TOTLEN);
    const uint8_t proto = udp ? IPPROTO_UDP_NUM : IPPROTO_TCP_NUM;
    const uint32_t least = udp ? UDP_HDR : TCP_BASE_HDR;
    if (whole_ipv4_len(ip, flen - ETH_HLEN) == 0 || ip[IP_OFF_PROTO] != proto ||
        is_ipv4_fragment(ip) || total < ihl + least)
        return tap_read_fault::bad_packet;
    const uint32_t l4hl = udp ? UDP_HDR : uint32_t(ip[ihl + TCP_OFF_FLAGS] >> 4) * 4;
    if (l4hl < least || ihl + l4hl > total) return tap_read_fault::bad_packet;
    // The stack's cut takes each datagram's length and checksum from the super-packet's UDP
    // length: one that is not the whole is no datagram it sent.
    if (udp && load_be16(ip + ihl + UDP_OFF_LEN) != total - ihl) return tap_read_fault::bad_packet;

    frame_ = frame;
    frame_len_ = ETH_HLEN + total;
    headers_ = ETH_HLEN + ihl + l4hl;
    payload_ = total - ihl - l4hl;
    mss_ = h.gso_size;
    udp_ = udp;
    count_ = payload_ <= mss_ ? 1 : (payload_ + mss_ - 1) / mss_;
    // Nothing to cut: the packet as it is, its checksum finished.
    if (count_ == 1) finish_l4(frame + ETH_HLEN, total);
    return tap_read_fault::none;
}

tap_read_fault tso_segmenter::start_tcp6(uint8_t *frame, size_t flen, uint16_t gso_size) {
    // A TCPv6 super-packet: TCP right after the fixed header (the stack puts no extension
    // header before a segment it offloads), its payload length within the frame.
    if (flen < ETH_HLEN + IPV6_HDR || load_be16(frame + ETH_OFF_TYPE) != ETH_P_IPV6_TYPE)
        return tap_read_fault::bad_packet;
    const uint8_t *ip = frame + ETH_HLEN;
    const uint32_t total = IPV6_HDR + load_be16(ip + IPV6_OFF_PAYLOAD_LEN);
    if (ip_version(ip) != 6 || ip[IPV6_OFF_NEXT_HDR] != IPPROTO_TCP_NUM ||
        total > flen - ETH_HLEN || total < IPV6_HDR + TCP_BASE_HDR)
        return tap_read_fault::bad_packet;
    const uint32_t thl = uint32_t(ip[IPV6_HDR + TCP_OFF_FLAGS] >> 4) * 4;
    if (thl < TCP_BASE_HDR || IPV6_HDR + thl > total) return tap_read_fault::bad_packet;
    frame_ = frame;
    frame_len_ = ETH_HLEN + total;
    headers_ = ETH_HLEN + IPV6_HDR + thl;
    payload_ = total - IPV6_HDR - thl;
    mss_ = gso_size;
    udp_ = false;
    count_ = payload_ <= mss_ ? 1 : (payload_ + mss_ - 1) / mss_;
    if (count_ == 1) finish_l4(frame + ETH_HLEN, total);
    return tap_read_fault::none;
}

void tso_segmenter::finish_l4(uint8_t *ip, uint32_t total) const {
    if (v6_) {
        uint8_t *th = ip + IPV6_HDR;
        store_be16(th + TCP_OFF_CSUM, 0);
        store_be16(th + TCP_OFF_CSUM, transport_checksum6(ip));
        return;
    }
    uint8_t *l4 = ip + ip_header_len(ip);
    if (udp_) {
        store_be16(l4 + UDP_OFF_CSUM, 0);
        const uint16_t sum = transport_checksum(ip, total);
        store_be16(l4 + UDP_OFF_CSUM, sum == 0 ? 0xFFFF : sum);
        return;
    }
    store_be16(l4 + TCP_OFF_CSUM, 0);
    store_be16(l4 + TCP_OFF_CSUM, transport_checksum(ip, total));
}

const uint8_t *tso_segmenter::next(size_t &len) {
    if (index_ >= count_) return nullptr;
    const uint32_t i = index_++;
    if (count_ == 1) {
        len = frame_len_;
        return frame_;
    }
    const uint32_t offset = i * mss_;
    const uint32_t chunk = i + 1 == count_ ? payload_ - offset : mss_;
    uint8_t *seg = segment_.data();
    std::memcpy(seg, frame_, headers_);
    std::memcpy(seg + headers_, frame_ + headers_ + offset, chunk);

    uint8_t *ip = seg + ETH_HLEN;
    const uint32_t ihl = v6_ ? IPV6_HDR : ip_header_len(ip);
    const uint32_t total = headers_ - ETH_HLEN + chunk;
    if (v6_) {
        // IPv6 has no identification or header checksum: the payload length alone.
        store_be16(ip + IPV6_OFF_PAYLOAD_LEN, uint16_t(total - IPV6_HDR));
    } else {
        store_be16(ip + IP_OFF_TOTLEN, uint16_t(total));
        store_be16(ip + IP_OFF_ID, uint16_t(load_be16(ip + IP_OFF_ID) + i));
        set_ip_checksum(ip);
    }

    if (udp_) {
        store_be16(ip + ihl + UDP_OFF_LEN, uint16_t(total - ihl));
    } else {
        uint8_t *th = ip + ihl;
        store_be32(th + TCP_OFF_SEQ, load_be32(th + TCP_OFF_SEQ) + offset);
        uint8_t flags = th[TCP_OFF_FLAGS + 1];
        if (i + 1 != count_) flags = uint8_t(flags & ~(TCP_FIN | TCP_PSH));
        if (i != 0) flags = uint8_t(flags & ~TCP_CWR);
        th[TCP_OFF_FLAGS + 1] = flags;
    }
    finish_l4(ip, total);
    len = ETH_HLEN + total;
    return seg;
}
