// SPDX-License-Identifier: BSD-3-Clause
// A frame_builder over the codec's compression context: each open frame of `aggr compress` is
// one context.
#pragma once

#include <memory>

#include "tools/common/frame_mode.hpp"
#include "tools/framer.hpp"

// What `compress` and `stats` are told: the frames to build and when to close them.
struct frame_settings {
    frame_mode mode = frame_mode::header_data;
    uint32_t max_size = 1500;
    uint32_t max_packets = 0;  // 0: no limit
    int64_t window_us = 1000;
    address_pair unaddressed;  // the pair of input without link addresses (--dst, --src)
};

// The framer configuration of these settings for a capture of the given precision.
framer_config make_framer_config(const frame_settings &settings, ts_precision precision);

// The Ethernet type of the IPv4 frames of that mode: 0x9000 for plain, 0x9001 otherwise.
uint16_t frame_ethertype(frame_mode mode);

// A builder of frames of IPv4 packets in this mode (a compression context), or with
// ip_version 6 of IPv6 packets back to back in 0x88B5 frames, whatever the mode. Throws
// std::runtime_error when the context cannot be set up (out of memory).
std::unique_ptr<frame_builder> make_codec_builder(frame_mode mode, uint32_t max_size,
                                                  uint8_t ip_version = 4);
