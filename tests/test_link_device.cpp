// SPDX-License-Identifier: BSD-3-Clause
// The receive socket's filter, run by the kernel: attached to one end of a datagram socket pair,
// it decides which frames sent from the other end arrive.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/link/transport/link_device.hpp"

namespace {

const mac_address PEER = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
const mac_address OTHER_PEER = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const std::vector<uint16_t> TYPES = {0x9000, 0x9001, 0x88b5};

std::vector<uint8_t> frame_from(const mac_address &source, uint16_t type, size_t body = 46) {
    std::vector<uint8_t> f(14 + body, 0x45);
    const uint8_t dst[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x02};
    std::memcpy(f.data(), dst, ETH_ALEN);
    std::memcpy(f.data() + ETH_ALEN, source.data(), ETH_ALEN);
    f[12] = uint8_t(type >> 8);
    f[13] = uint8_t(type);
    return f;
}

mac_address with_byte(mac_address m, size_t i, uint8_t value) {
    m[i] = value;
    return m;
}

// The two ends of a datagram socket pair, the receiving one filtered.
class filtered_pair {
  public:
    filtered_pair(const std::vector<uint16_t> &types, const std::vector<mac_address> &peers) {
        if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_) < 0)
            throw std::runtime_error("socketpair");
        set_rx_filter(fds_[1], types, peers);
    }
    ~filtered_pair() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    filtered_pair(const filtered_pair &) = delete;
    filtered_pair &operator=(const filtered_pair &) = delete;

    // Whether the frame, sent, arrives whole.
    bool passes(const std::vector<uint8_t> &frame) {
        EXPECT_EQ(::send(fds_[0], frame.data(), frame.size(), 0), ssize_t(frame.size()));
        std::vector<uint8_t> got(frame.size() + 1);
        ssize_t n = ::recv(fds_[1], got.data(), got.size(), MSG_DONTWAIT);
        if (n < 0) return false;
        got.resize(size_t(n));
        EXPECT_EQ(got, frame) << "a frame that passes arrives whole";
        return true;
    }

  private:
    int fds_[2];
};

struct filter_case {
    const char *what;
    std::vector<uint8_t> frame;
    bool passes;
};

TEST(LinkDevice, ReceiveFilterTakesOnlyThePeersFramesOfTheTypes) {
    const filter_case cases[] = {
        {"the peer, each type", frame_from(PEER, 0x9000), true},
        {"the peer, 0x9001", frame_from(PEER, 0x9001), true},
        {"the peer, 0x88b5", frame_from(PEER, 0x88b5), true},
        {"the peer, a short frame", frame_from(PEER, 0x9000, 0), true},
        {"the peer, another type", frame_from(PEER, 0x0800), false},
        {"another host", frame_from(OTHER_PEER, 0x9000), false},
        // One byte off in either half of the address: both halves are compared.
        {"first byte differs", frame_from(with_byte(PEER, 0, 0x03), 0x9000), false},
        {"fourth byte differs", frame_from(with_byte(PEER, 3, 0x11), 0x9000), false},
        {"fifth byte differs", frame_from(with_byte(PEER, 4, 0x01), 0x9000), false},
        {"last byte differs", frame_from(with_byte(PEER, 5, 0x02), 0x9000), false},
        // The peer's address as destination, a stranger's as source.
        {"peer as destination",
         [] {
             auto f = frame_from(OTHER_PEER, 0x9000);
             std::memcpy(f.data(), PEER.data(), ETH_ALEN);
             return f;
         }(),
         false},
        {"cut inside the source", std::vector<uint8_t>(PEER.begin(), PEER.begin() + 4), false},
    };
    filtered_pair pair(TYPES, {PEER});
    for (const filter_case &c : cases) EXPECT_EQ(pair.passes(c.frame), c.passes) << c.what;
}

TEST(LinkDevice, ReceiveFilterTakesEveryPeerGiven) {
    std::vector<mac_address> peers;
    for (uint8_t i = 0; i < MAX_RX_PEERS; ++i) peers.push_back(with_byte(PEER, 5, uint8_t(i * 3)));
    filtered_pair pair(TYPES, peers);
    // The first, a middle and the last peer, with the first and last types: every jump lands.
    for (size_t i : {size_t(0), MAX_RX_PEERS / 2, MAX_RX_PEERS - 1}) {
        EXPECT_TRUE(pair.passes(frame_from(peers[i], TYPES.front()))) << "peer " << i;
        EXPECT_TRUE(pair.passes(frame_from(peers[i], TYPES.back()))) << "peer " << i;
        EXPECT_FALSE(pair.passes(frame_from(peers[i], 0x86dd))) << "peer " << i;
    }
    // Between two peers' addresses, and one peer's first half with another's second.
    EXPECT_FALSE(pair.passes(frame_from(with_byte(PEER, 5, 1), 0x9000)));
    mac_address mixed = with_byte(OTHER_PEER, 4, PEER[4]);
    mixed[5] = peers[0][5];
    EXPECT_FALSE(pair.passes(frame_from(mixed, 0x9000)));
}

TEST(LinkDevice, ReceiveFilterRefusesListsItCannotHold) {
    EXPECT_THROW(rx_filter({}, {PEER}), std::invalid_argument);
    EXPECT_THROW(rx_filter(TYPES, {}), std::invalid_argument);
    EXPECT_THROW(rx_filter(TYPES, std::vector<mac_address>(MAX_RX_PEERS + 1, PEER)),
                 std::invalid_argument);
    EXPECT_THROW(rx_filter(std::vector<uint16_t>(MAX_RX_TYPES + 1, 0x9000), {PEER}),
                 std::invalid_argument);
    // The longest lists it takes, the kernel takes too.
    filtered_pair pair(std::vector<uint16_t>(MAX_RX_TYPES, 0x9000),
                       std::vector<mac_address>(MAX_RX_PEERS, PEER));
    EXPECT_TRUE(pair.passes(frame_from(PEER, 0x9000)));
}

}  // namespace

namespace {

// The receive socket holds RX_QUEUE_NS of frames at what each costs it: full frames as the
// kernel charges them (SIOCOUTQ: 2 304 bytes for 1 514), small ones far less.
TEST(LinkDevice, ReceiveBufferHoldsItsTimeOfFramesAtTheirCharge) {
    const struct {
        uint32_t len, charge;
    } charges[] = {{60, 832},    {200, 1280},  {600, 1280},   {700, 2304}, {1514, 2304},
                   {1600, 2304}, {1700, 4352}, {9014, 16640}, {0, 832}};
    for (const auto &c : charges) EXPECT_EQ(rx_frame_charge(c.len), c.charge) << c.len;
    const struct {
        const char *what;
        uint64_t frames_per_s;
        uint32_t charge;
        uint32_t bytes;
    } rows[] = {
        {"idle: the least", 0, 2304, RX_BUFFER_MIN},
        {"100 000 full frames/s: 5 ms of them", 100'000, 2304, 1'152'000},
        {"the same rate of small frames", 100'000, 832, RX_BUFFER_MIN},
        {"400 000 small frames/s", 400'000, 832, 1'664'000},
        {"more than the most", 10'000'000, 2304, RX_BUFFER_MAX},
        {"a rate past the bound", uint64_t(1) << 40, 2304, RX_BUFFER_MAX},
    };
    for (const auto &r : rows)
        EXPECT_EQ(rx_buffer_for_rate(r.frames_per_s, r.charge), r.bytes) << r.what;
    // A peer that paces itself: four times the time.
    EXPECT_EQ(rx_buffer_for_rate(100'000, 2304, RX_QUEUE_PACED_NS), 4'608'000u);
}

}  // namespace
