// SPDX-License-Identifier: BSD-3-Clause
// The live link: the receive module and a compression context between a tap and a device.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/ethernet.hpp"
#include "tools/link/link_setup.hpp"

// Receive threads unless told: the host's cores up to four. Writing into the tap is most of
// the receiving half's cost, and one thread takes some 200 000 small packets a second; while
// one flow's cheap batches come (a TCP stream) the others stay out of the way (batch_mode).
inline unsigned int default_receive_threads() {
    const unsigned int cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores < 4 ? cores : 4;
}

struct link_config {
    std::string dev;                 // the Ethernet device joining the hosts
    std::vector<mac_address> peers;  // the other hosts' addresses on it (peers.hpp)
    std::string tap = "aggr0";
    int mode = 1;                   // init_compress's mode
    uint32_t max_size = 1500;       // record bytes per frame
    unsigned int hold_us = 0;       // 0: send as soon as the tap has nothing more waiting
    unsigned int hold_max_us = 50;  // with hold_us 0: the adaptive hold's bound, 0: none
    unsigned int threads = default_receive_threads();  // receive threads
    unsigned int send_threads = 1;     // sender threads, each reading its own queue of the tap
    unsigned int tap_queue = 1000;     // packets the tap's queue holds
    unsigned int spin_us = 0;          // how long a half polls for an answer before it sleeps
    bool offload = true;               // the tap's checksum and segmentation offloads
    bool coalesce_udp = false;         // with offload: runs of a UDP flow written as one
    bool ipv4_only = false;            // the peer takes 0x9000 and 0x9001 frames alone
    std::vector<ip_prefix> addresses;  // given to the tap once it is up
    std::vector<ip_prefix> routes;     // through the tap, added after the addresses
    std::string metrics_file;          // empty: none
    std::string user;                  // runs as this account once set up; empty: stays
    bool syscall_filter = false;       // a system call filter even where none is in place yet
};

// A configuration run_link refuses before it sets anything up, as the command line's own errors
// are refused: a peer is the device's own address, or the peers cannot be served
// (peer_list_problem, peer_setup_problem).
struct link_usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the link until SIGINT or SIGTERM. On SIGHUP takes the configuration reread gives (the
// configuration file read again; none without it) and applies its difference from the running
// one, or refuses it whole and logs why (link_reload.hpp). Prints the figures on SIGUSR1 and at
// exit, answers on its status socket and tells a service manager when it is ready and when it
// reloads. Refuses to start when another link of the network namespace has the same tap, or
// serves one of its peers on the same device (both would deliver that peer's packets). Once set
// up it keeps only CAP_NET_ADMIN, sets no_new_privs and, with config.user, runs as that user.
// Throws (std::exception, with a one-line reason; link_usage_error for a wrong configuration)
// when it cannot be set up or stops for another cause; what it had set up is removed first.
void run_link(const link_config &config, const std::function<link_config()> &reread = {});
