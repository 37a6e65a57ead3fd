// SPDX-License-Identifier: BSD-3-Clause
// Aggregate frames from a capture through the real receive module: how they are classed
// without and with --host, what is delivered, and which frames count as ended early.
#include <gtest/gtest.h>

#include <vector>

#include "codec/codec.hpp"
#include "platform/printk.hpp"
#include "platform/skbuff.hpp"
#include "tools/receive_session.hpp"

using namespace aggr::platform;

namespace {

using bytes = std::vector<uint8_t>;

const bytes TO_HOST = {2, 0, 0, 0, 0, 2};
const bytes TO_OTHER = {2, 0, 0, 0, 0, 9};
const bytes BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const bytes FROM = {2, 0, 0, 0, 0, 1};
const mac_address HOST = {2, 0, 0, 0, 0, 2};

// A UDP datagram with valid checksums, so that a rebuilt copy is byte for byte the same.
bytes udp_packet(uint8_t id) {
    bytes p(40, id);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = 0;
    p[3] = 40;
    p[6] = 0x40;
    p[7] = 0;
    p[9] = 17;
    p[24] = 0;
    p[25] = 20;
    p[26] = p[27] = 0;
    uint16_t c = transport_checksum(p.data(), 40);
    p[26] = uint8_t(c >> 8);
    p[27] = uint8_t(c);
    set_ip_checksum(p.data());
    return p;
}

bytes frame(const bytes &dst, uint16_t type, const std::vector<bytes> &packets, size_t tail = 0,
            uint8_t tail_byte = 0x5a) {
    bytes f = dst;
    f.insert(f.end(), FROM.begin(), FROM.end());
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    for (const auto &p : packets) f.insert(f.end(), p.begin(), p.end());
    f.resize(f.size() + tail, tail_byte);
    return f;
}

// A 0x9001 frame of the packets, as the compressor makes it.
bytes compressed_frame(const std::vector<bytes> &packets) {
    compress_ctx ctx{};
    EXPECT_EQ(init_compress(&ctx, COMPR_HDR_DATA, 1500), 1);
    EXPECT_EQ(reset_compress(&ctx), 1);
    for (const auto &p : packets) EXPECT_EQ(compress_packet(&ctx, p.data(), uint32_t(p.size())), 1);
    sk_buff *skb = get_compressed(&ctx);
    bytes f = frame(TO_HOST, ETH_P_AGGREGATE_COMPRESSED, {});
    f.insert(f.end(), skb->data + 14, skb->tail);
    kfree_skb(skb);
    uninit_compress(&ctx);
    return f;
}

struct receive_case {
    const char *name;
    bool with_host;
    bytes frame;
    uint32_t delivered;
    bool ended_early;
};

TEST(ReceiveSession, ClassesDeliversAndCountsFramesEndedEarly) {
    printk_set_sink([](const char *, void *) {}, nullptr);
    const std::vector<bytes> two = {udp_packet(1), udp_packet(2)};
    bytes cut = compressed_frame(two);
    cut.erase(cut.end() - 3, cut.end());
    bytes padded = compressed_frame(two);
    padded.resize(padded.size() + 21, 0);
    const receive_case cases[] = {
        {"plain, whole", false, frame(TO_HOST, ETH_P_AGGREGATE, two), 2, false},
        {"plain, 5 stray bytes", false, frame(TO_HOST, ETH_P_AGGREGATE, two, 5), 2, true},
        {"plain, zero padding", false, frame(TO_HOST, ETH_P_AGGREGATE, two, 25, 0), 2, false},
        {"other host, no --host", false, frame(TO_OTHER, ETH_P_AGGREGATE, two), 2, false},
        {"other host, --host", true, frame(TO_OTHER, ETH_P_AGGREGATE, two), 0, true},
        {"this host, --host", true, frame(TO_HOST, ETH_P_AGGREGATE, two), 2, false},
        {"broadcast", false, frame(BROADCAST, ETH_P_AGGREGATE, two), 0, true},
        {"compressed, whole", false, compressed_frame(two), 2, false},
        {"compressed, last record cut", false, cut, 1, true},
        {"compressed, zero padding", false, padded, 2, false},
    };
    long alive = skb_get_counters().alive;
    for (const auto &c : cases) {
        std::vector<bytes> got;
        {
            receive_session session(c.with_host ? std::optional(HOST) : std::nullopt);
            auto out = session.receive(
                c.frame, [&](std::span<const uint8_t> f) { got.emplace_back(f.begin(), f.end()); });
            EXPECT_EQ(out.delivered, c.delivered) << c.name;
            EXPECT_EQ(out.ended_early, c.ended_early) << c.name;
        }
        ASSERT_EQ(got.size(), c.delivered) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            bytes want(c.frame.begin(), c.frame.begin() + 12);
            want.insert(want.end(), {0x08, 0x00});
            want.insert(want.end(), two[i].begin(), two[i].end());
            EXPECT_EQ(got[i], want) << c.name << ", packet " << i;
        }
    }
    EXPECT_EQ(skb_get_counters().alive, alive) << "buffers leaked";
    printk_set_sink(nullptr, nullptr);
}

}  // namespace
