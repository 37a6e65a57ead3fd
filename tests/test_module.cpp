// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include "codec/ip_frame.hpp"
#include "receive/module.hpp"
#include "support/packet_builder.hpp"
#include "support/platform_fixture.hpp"
#include "support/record_builder.hpp"

using namespace aggr::platform;

namespace {

TEST(Module, LoadRegistersTheThreeTypesForEveryDeviceAndUnloadRemovesThem) {
    platform_recorder rec;
    net_device eth0 = make_ether_device("eth0");
    net_device eth1 = make_ether_device("eth1");
    const bytes packet = make_valid_packet(1, 24);
    const bytes record = make_record(packet, 0);
    const bytes ipv6 = make_ipv6_packet(59, counting_bytes(4));
    bytes ext = {EXT_KIND_IP, 0};
    ext.insert(ext.end(), ipv6.begin(), ipv6.end());

    ASSERT_EQ(init_module(), 0);
    EXPECT_EQ(rec.log(), std::vector<std::string>{"deagr: registering proto\n"});
    EXPECT_EQ(receive_frame(&eth0, ETH_P_AGGREGATE, packet), 1);
    EXPECT_EQ(receive_frame(&eth1, ETH_P_AGGREGATE_COMPRESSED, record), 1);
    EXPECT_EQ(receive_frame(&eth0, ETH_P_AGGREGATE_EXT, ext), 1);
    ASSERT_EQ(rec.packets().size(), 3u);
    EXPECT_EQ(rec.packets()[0].dev, &eth0);
    EXPECT_EQ(rec.packets()[1].dev, &eth1);
    EXPECT_EQ(rec.packets()[1].packet, packet);
    EXPECT_EQ(rec.packets()[2].packet, ipv6);
    EXPECT_EQ(rec.packets()[2].protocol, host_to_be16(ETH_P_IPV6_TYPE));

    rec.clear();
    cleanup_module();
    EXPECT_EQ(rec.log(), std::vector<std::string>{"deagr: unregistering proto\n"});
    EXPECT_EQ(receive_frame(&eth0, ETH_P_AGGREGATE, packet), 0);
    EXPECT_EQ(receive_frame(&eth0, ETH_P_AGGREGATE_COMPRESSED, record), 0);
    EXPECT_EQ(receive_frame(&eth0, ETH_P_AGGREGATE_EXT, ext), 0);
    EXPECT_TRUE(rec.packets().empty());
}

// Added after the two others and removed after them, so that while the module loads or
// unloads a peer's IPv4 is taken whenever anything of its is.
TEST(Module, TheThirdTypeIsAddedAndRemovedLast) {
    platform_recorder rec;
    std::vector<std::pair<char, uint16_t>> calls;
    const pack_observer observer{
        [](packet_type *pt, void *user) {
            static_cast<decltype(calls) *>(user)->push_back({'+', be16_to_host(pt->type)});
        },
        [](packet_type *pt, void *user) {
            static_cast<decltype(calls) *>(user)->push_back({'-', be16_to_host(pt->type)});
        },
        &calls};
    dev_pack_set_observer(&observer);
    init_module();
    cleanup_module();
    dev_pack_set_observer(nullptr);
    const std::vector<std::pair<char, uint16_t>> expected = {
        {'+', ETH_P_AGGREGATE}, {'+', ETH_P_AGGREGATE_COMPRESSED}, {'+', ETH_P_AGGREGATE_EXT},
        {'-', ETH_P_AGGREGATE}, {'-', ETH_P_AGGREGATE_COMPRESSED}, {'-', ETH_P_AGGREGATE_EXT}};
    EXPECT_EQ(calls, expected);
}

// The check of the device type is the handlers' own: the registration takes every device.
TEST(Module, FrameFromANonEthernetDeviceReachesItsHandler) {
    platform_recorder rec;
    net_device ppp = make_ether_device("ppp0", 512);
    init_module();
    rec.clear();
    EXPECT_EQ(
        receive_frame(&ppp, ETH_P_AGGREGATE_COMPRESSED, make_record(make_valid_packet(1, 24), 0)),
        1);
    cleanup_module();
    EXPECT_EQ(rec.log()[0], "deagr: packet not from ETHER device\n");
    EXPECT_TRUE(rec.packets().empty());
}

}  // namespace
