// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include "receive/module.hpp"
#include "support/platform_fixture.hpp"
#include "support/record_builder.hpp"

using namespace aggr::platform;

namespace {

TEST(Module, LoadRegistersBothTypesForEveryDeviceAndUnloadRemovesThem) {
    platform_recorder rec;
    net_device eth0 = make_ether_device("eth0");
    net_device eth1 = make_ether_device("eth1");
    const bytes packet = make_valid_packet(1, 24);
    const bytes record = make_record(packet, 0);

    ASSERT_EQ(init_module(), 0);
    EXPECT_EQ(rec.log(), std::vector<std::string>{"deagr: registering proto\n"});
    EXPECT_EQ(receive_frame(&eth0, ETH_P_AGGREGATE, packet), 1);
    EXPECT_EQ(receive_frame(&eth1, ETH_P_AGGREGATE_COMPRESSED, record), 1);
    ASSERT_EQ(rec.packets().size(), 2u);
    EXPECT_EQ(rec.packets()[0].dev, &eth0);
    EXPECT_EQ(rec.packets()[1].dev, &eth1);
    EXPECT_EQ(rec.packets()[1].packet, packet);

    rec.clear();
    cleanup_module();
    EXPECT_EQ(rec.log(), std::vector<std::string>{"deagr: unregistering proto\n"});
    EXPECT_EQ(receive_frame(&eth0, ETH_P_AGGREGATE, packet), 0);
    EXPECT_EQ(receive_frame(&eth0, ETH_P_AGGREGATE_COMPRESSED, record), 0);
    EXPECT_TRUE(rec.packets().empty());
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
