// SPDX-License-Identifier: BSD-3-Clause
// Aggregate frames from a capture, received through the real receive path: the platform's
// receive entry, the handlers that init_module registered, and what they hand to netif_rx.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/netdevice.hpp"
#include "tools/capture.hpp"

// True when the frame holds an Ethernet header of type 0x9000 or 0x9001.
bool is_aggregate_frame(std::span<const uint8_t> frame);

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
    outcome receive(std::span<const uint8_t> frame, const deliver_fn &deliver);

  private:
    static void on_rx(aggr::platform::sk_buff *skb, void *user);

    std::unique_ptr<class scratch_decoder> decoder_;
    aggr::platform::net_device dev_{};
    bool classify_by_host_;
    const deliver_fn *deliver_ = nullptr;
    uint32_t delivered_ = 0;
};
