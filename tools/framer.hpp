// SPDX-License-Identifier: BSD-3-Clause
// The framing of `aggr compress`: which IP packets of a capture go into which aggregate frame,
// and when each frame is closed.
//
// It models a link on which every sender aggregates its own outgoing packets: there is one
// open frame per address pair (destination, source and VLAN tags) and IP version, so the two
// directions of a conversation, and each VLAN, are framed apart, and IPv4 goes in frames of
// the configured type (0x9000 or 0x9001) while IPv6 goes beside it in 0x88B5 frames (a flow is
// one version, so each flow keeps its order). With W the window in capture ticks, for each
// record at time t:
//   1. every open frame whose first packet is more than W before t is closed, oldest opening
//      first, with timestamp first + W (differences are signed: an older record expires nothing);
//   2. a record that is no candidate passes through in its place; when it holds an IPv4 or
//      IPv6 packet, its pair's open frame of that version is closed at t first, so that the
//      pair's packets keep their order;
//   3. a candidate goes to its pair's frame (opened when there is none). Accepted: the frame is
//      closed at t once it holds max_packets. Refused by a frame holding packets: that frame is
//      closed at t and the candidate offered once to a new one. Refused by an empty frame: the
//      candidate passes through and the empty frame is dropped.
// At the end every open frame is closed, in opening order, with timestamp first + W. A frame
// is written only when it holds packets. The work per record does not grow with the number of
// open frames: they are found by pair in a hash table and expire from a queue ordered by their
// first packet's time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "tools/capture.hpp"

// One aggregate frame under construction; in the command a compression context, in tests a
// scripted stand-in.
class frame_builder {
  public:
    virtual ~frame_builder() = default;
    // Opens a new, empty frame (dropping one still open). False when no frame could be had.
    virtual bool reset() = 0;
    // Appends one IP packet; false when refused (the frame is unchanged).
    virtual bool append(std::span<const uint8_t> packet) = 0;
    virtual uint32_t packets() const = 0;
    // Ends the frame: its bytes, the first 14 left for the Ethernet header, which the caller
    // writes. Valid until the next reset.
    virtual std::span<uint8_t> finish() = 0;
};

// Makes a builder for frames of IP version 4 or 6.
using builder_factory = std::function<std::unique_ptr<frame_builder>(uint8_t ip_version)>;

// What an open frame is kept for: its addresses, tags and the IP version of its packets.
struct address_pair {
    mac_address dst;
    mac_address src;
    vlan_tags tags;
    uint8_t ip_version = 4;  // 4: frames of the configured type; 6: 0x88B5 frames
    bool operator==(const address_pair &) const = default;
};

struct address_pair_hash {
    size_t operator()(const address_pair &p) const;
};

// A record as the framer sees it: the capture record and, for a candidate, its packet.
struct framer_record {
    capture_record record;
    std::optional<address_pair> pair;  // set for candidates
    std::span<const uint8_t> packet;   // the candidate's bytes after the link header
    // Set for every record whose payload is IPv4 or IPv6 (Ethernet type 0x0800 or 0x86DD),
    // candidate or not, with the packet's version.
    std::optional<address_pair> ip_pair;
    uint32_t payload = 0;    // where the network-layer packet starts (see link_view)
    uint16_t ethertype = 0;  // its Ethernet type
};

// Where the framer's decisions go.
class framer_output {
  public:
    virtual ~framer_output() = default;
    // A closed frame holding `packets` packets, Ethernet header (and tags) written.
    virtual void frame(int64_t ts, std::span<const uint8_t> frame, uint32_t packets) = 0;
    // A record that is not aggregated, in its place.
    virtual void pass_through(const framer_record &record) = 0;
    // A packet a frame took (the frame is written later); for comparing round trips.
    virtual void accepted(const address_pair &, std::span<const uint8_t>) {}
};

struct framer_config {
    int64_t window;        // W, in capture ticks; REQUIRES 0 <= W <= 2^62
    uint32_t max_packets;  // 0: no limit
    uint16_t ethertype;    // of the frames of IPv4 written; IPv6 goes in 0x88B5 frames
};

class framer {
  public:
    framer(const framer_config &config, builder_factory factory, framer_output &out);
    ~framer();

    void push(const framer_record &record);
    // Closes every open frame (end of input).
    void finish();

    size_t open_frames() const { return by_pair_.size(); }

  private:
    struct open_frame {
        address_pair pair;
        int64_t first;  // timestamp of its first packet
        uint64_t seq;   // opening order
        std::unique_ptr<frame_builder> builder;
    };
    using expiry_key = std::pair<int64_t, uint64_t>;  // (first, seq)

    void expire(int64_t now);
    void close_in_opening_order(std::vector<open_frame *> &frames);
    open_frame *take_spare(const address_pair &pair);
    std::vector<open_frame *> &spares(uint8_t ip_version) { return spare_[ip_version == 6]; }
    bool offer(open_frame *f, const framer_record &record, bool fresh);
    void close(open_frame *f, int64_t ts);
    void retire(open_frame *f);

    framer_config config_;
    builder_factory factory_;
    framer_output &out_;
    uint64_t next_seq_ = 0;
    std::unordered_map<address_pair, open_frame *, address_pair_hash> by_pair_;
    std::map<expiry_key, open_frame *> by_expiry_;
    // Closed frames with their builders, by version, reused so that memory stays flat however
    // long the capture: never allocated anew once warm.
    std::vector<open_frame *> spare_[2];
    std::vector<std::unique_ptr<open_frame>> owned_;  // every frame, open or spare
    std::vector<uint8_t> tagged_;                     // a tagged frame's bytes, assembled
    std::vector<open_frame *> due_;                   // frames expiring now
};

// The framer's view of a capture record: a candidate when view_record says so, with the
// link's addresses and tags or, for a link without them, `unaddressed`.
framer_record make_framer_record(link_type link, const capture_record &record,
                                 const address_pair &unaddressed);
inline framer_record make_framer_record(const capture_record &record,
                                        const address_pair &unaddressed) {
    return make_framer_record(record.link, record, unaddressed);
}
