// SPDX-License-Identifier: BSD-3-Clause
// The receive half of the link: frames from the device to the handlers, packets to the tap.
//
// The receiver has the frame transport receive the Ethernet types the handlers register (seen
// through the registration observer), one queue for all of them: a sender puts what its
// compressor refuses in plain frames among its compressed ones, and the two types must reach the
// handlers in the order they came. One reader thread takes the frames from the transport in
// batches and builds a buffer per frame as a driver
// does (eth_type_trans, with the kernel's classification of the frame kept as pkt_type). With
// more than one thread a large batch's frames are split among decode workers, which run the
// handlers (netif_receive_skb) at once; what the handlers deliver through netif_rx is kept with
// the decoding thread, in a bucket chosen by its flow (flow_class). Once the whole batch is
// decoded, the same threads write it into the tap at once, each taking whole buckets as it
// comes free and writing a bucket's packets in the order their frames arrived; the next batch
// starts once every bucket is written. A batch that holds an IPv4 fragment (or an IPv6 packet
// led by an extension header) is written by the reader alone in arrival order instead, since
// such a packet's bucket is not its flow's (it shows no ports). Each flow's packets therefore reach
// the host in the order they were sent, whatever the number of threads: a frame carries many flows,
// so no spreading of frames over threads could keep each flow's order by itself, but one writer per
// flow and batch does. Writing takes most of the receiving half's time (the host's stack runs
// inside each tap write), so that is the part worth running on several cores; taking buckets
// as they come free keeps the threads busy however unevenly the flows are spread.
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
#include "tools/link/peers.hpp"
#include "tools/link/receive/batch_mode.hpp"
#include "tools/link/receive/rx_pressure.hpp"
#include "tools/link/report/link_figures.hpp"
#include "tools/link/tap/tap_writer.hpp"
#include "tools/link/transport/frame_transport.hpp"
#include "tools/link/transport/link_device.hpp"
#include "tools/link/wake_window.hpp"

class link_receiver {
  public:
    // Frames come from transport; link is the device the handlers see them come from. transport
    // and tap_fd must outlive the receiver. Only frames whose source is one of the peers reach
    // the handlers; each is counted in its peer's figures. peers must outlive the receiver.
    // The reader polls while its window is open and opens the senders' once it wrote packets
    // into the tap. The windows must outlive the receiver.
    // offload, coalesce_udp: how the packets are written into the tap (tap_writer).
    // ipv4_only: the socket takes no 0x88B5 frames, though the module registers the type.
    // The threads count into slots first_slot to first_slot + threads - 1 of figures and of the
    // peers' figures, the reader into the first.
    link_receiver(const link_device &link, frame_transport &transport, peer_snapshots &peers,
                  int tap_fd, bool offload, bool coalesce_udp, unsigned int threads,
                  link_figures &figures, unsigned first_slot, wake_window &reader_window,
                  std::vector<wake_window *> sender_windows, bool ipv4_only = false);
    // Stops the threads and restores the platform's default observer and sinks.
    ~link_receiver();
    link_receiver(const link_receiver &) = delete;
    link_receiver &operator=(const link_receiver &) = delete;

    // Installs the registration observer, the rx sink and the log sink. Call before
    // init_module, so that its registrations reach the transport.
    void install();
    // Reads the peer's requests to slow down into box, and sends it its own as the receive
    // queue backs up; never with ipv4_only. Call before start(); box must outlive the receiver.
    void pace_with(pace_mailbox &box);
    // Starts the reader and the decode workers.
    void start();
    // Stops and joins the threads; frames still queued are dropped.
    void stop();
    // Why a registered type got no socket, or an empty text.
    std::string failure();
    // Gives the receive socket's filter the peers published now. Throws when the kernel refuses
    // it; the filter is then the one before.
    void refresh_peers();

  private:
    // One received frame of a batch and the packets its records gave.
    struct frame_job {
        aggr::platform::sk_buff *skb =
            nullptr;                   // the frame's buffer, kept for the next batch when unused
        bool decode = false;           // passed the checks and goes to the handlers
        uint32_t delivered = 0;        // packets the handlers gave for it
        peer_figures *peer = nullptr;  // of the peer that sent it
        bool refused = false;          // the receive module refused some of it
    };
    // Flows are placed in this many buckets (flow_class) while a batch is decoded; each
    // bucket is then written by one thread, the threads taking buckets as they come free.
    static constexpr unsigned WRITE_BUCKETS = 64;
    // One thread's part of a batch: what it decoded, by bucket and in arrival order, and what
    // it writes.
    struct thread_part {
        thread_part(link_receiver &self, unsigned slot)
            : counts(self.figures_.at(slot)),
              writer(self.tap_fd_, self.offload_, self.coalesce_udp_, counts) {}
        link_counts &counts;  // the thread's slot of the figures
        std::vector<aggr::platform::sk_buff *> buckets[WRITE_BUCKETS];
        // The same packets in arrival order, and whether one is a fragment (with buckets).
        std::vector<aggr::platform::sk_buff *> arrived;
        bool saw_fragment = false;
        tap_writer writer;
        // Of the buckets this thread wrote in the batch: the most packets one held, and all.
        uint32_t largest_written = 0, total_written = 0;
    };
    // A decode worker: each time `round` moves on it decodes jobs [begin, end) of the batch
    // into parts_[part], then writes buckets.
    struct decode_worker {
        std::thread thread;
        std::atomic<uint32_t> round{0};
        size_t begin = 0, end = 0;
        unsigned part = 0;
    };

    static void on_added(aggr::platform::packet_type *pt, void *user);
    static void on_removed(aggr::platform::packet_type *pt, void *user);
    static void on_delivered(aggr::platform::sk_buff *skb, void *user);
    static void on_log(const char *line, void *user);

    void add_type(aggr::platform::packet_type *pt);
    void remove_type(aggr::platform::packet_type *pt);
    // Has the transport receive the types now registered (or none); under types_lock_.
    void apply_types();
    void run_reader();
    void run_worker(decode_worker &w);
    // Reads a batch from the transport into jobs_; returns the frames read.
    size_t read_batch();
    // Whether the frame goes to the handlers; peer is set to its sender's figures.
    bool check_frame(aggr::platform::sk_buff *skb, size_t n, unsigned char pkt_type,
                     const std::vector<peer_ref> &peers, peer_figures *&peer);
    // Decodes the batch's n frames and writes what they gave into the tap.
    void process_batch(size_t n);
    // The workers that take part in a batch of n frames (none while mode_ is alone).
    size_t helpers_for(size_t n) const;
    // After a batch: how its packets spread over the buckets, told to mode_.
    void count_flows(bool alone, uint64_t decode_ns, uint64_t write_ns);
    void decode_range(size_t begin, size_t end, thread_part &into);
    // Counts a thread's decoding done, then waits until every thread of the batch is done.
    void finish_decoding();
    // Writes buckets of the batch, each whole and in arrival order, until none is left.
    void write_buckets(thread_part &mine);
    // Whether a part of the batch holds a fragment; once its decoding is done.
    bool batch_has_fragment() const;
    // Writes the whole batch in arrival order from the reader's part, and empties the buckets.
    void write_in_arrival_order();
    void count_transport_drops();

    link_device link_;  // link_.dev is the device the handlers are given
    frame_transport &transport_;
    peer_snapshots &peers_;
    std::unique_ptr<link_backpressure> pressure_;  // null: no requests either way
    unsigned int frame_room_;  // largest frame the device can hand over, Ethernet header included
    int tap_fd_;
    bool offload_;
    bool coalesce_udp_;
    bool ipv4_only_;
    link_figures &figures_;
    unsigned reader_slot_;  // the reader's slot of the figures and of the peers'
    // One for each thread; the reader's is the first, and it also writes what is delivered
    // outside a batch.
    std::vector<std::unique_ptr<thread_part>> parts_;
    // Where the handlers' deliveries on this thread go while it decodes.
    static thread_local thread_part *decoding_into_;
    static thread_local frame_job *decoding_job_;
    wake_window &reader_window_;
    std::vector<wake_window *> sender_windows_;
    unique_fd stop_event_;
    unique_fd epoll_;
    std::thread reader_;
    std::vector<std::unique_ptr<decode_worker>> workers_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> busy_workers_{0};
    std::atomic<uint32_t> decoding_{0};  // threads of the batch still decoding
    unsigned batch_parts_ = 1;           // threads decoding the batch, the reader included
    unsigned batch_buckets_ = 1;         // 1: one thread, which writes in arrival order
    batch_mode mode_;                    // whether the reader takes batches alone
    std::atomic<unsigned> next_bucket_{0};
    std::vector<frame_job> jobs_;
    std::mutex failure_lock_;
    std::string failure_;
    bool installed_ = false;

    std::mutex types_lock_;
    // The registered handlers' types (host order); the transport receives while there is one.
    std::map<aggr::platform::packet_type *, uint16_t> types_;
};
