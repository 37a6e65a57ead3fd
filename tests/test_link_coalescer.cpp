// SPDX-License-Identifier: BSD-3-Clause
// The receiver's coalescing of TCP segments (and, when asked, UDP datagrams) into super-packets
// written into the tap: which join, what the super-packet and its header are, and that no
// stream changes order.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/tap_offload.hpp"
#include "tools/link/send/tso_segmenter.hpp"
#include "tools/link/tap/tap_coalescer.hpp"

namespace {

constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10;

// What the tap was given: each write's header and bytes.
struct tap_log {
    std::vector<virtio_net_hdr> headers;
    std::vector<bytes> frames;
    bool refuse = false;
    bool refuse_udp_gso = false;  // as a kernel without UDP segmentation on taps does

    static bool write(void *user, const iovec *iov, int count) {
        auto *self = static_cast<tap_log *>(user);
        EXPECT_GE(count, 2);
        EXPECT_EQ(iov[0].iov_len, sizeof(virtio_net_hdr));
        virtio_net_hdr h;
        std::memcpy(&h, iov[0].iov_base, sizeof h);
        bytes frame;
        for (int i = 1; i < count; ++i) {
            const auto *p = static_cast<const uint8_t *>(iov[i].iov_base);
            frame.insert(frame.end(), p, p + iov[i].iov_len);
        }
        self->headers.push_back(h);
        self->frames.push_back(frame);
        if (self->refuse_udp_gso && h.gso_type == VIRTIO_NET_HDR_GSO_UDP_L4) {
            errno = EINVAL;
            return false;
        }
        return !self->refuse;
    }
};

bytes payload_of(size_t n, uint8_t from) {
    return counting_bytes(n, from);
}

// A segment of stream `stream` (its source port), number k of a stream of mss-byte segments.
tcp_segment seg(uint32_t k, size_t len = 1000, uint16_t stream = 40000, uint32_t mss = 1000) {
    tcp_segment s;
    s.sport = stream;
    s.seq = 1000 + k * mss;
    s.id = uint16_t(0x100 + k);
    s.payload = payload_of(len, uint8_t(k * 31 + stream));
    return s;
}

// The super-packet the stack would get from GRO for these segments of one stream, built
// independently: the first's headers, the payloads in order, PSH from the last, the checksum
// field holding the pseudo-header sum.
bytes expected_super(const std::vector<tcp_segment> &segs) {
    tcp_segment s = segs.front();
    s.payload.clear();
    for (const tcp_segment &p : segs)
        s.payload.insert(s.payload.end(), p.payload.begin(), p.payload.end());
    s.flags = uint8_t(s.flags | (segs.back().flags & PSH));
    bytes f = tcp_frame(s);
    uint8_t *ip = f.data() + 14;
    store_be16(ip + 20 + TCP_OFF_CSUM, pseudo_header_sum(ip, uint32_t(f.size() - 14 - 20)));
    return f;
}

struct coalesce_case {
    std::string name;
    std::vector<bytes> in;
    // Each write, as the indexes of the inputs it carries: one index, the frame alone with a
    // zero header; more, a super-packet of those segments (all tcp_segment inputs).
    std::vector<std::vector<size_t>> out;
    std::vector<tcp_segment> segments;  // the inputs where they are TCP segments, by index
};

// A case from segments, each input the frame of its segment.
coalesce_case from_segments(std::string name, std::vector<tcp_segment> segments,
                            std::vector<std::vector<size_t>> out) {
    coalesce_case c{std::move(name), {}, std::move(out), segments};
    for (const tcp_segment &s : segments) c.in.push_back(tcp_frame(s));
    return c;
}

void run_case(const coalesce_case &c) {
    SCOPED_TRACE(c.name);
    link_counts figures;
    tap_log tap;
    tap_coalescer co(&tap_log::write, &tap, figures);
    for (const bytes &f : c.in) co.add(f.data(), f.size());
    co.flush();
    ASSERT_EQ(tap.frames.size(), c.out.size());
    uint64_t supers = 0, coalesced = 0;
    for (size_t w = 0; w < c.out.size(); ++w) {
        SCOPED_TRACE("write " + std::to_string(w));
        const std::vector<size_t> &group = c.out[w];
        const virtio_net_hdr &h = tap.headers[w];
        if (group.size() == 1) {
            EXPECT_EQ(tap.frames[w], c.in[group[0]]);
            EXPECT_EQ(h.flags, 0);
            EXPECT_EQ(h.gso_type, VIRTIO_NET_HDR_GSO_NONE);
            continue;
        }
        std::vector<tcp_segment> segs;
        for (size_t i : group) segs.push_back(c.segments[i]);
        EXPECT_EQ(tap.frames[w], expected_super(segs));
        const uint32_t headers = uint32_t(14 + 20 + 20 + segs[0].tcp_options.size());
        EXPECT_EQ(h.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
        EXPECT_EQ(h.gso_type, VIRTIO_NET_HDR_GSO_TCPV4);
        EXPECT_EQ(h.gso_size, segs[0].payload.size());
        EXPECT_EQ(h.hdr_len, headers);
        EXPECT_EQ(h.csum_start, 14 + 20);
        EXPECT_EQ(h.csum_offset, TCP_OFF_CSUM);
        supers++;
        coalesced += group.size();
    }
    EXPECT_EQ(figures.packets_received, c.in.size());
    EXPECT_EQ(figures.super_packets_written, supers);
    EXPECT_EQ(figures.segments_coalesced, coalesced);
    EXPECT_EQ(figures.drop_tap_write, 0u);
}

template <class F>
tcp_segment changed(tcp_segment s, F f) {
    f(s);
    return s;
}

TEST(Coalescer, JoinsWhatGroWouldAndNothingElse) {
    const bytes ts = timestamps(7, 9);
    auto with_ts = [&](uint32_t k) {
        return changed(seg(k), [&](tcp_segment &s) { s.tcp_options = ts; });
    };
    auto nops = [](uint32_t k) {
        return changed(seg(k), [](tcp_segment &s) { s.tcp_options = {1, 1, 1, 1}; });
    };
    auto ip_opts = [](uint32_t k) {
        return changed(seg(k), [](tcp_segment &s) { s.ip_options = {1, 1, 1, 0}; });
    };
    const std::vector<coalesce_case> cases = {
        from_segments("in sequence", {seg(0), seg(1), seg(2)}, {{0, 1, 2}}),
        from_segments("one segment alone", {seg(0)}, {{0}}),
        from_segments("shorter last ends the run", {seg(0), seg(1), seg(2, 300), seg(3)},
                      {{0, 1, 2}, {3}}),
        from_segments("longer than the first", {seg(0, 500, 40000, 500), seg(1, 1000, 40000, 500)},
                      {{0}, {1}}),
        from_segments(
            "PSH joins and ends the run",
            {seg(0), changed(seg(1), [](tcp_segment &s) { s.flags = ACK | PSH; }), seg(2)},
            {{0, 1}, {2}}),
        from_segments("gap in sequence", {seg(0), seg(1), seg(3)}, {{0, 1}, {2}}),
        from_segments("retransmission", {seg(0), seg(1), seg(1)}, {{0, 1}, {2}}),
        from_segments("acknowledgement moves",
                      {seg(0), changed(seg(1), [](tcp_segment &s) { s.ack += 1; })}, {{0}, {1}}),
        from_segments("window moves",
                      {seg(0), changed(seg(1), [](tcp_segment &s) { s.window = 4096; })},
                      {{0}, {1}}),
        from_segments("equal timestamps", {with_ts(0), with_ts(1), with_ts(2)}, {{0, 1, 2}}),
        from_segments(
            "timestamps move",
            {with_ts(0),
             changed(with_ts(1), [](tcp_segment &s) { s.tcp_options = timestamps(8, 9); })},
            {{0}, {1}}),
        from_segments("other options", {nops(0), nops(1)}, {{0}, {1}}),
        from_segments("IP options", {ip_opts(0), ip_opts(1)}, {{0}, {1}}),
        from_segments("identification does not count up",
                      {seg(0), changed(seg(1), [](tcp_segment &s) { s.id = 0x100 + 5; })},
                      {{0}, {1}}),
        from_segments("fixed identification with DF",
                      {seg(0), changed(seg(1), [](tcp_segment &s) { s.id = 0x100; })}, {{0}, {1}}),
        from_segments(
            "FIN is not joined",
            {seg(0), seg(1), changed(seg(2), [](tcp_segment &s) { s.flags = ACK | FIN; })},
            {{0, 1}, {2}}),
        from_segments("SYN is not joined",
                      {changed(seg(0), [](tcp_segment &s) { s.flags = SYN | ACK; }), seg(1)},
                      {{0}, {1}}),
        from_segments("pure acknowledgements", {seg(0, 0), seg(0, 0), seg(0, 0)}, {{0}, {1}, {2}}),
        from_segments("two streams interleaved",
                      {seg(0), seg(0, 1000, 41000), seg(1), seg(1, 1000, 41000)}, {{0, 2}, {1, 3}}),
    };
    for (const coalesce_case &c : cases) run_case(c);
}

// The TCP checksum of the frame's packet made valid again after a change.
void fix_tcp_checksum(bytes &f) {
    uint8_t *ip = f.data() + 14;
    store_be16(ip + 20 + TCP_OFF_CSUM, 0);
    store_be16(ip + 20 + TCP_OFF_CSUM, transport_checksum(ip, uint32_t(f.size() - 14)));
}

// Fields GRO compares that a segment carries beyond tcp_segment's, and checksums of 0 in their
// other form: the second segment differs, so each goes alone.
TEST(Coalescer, SegmentsDifferingInTheirBytesGoAlone) {
    auto second = [](auto change) {
        coalesce_case c = from_segments("", {seg(0), seg(1)}, {{0}, {1}});
        change(c.in[1], c.in[0]);
        return c;
    };
    std::vector<coalesce_case> cases = {
        second([](bytes &f, bytes &) { f[6] ^= 0x04; }),
        second([](bytes &f, bytes &) { f[0] = 0xFF; }),
        second([](bytes &f, bytes &) {
            store_be16(&f[14 + 20 + TCP_OFF_URG], 7);
            fix_tcp_checksum(f);
        }),
        // The TCP checksum 0 (the last payload word chosen for it) written as 0xFFFF.
        second([](bytes &f, bytes &) {
            for (uint32_t v = 0; v <= 0xFFFF; ++v) {
                store_be16(&f[f.size() - 2], uint16_t(v));
                fix_tcp_checksum(f);
                if (load_be16(&f[14 + 20 + TCP_OFF_CSUM]) == 0) break;
            }
            store_be16(&f[14 + 20 + TCP_OFF_CSUM], 0xFFFF);
        }),
        // The IPv4 header checksum 0 (the source address chosen for it, in both) as 0xFFFF.
        second([](bytes &f, bytes &first) {
            for (uint32_t v = 0; v <= 0xFFFF; ++v) {
                for (bytes *b : {&f, &first}) {
                    store_be16(&(*b)[14 + IP_OFF_SADDR + 2], uint16_t(v));
                    set_ip_checksum(b->data() + 14);
                    fix_tcp_checksum(*b);
                }
                if (load_be16(&f[14 + IP_OFF_CSUM]) == 0) break;
            }
            store_be16(&f[14 + IP_OFF_CSUM], 0xFFFF);
        }),
    };
    const char *names[] = {"Ethernet source", "Ethernet destination", "urgent pointer",
                           "TCP checksum 0 as 0xFFFF", "IPv4 header checksum 0 as 0xFFFF"};
    for (size_t i = 0; i < cases.size(); ++i) {
        cases[i].name = names[i];
        run_case(cases[i]);
    }
}

TEST(Coalescer, PacketsOutsideARunKeepTheirStreamsOrder) {
    ip_fields ip;
    const bytes udp =
        ethernet_frame(0x02, 0x0800, make_udp_packet(ip, 5000, 53, counting_bytes(40)));
    const bytes arp = ethernet_frame(0x02, 0x0806, bytes(28, 1));
    bytes bad_sum = tcp_frame(seg(1));
    bad_sum.back() ^= 1;
    bytes bad_ip_sum = tcp_frame(seg(1));
    bad_ip_sum[14 + IP_OFF_CSUM] ^= 1;
    bytes fragment = tcp_frame(seg(1));
    fragment[14 + IP_OFF_FRAG] |= 0x20;
    set_ip_checksum(fragment.data() + 14);
    bytes padded = tcp_frame(seg(1));
    padded.push_back(0);

    struct {
        std::string name;
        bytes odd;
        std::vector<std::vector<size_t>> out;  // inputs: seg(0), odd, seg(1 or 2)
    } cases[] = {
        // Another protocol does not wait for the TCP run.
        {"UDP between segments", udp, {{1}, {0, 2}}},
        {"not IPv4", arp, {{1}, {0, 2}}},
        // A TCP packet that cannot join goes after its stream's run.
        {"bad TCP checksum", bad_sum, {{0}, {1}, {2}}},
        {"bad IP checksum", bad_ip_sum, {{0}, {1}, {2}}},
        {"fragment", fragment, {{0}, {1}, {2}}},
        {"frame longer than its packet", padded, {{0}, {1}, {2}}},
    };
    for (auto &c : cases) {
        tcp_segment third = c.out.size() == 2 ? seg(1) : seg(2);
        coalesce_case cc{c.name,
                         {tcp_frame(seg(0)), c.odd, tcp_frame(third)},
                         c.out,
                         {seg(0), tcp_segment{}, third}};
        run_case(cc);
    }
}

TEST(Coalescer, SuperPacketsStayWithinIpv4sLength) {
    // 1448-byte segments: 45 fit in 65535 bytes with their headers, the 46th starts a new run.
    std::vector<tcp_segment> segs;
    for (uint32_t k = 0; k < 50; ++k) segs.push_back(seg(k, 1448, 40000, 1448));
    std::vector<size_t> first(45), second(5);
    for (size_t i = 0; i < 45; ++i) first[i] = i;
    for (size_t i = 0; i < 5; ++i) second[i] = 45 + i;
    run_case(from_segments("64 KB", segs, {first, second}));

    // Small segments: at most MAX_SEGMENTS a run.
    std::vector<tcp_segment> small;
    for (uint32_t k = 0; k < tap_coalescer::MAX_SEGMENTS + 1; ++k)
        small.push_back(seg(k, 10, 40000, 10));
    std::vector<size_t> all(tap_coalescer::MAX_SEGMENTS);
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    run_case(from_segments("segment count", small, {all, {tap_coalescer::MAX_SEGMENTS}}));
}

TEST(Coalescer, AsManyStreamsAsRunsCoalesceAndOneMoreWritesTheOldestFirst) {
    // Two segments of each stream, the streams interleaved.
    auto interleaved = [](uint16_t streams) {
        std::vector<tcp_segment> segments;
        for (uint32_t k = 0; k < 2; ++k)
            for (uint16_t st = 0; st < streams; ++st)
                segments.push_back(seg(k, 1000, uint16_t(41000 + st)));
        return segments;
    };
    const uint16_t n = tap_coalescer::MAX_RUNS;
    std::vector<std::vector<size_t>> pairs;
    for (size_t st = 0; st < n; ++st) pairs.push_back({st, n + st});
    run_case(from_segments("as many streams as runs", interleaved(n), pairs));
    // One stream more: each new run pushes out the oldest, before its second segment came, so
    // every segment goes alone, in the order it came.
    std::vector<std::vector<size_t>> singles;
    for (size_t i = 0; i < 2u * (n + 1); ++i) singles.push_back({i});
    run_case(from_segments("one stream more", interleaved(n + 1), singles));
}

TEST(Coalescer, RefusedWritesCountEverySegment) {
    link_counts figures;
    tap_log tap;
    tap.refuse = true;
    tap_coalescer co(&tap_log::write, &tap, figures);
    std::vector<bytes> in = {tcp_frame(seg(0)), tcp_frame(seg(1)), tcp_frame(seg(2))};
    for (const bytes &f : in) co.add(f.data(), f.size());
    co.flush();
    co.write_single(in[0].data(), in[0].size());
    EXPECT_EQ(tap.frames.size(), 2u);
    EXPECT_EQ(figures.drop_tap_write, 4u);
    EXPECT_EQ(figures.packets_received, 0u);
    EXPECT_EQ(figures.super_packets_written, 0u);
}

TEST(Coalescer, EveryTruncationIsWrittenAloneAsItCame) {
    const bytes first = tcp_frame(seg(0));
    const bytes whole = tcp_frame(seg(1));
    for (size_t n = 0; n < whole.size(); ++n) {
        link_counts figures;
        tap_log tap;
        tap_coalescer co(&tap_log::write, &tap, figures);
        bytes cut(whole.begin(), whole.begin() + long(n));
        co.add(first.data(), first.size());
        co.add(cut.data(), cut.size());
        co.flush();
        ASSERT_EQ(tap.frames.size(), 2u) << n;
        // With its IPv4 header whole it is of the first's stream and goes after it; shorter, it
        // belongs to no stream and goes at once.
        const bool of_stream = n >= 14 + 20;
        EXPECT_EQ(tap.frames[of_stream ? 1 : 0], cut) << n;
        EXPECT_EQ(tap.frames[of_stream ? 0 : 1], first) << n;
    }
}

// Datagram k of the UDP flow from port sport, identifications counting up from 0x200.
bytes dgram(uint32_t k, size_t len = 64, uint16_t sport = 5000, uint16_t dport = 6001) {
    ip_fields ip;
    ip.id = uint16_t(0x200 + k);
    ip.frag = 0x4000;
    return ethernet_frame(
        0x02, 0x0800, make_udp_packet(ip, sport, dport, payload_of(len, uint8_t(k * 7 + sport))));
}

template <class F>
bytes changed_frame(bytes f, F f_change) {
    f_change(f);
    return f;
}

// Runs the frames through a coalescer that coalesces UDP and gives each write as the inputs it
// carries: a frame alone must have a zero header and be an input byte for byte, a super-packet
// a UDP_L4 header that the sender's segmenter cuts back into inputs byte for byte.
std::vector<std::vector<size_t>> udp_writes(const std::vector<bytes> &in) {
    link_counts figures;
    tap_log tap;
    tap_coalescer co(&tap_log::write, &tap, figures, true);
    for (const bytes &f : in) co.add(f.data(), f.size());
    co.flush();
    EXPECT_EQ(figures.packets_received, in.size());
    std::vector<bool> used(in.size(), false);
    auto match = [&](const bytes &f) {
        for (size_t i = 0; i < in.size(); ++i)
            if (!used[i] && in[i] == f) {
                used[i] = true;
                return i;
            }
        ADD_FAILURE() << "a frame written that is no input";
        return in.size();
    };
    std::vector<std::vector<size_t>> out;
    for (size_t w = 0; w < tap.frames.size(); ++w) {
        const virtio_net_hdr &h = tap.headers[w];
        if (h.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
            EXPECT_EQ(h.flags, 0);
            out.push_back({match(tap.frames[w])});
            continue;
        }
        EXPECT_EQ(h.gso_type, VIRTIO_NET_HDR_GSO_UDP_L4);
        EXPECT_EQ(h.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
        EXPECT_EQ(h.hdr_len, 14 + 20 + UDP_HDR);
        EXPECT_EQ(h.csum_start, 14 + 20);
        EXPECT_EQ(h.csum_offset, UDP_OFF_CSUM);
        // The UDP length and the pseudo-header's sum over the whole, which the stack's cut
        // takes the datagrams' own from.
        const uint8_t *ip = tap.frames[w].data() + 14;
        const uint32_t l4 = load_be16(ip + IP_OFF_TOTLEN) - 20;
        EXPECT_EQ(load_be16(ip + 20 + UDP_OFF_LEN), l4);
        EXPECT_EQ(load_be16(ip + 20 + UDP_OFF_CSUM), pseudo_header_sum(ip, l4));
        bytes read = vnet_read(h, tap.frames[w]);
        tso_segmenter seg(true);
        EXPECT_EQ(seg.start(read.data(), read.size()), tap_read_fault::none);
        EXPECT_TRUE(seg.cut());
        std::vector<size_t> group;
        size_t len;
        while (const uint8_t *f = seg.next(len)) group.push_back(match(bytes(f, f + len)));
        out.push_back(group);
    }
    return out;
}

// IPv6 TCP as GRO takes it: a run of one stream's segments in sequence is one TCPV6
// super-packet that cuts back into them; a segment of another flow label or hop limit, of the
// same ports over IPv4, or led by an extension header is no part of it, and the stream's order
// holds around each.
TEST(Coalescer, IPv6SegmentsJoinAsGroWouldAndCutBackAsSent) {
    auto segment = [](uint32_t k, uint32_t len = 1000, uint32_t label = 0) {
        return tcp6_frame(1000 + k * 1000, ACK, payload_of(len, uint8_t(k * 7)), {}, label);
    };
    bytes other_label = segment(2, 1000, 0x12345);
    bytes other_hops = segment(2);
    other_hops[14 + 7] = 63;
    bytes extension = segment(2);
    extension[14 + 6] = 60;  // destination options first: no TCP segment to the coalescer
    tcp_segment v4 = seg(0);
    v4.sport = 40000;
    struct {
        const char *name;
        std::vector<bytes> in;
        std::vector<std::vector<size_t>> writes;  // inputs per write, as above
    } cases[] = {
        {"a run", {segment(0), segment(1), segment(2), segment(3, 10)}, {{0, 1, 2, 3}}},
        {"another flow label", {segment(0), segment(1), other_label}, {{0, 1}, {2}}},
        {"another hop limit", {segment(0), segment(1), other_hops}, {{0, 1}, {2}}},
        {"IPv4 of the same ports beside", {segment(0), tcp_frame(v4), segment(1)}, {{0, 2}, {1}}},
        {"an extension header writes the run first",
         {segment(0), segment(1), extension},
         {{0, 1}, {2}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tap_log log;
        link_counts figures;
        {
            tap_coalescer co(&tap_log::write, &log, figures);
            for (const bytes &f : c.in) co.add(f.data(), f.size());
            co.flush();
        }
        ASSERT_EQ(log.frames.size(), c.writes.size());
        for (size_t w = 0; w < c.writes.size(); ++w) {
            const std::vector<size_t> &want = c.writes[w];
            if (want.size() == 1) {
                EXPECT_EQ(log.headers[w].gso_type, VIRTIO_NET_HDR_GSO_NONE);
                EXPECT_EQ(log.frames[w], c.in[want[0]]) << "write " << w;
                continue;
            }
            EXPECT_EQ(log.headers[w].gso_type, VIRTIO_NET_HDR_GSO_TCPV6);
            EXPECT_EQ(log.headers[w].csum_start, 14 + 40);
            bytes read = vnet_read(log.headers[w], log.frames[w]);
            tso_segmenter cut(true);
            ASSERT_EQ(cut.start(read.data(), read.size()), tap_read_fault::none);
            std::vector<bytes> back;
            size_t len;
            while (const uint8_t *f = cut.next(len)) back.emplace_back(f, f + len);
            ASSERT_EQ(back.size(), want.size()) << "write " << w;
            for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(back[i], c.in[want[i]]) << i;
        }
        EXPECT_EQ(figures.packets_received, c.in.size());
    }
}

TEST(Coalescer, UdpRunsJoinOnlyDatagramsThatCutBackAsSent) {
    auto zero_checksum = [](bytes &f) { store_be16(&f[14 + 20 + UDP_OFF_CSUM], 0); };
    auto udp_length_short = [](bytes &f) {
        store_be16(&f[14 + 20 + UDP_OFF_LEN], uint16_t(load_be16(&f[14 + 20 + UDP_OFF_LEN]) - 1));
    };
    auto ttl = [](bytes &f) {
        f[14 + IP_OFF_TTL] = 63;
        set_ip_checksum(&f[14]);
    };
    auto fragment = [](bytes &f) {
        f[14 + IP_OFF_FRAG] |= 0x20;
        set_ip_checksum(&f[14]);
    };
    tcp_segment same_ports = seg(0);
    same_ports.sport = 5000;
    const struct {
        std::string name;
        std::vector<bytes> in;
        std::vector<std::vector<size_t>> out;
    } cases[] = {
        {"equal datagrams", {dgram(0), dgram(1), dgram(2)}, {{0, 1, 2}}},
        {"shorter last ends the run",
         {dgram(0), dgram(1), dgram(2, 30), dgram(3)},
         {{0, 1, 2}, {3}}},
        {"longer than the first", {dgram(0, 30), dgram(1), dgram(2)}, {{0}, {1, 2}}},
        {"identification does not count up", {dgram(0), dgram(2)}, {{0}, {1}}},
        {"no checksum",
         {dgram(0), changed_frame(dgram(1), zero_checksum), dgram(2)},
         {{0}, {1}, {2}}},
        {"UDP length short of the packet",
         {dgram(0), changed_frame(dgram(1), udp_length_short), dgram(2)},
         {{0}, {1}, {2}}},
        {"TTL changes", {dgram(0), changed_frame(dgram(1), ttl)}, {{0}, {1}}},
        {"a fragment of the pair goes after the run",
         {dgram(0), dgram(1), changed_frame(dgram(2), fragment)},
         {{0, 1}, {2}}},
        {"empty datagrams", {dgram(0, 0), dgram(1, 0)}, {{0}, {1}}},
        {"two flows interleaved",
         {dgram(0), dgram(0, 64, 5001), dgram(1), dgram(1, 64, 5001)},
         {{0, 2}, {1, 3}}},
        // Same addresses and ports as a TCP stream: only the protocol tells them apart.
        {"a TCP segment of the same ports",
         {dgram(0, 64, 5000, 80), tcp_frame(same_ports), dgram(1, 64, 5000, 80)},
         {{0, 2}, {1}}},
        {"another protocol does not wait",
         {dgram(0), ethernet_frame(0x02, 0x0806, bytes(28, 1)), dgram(1)},
         {{1}, {0, 2}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(udp_writes(c.in), c.out);
    }
}

TEST(Coalescer, UdpGoesAloneUnlessAskedAndWhereTheKernelRefusesIt) {
    const std::vector<bytes> in = {dgram(0), dgram(1), dgram(2), dgram(3), dgram(4)};
    {
        link_counts figures;
        tap_log tap;
        tap_coalescer co(&tap_log::write, &tap, figures);
        for (const bytes &f : in) co.add(f.data(), f.size());
        co.flush();
        EXPECT_EQ(tap.frames, in);
        EXPECT_EQ(figures.super_packets_written, 0u);
    }
    // The first super-packet is refused as a kernel before 6.2 refuses it: its datagrams go
    // alone, and so does every later one, with nothing lost.
    link_counts figures;
    tap_log tap;
    tap.refuse_udp_gso = true;
    tap_coalescer co(&tap_log::write, &tap, figures, true);
    for (size_t i = 0; i < 3; ++i) co.add(in[i].data(), in[i].size());
    co.flush();
    for (size_t i = 3; i < in.size(); ++i) co.add(in[i].data(), in[i].size());
    co.flush();
    ASSERT_EQ(tap.frames.size(), 1 + in.size());
    EXPECT_EQ(tap.headers[0].gso_type, VIRTIO_NET_HDR_GSO_UDP_L4);
    EXPECT_EQ(std::vector<bytes>(tap.frames.begin() + 1, tap.frames.end()), in);
    EXPECT_EQ(figures.packets_received, in.size());
    EXPECT_EQ(figures.drop_tap_write, 0u);
    EXPECT_EQ(figures.super_packets_written, 0u);
}

}  // namespace
