// SPDX-License-Identifier: BSD-3-Clause
// What `decompress` writes for each record: the packets of an aggregate frame, and a frame of
// an aggregate type that held no packet for the module (another protocol's frame of that type)
// as it was, while one the source checks refuse is dropped.
#include <gtest/gtest.h>

#include "codec/ip_frame.hpp"
#include "platform/printk.hpp"
#include "support/ethernet_frame.hpp"
#include "support/packet_builder.hpp"
#include "tools/capture_pipeline.hpp"

namespace {

struct collected : record_sink {
    void write(int64_t, std::span<const uint8_t> head, std::span<const uint8_t> body,
               uint32_t) override {
        bytes r(head.begin(), head.end());
        r.insert(r.end(), body.begin(), body.end());
        out.push_back(std::move(r));
    }
    std::vector<bytes> out;
};

const mac_address HOST = {2, 0, 0, 0, 0, 2};

// A switch's configuration-testing (loopback) frame: skip count 0, a reply function (1), the
// receipt number and data. The module reads it as a 0x9000 frame and finds no packet in it.
bytes loopback_frame(uint8_t dst0) {
    bytes body = {0, 0, 1, 0, 0, 0};
    body.resize(46, 0);
    return ethernet_frame(dst0, ETH_P_AGGREGATE, body);
}

struct kept_case {
    const char *name;
    bytes frame;
    bool with_host;
    std::vector<bytes> written;
    uint64_t held_no_packet;
    uint64_t early = 0;
};

TEST(DecompressRun, AFrameOfOurTypeThatHeldNoPacketIsWrittenAsItWas) {
    aggr::platform::printk_set_sink([](const char *, void *) {}, nullptr);
    const bytes v6 = make_ipv6_packet(59, counting_bytes(8));
    const bytes ip_frame = ethernet_frame(2, ETH_P_AGGREGATE_EXT, concat({{EXT_KIND_IP, 0}, v6}));
    const bytes delivered =
        concat({bytes(ip_frame.begin(), ip_frame.begin() + 12), {0x86, 0xdd}, v6});
    bytes with_bad_version = ip_frame;
    with_bad_version.resize(ip_frame.size() + 40, 0x50);
    const bytes unknown_kind = ethernet_frame(2, ETH_P_AGGREGATE_EXT, concat({{7, 0}, v6}));
    const bytes empty_kind1 = ethernet_frame(2, ETH_P_AGGREGATE_EXT, concat({{1, 0}, bytes(44)}));
    // A first record naming a field that has no default: nothing decodes.
    const bytes undecodable =
        ethernet_frame(2, ETH_P_AGGREGATE_COMPRESSED, {0x00, 0x10, 0, 20, 1, 2, 3, 4});
    const kept_case cases[] = {
        {"loopback frame", loopback_frame(2), false, {loopback_frame(2)}, 1},
        {"loopback frame, for this --host", loopback_frame(2), true, {loopback_frame(2)}, 1},
        {"loopback frame for another --host", loopback_frame(4), true, {}, 0},
        {"loopback frame to a group address", loopback_frame(0x09), false, {}, 0},
        {"0x88B5 frame of another kind", unknown_kind, false, {unknown_kind}, 1},
        {"kind 1 with only padding", empty_kind1, false, {empty_kind1}, 1},
        {"0x9001 frame whose first record does not decode", undecodable, false, {undecodable}, 1},
        {"kind 1 with an IPv6 packet", ip_frame, false, {delivered}, 0},
        {"kind 1 with an IPv6 packet, then IP version 5",
         with_bad_version,
         false,
         {delivered},
         0,
         1},
    };
    for (const kept_case &c : cases) {
        SCOPED_TRACE(c.name);
        collected sink;
        decompress_run run(sink, c.with_host ? std::optional(HOST) : std::nullopt);
        run.push({0, uint32_t(c.frame.size()), c.frame, link_type::ethernet});
        EXPECT_EQ(sink.out, c.written);
        EXPECT_EQ(run.held_no_packet, c.held_no_packet);
        EXPECT_EQ(run.early, c.early);
    }
    aggr::platform::printk_set_sink(nullptr, nullptr);
}

}  // namespace
