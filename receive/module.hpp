// SPDX-License-Identifier: BSD-3-Clause
// The receive module: its load and unload, and the three protocol-handler records.
//
// Loading registers a handler for Ethernet type 0x9000 (aggregate frames: IPv4 packets back to
// back), then one for 0x9001 (compressed aggregate frames: records), then one for 0x88B5 (IPv6
// and IPv4 packets back to back, or one frame of another type); unloading removes them in the
// same order. The module keeps no state between frames but its registrations.
#pragma once

#include "platform/netdevice.hpp"

extern aggr::platform::packet_type
    deagr_plain_type;  // ETH_P_AGGREGATE, any device, deagr_rcv_plain
extern aggr::platform::packet_type
    deagr_compressed_type;  // ETH_P_AGGREGATE_COMPRESSED, deagr_rcv_compressed
extern aggr::platform::packet_type deagr_ext_type;  // ETH_P_AGGREGATE_EXT, deagr_rcv_ext

// Logs "deagr: registering proto" and registers the three handlers. Cannot fail: returns 0.
int init_module();
// Logs "deagr: unregistering proto" and removes the three handlers; on return none runs.
void cleanup_module();

// The handlers. Each frees the frame it is given exactly once and returns 0.
int deagr_rcv_plain(aggr::platform::sk_buff *skb, aggr::platform::net_device *dev,
                    aggr::platform::packet_type *pt, aggr::platform::net_device *orig_dev);
int deagr_rcv_compressed(aggr::platform::sk_buff *skb, aggr::platform::net_device *dev,
                         aggr::platform::packet_type *pt, aggr::platform::net_device *orig_dev);
int deagr_rcv_ext(aggr::platform::sk_buff *skb, aggr::platform::net_device *dev,
                  aggr::platform::packet_type *pt, aggr::platform::net_device *orig_dev);
