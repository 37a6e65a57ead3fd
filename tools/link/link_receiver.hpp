// SPDX-License-Identifier: BSD-3-Clause
// The receive half of the link: frames from the device to the handlers, packets to the tap.
//
// For every Ethernet type a handler registers (seen through the registration observer) each
// receive thread gets a packet socket of its own bound to the device and that type; with more
// than one thread the sockets of a type form a load-balancing fanout group, so the threads run
// the handlers at once. A thread builds a buffer per frame as a driver does (eth_type_trans,
// with the kernel's classification of the frame kept as pkt_type) and calls netif_receive_skb;
// what the handlers deliver through netif_rx is written into the tap with its Ethernet header.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/netdevice.hpp"
#include "tools/link/fd.hpp"
#include "tools/link/link_device.hpp"
#include "tools/link/link_figures.hpp"

class link_receiver {
  public:
    // tap_fd must stay open for the receiver's lifetime. Only frames whose source is peer reach
    // the handlers.
    link_receiver(const link_device &link, const unsigned char peer[ETH_ALEN], int tap_fd,
                  unsigned int threads, link_figures &figures);
    // Stops the threads and restores the platform's default observer and sinks.
    ~link_receiver();
    link_receiver(const link_receiver &) = delete;
    link_receiver &operator=(const link_receiver &) = delete;

    // Installs the registration observer, the rx sink and the log sink. Call before
    // init_module, so that its registrations open their sockets.
    void install();
    // Starts the receive threads.
    void start();
    // Stops and joins the receive threads; frames still queued are dropped.
    void stop();
    // Why a registered type got no socket, or an empty text.
    std::string failure();

  private:
    struct rx_slot {
        std::mutex lock;  // held while the socket is read, so a removal never closes it mid-read
        unique_fd fd;
    };
    struct rx_thread {
        unique_fd epoll;
        std::thread thread;
    };

    static void on_added(aggr::platform::packet_type *pt, void *user);
    static void on_removed(aggr::platform::packet_type *pt, void *user);
    static void on_delivered(aggr::platform::sk_buff *skb, void *user);
    static void on_log(const char *line, void *user);

    void open_sockets(aggr::platform::packet_type *pt);
    void close_sockets(aggr::platform::packet_type *pt);
    void run(rx_thread &t);
    void drain(rx_slot &slot);
    void receive_frame(aggr::platform::sk_buff *skb, unsigned int n, unsigned char pkt_type);

    link_device link_;  // link_.dev is the device the handlers are given
    unsigned char peer_[ETH_ALEN];
    unsigned int frame_room_;  // largest frame the device can hand over, Ethernet header included
    int tap_fd_;
    link_figures &figures_;
    unique_fd stop_event_;
    std::vector<rx_thread> threads_;
    std::mutex failure_lock_;
    std::string failure_;
    bool installed_ = false;

    std::mutex slots_lock_;
    // One slot per receive thread for each registered type. Slots of removed types are kept
    // (closed) until the threads are stopped, since a thread may still hold one from epoll.
    std::map<aggr::platform::packet_type *, std::vector<std::unique_ptr<rx_slot>>> slots_;
    std::vector<std::unique_ptr<rx_slot>> closed_slots_;
};
