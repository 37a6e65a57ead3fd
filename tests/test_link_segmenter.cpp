// SPDX-License-Identifier: BSD-3-Clause
// The sender's reading of tap frames with offloads: unfinished checksums completed, TCP
// super-packets cut into the segments a NIC's TSO would send, UDP ones into the datagrams, and
// bad reads refused whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tap_offload.hpp"
#include "tools/link/send/tso_segmenter.hpp"

namespace {

constexpr uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

// The super-packet's payload: distinct bytes, so a slice taken from the wrong place shows.
bytes stream_bytes(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + i / 256);
    return b;
}

// The super-packet as the host's stack hands it over: TSO header, TCP checksum unfinished
// (the pseudo-header sum over the whole super-packet in it).
bytes super_read(const tcp_segment &s, uint16_t gso_size,
                 uint8_t gso_type = VIRTIO_NET_HDR_GSO_TCPV4) {
    bytes frame = tcp_frame(s);
    uint8_t *ip = frame.data() + 14;
    const uint32_t ihl = ip_header_len(ip);
    const uint32_t l4 = uint32_t(frame.size() - 14 - ihl);
    store_be16(ip + ihl + TCP_OFF_CSUM, pseudo_header_sum(ip, l4));
    virtio_net_hdr h{};
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = gso_type;
    h.gso_size = gso_size;
    h.hdr_len = uint16_t(14 + ihl + TCP_BASE_HDR + s.tcp_options.size());
    h.csum_start = uint16_t(14 + ihl);
    h.csum_offset = TCP_OFF_CSUM;
    return vnet_read(h, frame);
}

std::vector<bytes> all_frames(tso_segmenter &seg) {
    std::vector<bytes> out;
    size_t len;
    while (const uint8_t *f = seg.next(len)) out.emplace_back(f, f + len);
    return out;
}

struct cut_case {
    std::string name;
    tcp_segment super;
    uint16_t mss;
    std::vector<uint32_t> sizes;  // payload bytes of each segment
    std::vector<uint8_t> flags;   // TCP flags of each segment
    uint8_t gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
};

TEST(Segmenter, CutsSuperPacketsAsTsoWould) {
    tcp_segment base;
    base.flags = ACK | PSH;
    tcp_segment fin = base;
    fin.flags = ACK | PSH | FIN | CWR;
    tcp_segment options = base;
    options.tcp_options = timestamps(0x01020304, 0x0a0b0c0d);
    options.ip_options = {1, 1, 1, 0};
    tcp_segment wraps = base;
    wraps.id = 0xFFFF;
    wraps.seq = 0xFFFFFC00;
    tcp_segment cwr = base;
    cwr.flags = ACK | CWR;
    const std::vector<cut_case> cases = {
        {"equal segments", base, 1000, {1000, 1000, 1000}, {ACK, ACK, ACK | PSH}},
        {"odd last segment", base, 1000, {1000, 1000, 501}, {ACK, ACK, ACK | PSH}},
        {"one byte over", base, 1448, {1448, 1}, {ACK, ACK | PSH}},
        {"FIN and PSH last, CWR first",
         fin,
         700,
         {700, 700, 100},
         {ACK | CWR, ACK, ACK | PSH | FIN}},
        {"CWR first only", cwr, 500, {500, 500}, {ACK | CWR, ACK}},
        {"ECN-marked segmentation",
         cwr,
         500,
         {500, 500},
         {ACK | CWR, ACK},
         VIRTIO_NET_HDR_GSO_TCPV4 | VIRTIO_NET_HDR_GSO_ECN},
        {"TCP and IP options", options, 1000, {1000, 1000, 1000, 7}, {ACK, ACK, ACK, ACK | PSH}},
        {"identification and sequence wrap", wraps, 600, {600, 600, 600}, {ACK, ACK, ACK | PSH}},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t total = 0;
        for (uint32_t s : c.sizes) total += s;
        const bytes data = stream_bytes(total);
        tcp_segment s = c.super;
        s.payload = data;
        bytes read = super_read(s, c.mss, c.gso_type);
        tso_segmenter seg(true);
        ASSERT_EQ(seg.start(read.data(), read.size()), tap_read_fault::none);
        EXPECT_TRUE(seg.cut());
        EXPECT_EQ(seg.left(), c.sizes.size());
        std::vector<bytes> got = all_frames(seg);
        ASSERT_EQ(got.size(), c.sizes.size());
        // Each segment as the stack would have sent it alone, built independently.
        uint32_t offset = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            tcp_segment one = c.super;
            one.seq = c.super.seq + offset;
            one.id = uint16_t(c.super.id + i);
            one.flags = c.flags[i];
            one.payload.assign(data.begin() + offset, data.begin() + offset + c.sizes[i]);
            EXPECT_EQ(got[i], tcp_frame(one)) << "segment " << i;
            offset += c.sizes[i];
        }
        size_t len;
        EXPECT_EQ(seg.next(len), nullptr);
    }
}

// A datagram of the flow 192.0.2.1:5000 -> 198.51.100.1:6001 as a socket sends it alone.
bytes udp_datagram(uint16_t id, const bytes &payload) {
    ip_fields ip;
    ip.id = id;
    ip.frag = 0x4000;
    return ethernet_frame(0x02, 0x0800, make_udp_packet(ip, 5000, 6001, payload));
}

// A UDP super-packet as the host's stack hands over what a socket sent with UDP_SEGMENT: the
// UDP length over the whole, its checksum unfinished.
bytes udp_super_read(uint16_t id, const bytes &payload, uint16_t gso_size) {
    bytes frame = udp_datagram(id, payload);
    uint8_t *ip = frame.data() + 14;
    store_be16(ip + 20 + UDP_OFF_CSUM, pseudo_header_sum(ip, uint32_t(UDP_HDR + payload.size())));
    virtio_net_hdr h{};
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
    h.gso_size = gso_size;
    h.hdr_len = 14 + 20 + UDP_HDR;
    h.csum_start = 14 + 20;
    h.csum_offset = UDP_OFF_CSUM;
    return vnet_read(h, frame);
}

TEST(Segmenter, CutsUdpSuperPacketsAsTheStackWould) {
    struct {
        std::string name;
        uint16_t id;
        uint16_t gso_size;
        std::vector<uint32_t> sizes;  // payload bytes of each datagram
    } cases[] = {
        {"equal datagrams", 0x100, 64, {64, 64, 64}},
        {"shorter last, identification wraps", 0xFFFF, 1000, {1000, 1000, 1}},
        {"one datagram, checksum finished", 7, 64, {64}},
    };
    bytes short_length = udp_super_read(1, stream_bytes(128), 64);
    store_be16(&short_length[sizeof(virtio_net_hdr) + 14 + 20 + UDP_OFF_LEN], 8 + 64);
    tso_segmenter refusing(true);
    EXPECT_EQ(refusing.start(short_length.data(), short_length.size()), tap_read_fault::bad_packet);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t total = 0;
        for (uint32_t s : c.sizes) total += s;
        const bytes data = stream_bytes(total);
        bytes read = udp_super_read(c.id, data, c.gso_size);
        tso_segmenter seg(true);
        ASSERT_EQ(seg.start(read.data(), read.size()), tap_read_fault::none);
        EXPECT_EQ(seg.cut(), c.sizes.size() > 1);
        std::vector<bytes> got = all_frames(seg);
        ASSERT_EQ(got.size(), c.sizes.size());
        uint32_t offset = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const bytes slice(data.begin() + offset, data.begin() + offset + c.sizes[i]);
            EXPECT_EQ(got[i], udp_datagram(uint16_t(c.id + i), slice)) << "datagram " << i;
            offset += c.sizes[i];
        }
    }
}

TEST(Segmenter, SuperPacketOfOneSegmentGoesWholeWithItsChecksumFinished) {
    for (size_t payload : {size_t(0), size_t(1), size_t(1448)}) {
        SCOPED_TRACE(payload);
        tcp_segment s;
        s.flags = ACK | PSH | FIN;
        s.payload = stream_bytes(payload);
        bytes read = super_read(s, 1448);
        tso_segmenter seg(true);
        ASSERT_EQ(seg.start(read.data(), read.size()), tap_read_fault::none);
        EXPECT_FALSE(seg.cut());
        std::vector<bytes> got = all_frames(seg);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], tcp_frame(s));
    }
}

TEST(Segmenter, FinishesChecksumsOfSinglePacketsAndLeavesTheRestAlone) {
    ip_fields ip;
    bytes udp = make_udp_packet(ip, 5000, 53, stream_bytes(101));
    bytes finished = ethernet_frame(0x02, 0x0800, udp);
    bytes frame = finished;
    const uint32_t start = 14 + 20;
    store_be16(frame.data() + start + UDP_OFF_CSUM,
               pseudo_header_sum(frame.data() + 14, uint32_t(udp.size() - 20)));
    virtio_net_hdr needs{};
    needs.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    needs.csum_start = start;
    needs.csum_offset = UDP_OFF_CSUM;
    virtio_net_hdr none{};
    bytes arp = ethernet_frame(0x02, 0x0806, bytes(28, 7));
    // Bytes after the IPv4 packet are not summed, and come out as they were.
    const bytes trailer = {0xAB, 0xCD, 0xEF};
    bytes padded = frame, padded_finished = finished;
    padded.insert(padded.end(), trailer.begin(), trailer.end());
    padded_finished.insert(padded_finished.end(), trailer.begin(), trailer.end());

    struct {
        std::string name;
        bytes read;
        bytes expected;
    } cases[] = {
        {"unfinished UDP checksum", vnet_read(needs, frame), finished},
        {"unfinished UDP checksum, bytes after the packet", vnet_read(needs, padded),
         padded_finished},
        {"finished packet", vnet_read(none, finished), finished},
        {"not IPv4, untouched", vnet_read(none, arp), arp},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        tso_segmenter seg(true);
        ASSERT_EQ(seg.start(c.read.data(), c.read.size()), tap_read_fault::none);
        std::vector<bytes> got = all_frames(seg);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.expected);
    }
    // Without vnet headers a read is the frame itself.
    tso_segmenter plain(false);
    ASSERT_EQ(plain.start(frame.data(), frame.size()), tap_read_fault::none);
    std::vector<bytes> got = all_frames(plain);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frame);
}

TEST(Segmenter, RefusesReadsThatDoNotHoldTogether) {
    tcp_segment s;
    s.payload = stream_bytes(3000);
    const bytes good = super_read(s, 1000);
    const size_t V = sizeof(virtio_net_hdr);
    auto with = [&](auto change) {
        bytes b = good;
        change(b);
        return b;
    };
    auto header = [&](auto change) {
        return with([&](bytes &b) {
            virtio_net_hdr h = vnet_header_of(b);
            change(h);
            std::memcpy(b.data(), &h, sizeof h);
        });
    };
    struct {
        std::string name;
        bytes read;
        tap_read_fault fault;
    } cases[] = {
        {"empty", {}, tap_read_fault::short_read},
        {"shorter than the header", bytes(good.begin(), good.begin() + V - 1),
         tap_read_fault::short_read},
        {"header alone", bytes(good.begin(), good.begin() + V), tap_read_fault::bad_packet},
        {"UDP segmentation", header([](virtio_net_hdr &h) { h.gso_type = VIRTIO_NET_HDR_GSO_UDP; }),
         tap_read_fault::bad_offload},
        {"UDP_L4 segmentation of a TCP packet",
         header([](virtio_net_hdr &h) { h.gso_type = VIRTIO_NET_HDR_GSO_UDP_L4; }),
         tap_read_fault::bad_packet},
        {"TCPv6 segmentation of an IPv4 packet",
         header([](virtio_net_hdr &h) { h.gso_type = VIRTIO_NET_HDR_GSO_TCPV6; }),
         tap_read_fault::bad_packet},
        {"gso_size 0", header([](virtio_net_hdr &h) { h.gso_size = 0; }),
         tap_read_fault::bad_offload},
        {"not IPv4", with([&](bytes &b) { b[V + 12] = 0x86; }), tap_read_fault::bad_packet},
        {"IP version 6", with([&](bytes &b) { b[V + 14] = 0x65; }), tap_read_fault::bad_packet},
        {"IHL below 5", with([&](bytes &b) { b[V + 14] = 0x44; }), tap_read_fault::bad_packet},
        {"not TCP", with([&](bytes &b) { b[V + 14 + IP_OFF_PROTO] = IPPROTO_UDP_NUM; }),
         tap_read_fault::bad_packet},
        {"a fragment", with([&](bytes &b) { b[V + 14 + IP_OFF_FRAG] = 0x20; }),
         tap_read_fault::bad_packet},
        {"total length past the read", with([&](bytes &b) { b.pop_back(); }),
         tap_read_fault::bad_packet},
        {"total length below the headers",
         with([&](bytes &b) { store_be16(&b[V + 14 + IP_OFF_TOTLEN], 39); }),
         tap_read_fault::bad_packet},
        {"TCP data offset below 5", with([&](bytes &b) { b[V + 34 + TCP_OFF_FLAGS] = 0x40; }),
         tap_read_fault::bad_packet},
        {"TCP header past the packet", with([&](bytes &b) {
             store_be16(&b[V + 14 + IP_OFF_TOTLEN], 60);
             b[V + 34 + TCP_OFF_FLAGS] = 0xF0;
         }),
         tap_read_fault::bad_packet},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        tso_segmenter seg(true);
        // Sized exactly, so that a read past the end shows under the sanitizers.
        bytes read = c.read;
        EXPECT_EQ(seg.start(read.data(), read.size()), c.fault);
        EXPECT_EQ(seg.left(), 0u);
        size_t len;
        EXPECT_EQ(seg.next(len), nullptr);
    }
}

TEST(Segmenter, ChecksumPlaceOutsideTheFrameIsRefused) {
    ip_fields ip;
    bytes frame = ethernet_frame(0x02, 0x0800, make_udp_packet(ip, 1, 2, stream_bytes(10)));
    const uint16_t len = uint16_t(frame.size());
    struct {
        uint16_t start, offset;
        bool ok;
    } cases[] = {
        {34, 6, true},
        {uint16_t(len - 2), 0, true},
        {uint16_t(len - 1), 0, false},
        {len, 0, false},
        {34, uint16_t(len - 35), false},
        {0xFFFF, 0xFFFF, false},
        // Into the headers: the IPv4 header checksum, the Ethernet type.
        {14, IP_OFF_CSUM, false},
        {0, 12, false},
        {33, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.offset));
        virtio_net_hdr h{};
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.csum_start = c.start;
        h.csum_offset = c.offset;
        bytes read = vnet_read(h, frame);
        tso_segmenter seg(true);
        EXPECT_EQ(seg.start(read.data(), read.size()),
                  c.ok ? tap_read_fault::none : tap_read_fault::bad_checksum_at);
    }
}

// A finished checksum that comes out 0: UDP sends it as 0xFFFF (0 there means none), TCP as 0,
// the value its peer computes and a cut of a super-packet writes.
TEST(Segmenter, FinishedChecksumOfZeroIsUdpsOnlyToChange) {
    for (uint8_t proto : {IPPROTO_TCP_NUM, IPPROTO_UDP_NUM}) {
        SCOPED_TRACE(int(proto));
        const uint32_t field = proto == IPPROTO_TCP_NUM ? TCP_OFF_CSUM : UDP_OFF_CSUM;
        bytes frame;
        if (proto == IPPROTO_TCP_NUM) {
            tcp_segment s;
            s.payload = stream_bytes(30);
            frame = tcp_frame(s);
        } else {
            frame =
                ethernet_frame(0x02, 0x0800, make_udp_packet(ip_fields{}, 1, 2, stream_bytes(30)));
        }
        uint8_t *ip = frame.data() + 14;
        const uint32_t total = uint32_t(frame.size() - 14);
        // The last payload word chosen so that the checksum is 0.
        for (uint32_t v = 0; v <= 0xFFFF; ++v) {
            store_be16(&frame[frame.size() - 2], uint16_t(v));
            store_be16(ip + 20 + field, 0);
            if (transport_checksum(ip, total) == 0) break;
        }
        store_be16(ip + 20 + field, pseudo_header_sum(ip, total - 20));
        virtio_net_hdr h{};
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.csum_start = 34;
        h.csum_offset = uint16_t(field);
        bytes read = vnet_read(h, frame);
        tso_segmenter seg(true);
        ASSERT_EQ(seg.start(read.data(), read.size()), tap_read_fault::none);
        std::vector<bytes> got = all_frames(seg);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(load_be16(&got[0][34 + field]), proto == IPPROTO_UDP_NUM ? 0xFFFF : 0);
    }
}

// IPv6 checksums the stack leaves to the device: finished over 40 + the payload length (bytes
// after it untouched), a UDP 0 sent as 0xFFFF, and no place inside the fixed header.
TEST(Segmenter, FinishesIPv6Checksums) {
    constexpr uint32_t START = 14 + 40;
    struct {
        const char *name;
        uint8_t next;
        bool zero;     // the payload chosen so that the checksum comes out 0
        size_t after;  // bytes after the packet
        uint16_t start;
        bool ok;
    } cases[] = {
        {"UDP", IPPROTO_UDP_NUM, false, 0, START, true},
        {"TCP", IPPROTO_TCP_NUM, false, 0, START, true},
        {"UDP, bytes after the packet", IPPROTO_UDP_NUM, false, 3, START, true},
        {"UDP summing to 0", IPPROTO_UDP_NUM, true, 0, START, true},
        {"TCP summing to 0", IPPROTO_TCP_NUM, true, 0, START, true},
        {"place inside the IPv6 header", IPPROTO_UDP_NUM, false, 0, START - 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t field = c.next == IPPROTO_TCP_NUM ? TCP_OFF_CSUM : UDP_OFF_CSUM;
        bytes l4 = stream_bytes(c.next == IPPROTO_TCP_NUM ? 50 : 38);
        if (c.next == IPPROTO_UDP_NUM) store_be16(l4.data() + UDP_OFF_LEN, uint16_t(l4.size()));
        if (c.next == IPPROTO_TCP_NUM) l4[TCP_OFF_FLAGS] = 0x50;
        bytes frame = ethernet_frame(0x02, 0x86dd, make_ipv6_packet(c.next, l4));
        uint8_t *ip = frame.data() + 14;
        for (uint32_t v = 0; c.zero && v <= 0xFFFF; ++v) {
            store_be16(&frame[frame.size() - 2], uint16_t(v));
            store_be16(ip + 40 + field, 0);
            if (ipv6_sum(ip, true) == 0xFFFF) break;
        }
        store_be16(ip + 40 + field, uint16_t(ipv6_sum(ip, false)));
        const bytes trailer(c.after, 0xAB);
        frame.insert(frame.end(), trailer.begin(), trailer.end());
        virtio_net_hdr h{};
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.csum_start = c.start;
        h.csum_offset = uint16_t(field);
        bytes read = vnet_read(h, frame);
        tso_segmenter seg(true);
        const tap_read_fault fault = seg.start(read.data(), read.size());
        if (!c.ok) {
            EXPECT_EQ(fault, tap_read_fault::bad_checksum_at);
            continue;
        }
        ASSERT_EQ(fault, tap_read_fault::none);
        std::vector<bytes> got = all_frames(seg);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), frame.size());
        const uint8_t *out = got[0].data() + 14;
        EXPECT_EQ(ipv6_sum(out, true), 0xFFFFu);
        EXPECT_EQ(bytes(got[0].end() - long(c.after), got[0].end()), trailer);
        const uint16_t sum = load_be16(out + 40 + field);
        if (c.zero) {
            EXPECT_EQ(sum, c.next == IPPROTO_UDP_NUM ? 0xFFFF : 0);
        }
        // Only the checksum changed.
        bytes rest = got[0];
        store_be16(rest.data() + 14 + 40 + field, load_be16(frame.data() + 14 + 40 + field));
        EXPECT_EQ(rest, frame);
    }
}

TEST(Segmenter, CutsIPv6SuperPacketsAsTsoWould) {
    const bytes ts = timestamps(7, 9);
    struct {
        const char *name;
        uint8_t flags;
        bytes options;
        uint16_t mss;
        std::vector<uint32_t> sizes;
        std::vector<uint8_t> cut_flags;
    } cases[] = {
        {"equal segments", ACK | PSH, {}, 1000, {1000, 1000, 1000}, {ACK, ACK, ACK | PSH}},
        {"timestamps, odd last, FIN and CWR",
         ACK | PSH | FIN | CWR,
         ts,
         1428,
         {1428, 1428, 5},
         {ACK | CWR, ACK, ACK | PSH | FIN}},
        {"one segment, checksum finished", ACK, {}, 1000, {999}, {ACK}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t total = 0;
        for (uint32_t n : c.sizes) total += n;
        const bytes data = stream_bytes(total);
        bytes frame = tcp6_frame(0xFFFFF000, c.flags, data, c.options);
        uint8_t *ip = frame.data() + 14;
        store_be16(ip + 40 + TCP_OFF_CSUM, 0);
        store_be16(ip + 40 + TCP_OFF_CSUM, uint16_t(ipv6_sum(ip, false)));
        virtio_net_hdr h{};
        h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        h.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
        h.gso_size = c.mss;
        h.csum_start = 14 + 40;
        h.csum_offset = TCP_OFF_CSUM;
        bytes read = vnet_read(h, frame);
        tso_segmenter seg(true);
        ASSERT_EQ(seg.start(read.data(), read.size()), tap_read_fault::none);
        std::vector<bytes> got = all_frames(seg);
        ASSERT_EQ(got.size(), c.sizes.size());
        uint32_t offset = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const bytes part(data.begin() + offset, data.begin() + offset + c.sizes[i]);
            EXPECT_EQ(got[i], tcp6_frame(0xFFFFF000 + offset, c.cut_flags[i], part, c.options))
                << "segment " << i;
            offset += c.sizes[i];
        }
    }
    // Not a TCPv6 super-packet the stack makes: refused whole.
    bytes good = tcp6_frame(1, ACK, stream_bytes(3000));
    auto refused = [&](const char *what, auto change) {
        bytes frame = good;
        change(frame);
        virtio_net_hdr h{};
        h.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
        h.gso_size = 1000;
        bytes read = vnet_read(h, frame);
        tso_segmenter seg(true);
        EXPECT_EQ(seg.start(read.data(), read.size()), tap_read_fault::bad_packet) << what;
    };
    refused("not IPv6", [](bytes &f) { f[12] = 0x08, f[13] = 0; });
    refused("version 4", [](bytes &f) { f[14] = 0x45; });
    refused("an extension header first", [](bytes &f) { f[14 + 6] = 0; });
    refused("payload length past the read", [](bytes &f) { f.pop_back(); });
    refused("payload length below the TCP header", [](bytes &f) { store_be16(&f[18], 19); });
    refused("TCP header past the packet", [](bytes &f) {
        store_be16(&f[18], 40);
        f[54 + TCP_OFF_FLAGS] = 0xF0;
    });
}

TEST(Segmenter, EveryTruncationOfASuperPacketIsRefused) {
    tcp_segment s;
    s.tcp_options = timestamps(1, 2);
    s.payload = stream_bytes(2500);
    const bytes good = super_read(s, 1000);
    for (size_t n = 0; n < good.size(); ++n) {
        bytes read(good.begin(), good.begin() + long(n));
        tso_segmenter seg(true);
        EXPECT_NE(seg.start(read.data(), read.size()), tap_read_fault::none) << n;
    }
}

}  // namespace
