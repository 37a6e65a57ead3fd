// SPDX-License-Identifier: BSD-3-Clause
// The link's peers: the hosts on its device it exchanges frames with, and the table between the
// tap and the senders.
//
// The tap has the device's address, and each peer's tap its own device's, so the stack's
// neighbour for a peer is that peer's device address: a frame read from the tap goes by its
// destination to that peer's sender. A group address (broadcast, multicast: ARP requests,
// neighbour solicitations) goes to every peer, one copy each in unicast frames, since a
// receiver takes only frames addressed to its host. Any other destination is no peer: dropped
// and counted. Each peer has a sender of its own in each send lane, so its own open frames and
// compression context (a frame's records are compressed against the frame's earlier ones, and
// a frame has one destination). A flow has one destination, so it keeps its order in its peer's
// frames.
//
// Sharing the device: the senders' closed frames go to the device peer by peer in turn, each
// turn starting at the peer after the one that went first last time, and a peer whose frame
// found the device busy goes first once it has room: a busy peer takes its turn and no more.
// Packets reach the senders from the flow queue (flow_queue.hpp), which serves flows by deficit
// round robin, so the peers' open frames fill as their flows are served. Measured over a link
// that charges each frame (10 Mbit/s, 500 bytes a frame): small datagrams to two peers at once,
// one flow each or 16 to one and 1 to the other, gave each peer the same share within 1%.
//
// Changes of peers while the link runs: a lane's table belongs to its thread. Another thread
// posts the new list (post), and the lane's thread applies it between two turns of its loop
// (apply_posted), never with a broadcast half handed out. Peers kept keep their senders, so
// their open frames, figures and place in the turn; a peer removed has its frames closed and
// handed to the device, and what the device does not take is dropped and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/link/report/link_figures.hpp"
#include "tools/link/report/peer_figures.hpp"
#include "tools/link/send/link_sender.hpp"
#include "tools/link/transport/link_device.hpp"

// The most peers a link takes: each costs four instructions of the receive sockets' filter,
// whose jumps are at most 255 long.
constexpr size_t MAX_PEERS = 64;
static_assert(MAX_PEERS <= MAX_RX_PEERS, "the receive filter holds every peer");
static_assert(MAX_PEERS <= 64, "peer_senders keeps a bit for each peer in 64");

// "02:00:0a:ff:00:01".
std::string mac_text(const mac_address &mac);
mac_address mac_of(const unsigned char bytes[ETH_ALEN]);

// Why `peers` cannot be the peers of a link on a device whose address is own, or an empty text:
// none, more than MAX_PEERS, one named twice, a group (broadcast or multicast) or the all-zero
// address, or the device's own (device is its name).
std::string peer_list_problem(const std::vector<mac_address> &peers, const mac_address &own,
                              const std::string &device);
// The same without the device's address, as the command line is checked before the device is
// looked up.
std::string peer_list_problem(const std::vector<mac_address> &peers);

// Why a link with this many peers cannot have `routes` routes or be IPv4-only, or an empty text.
// A route through the tap is on the link (IPv4, answered by the peer's proxy ARP) or through
// the peer's link-local address (IPv6): with several peers it would name none of them, so the
// host's own routes (`ip route add PREFIX via ADDR dev TAP`, or a routing daemon's) say which
// peer a prefix is behind. An IPv4-only link has no ARP, so its frames name no neighbour and
// go to the one peer.
std::string peer_setup_problem(size_t peers, size_t routes, bool ipv4_only);

// A peer as the link's halves see it: its address and its figures, which outlive every thread
// that counts into them.
struct peer_ref {
    mac_address mac;
    peer_figures *figures;
};

// The position of mac in peers, or -1.
int find_peer(const std::vector<peer_ref> &peers, const unsigned char mac[ETH_ALEN]);

// The peers of one send lane and their senders. Used by the lane's thread alone, but for post.
class peer_senders {
  public:
    // Makes the sender for a peer, addressed to it and counting into its figures.
    using make_sender = std::function<std::unique_ptr<link_sender>(const peer_ref &peer)>;

    // figures: where "no such peer" is counted. without_arp: the tap has no ARP (an IPv4-only
    // link), so the host's frames name no neighbour, and every frame goes to the one peer.
    // Throws as make does.
    peer_senders(make_sender make, const std::vector<peer_ref> &peers, link_counts &figures,
                 bool without_arp = false);

    // Takes one Ethernet frame read from the tap for its peer, or for every peer. False: not
    // taken, as a sender it goes to is full; offer it again after push() (a group frame goes on
    // from the first peer that refused it).
    bool add_frame(const uint8_t *frame, size_t len);
    // As link_sender's, over every peer (closed() counting the removed ones' too). The send
    // loop asks for these at every packet: they are kept as the senders change, so that each
    // costs the same however many peers there are.
    void flush();
    bool push();
    bool waiting() const { return waiting_mask_ != 0; }
    size_t queued() const { return queued_total_; }
    uint32_t pending() const { return pending_total_; }
    bool device_slow() const { return slow_mask_ != 0; }
    uint64_t closed() const { return closed_total_; }
    void discard_waiting();

    // From any thread: the lane's peers are to be `now` (kept ones recognised by address).
    // Returns the change's number, which applied() reaches once the lane's thread has made it.
    uint64_t post(const std::vector<peer_ref> &now);
    uint64_t applied() const { return applied_.load(std::memory_order_acquire); }
    // From the lane's thread, between turns: makes the change posted last, if any and no group
    // frame is half handed out. When a sender cannot be made the peers stay as they were, and
    // failure() says why until the next change is applied.
    void apply_posted();
    std::string failure();
    // The peers now, in their order.
    std::vector<mac_address> peers() const;
    // Whether the calling thread is the one that applies changes (it has done so once).
    bool applies_on_this_thread() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

  private:
    struct slot {
        peer_ref peer;
        uint64_t key;  // the address as a number, for the lookup
        std::unique_ptr<link_sender> sender;
        // The sender's figures as last noted.
        uint32_t pending = 0;
        size_t queued = 0;
        uint64_t closed = 0;
    };
    void set_peers(const std::vector<peer_ref> &now);
    // The slot a unicast destination goes to, or -1.
    int lookup(const uint8_t *destination) const;
    // Brings the totals and masks up to date with slot i's sender, after it was used.
    void note(size_t i);

    make_sender make_;
    link_counts &figures_;
    bool without_arp_;
    std::vector<slot> slots_;
    size_t group_next_ = 0;           // the next peer of a group frame refused part way; 0: none
    size_t first_ = 0;                // the peer whose frames go first in the next push
    uint64_t closed_by_removed_ = 0;  // frames the senders of removed peers had closed
    // Over the slots (bit i: slot i): those whose sender has packets in open frames, closed
    // frames queued, queued frames waiting for the device, or found the device slow.
    uint64_t pending_mask_ = 0, queued_mask_ = 0, waiting_mask_ = 0, slow_mask_ = 0;
    uint32_t pending_total_ = 0;
    size_t queued_total_ = 0;
    uint64_t closed_total_ = 0;

    std::mutex posted_lock_;
    std::vector<peer_ref> posted_;
    std::string failed_;
    std::atomic<uint64_t> posted_number_{0};
    std::atomic<uint64_t> applied_{0};
    std::atomic<std::thread::id> owner_{};
};

// The peers as the receive threads see them: a list published whole, which a reader holds
// from one batch to the next without a lock, and which the publisher frees once no reader can
// hold it any more (the reader's hold names the newest list it has seen).
class peer_snapshots {
  public:
    explicit peer_snapshots(std::vector<peer_ref> first);
    // One publisher at a time.
    void publish(std::vector<peer_ref> next);
    // The one reader thread: the list now, valid until its next call to hold().
    const std::vector<peer_ref> &hold();
    // Any thread: the list now, and its addresses.
    std::vector<peer_ref> current();
    std::vector<mac_address> addresses();

  private:
    struct version {
        uint64_t number;
        std::vector<peer_ref> peers;
    };
    std::mutex publish_lock_;
    std::vector<std::unique_ptr<version>> versions_;  // oldest first, the current one last
    std::atomic<const version *> current_;
    std::atomic<uint64_t> held_{0};
};

// The link's peers while it runs, and what a change of them reaches: each send lane's table,
// the receive threads' snapshot and the receive socket's filter. Every peer's figures are kept
// until the link stops, since a thread may still count into those of a peer just removed.
class peer_book {
  public:
    // A send lane's table, and an event descriptor that wakes its thread when written.
    struct lane {
        peer_senders *senders;
        int wake_fd;
    };

    // peers passed peer_list_problem. own, device: the device's address and name. The other
    // links of the network namespace are found by their status sockets in socket_dir, this
    // one's by its tap. routes, ipv4_only: the link's (peer_setup_problem).
    peer_book(const std::vector<mac_address> &peers, const mac_address &own, std::string device,
              std::string tap, std::string socket_dir, size_t routes, bool ipv4_only);

    peer_snapshots &snapshots() { return snapshots_; }
    std::vector<peer_ref> list() const;
    // The peers' addresses as text and their figures, for the report.
    std::vector<std::pair<std::string, const peer_figures *>> figures() const;
    // What a change reaches from now on: the lanes, and refresh_filter, which gives the receive
    // socket's filter the peers published (and throws when the kernel refuses it). None until
    // called; attach({}, nullptr) before they go.
    void attach(std::vector<lane> lanes, std::function<void()> refresh_filter);

    // Makes `now` the link's peers while its threads run: empty when done, else why not (the
    // peers then stay as they were). Refused as the command line would refuse it, or when
    // another link on the device serves one of them. Peers kept keep their open frames,
    // figures and order. Each lane makes the change on its own thread, between two turns of
    // its loop (at once when called on that thread); this waits for them, up to 2 s.
    std::string apply_peers(const std::vector<mac_address> &now);
    // The routes through the tap that apply_peers takes the link to have from now on (a reload
    // changes them); called as apply_peers is, from one thread.
    void set_routes(size_t routes) { routes_ = routes; }

  private:
    // The peers of addresses, each with the figures it has if it is a peer now, else new ones.
    std::vector<peer_ref> refs_for(const std::vector<mac_address> &addresses);
    std::string conflict_with_others(const std::vector<mac_address> &now) const;
    // Posts the peers to every lane and waits until each has taken them; why one could not,
    // or an empty text.
    std::string apply_to_lanes(const std::vector<peer_ref> &next);
    // Publishes peers to the receive threads and their filter; why the filter was refused.
    std::string publish(const std::vector<peer_ref> &peers);

    mac_address own_;
    std::string device_, tap_, socket_dir_;
    size_t routes_;
    bool ipv4_only_;
    std::vector<std::unique_ptr<peer_figures>> kept_figures_;  // every peer's since the start
    mutable std::mutex lock_;                                  // over list_, which the report reads
    std::mutex change_lock_;                                   // one change at a time
    std::vector<peer_ref> list_;
    peer_snapshots snapshots_;
    std::vector<lane> lanes_;
    std::function<void()> refresh_filter_;
};
