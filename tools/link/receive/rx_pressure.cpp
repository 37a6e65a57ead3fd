// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/receive/rx_pressure.hpp"

#include <algorithm>
#include <cstring>

using namespace aggr::platform;

link_backpressure::link_backpressure(frame_transport &transport,
                                     const unsigned char source[ETH_ALEN], pace_mailbox &box,
                                     link_counts &counts)
    : transport_(transport), box_(box), counts_(counts) {
    std::memcpy(source_, source, ETH_ALEN);
    // The peer keeps the queue short when asked: it may hold more time of frames.
    transport_.receive_queue_time(RX_QUEUE_PACED_NS);
}

void link_backpressure::take_request(const uint8_t *body, uint32_t len) {
    pace_request r;
    // Bounded as it is read; one that is not well formed is ignored.
    if (read_pace_request(body, len, &r)) box_.post(r);
}

void link_backpressure::behind(uint64_t packets, uint64_t now_ns,
                               const std::vector<peer_ref> &peers) {
    note_delivery(state_, now_ns, packets);
    check(false, now_ns, peers);
}

void link_backpressure::dropped(uint64_t now_ns, const std::vector<peer_ref> &peers) {
    check(true, now_ns, peers);
}

void link_backpressure::check(bool dropped, uint64_t now_ns, const std::vector<peer_ref> &peers) {
    // Asked only once the gap since the last request is over, and looked at no more often
    // than it can tell: no system call per batch.
    if (peers.empty()) return;
    if (state_.sent_ns != 0 && now_ns - state_.sent_ns < PRESSURE_GAP_NS) return;
    if (!dropped && state_.look_ns != 0 && now_ns - state_.look_ns < PRESSURE_LOOK_NS) return;
    uint32_t queued = 0, buffer = 0;
    if (!dropped && !transport_.receive_queue_fill(queued, buffer)) return;
    pace_request r;
    if (!pressure_request(state_, now_ns, queued, buffer, dropped, &r)) return;
    r.packets_per_s = std::max<uint32_t>(PACE_MIN_RATE, r.packets_per_s / uint32_t(peers.size()));
    for (const peer_ref &peer : peers) {
        write_eth_header(frame_, peer.mac.data(), source_, ETH_P_AGGREGATE_EXT);
        const uint32_t len = build_pace_frame(frame_, r);
        if (transport_.send_control(frame_, len) == send_status::sent) counts_.pace_requests_sent++;
    }
}
