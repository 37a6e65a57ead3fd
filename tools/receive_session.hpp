// SPDX-License-Identifier: BSD-3-Clause
// Aggregate frames from a capture, received through the real receive path: the platform's
// receive entry, the handlers that init_module registered, and what they hand to netif_rx.
// Also the walk over a frame that the tools use to look inside it: the receive module's own
// walk, so it stops where the module stops.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
#include "platform/netdevice.hpp"
#include "tools/capture.hpp"

// True when the frame holds an Ethernet header of type 0x9000, 0x9001 or 0x88B5.
bool is_aggregate_frame(std::span<const uint8_t> frame);

// One step of a walk over an aggregate frame's body (the bytes after its Ethernet header): a
// packet of a 0x9000 frame or of a kind-1 0x88B5 frame, the frame a kind-2 0x88B5 frame
// holds, a record of a 0x9001 frame, or the record the decoder refused.
struct walk_step {
    uint32_t offset;  // where the packet or record begins in the body
    uint32_t end;     // where the walk went on from; for a refused record, the decoder's position
    bool rebuilt;     // false only for the refused record, the walk's last step
    // The IPv4 packet; for a refused record, the bytes the decoder had written (up to the
    // record's total length). Valid during the callback.
    std::span<const uint8_t> packet;
    // 0x9001 frames: the decoder's context after the step (history and count as before a
    // refused record); null for the others.
    const decompress_ctx *ctx;
    // The Ethernet type the receive module delivers it with: 0x0800, 0x86DD by the version in
    // 0x88B5 frames, the inner type of a kind-2 frame.
    uint16_t ethertype = 0x0800;
};

// How a walk ended.
struct frame_walk {
    uint32_t packets;  // packets rebuilt (or found, in a 0x9000 frame)
    uint32_t end;      // body offset where the walk stopped
    bool complete;     // the packets took every byte of the body
    bool refused;      // a 0x9001 record was refused by the decoder at `end`'s record
    bool padded;       // not complete, but every byte after `end` is zero (padding)
    // 0x88B5 frames: what the frame is (a kind-1 or kind-2 frame, or why it is refused
    // whole), and for kind 1 why the walk stopped at `end` (ok when it did not).
    std::optional<ext_frame_status> ext = std::nullopt;
    ip_len_status stop = ip_len_status::ok;
};

using walk_fn = std::function<void(const walk_step &)>;

// Walks aggregate frames with the receive module's own walk (receive/walk.hpp) into buffers of
// its own, delivering nothing.
class frame_walker {
  public:
    frame_walker();
    ~frame_walker();
    frame_walker(const frame_walker &) = delete;
    frame_walker &operator=(const frame_walker &) = delete;

    // REQUIRES is_aggregate_frame(frame). `step`, when set, is called for every packet or
    // record in frame order.
    frame_walk walk(std::span<const uint8_t> frame, const walk_fn &step = {});

  private:
    std::unique_ptr<predictor_dstate> dstate_ = std::make_unique<predictor_dstate>();
};

// Loads the receive module for its lifetime (one session at a time: the module and the rx
// sink are process-wide).
class receive_session {
  public:
    // With a host address, frames are classed as a device of that address would class them;
    // without one, every unicast frame counts as addressed to this host.
    explicit receive_session(std::optional<mac_address> host);
    ~receive_session();
    receive_session(const receive_session &) = delete;
    receive_session &operator=(const receive_session &) = delete;

    struct outcome {
        uint32_t delivered;  // packets handed to aggr::platform::netif_rx
        bool ended_early;    // the frame held more than was delivered
    };
    using deliver_fn = std::function<void(std::span<const uint8_t> ethernet_frame)>;

    // Receives one aggregate frame (REQUIRES is_aggregate_frame); `deliver` is called for
    // every packet delivered, in delivery order, with the packet behind its Ethernet header.
    // Whether it ended early is read from the module's counters: the frame is decoded once.
    outcome receive(std::span<const uint8_t> frame, const deliver_fn &deliver);

    // As receive, without telling whether the frame ended early: the packets delivered.
    uint32_t deliver(std::span<const uint8_t> frame, const deliver_fn &deliver);

  private:
    static void on_rx(aggr::platform::sk_buff *skb, void *user);

    aggr::platform::net_device dev_{};
    bool classify_by_host_;
    const deliver_fn *deliver_ = nullptr;
    uint32_t delivered_ = 0;
};
