// SPDX-License-Identifier: BSD-3-Clause
// What drives the sender: packets from the tap into frames, and frames to the device as fast as
// the device takes them.
//
// With no hold time a frame goes as soon as the device's queue runs low (under one frame,
// SIOCOUTQ on the send socket): on an idle link that is at once, so a lone packet gains no
// delay; on a busy link, packets gather in the open frame while the device sends the frames
// before it, and frames fill by themselves as far as the load asks. A hold time makes a frame
// wait for more packets up to that long after its first. A frame the device cannot take yet
// waits, and so do the tap's packets behind it: the tap's own queue is then the one that fills
// and drops, and its drops are counted (the tap's tx_dropped).
#pragma once

#include <poll.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/link/link_figures.hpp"
#include "tools/link/link_sender.hpp"
#include "tools/link/tso_segmenter.hpp"

class send_loop {
  public:
    // hold_us 0: no hold time. tap_name is the tap's name, for its drop count. offload: the
    // tap's reads start with a virtio_net_hdr and may be super-packets (tap_device).
    send_loop(int tap_fd, const std::string &tap_name, bool offload, int tx_fd,
              unsigned int hold_us, link_sender &sender, link_figures &figures);

    // The two descriptors to wait on (the tap, the send socket) and how long to wait at most:
    // timeout is filled in and returned, or null for no limit.
    void prepare(pollfd fds[2], timespec *&timeout, timespec &storage);
    // Does what the wait's result allows. Returns why the link must stop, or an empty text.
    std::string run(const pollfd fds[2]);
    // Sends what is left, giving the device a moment; what it still cannot take is dropped.
    void finish();

  private:
    // Takes packets from the tap until it is empty, the read budget is spent or the sender is
    // full; false when the tap failed.
    bool read_tap();
    // Offers the frames of the last read (its segments, for a super-packet) to the sender;
    // false when the sender is full, the frame it refused kept for the next offer.
    bool offer_read();
    void send_if_due();
    bool device_wants_frame() const;
    void refresh_figures();

    int tap_fd_;
    std::string tap_name_;
    int tx_fd_;
    uint64_t hold_ns_;
    link_sender &sender_;
    link_figures &figures_;
    uint32_t low_mark_;              // device queue bytes below which another frame is wanted
    std::vector<uint8_t> packet_;    // the last read from the tap
    tso_segmenter segmenter_;        // its frames
    const uint8_t *held_ = nullptr;  // a frame of it the sender could not take yet; null: none
    size_t held_len_ = 0;
    uint64_t first_packet_ns_ = 0;
    uint64_t tap_drops_at_start_;
    uint64_t refreshed_ns_ = 0;
    uint64_t queue_bytes_seen_ = 0;  // this socket's part of figures_.device_queue_bytes
};
