// SPDX-License-Identifier: BSD-3-Clause
// The live link: the receive module and a compression context between a tap and a device.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ethernet.hpp"

struct link_config {
    std::string dev;               // the Ethernet device joining the two hosts
    unsigned char peer[ETH_ALEN];  // the other host's address on it
    std::string tap = "aggr0";
    int mode = 1;              // init_compress's mode
    uint32_t max_size = 1500;  // record bytes per frame
    unsigned int hold_us = 0;  // 0: send as soon as the tap has nothing more waiting
    unsigned int threads = 1;
};

// Runs the link until SIGINT or SIGTERM. Prints the figures on SIGUSR1 and at exit. Throws
// (std::exception, with a one-line reason) when it cannot be set up or stops for another cause;
// what it had set up is removed first.
void run_link(const link_config &config);
