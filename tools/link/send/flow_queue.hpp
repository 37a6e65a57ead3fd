// SPDX-License-Identifier: BSD-3-Clause
// The sender's queue of packets read from the tap: one queue per flow, served in turn, each
// kept short by the time its packets wait (as fq_codel does on an interface).
//
// The tap's own queue cannot do it: the tap takes every packet the host hands it at once (it
// never reports itself busy), so a queue discipline on it never holds a packet, and its ring
// of packets is one first-in first-out queue that drops the newest when full. A flood then
// fills that ring, and every packet of every flow waits behind it. So the sender reads the tap
// as fast as the host writes it and queues here instead:
//   - Each packet goes to its flow's queue (queue_class: addresses and protocol, and the ports
//     of a TCP stream). Flows are
//     served by deficit round robin, a quantum of bytes each turn; a flow that had nothing
//     queued, and had not used up its quantum, is served before those that had (a sparse flow,
//     such as a ping or a voice call, passes a flood). That is more than fq_codel grants: there
//     a flow stays behind the others until their round comes to it once it has been served,
//     and with a hundred flows of small packets over a slow link a round takes longer than a
//     ping every 20 ms leaves between its packets.
//   - A flow whose packets have waited longer than `target` for at least `interval` has its
//     oldest ones dropped, at a rate that rises while the wait stays above target (CoDel, RFC
//     8289): a TCP stream backs off, and the wait falls back to the target.
//   - A packet that waited longer than `max_sojourn` is dropped as it would leave, whatever
//     CoDel's state: a flood that does not back off would raise CoDel's rate only slowly. Not
//     a TCP segment: TCP backs off at CoDel's drops, and more would only cost it throughput.
//   - Over `limit` packets or `memory` bytes in all, the flow that just grew loses its oldest
//     packet if it holds at least its share; otherwise the longest flow loses half its packets
//     from its head (up to 64): the fattest flows are the ones overloading.
// The time a packet waited is taken when it leaves, for the figures (sojourn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct flow_queue_config {
    uint32_t flows = 1024;
    uint32_t limit = 1000;                 // packets queued at most
    uint64_t memory = 32 << 20;            // bytes of buffers queued at most
    uint64_t target_ns = 5'000'000;        // the wait CoDel keeps a flow to
    uint64_t interval_ns = 100'000'000;    // how long the wait may stay above target
    uint64_t max_sojourn_ns = 20'000'000;  // the longest a packet may wait
    uint32_t quantum = 1514;               // bytes a flow may send per turn
};

// The wait of the packets that left, as counts over buckets of time: SOJOURN_BUCKETS buckets,
// four to each doubling of the wait in microseconds (sojourn_bucket).
constexpr unsigned SOJOURN_BUCKETS = 96;
// The bucket of a wait of us microseconds, and the longest wait it holds.
unsigned sojourn_bucket(uint64_t us);
uint64_t sojourn_bucket_top_us(unsigned bucket);
// The wait under which a share p (0.99: p99) of the counts lie, in microseconds; 0 for none.
uint64_t sojourn_percentile_us(const uint64_t counts[SOJOURN_BUCKETS], double p);

struct flow_queue_stats {
    uint64_t dropped_sojourn = 0;   // packets dropped for their wait (CoDel, max_sojourn)
    uint64_t dropped_overflow = 0;  // packets dropped as the queue was over its limit
    uint64_t left = 0;              // packets that left
    uint64_t sojourn_ns = 0;        // their waits, summed
    uint64_t sojourn[SOJOURN_BUCKETS] = {};
};

class flow_queue {
  public:
    // buffer_size: what each packet's buffer holds (a whole tap read).
    flow_queue(const flow_queue_config &config, size_t buffer_size);

    // A buffer of buffer_size bytes to read the next packet into; valid until push or the next
    // call. Null when the queue holds no more buffers than its limit allows.
    uint8_t *buffer();
    // Queues the packet read into buffer(), len bytes, of flow `flow` (< flows), at now_ns.
    // mark is the caller's, given back by pop. responsive: a flow that backs off when its
    // packets are dropped (TCP), which CoDel alone keeps to its target: max_sojourn would
    // only add losses to it.
    void push(size_t len, unsigned flow, uint64_t now_ns, bool mark = false,
              bool responsive = false);
    // The next packet to send, or null when none is queued: its bytes stay valid until the next
    // pop, and may be changed in place. len is set to its length, mark to push's. by_time
    // false: nothing is dropped for its wait (the caller's thread, not the device, is what
    // packets wait for, and they would only be lost for it).
    uint8_t *pop(uint64_t now_ns, size_t &len, bool &mark, bool by_time = true);
    // Whether the packet pop() last returned came from a sparse flow: one that had nothing
    // queued, passed the others, and has nothing queued after it.
    bool popped_sparse() const { return popped_sparse_; }

    uint32_t packets() const { return packets_; }
    bool full() const { return packets_ >= config_.limit; }
    bool empty() const { return packets_ == 0; }
    const flow_queue_stats &stats() const { return stats_; }

  private:
    struct entry {
        std::unique_ptr<uint8_t[]> bytes;
        size_t len = 0;
        bool mark = false;
        bool responsive = false;
        uint64_t queued_ns = 0;
        int32_t next = -1;
    };
    struct flow {
        int32_t head = -1, tail = -1;
        uint32_t packets = 0;
        uint64_t bytes = 0;
        int64_t deficit = 0;
        uint8_t list = 0;     // NOT_LISTED, IN_NEW or IN_OLD
        uint32_t ticket = 0;  // the list entry that is this flow's; older ones are stale
        // CoDel's state.
        bool dropping = false;
        uint32_t count = 0, last_count = 0;
        uint64_t first_above_ns = 0, drop_next_ns = 0;
    };

    int32_t take_entry();
    void free_entry(int32_t e);
    // Unlinks and returns the head of flow f.
    int32_t pop_head(flow &f);
    // The head of f that CoDel lets leave at now, dropping the ones before it; -1 for none.
    int32_t codel_dequeue(flow &f, uint64_t now_ns, bool by_time);
    bool codel_ok_to_drop(flow &f, int32_t e, uint64_t now_ns);
    void drop_from_fattest();
    void drop(int32_t e, uint64_t &counter);

    flow_queue_config config_;
    size_t buffer_size_;
    std::vector<entry> entries_;
    int32_t free_ = -1;     // free entries, linked by next
    int32_t reading_ = -1;  // the entry buffer() handed out
    int32_t leaving_ = -1;  // the entry pop() returned, freed at the next pop
    std::vector<flow> flows_;
    enum : uint8_t { NOT_LISTED, IN_NEW, IN_OLD };
    struct listed {
        uint32_t flow, ticket;
    };
    void list_flow(flow &f, uint8_t which);
    std::deque<listed> new_, old_;
    uint32_t packets_ = 0;
    bool popped_sparse_ = false;
    uint32_t active_ = 0;  // flows with packets queued
    uint64_t bytes_ = 0;
    flow_queue_stats stats_;
};
