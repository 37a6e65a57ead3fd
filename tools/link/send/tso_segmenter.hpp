// SPDX-License-Identifier: BSD-3-Clause
// What the sender makes of one read from a tap opened with IFF_VNET_HDR: a virtio_net_hdr, then
// an Ethernet frame whose checksum may be unfinished and which may be a TCP super-packet (TSO) or
// a UDP one (USO), or an IPv6 TCP super-packet (TSO6).
//
// The frame leaves as the host's stack would have put it on a wire without those offloads: an
// unfinished TCP or UDP checksum (VIRTIO_NET_HDR_F_NEEDS_CSUM) is completed in place, and a
// super-packet is cut into segments of gso_size payload bytes as a NIC's TSO cuts it: per
// segment the IPv4 total length, an identification counting up from the super-packet's, the
// header checksum, the sequence number advancing by the payload before it, FIN and PSH on the
// last segment only, CWR on the first only, and the TCP checksum. A UDP super-packet is cut as
// the host's stack cuts one in software: per datagram the IPv4 fields as for TCP, the UDP
// length, and the checksum (0 sent as 0xFFFF). So the compressor and the
// peer's stack see only finished packets. The tap's bytes are outside input: a header or frame
// that does not hold together is refused whole, never read past its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class tap_read_fault {
    none,
    short_read,       // shorter than a virtio_net_hdr
    bad_offload,      // a segmentation type other than TCPV4, TCPV6 or UDP_L4, or gso_size 0
    bad_packet,       // a super-packet that is no IPv4 TCP (UDP) or IPv6 TCP packet of
                      // consistent lengths
    bad_checksum_at,  // csum_start and csum_offset not inside the frame (in an IPv4 packet:
                      // past its header, within its total length)
};

class tso_segmenter {
  public:
    // with_vnet_header false: a read is a bare Ethernet frame, given back as it is.
    explicit tso_segmenter(bool with_vnet_header);

    // Takes one read of len bytes at buf, which must stay valid (and is changed in place) until
    // next() returns null. On a fault nothing is given back.
    tap_read_fault start(uint8_t *buf, size_t len);
    // The next Ethernet frame of the read, or null when none is left. A frame cut from a
    // super-packet is valid until the next call.
    const uint8_t *next(size_t &len);
    // Frames not handed out yet.
    uint32_t left() const { return count_ - index_; }
    // Whether the read was a super-packet cut into more than one segment.
    bool cut() const { return count_ > 1; }

  private:
    tap_read_fault start_tcp6(uint8_t *frame, size_t flen, uint16_t gso_size);
    // Finishes the TCP or UDP checksum of the IPv4 (IPv6) packet at ip.
    void finish_l4(uint8_t *ip, uint32_t total) const;

    bool vnet_;
    bool udp_ = false;          // the super-packet is UDP
    bool v6_ = false;           // the super-packet is IPv6
    uint8_t *frame_ = nullptr;  // the read's Ethernet frame
    size_t frame_len_ = 0;
    uint32_t headers_ = 0;  // Ethernet, IPv4 and TCP (UDP) header bytes of a super-packet
    uint32_t payload_ = 0;  // its payload bytes
    uint32_t mss_ = 0;      // payload bytes per segment
    uint32_t count_ = 0;    // frames the read gives
    uint32_t index_ = 0;    // the next one
    std::vector<uint8_t> segment_;
};
