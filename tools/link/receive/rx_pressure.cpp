// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/receive/rx_pressure.hpp"

using namespace aggr::platform;

link_backpressure::link_backpressure(const link_device &link, const unsigned char peer[ETH_ALEN],
                                     pace_mailbox &box, link_figures &figures)
    : tx_(open_tx_socket(link, ETH_MIN_FRAME)), box_(box), figures_(figures) {
    write_eth_header(frame_, peer, link.dev.dev_addr, ETH_P_AGGREGATE_EXT);
}

void link_backpressure::take_request(const uint8_t *body, uint32_t len) {
    pace_request r;
    // Bounded as it is read; one that is not well formed is ignored.
    if (read_pace_request(body, len, &r)) box_.post(r);
}

void link_backpressure::behind(int rx, uint64_t packets, uint64_t now_ns) {
    note_delivery(state_, now_ns, packets);
    check(rx, false, now_ns);
}

void link_backpressure::dropped(int rx, uint64_t now_ns) {
    check(rx, true, now_ns);
}

void link_backpressure::check(int rx, bool dropped, uint64_t now_ns) {
    // Asked only once the gap since the last request is over, and looked at no more often
    // than it can tell: no system call per batch.
    if (state_.sent_ns != 0 && now_ns - state_.sent_ns < PRESSURE_GAP_NS) return;
    if (!dropped && state_.look_ns != 0 && now_ns - state_.look_ns < PRESSURE_LOOK_NS) return;
    uint32_t queued = 0, buffer = 0;
    if (!dropped && !rx_queue_fill(rx, queued, buffer)) return;
    pace_request r;
    if (!pressure_request(state_, now_ns, queued, buffer, dropped, &r)) return;
    const uint32_t len = build_pace_frame(frame_, r);
    if (send_to_device(tx_.get(), frame_, len) == send_status::sent) figures_.pace_requests_sent++;
}
