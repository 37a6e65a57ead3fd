// SPDX-License-Identifier: BSD-3-Clause
// What the header-data compressor's shortcuts may cost: framed as `aggr compress` frames them,
// its frames hold at most 1% more bytes than frames whose payloads are coded by the plain rule
// (every payload coded, kept coded when shorter), over the shipped captures and over generated
// text, random, ICMP echo and small-datagram traffic, at windows up to 200 ms and frame sizes up
// to 9000.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "platform/ethernet.hpp"
#include "support/design_rule_coder.hpp"
#include "support/ethernet_frame.hpp"
#include "support/packet_builder.hpp"
#include "tools/codec_builder.hpp"

namespace {

// Real English, one MTU segment's worth: a fresh table hardly guesses its first few hundred
// bytes, and coded whole it still comes out shorter.
constexpr std::string_view ENGLISH =
    "It was the first week of October and the rain had come back to the valley after a long "
    "dry summer. The river, which in August could be crossed on foot by anyone willing to get "
    "their ankles wet, had risen by the middle of the month to the height of a man, and the "
    "old wooden bridge below the mill was closed to carts. Farmers on the far side took their "
    "milk the long way round, through the village of Ashby and over the stone bridge there, "
    "which added two hours to the journey and put everyone in a bad temper. The miller said "
    "that the wooden bridge would stand another fifty years if people would only stop talking "
    "about it, but nobody believed him, least of all his wife, who had watched it shake every "
    "time a loaded wagon went over. In the school the children were told to stay away from the "
    "banks, which meant of course that every one of them went down to look at the water on the "
    "way home, throwing sticks into the current and watching them vanish under the arches. The "
    "schoolmaster, a patient man from the coast, gave up trying to stop them and instead took "
    "the older pupils down one afternoon to measure how fast the river was running. They timed "
    "a floating apple between two posts and worked out the speed in feet per second, and then "
    "in miles an hour, and were disappointed to find that it was slower than a boy could run. "
    "That evening the wind turned to the north and the rain stopped, and by morning there was "
    "frost on the fields for the first time that year. The river went down as quickly as it had "
    "risen, leaving a line of straw and branches along the meadows to show how high it had been.";

using bytes = std::vector<uint8_t>;

struct timed_frame {
    int64_t ts;  // in the input's precision
    bytes frame;
    link_type link = link_type::ethernet;
    uint32_t orig_len = 0;  // 0: the frame's length
};
using traffic = std::vector<timed_frame>;

// A source of traffic: a capture file, or packets made here.
struct input {
    std::string name;
    traffic frames;
    ts_precision precision = ts_precision::micro;
};

input read_capture(const std::filesystem::path &path) {
    input in{path.filename().string(), {}, ts_precision::micro};
    capture_reader reader(path.string());
    capture_record r;
    while (reader.next(r))
        in.frames.push_back({r.ts, bytes(r.bytes.begin(), r.bytes.end()), r.link, r.orig_len});
    in.precision = reader.precision();
    return in;
}

bytes english(size_t from, size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(ENGLISH[(from + i) % ENGLISH.size()]);
    return b;
}

bytes random_bytes(std::mt19937 &rng, size_t n) {
    bytes b(n);
    for (auto &x : b) x = uint8_t(rng());
    return b;
}

ip_fields direction(bool reply, uint8_t proto, uint16_t id) {
    ip_fields f;
    f.proto = proto;
    f.id = id;
    if (reply) std::swap(f.saddr, f.daddr);
    return f;
}

bytes on_ethernet(bool reply, const bytes &ip) {
    return ethernet_frame(reply ? 0x02 : 0x06, 0x0800, ip);
}

// ping -i 0.01: echo requests and their replies, 56 bytes of data (a timeval, then 0x10 and
// counting), 10 ms apart.
input icmp_echo() {
    input in{"icmp echo", {}};
    for (uint16_t seq = 1; seq <= 400; ++seq) {
        const int64_t ts = 1700000000000000 + int64_t(seq) * 10000;
        bytes icmp = {8, 0, 0, 0, 0x12, 0x34, uint8_t(seq >> 8), uint8_t(seq)};
        for (int k = 0; k < 8; ++k) icmp.push_back(uint8_t(uint64_t(ts / 1000000) >> 8 * k));
        for (int k = 0; k < 8; ++k) icmp.push_back(uint8_t(uint64_t(ts % 1000000) >> 8 * k));
        const bytes pattern = counting_bytes(40, 0x10);
        icmp.insert(icmp.end(), pattern.begin(), pattern.end());
        for (bool reply : {false, true}) {
            icmp[0] = reply ? 0 : 8;
            icmp[2] = uint8_t(seq * 7 + reply);  // any checksum: the codec carries it as it is
            in.frames.push_back(
                {ts + (reply ? 60 : 0),
                 on_ethernet(reply, make_ip_packet(direction(reply, 1, seq), icmp))});
        }
    }
    return in;
}

// Queries and answers of a name service, a datagram every 250 us: names, counters and a few
// random bytes (identifiers, addresses) in each.
input small_udp() {
    input in{"small udp", {}};
    std::mt19937 rng(17);
    const char *names[] = {"www.example.org", "mail.example.net", "api.example.com",
                           "cdn.example.org", "ntp.example.net"};
    for (int i = 0; i < 1600; ++i) {
        const bool reply = i % 2 == 1;
        const std::string name = names[rng() % 5];
        bytes p = random_bytes(rng, 2);  // identifier
        const bytes head = {
            uint8_t(reply ? 0x81 : 0x01), 0x00, 0, 1, 0, uint8_t(reply), 0, 0, 0, 0};
        p.insert(p.end(), head.begin(), head.end());
        p.insert(p.end(), name.begin(), name.end());
        p.insert(p.end(), {0, 0, 1, 0, 1});
        if (reply) {
            const bytes answer = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4};
            p.insert(p.end(), answer.begin(), answer.end());
            const bytes addr = random_bytes(rng, 4);
            p.insert(p.end(), addr.begin(), addr.end());
        }
        const uint16_t port = uint16_t(5300 + i / 2 % 7);
        in.frames.push_back(
            {int64_t(i) * 250,
             on_ethernet(reply, make_udp_packet(direction(reply, 17, uint16_t(i)),
                                                reply ? 53 : port, reply ? port : 53, p))});
    }
    return in;
}

// A TCP transfer of English text in MTU segments, 2 ms apart.
input text_transfer() {
    input in{"text transfer", {}};
    tcp_fields t;
    t.flags = 0x18;
    size_t from = 0;
    for (int i = 0; i < 120; ++i) {
        const bytes payload = english(from, 1460);
        from += payload.size() + 131;  // not a multiple of the text's length
        t.seq += uint32_t(payload.size());
        in.frames.push_back(
            {int64_t(i) * 2000,
             on_ethernet(false, make_tcp_packet(direction(false, 6, uint16_t(i)), t, payload))});
    }
    return in;
}

// Datagrams of random bytes of many sizes (encrypted or compressed data), 1 ms apart, some
// with a few bytes of plain header before them.
input random_datagrams() {
    input in{"random datagrams", {}};
    std::mt19937 rng(23);
    for (int i = 0; i < 300; ++i) {
        bytes p = i % 3 == 0 ? bytes{0x17, 0x03, 0x03, 0x05, 0x00} : bytes{};
        const bytes r = random_bytes(rng, 20 + rng() % 1450);
        p.insert(p.end(), r.begin(), r.end());
        in.frames.push_back(
            {int64_t(i) * 1000,
             on_ethernet(i % 2 == 1,
                         make_udp_packet(direction(i % 2 == 1, 17, uint16_t(i)), 443, 50000, p))});
    }
    return in;
}

// Text and random payloads of one flow, interleaved, each segment's kind at random.
input text_and_random() {
    input in{"text and random", {}};
    std::mt19937 rng(29);
    tcp_fields t;
    size_t from = 0;
    for (int i = 0; i < 300; ++i) {
        const size_t n = 40 + rng() % 1420;
        const bytes payload = rng() % 2 ? english(from, n) : random_bytes(rng, n);
        from += n;
        in.frames.push_back(
            {int64_t(i) * 700,
             on_ethernet(false, make_tcp_packet(direction(false, 6, uint16_t(i)), t, payload))});
    }
    return in;
}

// The rule's frames, as the framer opens and closes them.
class design_rule_builder final : public frame_builder {
  public:
    explicit design_rule_builder(uint32_t max_size) : frame_(max_size) {}
    bool reset() override { return frame_.reset(); }
    bool append(std::span<const uint8_t> packet) override { return frame_.append(packet); }
    uint32_t packets() const override { return frame_.packets(); }
    std::span<uint8_t> finish() override {
        bytes_.assign(ETH_HLEN + size_t(frame_.size()), 0);
        return bytes_;
    }

  private:
    design_rule_frame frame_;
    std::vector<uint8_t> bytes_;
};

class byte_count final : public framer_output {
  public:
    uint64_t frame_bytes = 0;
    uint64_t frames = 0;
    void frame(int64_t, std::span<const uint8_t> f, uint32_t) override {
        frame_bytes += f.size();
        frames += 1;
    }
    void pass_through(const framer_record &) override {}
};

// The frame bytes of the input framed with the given builders.
uint64_t framed_bytes(const input &in, int64_t window_us, builder_factory factory) {
    frame_settings s;
    s.window_us = window_us;
    byte_count out;
    framer f(make_framer_config(s, in.precision), std::move(factory), out);
    const address_pair unaddressed{};
    for (const timed_frame &t : in.frames) {
        const uint32_t len = t.orig_len != 0 ? t.orig_len : uint32_t(t.frame.size());
        const capture_record r{t.ts, len, t.frame, t.link};
        f.push(make_framer_record(r, unaddressed));
    }
    f.finish();
    return out.frame_bytes;
}

std::vector<input> inputs() {
    std::vector<input> all;
    const std::filesystem::path source(AGGR_SOURCE_DIR);
    all.push_back(read_capture(source / "samples" / "sample.pcap"));
    for (const auto &e : std::filesystem::directory_iterator(source / "tests" / "data" / "real"))
        all.push_back(read_capture(e.path()));
    all.push_back(icmp_echo());
    all.push_back(small_udp());
    all.push_back(text_transfer());
    all.push_back(random_datagrams());
    all.push_back(text_and_random());
    return all;
}

TEST(CompressRatio, HeaderDataWithinOnePercentOfTheCodingRule) {
    const std::vector<input> all = inputs();
    ASSERT_GE(all.size(), 9u);
    for (const input &in : all) {
        ASSERT_FALSE(in.frames.empty()) << in.name;
        for (int64_t window_us : {0, 1000, 5000, 200000}) {
            for (uint32_t size : {200u, 600u, 1500u, 9000u}) {
                // IPv6 packets go into frames of their own, uncompressed, on both sides.
                const uint64_t ours = framed_bytes(in, window_us, [size](uint8_t v) {
                    return make_codec_builder(frame_mode::header_data, size, v);
                });
                const uint64_t rule = framed_bytes(
                    in, window_us, [size](uint8_t v) -> std::unique_ptr<frame_builder> {
                        if (v != 4) return make_codec_builder(frame_mode::header_data, size, v);
                        return std::make_unique<design_rule_builder>(size);
                    });
                EXPECT_LE(double(ours), 1.01 * double(rule))
                    << in.name << ", window " << window_us << " us, size " << size << ": " << ours
                    << " bytes against " << rule;
            }
        }
    }
}

}  // namespace
