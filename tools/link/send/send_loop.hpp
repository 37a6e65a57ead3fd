// SPDX-License-Identifier: BSD-3-Clause
// What drives the sender: packets from the tap into frames, and frames to the device as fast as
// the device takes them.
//
// With no hold time a frame goes as soon as the device's queue runs low (under one frame,
// SIOCOUTQ on the send socket): on an idle link that is at once, so a lone packet gains no
// delay; on a busy link, packets gather in the open frame while the device sends the frames
// before it, and frames fill by themselves as far as the load asks. On a link so fast that the
// device is never busy, the open frame waits a little for more while packets come quickly (the
// adaptive hold, hold_policy.hpp), so the receiver is not handed a frame per packet. A fixed
// hold time instead makes a frame wait for more packets up to that long after its first. A frame
// the device cannot take yet waits, and so do the tap's packets behind it: the tap's own queue is
// then the one that fills and drops, and its drops are counted (the tap's tx_dropped).
#pragma once

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/link/peers.hpp"
#include "tools/link/report/link_figures.hpp"
#include "tools/link/send/flow_queue.hpp"
#include "tools/link/send/hold_policy.hpp"
#include "tools/link/send/link_sender.hpp"
#include "tools/link/send/pace.hpp"
#include "tools/link/send/tso_segmenter.hpp"
#include "tools/link/transport/frame_transport.hpp"

class send_loop {
  public:
    // hold_us 0: no fixed hold time, the adaptive one by rule. tap_name is the tap's name, for its
    // drop count. offload: the tap's reads start with a virtio_net_hdr and may be super-packets
    // (tap_device). Frames go through the transport's lane (the sender's own), whose queue paces
    // them. figures is the calling thread's own slot of the link's figures.
    send_loop(int tap_fd, const std::string &tap_name, bool offload, frame_transport &transport,
              unsigned lane, unsigned int hold_us, const hold_rule &rule,
              const flow_queue_config &queue_config, peer_senders &sender, link_counts &figures);

    // The two descriptors to wait on (the tap, the lane's) and how long to wait at most:
    // timeout is filled in and returned, or null for no limit.
    void prepare(pollfd fds[2], timespec *&timeout, timespec &storage);
    // Does what the wait's result allows, first making a change of peers posted to the
    // senders. Returns why the link must stop, or an empty text.
    std::string run(const pollfd fds[2]);
    // Sends what is left, giving the device a moment; what it still cannot take is dropped.
    void finish();
    // Takes the peer's requests to slow down from box (which must outlive the loop), keeping to
    // a share of the rate asked: one of `lanes` send loops that serve the peer.
    void pace_from(const pace_mailbox *box, unsigned lanes);

  private:
    // Takes packets from the tap into the flow queue until it is empty or the read budget is
    // spent; false when the tap failed.
    bool read_tap();
    // Offers the queued packets (their segments, for a super-packet) to the sender in the flow
    // queue's order; false when the sender is full, the frame it refused kept for the next offer.
    bool offer_read();
    // Whether another packet may leave the flow queue for a frame: the device has room for the
    // frame it would go in. While the device is busy, packets wait in the flow queue, where a
    // sparse flow passes the others, not in frames that would go in the order they filled.
    bool device_takes_more();
    // Starts the segmenter on the next packet of the flow queue (or holds it, when it was cut
    // as it was read); false when the queue is empty.
    bool start_next();
    // Whether the device is slower than the link: it lacked room for a frame lately.
    bool device_slow() const;
    // Whether to read the tap now (see send_loop.cpp).
    bool reading_pays() const;
    // Starts s on a tap read, counting what it cut; false (counted) when the read is refused.
    bool start_segmenter(tso_segmenter &s, uint8_t *packet, size_t len);
    // Cuts a tap read into its frames and queues each, marked as cut.
    void queue_cut(uint8_t *read, size_t len, uint64_t now);
    void send_if_due();
    // How long after its first packet the open frame may wait: the fixed hold or the adaptive.
    uint64_t hold_for_open_frame() const;
    bool device_wants_frame() const;
    void refresh_figures();
    // Takes a request posted since the last turn, if any.
    void take_pace();
    // Keeps the device's queue short while the device is slower than the link (see .cpp).
    void fit_device_queue();

    int tap_fd_;
    std::string tap_name_;
    frame_transport &transport_;
    unsigned lane_;
    int tx_fd_;  // the lane's descriptor
    uint64_t hold_ns_;
    peer_senders &sender_;  // the peers' senders, which frames go to by their destination
    link_counts &figures_;
    uint32_t low_mark_;         // device queue bytes below which another frame is wanted
    bool short_queue_ = false;  // the lane's queue is the shortest (fit_device_queue)
    size_t vnet_len_;           // bytes before the Ethernet header in a tap read
    flow_queue queue_;          // the packets read from the tap, not yet offered
    unsigned queue_flows_;
    tso_segmenter segmenter_;                // the frames of the packet last taken from the queue
    tso_segmenter cutter_;                   // cuts reads as they come while packets queue
    std::unique_ptr<uint8_t[]> cut_buffer_;  // what cutter_ cuts
    const uint8_t *held_ = nullptr;  // a frame of it the sender could not take yet; null: none
    size_t held_len_ = 0;
    uint64_t first_packet_ns_ = 0;
    hold_rule rule_;
    uint64_t mean_gap_ns_ = IDLE_GAP_NS;  // between packets read from the tap
    uint64_t last_read_ns_ = 0;
    bool busy_since_open_ = false;  // the device was busy while the open frame filled
    bool slack_set_ = false;        // the thread's timer slack is fine enough for a hold
    uint64_t tap_drops_at_start_;
    uint64_t refreshed_ns_ = 0;
    bool room_seen_ = false;       // device_takes_more's last reading
    uint64_t no_room_ns_ = 0;      // when a reading last found the device without room
    uint64_t closed_at_room_ = 0;  // frames the sender had closed at that reading
    flow_queue_stats published_;   // the part of the queue's figures already in figures_
    const pace_mailbox *pace_box_ = nullptr;
    unsigned pace_lanes_ = 1;
    uint32_t pace_seen_ = 0;
    link_pace pace_;
    bool pace_blocked_ = false;      // the last offer stopped at the pace asked
    bool close_after_held_ = false;  // the held packet is a sparse flow's (start_next)
};
