// SPDX-License-Identifier: BSD-3-Clause
#include "receive/deliver.hpp"

#include "platform/printk.hpp"
#include "receive/counters.hpp"

using namespace aggr::platform;

// The lines below can be triggered by any host on the link, frame after frame, so they go
// through the rate limiter.

bool deagr_refuse_source(const sk_buff *frame, const net_device *dev) {
    if (dev->type != ARPHRD_ETHER) {
        deagr_count(deagr_event::not_ether);
        if (net_ratelimit()) printk("deagr: packet not from ETHER device\n");
    } else {
        deagr_count(deagr_event::not_for_host);
        if (net_ratelimit()) printk("deagr: packet type %d (not PACKET_HOST)\n", frame->pkt_type);
    }
    return false;
}

sk_buff *deagr_alloc_failed() {
    deagr_count(deagr_event::alloc_failure);
    if (net_ratelimit()) printk("deagr: failed to allocate packet\n");
    return nullptr;
}

void deagr_count_trailing(const uint8_t *rest, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i)
        if (rest[i] != 0) {
            deagr_count(deagr_event::trailing_bytes);
            return;
        }
}
