// SPDX-License-Identifier: BSD-3-Clause
#include "receive/module.hpp"

#include "codec/ip_frame.hpp"
#include "codec/record.hpp"
#include "platform/printk.hpp"

using namespace aggr::platform;

packet_type deagr_plain_type = {host_to_be16(ETH_P_AGGREGATE), nullptr, deagr_rcv_plain, nullptr,
                                nullptr};
packet_type deagr_compressed_type = {host_to_be16(ETH_P_AGGREGATE_COMPRESSED), nullptr,
                                     deagr_rcv_compressed, nullptr, nullptr};
packet_type deagr_ext_type = {host_to_be16(ETH_P_AGGREGATE_EXT), nullptr, deagr_rcv_ext, nullptr,
                              nullptr};

int init_module() {
    printk("deagr: registering proto\n");
    dev_add_pack(&deagr_plain_type);
    dev_add_pack(&deagr_compressed_type);
    dev_add_pack(&deagr_ext_type);
    return 0;
}

// Removed in the order they were added, 0x9000 first, 0x88B5 last.
void cleanup_module() {
    printk("deagr: unregistering proto\n");
    dev_remove_pack(&deagr_plain_type);
    dev_remove_pack(&deagr_compressed_type);
    dev_remove_pack(&deagr_ext_type);
}
