// SPDX-License-Identifier: BSD-3-Clause
// What stats says about a packet that came back different, and what a frame takes on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/ethernet_frame.hpp"
#include "support/packet_builder.hpp"
#include "support/record_builder.hpp"
#include "tools/stats.hpp"

namespace {

// A TCP segment (flags as given) and a UDP datagram, each with 4 payload bytes.
bytes tcp_segment(uint8_t flags) {
    bytes p(44, 0);
    p[0] = 0x45;
    p[3] = 44;
    p[9] = 6;
    p[20 + 12] = 0x50;
    p[20 + 13] = flags;
    return p;
}
bytes udp_datagram() {
    bytes p(32, 0);
    p[0] = 0x45;
    p[3] = 32;
    p[9] = 17;
    return p;
}

struct reason_case {
    const char *name;
    bytes original;
    std::function<void(bytes &)> change;
    std::string reason;
};

TEST(DifferenceReason, NamesTheFieldsTheFormatRebuilds) {
    const reason_case cases[] = {
        {"identical", udp_datagram(), [](bytes &) {}, ""},
        {"IPv4 checksum", udp_datagram(), [](bytes &p) { p[11] ^= 1; }, "IPv4 checksum recomputed"},
        {"UDP checksum 0 filled", udp_datagram(), [](bytes &p) { p[26] = 0x12; },
         "UDP checksum recomputed"},
        {"TCP checksum", tcp_segment(0x18), [](bytes &p) { p[37] = 7; }, "TCP checksum recomputed"},
        {"ack without ACK", tcp_segment(0x02), [](bytes &p) { p[28] = 1; },
         "acknowledgement without ACK zeroed"},
        {"ack with ACK", tcp_segment(0x10), [](bytes &p) { p[28] = 1; }, "other bytes"},
        {"urgent without URG", tcp_segment(0x10), [](bytes &p) { p[39] = 1; },
         "urgent pointer without URG zeroed"},
        {"urgent with URG", tcp_segment(0x30), [](bytes &p) { p[39] = 1; }, "other bytes"},
        {"two rebuilt fields", tcp_segment(0x02),
         [](bytes &p) {
             p[10] = 1;
             p[29] = 1;
         },
         "IPv4 checksum recomputed, acknowledgement without ACK zeroed"},
        {"payload byte", udp_datagram(), [](bytes &p) { p[31] = 1; }, "other bytes"},
        {"length", udp_datagram(), [](bytes &p) { p.pop_back(); }, "length differs"},
    };
    for (const auto &c : cases) {
        bytes rebuilt = c.original;
        c.change(rebuilt);
        EXPECT_EQ(difference_reason(c.original, rebuilt), c.reason) << c.name;
    }
}

TEST(WireBytes, ShortFramesArePaddedTo60) {
    EXPECT_EQ(wire_bytes(14), 84u);
    EXPECT_EQ(wire_bytes(60), 84u);
    EXPECT_EQ(wire_bytes(61), 85u);
    EXPECT_EQ(wire_bytes(1514), 1538u);
    EXPECT_EQ(wire_bytes(14, 0), 60u);
    EXPECT_EQ(wire_bytes(1514, 400), 1914u);
}

TEST(DelayHistogram, ExactBelow128AndWithinOnePercentAbove) {
    delay_histogram empty;
    EXPECT_EQ(empty.percentile_ns(0.99), 0u);
    EXPECT_EQ(empty.mean_ns(), 0.0);

    delay_histogram small;
    for (uint64_t v = 1; v <= 100; ++v) small.add(v);
    EXPECT_EQ(small.percentile_ns(0.99), 99u);
    EXPECT_EQ(small.percentile_ns(0.5), 50u);
    EXPECT_EQ(small.percentile_ns(1.0), 100u);
    EXPECT_DOUBLE_EQ(small.mean_ns(), 50.5);

    // 990 packets that waited 1 us and 10 that waited a whole 10 ms window, then one more.
    delay_histogram h;
    for (int i = 0; i < 990; ++i) h.add(1000);
    for (int i = 0; i < 10; ++i) h.add(10'000'000);
    uint64_t p99 = h.percentile_ns(0.99);
    EXPECT_GE(p99, 1000u);
    EXPECT_LE(p99, 1010u);
    h.add(123'456'789);
    EXPECT_GE(h.percentile_ns(0.999), 10'000'000u);
    EXPECT_LE(h.percentile_ns(0.999), 10'100'000u);
    EXPECT_EQ(h.percentile_ns(1.0), 123'456'789u) << "never above the largest";
    EXPECT_EQ(h.max_ns(), 123'456'789u);
    EXPECT_EQ(h.count(), 1001u);
}

// A capture written to a temporary file, removed when done.
struct temp_capture {
    std::string path;
    temp_capture() {
        char name[] = "/tmp/test_stats_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path = name;
    }
    ~temp_capture() { std::remove(path.c_str()); }
};

const mode_figures &figures_of(const stats_report &r, frame_mode mode) {
    for (const auto &m : r.modes)
        if (m.run.mode == mode) return m;
    throw std::logic_error("no such mode");
}

// stats over a capture of these frames, 100 us apart, with a window of 1000 us.
stats_report stats_of(const std::vector<bytes> &frames, const std::vector<frame_mode> &modes) {
    temp_capture file;
    {
        capture_writer w(file.path, ts_precision::micro);
        int64_t t = 1'700'000'000'000'000;
        for (const auto &f : frames) w.write(t += 100, f);
        w.commit();
    }
    frame_settings settings;
    settings.window_us = 1000;
    capture_reader reader(file.path);
    return collect_stats(reader, runs_of(modes, settings), settings, 24);
}

TEST(CollectStats, CountsEveryRecordOnceAndNamesWhyItWasNotAggregated) {
    // One pair, 100 us apart, window 1000 us: UDP with Ethernet padding after it (a 46-byte
    // packet in a 60-byte frame), a TCP segment whose checksum the capturing host left undone,
    // an ARP broadcast, then valid TCP.
    bytes padded = make_valid_packet(IPPROTO_UDP_NUM, 30, 5, 1);
    padded.resize(46, 0);
    bytes offloaded = make_valid_packet(IPPROTO_TCP_NUM, 120, 5, 2);
    offloaded[20 + TCP_OFF_CSUM] ^= 0x5a;
    const std::vector<bytes> frames = {
        ethernet_frame(2, 0x0800, padded),
        ethernet_frame(2, 0x0800, offloaded),
        ethernet_frame(0xff, 0x0806, bytes(28)),
        ethernet_frame(2, 0x0800, make_valid_packet(IPPROTO_TCP_NUM, 200, 5, 4)),
    };
    stats_report r = stats_of(frames, {frame_mode::plain, frame_mode::header});

    EXPECT_EQ(r.packets, frames.size());
    for (frame_mode mode : {frame_mode::plain, frame_mode::header}) {
        const mode_figures &m = figures_of(r, mode);
        SCOPED_TRACE(mode_name(mode));
        EXPECT_EQ(m.aggregated + m.not_aggregated, frames.size()) << "every record counted once";
        EXPECT_EQ(m.trip.differing, 0u) << "Ethernet padding is not a difference";
        EXPECT_EQ(m.trip.lost, 0u);
        EXPECT_EQ(m.trip.identical, m.aggregated);
        EXPECT_EQ(m.not_aggregated_why[size_t(refusal::not_ip)], 1u);
        // The frame closes 1000 us after its first packet, at 100 us intervals.
        EXPECT_EQ(m.delay.count(), m.aggregated);
        EXPECT_EQ(m.delay.max_ns(), 1'000'000u);
    }
    EXPECT_EQ(figures_of(r, frame_mode::plain).aggregated, 3u);
    EXPECT_EQ(figures_of(r, frame_mode::plain).checksum_carried, 0u) << "plain carries all";
    const mode_figures &header = figures_of(r, frame_mode::header);
    EXPECT_EQ(header.checksum_carried, 1u);
    EXPECT_EQ(header.checksum_carried_why[size_t(carried_checksum::not_valid)], 1u);
}

TEST(CollectStats, ComparesThePacketsOfTaggedFramesToo) {
    // One address pair, untagged and in VLAN 5 by turns: a frame for each, the tagged one
    // received untagged as decompress hands it over, every packet back and its delay counted.
    std::vector<bytes> frames;
    for (uint16_t i = 0; i < 6; ++i) {
        bytes p = make_valid_packet(IPPROTO_UDP_NUM, 60, 5, i);
        if (i % 2 == 0) {
            frames.push_back(ethernet_frame(2, 0x0800, p));
            continue;
        }
        bytes tagged = {0x00, 0x05, 0x08, 0x00};
        tagged.insert(tagged.end(), p.begin(), p.end());
        frames.push_back(ethernet_frame(2, 0x8100, tagged));
    }
    stats_report r = stats_of(frames, {frame_mode::plain, frame_mode::header_data});
    for (const mode_figures &m : r.modes) {
        SCOPED_TRACE(mode_name(m.run.mode));
        EXPECT_EQ(m.frames, 2u) << "one frame per VLAN";
        EXPECT_EQ(m.aggregated, frames.size());
        EXPECT_EQ(m.trip.identical, frames.size());
        EXPECT_EQ(m.trip.lost, 0u);
        EXPECT_EQ(m.delay.count(), frames.size());
    }
}

void ext_figures_checked(const stats_report &r, size_t records) {
    for (const mode_figures &m : r.modes) {
        SCOPED_TRACE(mode_name(m.run.mode));
        EXPECT_EQ(m.frames, 2u) << "one frame per version";
        EXPECT_EQ(m.aggregated, records - 1);
        EXPECT_EQ(m.aggregated_ipv6, 3u);
        EXPECT_EQ(m.not_aggregated_why[size_t(refusal::jumbogram)], 1u);
        EXPECT_EQ(m.trip.identical, m.aggregated) << "IPv6 byte for byte, padding not a difference";
        EXPECT_EQ(m.trip.differing + m.trip.lost, 0u);
        EXPECT_LT(m.wire_out, r.wire_in);
    }
}

TEST(CollectStats, CarriesIPv6InItsOwnFramesAndCountsItInTheSaving) {
    // One pair: IPv4 and IPv6 datagrams by turns, an IPv6 one with Ethernet padding after it,
    // and an IPv6 jumbogram, which no frame carries.
    std::vector<bytes> frames;
    for (uint16_t i = 0; i < 6; ++i) {
        if (i % 2 == 0) {
            frames.push_back(
                ethernet_frame(2, 0x0800, make_valid_packet(IPPROTO_UDP_NUM, 60, 5, i)));
            continue;
        }
        frames.push_back(ethernet_frame(2, 0x86dd, make_ipv6_packet(17, counting_bytes(i))));
    }
    frames.back().resize(60, 0);
    bytes jumbo = make_ipv6_packet(0, bytes(8, 0));
    jumbo[4] = jumbo[5] = 0;
    frames.push_back(ethernet_frame(2, 0x86dd, jumbo));
    const stats_report all =
        stats_of(frames, {frame_mode::plain, frame_mode::header, frame_mode::header_data});
    ext_figures_checked(all, frames.size());
}

}  // namespace
