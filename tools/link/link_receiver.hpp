// SPDX-License-Identifier: BSD-3-Clause
// The receive half of the link: frames from the device to the handlers, packets to the tap.
//
// For every Ethernet type a handler registers (seen through the registration observer) the
// receiver opens a packet socket bound to the device and that type. One reader thread takes
// the frames from the sockets in batches (recvmmsg) and builds a buffer per frame as a driver
// does (eth_type_trans, with the kernel's classification of the frame kept as pkt_type). With
// more than one thread the batch's frames are split among decode workers, which run the
// handlers (netif_receive_skb) at once; what the handlers deliver through netif_rx is kept with
// its frame, and once the batch is decoded the reader writes it into the tap frame by frame in
// the order the frames arrived. Packets therefore reach the host in the order they were sent,
// whatever the number of threads: a frame carries many flows, so no spreading of frames over
// threads could keep each flow's order by itself.
#pragma once

#include <atomic>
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
#include "tools/link/tcp_coalescer.hpp"
#include "tools/link/wake_window.hpp"

class link_receiver {
  public:
    // tap_fd must stay open for the receiver's lifetime. Only frames whose source is peer reach
    // the handlers.
    // The reader polls while its window is open and opens the sender's once it wrote packets
    // into the tap. Both windows must outlive the receiver.
    // offload: every tap write starts with a virtio_net_hdr (tap_device).
    link_receiver(const link_device &link, const unsigned char peer[ETH_ALEN], int tap_fd,
                  bool offload, unsigned int threads, link_figures &figures,
                  wake_window &reader_window, wake_window &sender_window);
    // Stops the threads and restores the platform's default observer and sinks.
    ~link_receiver();
    link_receiver(const link_receiver &) = delete;
    link_receiver &operator=(const link_receiver &) = delete;

    // Installs the registration observer, the rx sink and the log sink. Call before
    // init_module, so that its registrations open their sockets.
    void install();
    // Starts the reader and the decode workers.
    void start();
    // Stops and joins the threads; frames still queued are dropped.
    void stop();
    // Why a registered type got no socket, or an empty text.
    std::string failure();

  private:
    struct rx_slot {
        std::mutex lock;  // held while the socket is read, so a removal never closes it mid-read
        unique_fd fd;
    };
    // One received frame of a batch and the packets its records gave.
    struct frame_job {
        aggr::platform::sk_buff *skb =
            nullptr;          // the frame's buffer, kept for the next batch when unused
        bool decode = false;  // passed the checks and goes to the handlers
        std::vector<aggr::platform::sk_buff *> delivered;
    };
    // A decode worker: it decodes jobs [begin, end) of the batch each time `round` moves on.
    struct decode_worker {
        std::thread thread;
        std::atomic<uint32_t> round{0};
        size_t begin = 0, end = 0;
    };

    static void on_added(aggr::platform::packet_type *pt, void *user);
    static void on_removed(aggr::platform::packet_type *pt, void *user);
    static void on_delivered(aggr::platform::sk_buff *skb, void *user);
    static void on_log(const char *line, void *user);
    static bool write_tap(void *user, const iovec *iov, int count);

    void open_sockets(aggr::platform::packet_type *pt);
    void close_sockets(aggr::platform::packet_type *pt);
    void run_reader();
    void run_worker(decode_worker &w);
    // Reads a batch from the slot into jobs_; returns the frames read.
    size_t read_batch(rx_slot &slot);
    bool check_frame(aggr::platform::sk_buff *skb, size_t n, unsigned char pkt_type);
    void decode_batch(size_t n);
    void decode_range(size_t begin, size_t end);
    void deliver_batch(size_t n);
    void count_socket_drops();

    link_device link_;  // link_.dev is the device the handlers are given
    unsigned char peer_[ETH_ALEN];
    unsigned int frame_room_;  // largest frame the device can hand over, Ethernet header included
    int tap_fd_;
    bool offload_;
    link_figures &figures_;
    tcp_coalescer coalescer_;  // with offload: the batch's packets into the tap
    wake_window &reader_window_;
    wake_window &sender_window_;
    unique_fd stop_event_;
    unique_fd epoll_;
    std::thread reader_;
    std::vector<std::unique_ptr<decode_worker>> workers_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> busy_workers_{0};
    std::vector<frame_job> jobs_;
    std::mutex failure_lock_;
    std::string failure_;
    bool installed_ = false;

    std::mutex slots_lock_;
    // One slot for each registered type. Slots of removed types are kept (closed) until the
    // reader is stopped, since it may still hold one from epoll.
    std::map<aggr::platform::packet_type *, std::unique_ptr<rx_slot>> slots_;
    std::vector<std::unique_ptr<rx_slot>> closed_slots_;
};
