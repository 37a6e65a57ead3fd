// SPDX-License-Identifier: BSD-3-Clause
// The framing rules of `aggr compress`, driven through a scripted frame builder: which packets
// share a frame, when frames close, with which timestamps, and where other records go.
#include <gtest/gtest.h>

#include <string>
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
        EXPECT_EQ(f[12] << 8 | f[13], TYPE);
        EXPECT_EQ(packets, f.size() - 14);
        events.push_back(std::string(1, char(f[5])) + ":" + std::string(f.begin() + 14, f.end()) +
                         "@" + std::to_string(ts));
        EXPECT_EQ(f[11], 0xee) << "source address of the frame's pair";
    }
    void pass_through(const framer_record &r) override {
        events.push_back("=" + std::string(1, char(r.record.bytes[0])) + "@" +
                         std::to_string(r.record.ts));
    }
    std::vector<std::string> events;
};

address_pair pair_named(char name) {
    return {{0x02, 0, 0, 0, 0, uint8_t(name)}, {0x02, 0, 0, 0, 0, 0xee}};
}

struct input {
    int64_t ts;
    char name;
    char pair;  // 0: not a candidate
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
        [how] { return std::make_unique<scripted_builder>(how.room, how.refuse); }, out);
    std::vector<uint8_t> storage;
    for (const input &in : inputs) {
        uint8_t byte = uint8_t(in.name);
        framer_record r{{in.ts, 1, std::span<const uint8_t>(&byte, 1)}, std::nullopt, {}};
        if (in.pair != 0) {
            r.pair = pair_named(in.pair);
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

TEST(FramerPairs, EachPairHasItsOwnFrameAndKeepsItsOrder) {
    EXPECT_EQ(run({{0, 'a', 'A'}, {1, 'b', 'B'}, {2, 'c', 'A'}, {3, 'd', 'B'}, {4, 'e', 'A'}}),
              (events{"A:ace@100", "B:bd@101"}));
}

TEST(FramerPlacement, NonCandidatesKeepTheirPlaceAndCloseNothing) {
    EXPECT_EQ(run({{0, 'a', 'A'}, {1, 'x', 0}, {2, 'b', 'A'}, {300, 'y', 0}, {301, 'c', 'A'}}),
              (events{"=x@1", "A:ab@100", "=y@300", "A:c@401"}));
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

TEST(FramerEnd, EmptyInputWritesNothing) {
    EXPECT_TRUE(run({}).empty());
}

TEST(FramerRecord, CandidatesTakeTheLinkAddressesOrTheFallbackPair) {
    // An Ethernet frame to a unicast address with a 20-byte IPv4 packet, and the same packet
    // raw: the first keeps its addresses, the second takes the fallback pair.
    std::vector<uint8_t> eth = {2,  0, 0, 0, 0, 2,  2,  0, 0, 0, 0, 1, 0x08, 0x00, 0x45, 0, 0,
                                20, 0, 0, 0, 0, 64, 17, 0, 0, 1, 2, 3, 4,    5,    6,    7, 8};
    address_pair fallback = pair_named('F');
    capture_record rec{0, uint32_t(eth.size()), eth};
    framer_record e = make_framer_record(link_type::ethernet, rec, fallback);
    ASSERT_TRUE(e.pair);
    EXPECT_EQ(e.pair->dst, (mac_address{2, 0, 0, 0, 0, 2}));
    EXPECT_EQ(e.pair->src, (mac_address{2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(e.packet.size(), 20u);

    rec.bytes = std::span<const uint8_t>(eth).subspan(14);
    framer_record raw = make_framer_record(link_type::raw_ipv4, rec, fallback);
    ASSERT_TRUE(raw.pair);
    EXPECT_EQ(*raw.pair, fallback);
}

}  // namespace
