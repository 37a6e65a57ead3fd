// SPDX-License-Identifier: BSD-3-Clause
// The framing rules of `aggr compress`, driven through a scripted frame builder: which packets
// share a frame, when frames close, with which timestamps, and where other records go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/framer.hpp"

namespace {

constexpr uint16_t TYPE = 0x9001;
constexpr int64_t W = 100;

// Packets are one byte each, their name; a frame takes up to `room` of them and refuses any
// packet named in `refuse`, however empty it is.
class scripted_builder final : public frame_builder {
  public:
    scripted_builder(size_t room, std::string refuse) : room_(room), refuse_(std::move(refuse)) {}
    bool reset() override {
        frame_.assign(14, 0);
        return true;
    }
    bool append(std::span<const uint8_t> packet) override {
        if (frame_.size() - 14 >= room_ || refuse_.find(char(packet[0])) != std::string::npos)
            return false;
        frame_.push_back(packet[0]);
        return true;
    }
    uint32_t packets() const override { return uint32_t(frame_.size() - 14); }
    std::span<uint8_t> finish() override { return frame_; }

  private:
    size_t room_;
    std::string refuse_;
    std::vector<uint8_t> frame_;
};

// Writes what the framer decides as one line per event: "A:xy@ts" for a frame of pair A
// holding packets x and y, "=x@ts" for a record passed through.
class recorder final : public framer_output {
  public:
    void frame(int64_t ts, std::span<const uint8_t> f, uint32_t packets) override {
        // A tagged frame (tags from the pair) is named by its pair and VLAN: "A.7:xy@ts".
        // Appended piece by piece, as in pass_through.
        // A frame of IPv6 (type 0x88B5) is marked "6": "A6:xy@ts".
        size_t type_at = 12;
        std::string e(1, char(f[5]));
        while ((f[type_at] << 8 | f[type_at + 1]) == 0x8100) {
            e += '.';
            e += std::to_string(f[type_at + 3]);
            type_at += 4;
        }
        const uint16_t type = uint16_t(f[type_at] << 8 | f[type_at + 1]);
        EXPECT_TRUE(type == TYPE || type == 0x88B5) << type;
        if (type == 0x88B5) e += '6';
        EXPECT_EQ(packets, f.size() - type_at - 2);
        e += ':';
        e.append(f.begin() + long(type_at) + 2, f.end());
        e += '@';
        e += std::to_string(ts);
        events.push_back(std::move(e));
        EXPECT_EQ(f[11], 0xee) << "source address of the frame's pair";
        frame_pairs.push_back(mac_address{f[0], f[1], f[2], f[3], f[4], f[5]});
    }
    void pass_through(const framer_record &r) override {
        // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on a chain of + here.
        std::string e = "=";
        e += char(r.record.bytes[0]);
        e += '@';
        e += std::to_string(r.record.ts);
        events.push_back(std::move(e));
    }
    std::vector<std::string> events;
    std::vector<mac_address> frame_pairs;  // destination of each frame
};

address_pair pair_named(char name, uint8_t vlan = 0) {
    address_pair p{{0x02, 0, 0, 0, 0, uint8_t(name)}, {0x02, 0, 0, 0, 0, 0xee}, {}};
    if (vlan != 0) {
        p.tags.bytes = {0x81, 0x00, 0, vlan};
        p.tags.size = 4;
    }
    return p;
}

enum kind { candidate, ipv4_kept_out };

struct input {
    int64_t ts;
    char name;
    char pair;  // 0: no IPv4 packet
    kind is = candidate;
    uint8_t vlan = 0;
    uint8_t version = 4;
};

struct framing {
    size_t room = 8;
    std::string refuse;
    uint32_t max_packets = 0;
};

std::vector<std::string> run(const std::vector<input> &inputs, framing how = {}) {
    recorder out;
    framer f(
        {W, how.max_packets, TYPE},
        [how](uint8_t) { return std::make_unique<scripted_builder>(how.room, how.refuse); }, out);
    std::vector<uint8_t> storage;
    for (const input &in : inputs) {
        uint8_t byte = uint8_t(in.name);
        framer_record r{};
        r.record = {in.ts, 1, std::span<const uint8_t>(&byte, 1), link_type::ethernet};
        if (in.pair != 0) {
            r.ip_pair = pair_named(in.pair, in.vlan);
            r.ip_pair->ip_version = in.version;
        }
        if (in.pair != 0 && in.is == candidate) {
            r.pair = r.ip_pair;
            r.packet = r.record.bytes;
        }
        f.push(r);
    }
    f.finish();
    return out.events;
}

using events = std::vector<std::string>;

TEST(FramerWindow, ExpiredFramesCloseInOpeningOrderAtFirstPlusWindow) {
    // B's frame opened after A's though its packet is newer; both expire at the record of
    // t=250, which is no candidate and is written after them.
    EXPECT_EQ(run({{10, 'a', 'A'}, {20, 'b', 'B'}, {250, 'x', 0}}),
              (events{"A:a@110", "B:b@120", "=x@250"}));
}

TEST(FramerWindow, ExpiryIsStrictAndSigned) {
    // t - first == W keeps the frame open; a record older than the frame's first packet
    // (negative difference) expires nothing.
    EXPECT_EQ(run({{1000, 'a', 'A'}, {1100, 'b', 'A'}, {5, 'c', 'A'}, {1101, 'd', 'A'}}),
              (events{"A:abc@1100", "A:d@1201"}));
}

TEST(FramerWindow, OnlyExpiredFramesClose) {
    EXPECT_EQ(run({{0, 'a', 'A'}, {90, 'b', 'B'}, {150, 'c', 'B'}, {150, 'd', 'A'}}),
              (events{"A:a@100", "B:bc@190", "A:d@250"}));
}

TEST(FramerWindow, FramesExpireByTheirFirstPacketAndCloseInOpeningOrder) {
    // B opens after A with an older first packet (timestamps out of order): it expires first
    // on its own, and when both are due A, opened first, is written first.
    EXPECT_EQ(run({{100, 'a', 'A'}, {50, 'b', 'B'}, {200, 'x', 0}, {260, 'y', 0}}),
              (events{"B:b@150", "=x@200", "A:a@200", "=y@260"}));
    EXPECT_EQ(run({{100, 'a', 'A'}, {50, 'b', 'B'}, {300, 'x', 0}}),
              (events{"A:a@200", "B:b@150", "=x@300"}));
}

TEST(FramerPairs, EachPairHasItsOwnFrameAndKeepsItsOrder) {
    EXPECT_EQ(run({{0, 'a', 'A'}, {1, 'b', 'B'}, {2, 'c', 'A'}, {3, 'd', 'B'}, {4, 'e', 'A'}}),
              (events{"A:ace@100", "B:bd@101"}));
}

TEST(FramerPlacement, NonCandidatesKeepTheirPlaceAndCloseNothing) {
    EXPECT_EQ(run({{0, 'a', 'A'}, {1, 'x', 0}, {2, 'b', 'A'}, {300, 'y', 0}, {301, 'c', 'A'}}),
              (events{"=x@1", "A:ab@100", "=y@300", "A:c@401"}));
}

TEST(FramerPairs, AnIpv4PacketKeptOutClosesItsPairsFrameFirst) {
    // k holds an IPv4 packet of pair A that is no candidate (too long, cut by the snap
    // length...): A's frame is written before it, B's stays open.
    EXPECT_EQ(run({{0, 'a', 'A'},
                   {1, 'b', 'B'},
                   {2, 'k', 'A', ipv4_kept_out},
                   {3, 'c', 'A'},
                   {4, 'm', 'C', ipv4_kept_out}}),
              (events{"A:a@2", "=k@2", "=m@4", "B:b@101", "A:c@103"}));
}

TEST(FramerPairs, EachVlanHasItsOwnFrameCarryingItsTags) {
    EXPECT_EQ(run({{0, 'a', 'A', candidate, 7},
                   {1, 'b', 'A'},
                   {2, 'c', 'A', candidate, 7},
                   {3, 'd', 'A', candidate, 9},
                   {4, 'k', 'A', ipv4_kept_out, 9}}),
              (events{"A.9:d@4", "=k@4", "A.7:ac@100", "A:b@101"}));
}

TEST(FramerPairs, ManyPairsOpenAtOnce) {
    // 100 000 pairs open at once (three packets each, round robin), then all expire at one
    // record: every frame holds its pair's packets in order and they close in opening order.
    constexpr int PAIRS = 100'000;
    recorder out;
    framer f(
        {W, 0, TYPE}, [](uint8_t) { return std::make_unique<scripted_builder>(8, ""); }, out);
    std::vector<uint8_t> names(PAIRS * 3);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < PAIRS; ++i) {
            uint8_t &name = names[size_t(round * PAIRS + i)];
            name = uint8_t('a' + round);
            framer_record r{};
            r.record = {round, 1, std::span<const uint8_t>(&name, 1), link_type::ethernet};
            address_pair p = pair_named('P');
            std::memcpy(p.dst.data() + 1, &i, sizeof i);
            r.pair = p;
            r.packet = r.record.bytes;
            f.push(r);
        }
    }
    EXPECT_EQ(f.open_frames(), size_t(PAIRS));
    uint8_t x = 'x';
    framer_record late{};
    late.record = {W + 1, 1, std::span<const uint8_t>(&x, 1), link_type::ethernet};
    f.push(late);
    EXPECT_EQ(f.open_frames(), 0u);
    ASSERT_EQ(out.events.size(), size_t(PAIRS) + 1);
    for (size_t i = 0; i < size_t(PAIRS); ++i) ASSERT_EQ(out.events[i], "P:abc@100") << i;
    EXPECT_EQ(out.events.back(), "=x@101");
    EXPECT_EQ(out.frame_pairs.size(), size_t(PAIRS));
    for (int i = 0; i < PAIRS; ++i) {
        int got;
        std::memcpy(&got, out.frame_pairs[size_t(i)].data() + 1, sizeof got);
        ASSERT_EQ(got, i) << "frames close in opening order";
    }
}

TEST(FramerRefusal, RefusedByFullFrameClosesItAndRetriesInANewOne) {
    EXPECT_EQ(run({{0, 'a', 'A'}, {5, 'b', 'A'}, {7, 'c', 'A'}}, {2, "", 0}),
              (events{"A:ab@7", "A:c@107"}));
}

TEST(FramerRefusal, RefusedByEmptyFramePassesThroughAndDropsTheFrame) {
    // r is refused by every frame: with a frame holding packets it is closed and r retried
    // once; the new, empty frame refuses too, so r is written as it came and no empty frame
    // is ever written.
    EXPECT_EQ(run({{0, 'r', 'A'}, {1, 'a', 'A'}, {2, 'r', 'A'}, {3, 'b', 'A'}}, {8, "r", 0}),
              (events{"=r@0", "A:a@2", "=r@2", "A:b@103"}));
}

TEST(FramerLimits, MaxPacketsClosesTheFrameAtTheLastPacket) {
    // A's second frame is opened after B's, so at the end B's closes first.
    EXPECT_EQ(run({{0, 'a', 'A'}, {3, 'b', 'A'}, {4, 'c', 'B'}, {6, 'd', 'A'}}, {8, "", 2}),
              (events{"A:ab@3", "B:c@104", "A:d@106"}));
}

TEST(FramerVersions, IPv6GoesInFramesOfItsOwnBesideThePairsIPv4) {
    // A's IPv4 and IPv6 packets share no frame, and each version keeps its order. The IPv6
    // packet kept out (a jumbogram, say) closes A's IPv6 frame and leaves the IPv4 one open;
    // B's IPv4 kept out closes B's IPv4 frame only.
    EXPECT_EQ(run({{0, 'a', 'A'},
                   {1, 'b', 'A', candidate, 0, 6},
                   {2, 'c', 'A'},
                   {3, 'd', 'A', candidate, 0, 6},
                   {4, 'e', 'B', candidate, 0, 6},
                   {5, 'f', 'B'},
                   {6, 'j', 'A', ipv4_kept_out, 0, 6},
                   {7, 'k', 'B', ipv4_kept_out},
                   {8, 'g', 'A', candidate, 0, 6}}),
              (events{"A6:bd@6", "=j@6", "B:f@7", "=k@7", "A:ac@100", "B6:e@104", "A6:g@108"}));
}

TEST(FramerEnd, EmptyInputWritesNothing) {
    EXPECT_TRUE(run({}).empty());
}

TEST(FramerRecord, CandidatesTakeTheLinkAddressesOrTheFallbackPair) {
    // An Ethernet frame to a unicast address with a 20-byte IPv4 packet, and the same packet
    // raw: the first keeps its addresses, the second takes the fallback pair.
    std::vector<uint8_t> eth = {2,  0, 0, 0, 0, 2,  2,  0, 0, 0, 0, 1, 0x08, 0x00, 0x45, 0, 0,
                                20, 0, 0, 0, 0, 64, 17, 0, 0, 1, 2, 3, 4,    5,    6,    7, 8};
    address_pair fallback = pair_named('F');
    capture_record rec{0, uint32_t(eth.size()), eth, link_type::ethernet};
    framer_record e = make_framer_record(link_type::ethernet, rec, fallback);
    ASSERT_TRUE(e.pair);
    EXPECT_EQ(e.pair->dst, (mac_address{2, 0, 0, 0, 0, 2}));
    EXPECT_EQ(e.pair->src, (mac_address{2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(e.packet.size(), 20u);

    rec.bytes = std::span<const uint8_t>(eth).subspan(14);
    framer_record raw = make_framer_record(link_type::raw_ipv4, rec, fallback);
    ASSERT_TRUE(raw.pair);
    EXPECT_EQ(*raw.pair, fallback);

    // The same addresses with an IPv6 packet are the IPv6 frame's pair.
    std::vector<uint8_t> v6 = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x86, 0xdd, 0x60, 0, 0, 0, 0, 1};
    v6.resize(14 + 41, 0);
    v6[14 + 6] = 59;
    rec = {0, uint32_t(v6.size()), v6, link_type::ethernet};
    framer_record six = make_framer_record(link_type::ethernet, rec, fallback);
    ASSERT_TRUE(six.pair);
    EXPECT_EQ(six.pair->ip_version, 6);
    EXPECT_EQ(six.pair->dst, e.pair->dst);
    EXPECT_NE(*six.pair, *e.pair) << "another open frame than the IPv4 packets'";
    EXPECT_EQ(six.packet.size(), 41u);
}

}  // namespace
