// SPDX-License-Identifier: BSD-3-Clause
// Properties of the link's tap offloads, both directions, on bytes of the fuzzer's choosing.
//
// The first byte picks the direction. Even: the rest is one tap read (virtio_net_hdr, then the
// frame) for the sender's tso_segmenter; unless bit 1 is set, a checksum left unfinished at
// the TCP or UDP header holds the pseudo-header's sum, as the stack leaves it. A read it refuses
// gives nothing; otherwise every frame it gives is no longer than the read's frame, and a frame cut
// from a super-packet (or the one frame of a super-packet that needs no cut) is IPv4 with its total
// length the frame's (IPv6: its payload length), a valid header checksum where it was cut, the
// super-packet's headers but for
// the fields a cut changes, a TCP (UDP) checksum that verifies, and the payloads in order are the
// super-packet's. A single frame whose TCP or UDP checksum it finished from the pseudo-header's sum
// verifies over its IPv4 total length too (a UDP one is never 0); an IPv6 one (TCP or UDP right
// after the fixed header) over 40 + its payload length.
//
// Odd: the rest is frames for the receiver's tap_coalescer (coalescing UDP too when bit 1 of
// the first byte is set), each as a 2-byte big-endian word
// and then the bytes held (cut short at the end of the input). The word's low 11 bits count the
// bytes; bit 11 ends the batch before the frame (flush); unless bit 15 is set the IPv4 header
// checksum, unless bit 13 the total length, unless bit 14 the TCP checksum (UDP length and
// checksum) are made valid, so
// that the fuzzer reaches segments that coalesce (an IPv6 frame's payload length and TCP
// checksum alike); bit 12 writes a made checksum that comes out 0 in its other form, 0xFFFF. Every
// write is recorded; a super-packet is cut again with tso_segmenter from the header and frame
// written. Every input frame must come out exactly once, byte for byte, alone or as one of those
// segments, and the frames of one TCP stream or UDP flow in the order they came.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "codec/checksum.hpp"
#include "codec/ip_frame.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/ethernet.hpp"
#include "tools/link/report/link_figures.hpp"
#include "tools/link/send/tso_segmenter.hpp"
#include "tools/link/tap/tap_coalescer.hpp"
#include "tools/link/tap/virtio_net_hdr.hpp"

namespace {

using bytes = std::vector<uint8_t>;

void check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_tap_offload: %s\n", what);
    std::abort();
}

constexpr uint32_t V = sizeof(virtio_net_hdr);
constexpr uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_CWR = 0x80;

// The IPv4 header of an Ethernet frame, whole, with a total length the frame holds; or null.
const uint8_t *ipv4_packet(const uint8_t *frame, size_t len) {
    if (len < ETH_HLEN + IPV4_BASE_HDR || load_be16(frame + 12) != ETH_P_IP) return nullptr;
    const uint8_t *ip = frame + ETH_HLEN;
    const uint32_t ihl = ip_header_len(ip);
    const uint32_t total = load_be16(ip + IP_OFF_TOTLEN);
    if ((ip[0] >> 4) != 4 || ihl < IPV4_BASE_HDR || total < ihl || total > len - ETH_HLEN)
        return nullptr;
    return ip;
}

// ---- the sender: one tap read ----

// The folded, uncomplemented sum of the IPv6 pseudo-header and, with whole, the transport bytes.
uint32_t ipv6_sum(const uint8_t *ip, bool whole) {
    const uint32_t l4 = load_be16(ip + IPV6_OFF_PAYLOAD_LEN);
    uint8_t tail[8] = {0, 0, uint8_t(l4 >> 8), uint8_t(l4), 0, 0, 0, ip[IPV6_OFF_NEXT_HDR]};
    uint32_t sum = checksum_add(ip + IPV6_OFF_SADDR, 32, 0);
    sum = checksum_add(tail, sizeof tail, sum);
    return whole ? checksum_add(ip + IPV6_HDR, l4, sum) : sum;
}

// The frames of a super-packet (or of one that needed no cut) against the read they came from.
void check_cut(const bytes &original, const std::vector<bytes> &frames, uint16_t gso_size) {
    const uint8_t *oframe = original.data() + V;
    const uint8_t *oip = oframe + ETH_HLEN;
    const bool v6 = load_be16(oframe + 12) == ETH_P_IPV6_TYPE;
    const uint32_t ihl = v6 ? IPV6_HDR : ip_header_len(oip);
    const bool udp = !v6 && oip[IP_OFF_PROTO] == IPPROTO_UDP_NUM;
    const uint32_t thl = udp ? UDP_HDR : uint32_t(oip[ihl + TCP_OFF_FLAGS] >> 4) * 4;
    const uint32_t headers = ETH_HLEN + ihl + thl;
    const uint32_t total =
        v6 ? IPV6_HDR + load_be16(oip + IPV6_OFF_PAYLOAD_LEN) : load_be16(oip + IP_OFF_TOTLEN);
    const uint32_t payload = ETH_HLEN + total - headers;
    const uint8_t *oth = oip + ihl;
    uint32_t offset = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const bytes &f = frames[i];
        check(f.size() >= headers && f.size() <= original.size() - V, "segment length");
        const uint8_t *ip = f.data() + ETH_HLEN;
        const uint8_t *th = ip + ihl;
        const uint32_t chunk = uint32_t(f.size()) - headers;
        if (v6) {
            // IPv6: the payload length alone changes in the fixed header.
            check(load_be16(ip + IPV6_OFF_PAYLOAD_LEN) == f.size() - ETH_HLEN - IPV6_HDR,
                  "segment payload length");
            check(std::memcmp(f.data(), oframe, ETH_HLEN + IPV6_OFF_PAYLOAD_LEN) == 0 &&
                      std::memcmp(ip + IPV6_OFF_NEXT_HDR, oip + IPV6_OFF_NEXT_HDR, 34) == 0,
                  "segment IPv6 header");
            check(ipv6_sum(ip, true) == 0xFFFF, "segment TCP checksum");
            check(frames.size() == 1 || (chunk >= 1 && chunk <= gso_size &&
                                         (i + 1 == frames.size() || chunk == gso_size)),
                  "segment payload size");
        } else {
            check(load_be16(ip + IP_OFF_TOTLEN) == f.size() - ETH_HLEN, "segment total length");
        }
        if (!v6 && frames.size() > 1) {
            check(chunk >= 1 && chunk <= gso_size, "segment payload size");
            check(i + 1 == frames.size() || chunk == gso_size, "short segment before the last");
            check(checksum_add(ip, ihl, 0) == 0xFFFF, "segment IPv4 header checksum");
        }
        if (!v6) {
            check(transport_checksum(ip, uint32_t(f.size() - ETH_HLEN)) == 0,
                  "segment TCP or UDP checksum");
            // The headers are the super-packet's but for the fields a cut sets.
            check(std::memcmp(f.data(), oframe, ETH_HLEN + IP_OFF_TOTLEN) == 0 &&
                      std::memcmp(ip + IP_OFF_FRAG, oip + IP_OFF_FRAG, IP_OFF_CSUM - IP_OFF_FRAG) ==
                          0 &&
                      std::memcmp(ip + IP_OFF_CSUM + 2, oip + IP_OFF_CSUM + 2,
                                  ihl - IP_OFF_CSUM - 2) == 0,
                  "segment IPv4 header");
            check(load_be16(ip + IP_OFF_ID) == uint16_t(load_be16(oip + IP_OFF_ID) + i),
                  "segment identification");
        }
        if (udp) {
            // Ports as the super-packet's, the length the datagram's, a checksum never 0.
            check(std::memcmp(th, oth, UDP_OFF_LEN) == 0 &&
                      load_be16(th + UDP_OFF_LEN) == f.size() - ETH_HLEN - ihl &&
                      load_be16(th + UDP_OFF_CSUM) != 0,
                  "datagram UDP header");
            check(std::memcmp(f.data() + headers, oframe + headers + offset, chunk) == 0,
                  "datagram payload");
            offset += chunk;
            continue;
        }
        check(std::memcmp(th, oth, TCP_OFF_SEQ) == 0 &&
                  load_be32(th + TCP_OFF_SEQ) == load_be32(oth + TCP_OFF_SEQ) + offset &&
                  std::memcmp(th + TCP_OFF_ACK, oth + TCP_OFF_ACK, 5) == 0 &&
                  std::memcmp(th + TCP_OFF_WINDOW, oth + TCP_OFF_WINDOW, 2) == 0 &&
                  std::memcmp(th + TCP_OFF_URG, oth + TCP_OFF_URG, thl - TCP_OFF_URG) == 0,
              "segment TCP header");
        uint8_t flags = oth[TCP_OFF_FLAGS + 1];
        if (i + 1 != frames.size()) flags = uint8_t(flags & ~(TCP_FIN | TCP_PSH));
        if (i != 0) flags = uint8_t(flags & ~TCP_CWR);
        check(th[TCP_OFF_FLAGS + 1] == flags, "segment TCP flags");
        check(std::memcmp(f.data() + headers, oframe + headers + offset, chunk) == 0,
              "segment payload");
        offset += chunk;
    }
    check(offset == payload, "segments' payloads add up to the super-packet's");
}

// The IPv6 header of an Ethernet frame, whole, with a payload length the frame holds and TCP or
// UDP right after it; or null.
const uint8_t *ipv6_packet(const uint8_t *frame, size_t len) {
    if (len < ETH_HLEN + IPV6_HDR || load_be16(frame + 12) != ETH_P_IPV6_TYPE) return nullptr;
    const uint8_t *ip = frame + ETH_HLEN;
    const uint8_t next = ip[IPV6_OFF_NEXT_HDR];
    if (ip_version(ip) != 6 || IPV6_HDR + load_be16(ip + IPV6_OFF_PAYLOAD_LEN) > len - ETH_HLEN ||
        (next != IPPROTO_TCP_NUM && next != IPPROTO_UDP_NUM))
        return nullptr;
    return ip;
}

// Where a TCP or UDP checksum of an IPv4 (IPv6) packet lies when the header's csum_start and
// csum_offset point at it: the checksum field, or null.
uint8_t *transport_checksum_field(uint8_t *frame, size_t len, const virtio_net_hdr &h) {
    uint32_t ihl, l4;
    uint8_t proto;
    if (const uint8_t *ip = ipv4_packet(frame, len)) {
        ihl = ip_header_len(ip);
        l4 = load_be16(ip + IP_OFF_TOTLEN) - ihl;
        proto = ip[IP_OFF_PROTO];
    } else if (const uint8_t *ip6 = ipv6_packet(frame, len)) {
        ihl = IPV6_HDR;
        l4 = load_be16(ip6 + IPV6_OFF_PAYLOAD_LEN);
        proto = ip6[IPV6_OFF_NEXT_HDR];
    } else {
        return nullptr;
    }
    if (h.csum_start != ETH_HLEN + ihl) return nullptr;
    if ((proto == IPPROTO_TCP_NUM && h.csum_offset == TCP_OFF_CSUM && l4 >= TCP_BASE_HDR) ||
        (proto == IPPROTO_UDP_NUM && h.csum_offset == UDP_OFF_CSUM && l4 >= UDP_HDR))
        return frame + h.csum_start + h.csum_offset;
    return nullptr;
}

// The pseudo-header's sum, as the host's stack leaves it in a checksum for the device.
uint16_t pseudo_header_sum(const uint8_t *ip) {
    if (ip_version(ip) == 6) return uint16_t(ipv6_sum(ip, false));
    const uint32_t ihl = ip_header_len(ip);
    uint8_t ph[12];
    std::memcpy(ph, ip + IP_OFF_SADDR, 8);
    ph[8] = 0;
    ph[9] = ip[IP_OFF_PROTO];
    store_be16(ph + 10, uint16_t(load_be16(ip + IP_OFF_TOTLEN) - ihl));
    return uint16_t(checksum_add(ph, sizeof ph, 0));
}

void fuzz_segmenter(const uint8_t *data, size_t size, bool keep_field) {
    bytes original(data, data + size);
    virtio_net_hdr h{};
    if (size >= V) std::memcpy(&h, original.data(), sizeof h);
    // What the stack leaves in a checksum it hands over unfinished, unless asked otherwise.
    uint8_t *field = size >= V && (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)
                         ? transport_checksum_field(original.data() + V, size - V, h)
                         : nullptr;
    if (field != nullptr && !keep_field)
        store_be16(field, pseudo_header_sum(original.data() + V + ETH_HLEN));
    bytes read = original;
    tso_segmenter seg(true);
    const tap_read_fault fault = seg.start(read.data(), read.size());
    std::vector<bytes> frames;
    size_t len = 0;
    while (const uint8_t *f = seg.next(len)) {
        check(len <= size - V, "frame longer than the read's");
        frames.emplace_back(f, f + len);
    }
    if (fault != tap_read_fault::none) {
        check(frames.empty(), "frames from a refused read");
        return;
    }
    check(!frames.empty(), "nothing from an accepted read");
    if ((h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) != VIRTIO_NET_HDR_GSO_NONE) {
        check_cut(original, frames, h.gso_size);
        return;
    }
    check(frames.size() == 1, "one frame from a read without segmentation");
    if (!(h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) {
        check(frames[0] == bytes(original.begin() + V, original.end()), "finished frame changed");
        return;
    }
    if (field == nullptr || keep_field) return;
    // The pseudo-header's sum in the field: the checksum finished verifies, a UDP one never 0.
    const uint8_t *ip = frames[0].data() + ETH_HLEN;
    if (ip_version(ip) == 6) {
        check(ipv6_sum(ip, true) == 0xFFFF, "finished IPv6 checksum");
        if (ip[IPV6_OFF_NEXT_HDR] == IPPROTO_UDP_NUM)
            check(load_be16(ip + IPV6_HDR + UDP_OFF_CSUM) != 0, "finished IPv6 UDP checksum 0");
        return;
    }
    check(transport_checksum(ip, load_be16(ip + IP_OFF_TOTLEN)) == 0, "finished checksum");
    if (ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM)
        check(load_be16(ip + ip_header_len(ip) + UDP_OFF_CSUM) != 0, "finished UDP checksum 0");
}

// ---- the receiver: frames coalesced into tap writes ----

struct tap_write {
    virtio_net_hdr h;
    bytes frame;
};
std::vector<tap_write> *writes = nullptr;

bool record_write(void *, const iovec *iov, int count) {
    check(count >= 2 && iov[0].iov_len == V, "tap write without its header");
    tap_write w;
    std::memcpy(&w.h, iov[0].iov_base, V);
    for (int i = 1; i < count; ++i) {
        const auto *p = static_cast<const uint8_t *>(iov[i].iov_base);
        w.frame.insert(w.frame.end(), p, p + iov[i].iov_len);
    }
    writes->push_back(std::move(w));
    return true;
}

constexpr uint32_t HELD_MASK = 0x07FF;
constexpr uint32_t FLUSH_BEFORE = 0x0800;
constexpr uint32_t OTHER_ZERO = 0x1000;
constexpr uint32_t KEEP_TOTAL = 0x2000;
constexpr uint32_t KEEP_TCP_CHECKSUM = 0x4000;
constexpr uint32_t KEEP_IP_CHECKSUM = 0x8000;

void store_checksum(uint8_t *field, uint16_t value, uint32_t word) {
    store_be16(field, value == 0 && (word & OTHER_ZERO) ? 0xFFFF : value);
}

// Makes the fields the word asks for valid, where the frame holds them.
void shape_frame(bytes &f, uint32_t word) {
    if (f.size() >= ETH_HLEN + IPV6_HDR && load_be16(f.data() + 12) == ETH_P_IPV6_TYPE) {
        // IPv6 TCP: the payload length, then the checksum under the same bits as IPv4's.
        uint8_t *ip = f.data() + ETH_HLEN;
        if (!(word & KEEP_TOTAL))
            store_be16(ip + IPV6_OFF_PAYLOAD_LEN, uint16_t(f.size() - ETH_HLEN - IPV6_HDR));
        if (!(word & KEEP_TCP_CHECKSUM) && ip_version(ip) == 6 &&
            ip[IPV6_OFF_NEXT_HDR] == IPPROTO_TCP_NUM &&
            IPV6_HDR + load_be16(ip + IPV6_OFF_PAYLOAD_LEN) <= f.size() - ETH_HLEN &&
            load_be16(ip + IPV6_OFF_PAYLOAD_LEN) >= TCP_BASE_HDR) {
            uint8_t *field = ip + IPV6_HDR + TCP_OFF_CSUM;
            store_be16(field, 0);
            store_checksum(field, uint16_t(~ipv6_sum(ip, true) & 0xFFFF), word);
        }
        return;
    }
    if (f.size() < ETH_HLEN + IPV4_BASE_HDR || load_be16(f.data() + 12) != ETH_P_IP) return;
    uint8_t *ip = f.data() + ETH_HLEN;
    const uint32_t ihl = ip_header_len(ip);
    if ((ip[0] >> 4) != 4 || ihl < IPV4_BASE_HDR || ihl > f.size() - ETH_HLEN) return;
    if (!(word & KEEP_TOTAL)) store_be16(ip + IP_OFF_TOTLEN, uint16_t(f.size() - ETH_HLEN));
    const uint32_t total = load_be16(ip + IP_OFF_TOTLEN);
    if (!(word & KEEP_TCP_CHECKSUM) && ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM &&
        total >= ihl + TCP_BASE_HDR && total <= f.size() - ETH_HLEN) {
        uint8_t *field = ip + ihl + TCP_OFF_CSUM;
        store_be16(field, 0);
        store_checksum(field, transport_checksum(ip, total), word);
    }
    // A UDP datagram's length and checksum, under the same bit.
    if (!(word & KEEP_TCP_CHECKSUM) && ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM &&
        total >= ihl + UDP_HDR && total <= f.size() - ETH_HLEN) {
        store_be16(ip + ihl + UDP_OFF_LEN, uint16_t(total - ihl));
        uint8_t *field = ip + ihl + UDP_OFF_CSUM;
        store_be16(field, 0);
        store_checksum(field, transport_checksum(ip, total), word);
    }
    if (!(word & KEEP_IP_CHECKSUM)) {
        store_be16(ip + IP_OFF_CSUM, 0);
        store_checksum(ip + IP_OFF_CSUM, uint16_t(~checksum_add(ip, ihl, 0) & 0xFFFF), word);
    }
}

// What orders a frame: its TCP stream's or UDP flow's protocol, addresses and ports (the ports
// as far as the frame holds them), or empty for a frame that is no IPv4 TCP or UDP.
bytes order_key(const bytes &f) {
    if (f.size() >= ETH_HLEN + IPV6_HDR && load_be16(f.data() + 12) == ETH_P_IPV6_TYPE) {
        // IPv6: its addresses (a version byte tells them from IPv4's), with the next header and
        // the ports for TCP and UDP.
        const uint8_t *ip = f.data() + ETH_HLEN;
        if (ip_version(ip) != 6) return {};
        bytes key{6};
        key.insert(key.end(), ip + IPV6_OFF_SADDR, ip + IPV6_OFF_SADDR + 32);
        const uint8_t next = ip[IPV6_OFF_NEXT_HDR];
        if (next == IPPROTO_TCP_NUM || next == IPPROTO_UDP_NUM) {
            key.push_back(next);
            const size_t ports = std::min<size_t>(4, f.size() - ETH_HLEN - IPV6_HDR);
            key.insert(key.end(), ip + IPV6_HDR, ip + IPV6_HDR + ports);
        }
        return key;
    }
    if (f.size() < ETH_HLEN + IPV4_BASE_HDR || load_be16(f.data() + 12) != ETH_P_IP) return {};
    const uint8_t *ip = f.data() + ETH_HLEN;
    const uint32_t ihl = ip_header_len(ip);
    if ((ip[0] >> 4) != 4 || ihl < IPV4_BASE_HDR || ihl > f.size() - ETH_HLEN ||
        (ip[IP_OFF_PROTO] != IPPROTO_TCP_NUM && ip[IP_OFF_PROTO] != IPPROTO_UDP_NUM))
        return {};
    bytes key(ip + IP_OFF_SADDR, ip + IP_OFF_SADDR + 8);
    key.push_back(ip[IP_OFF_PROTO]);
    const size_t ports = std::min<size_t>(4, f.size() - ETH_HLEN - ihl);
    key.insert(key.end(), ip + ihl, ip + ihl + ports);
    return key;
}

void fuzz_coalescer(const uint8_t *data, size_t size, bool coalesce_udp) {
    std::vector<bytes> in;
    std::vector<bool> flush_before;
    for (size_t at = 0; at + 2 <= size;) {
        const uint32_t word = load_be16(data + at);
        at += 2;
        const size_t held = std::min<size_t>(word & HELD_MASK, size - at);
        bytes f(data + at, data + at + held);
        at += held;
        shape_frame(f, word);
        in.push_back(std::move(f));
        flush_before.push_back((word & FLUSH_BEFORE) != 0);
    }
    std::vector<tap_write> out;
    writes = &out;
    link_counts figures;
    {
        tap_coalescer co(&record_write, nullptr, figures, coalesce_udp);
        for (size_t i = 0; i < in.size(); ++i) {
            if (flush_before[i]) co.flush();
            co.add(in[i].data(), in[i].size());
        }
        co.flush();
    }
    writes = nullptr;
    check(figures.packets_received == in.size(), "packets counted");

    // Every frame that came out, in order: a super-packet as the segments it is cut into.
    std::vector<bytes> came_out;
    tso_segmenter seg(true);
    for (tap_write &w : out) {
        if (w.h.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
            check(w.h.flags == 0, "a frame alone with a header that is not zero");
            came_out.push_back(std::move(w.frame));
            continue;
        }
        bytes read(V + w.frame.size());
        std::memcpy(read.data(), &w.h, V);
        std::memcpy(read.data() + V, w.frame.data(), w.frame.size());
        check(seg.start(read.data(), read.size()) == tap_read_fault::none,
              "a super-packet the segmenter refuses");
        check(seg.cut(), "a super-packet of one segment");
        size_t len = 0;
        while (const uint8_t *f = seg.next(len)) came_out.emplace_back(f, f + len);
    }
    check(came_out.size() == in.size(), "as many frames out as in");
    // Each frame out is the first input not yet matched with its bytes; the inputs of one key
    // come out in their order.
    std::vector<bool> used(in.size(), false);
    std::map<bytes, size_t> last_of_key;
    for (const bytes &f : came_out) {
        size_t i = 0;
        while (i < in.size() && (used[i] || in[i] != f)) ++i;
        check(i < in.size(), "a frame out that is no input frame byte for byte");
        used[i] = true;
        const bytes key = order_key(f);
        if (key.empty()) continue;
        auto it = last_of_key.find(key);
        check(it == last_of_key.end() || it->second < i, "a TCP stream or UDP flow reordered");
        last_of_key[key] = i;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1)
        fuzz_coalescer(data + 1, size - 1, (data[0] & 2) != 0);
    else
        fuzz_segmenter(data + 1, size - 1, (data[0] & 2) != 0);
    return 0;
}
