// SPDX-License-Identifier: BSD-3-Clause
// When the receiving half asks its peer to slow down (a kind-3 frame, codec/ip_frame.hpp).
//
// A frame dropped by the receive socket has crossed the link for nothing, and above what the
// receiving half delivers every extra frame is one. So while the socket's queue is more than an
// eighth full (PRESSURE_FILL) and still growing from one look to the next (PRESSURE_LOOK_NS
// apart: frames come faster than the reader takes them, it is not only late), or it dropped
// frames, the receiver asks the peer to keep below PRESSURE_SHARE_PERCENT of the packet rate it
// delivers, for PRESSURE_MS: the queue drains, and what the peer cannot send waits and is
// dropped at the sender, before the link. While the queue keeps growing the request is sent
// again, at most every PRESSURE_GAP_NS; once it drains, requests stop and the peer's pace
// lapses. The rate is measured over windows in which the reader was behind (read full
// batches), so it is what the receiving half can deliver, not what it was offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/ip_frame.hpp"
#include "codec/ipv4.hpp"
#include "platform/ethernet.hpp"
#include "tools/link/peers.hpp"
#include "tools/link/report/link_figures.hpp"
#include "tools/link/send/pace.hpp"
#include "tools/link/transport/frame_transport.hpp"

constexpr uint64_t PRESSURE_WINDOW_NS = 10'000'000;  // over which the delivery rate is taken
constexpr uint64_t PRESSURE_GAP_NS = 5'000'000;      // the least time between two requests
constexpr uint32_t PRESSURE_MS = 50;                 // how long each request holds
constexpr uint64_t PRESSURE_LOOK_NS = 1'000'000;     // the least time between two looks
constexpr uint32_t PRESSURE_SHARE_PERCENT = 90;      // of the rate delivered, asked for
constexpr uint32_t PRESSURE_FILL = 8;  // the queue is high above 1 / PRESSURE_FILL of the buffer

struct rx_pressure {
    uint64_t window_ns = 0;  // when the window began; 0: none yet
    uint64_t packets_at_window = 0;
    uint32_t rate = 0;           // packets a second it delivers, from the last windows; 0: unknown
    uint64_t sent_ns = 0;        // when the last request went; 0: never
    uint64_t look_ns = 0;        // when the queue was last looked at; 0: never
    uint32_t looked_queued = 0;  // what it held then
};

// Called while the reader is behind (it read a full batch), with the packets delivered so far:
// measures the rate it delivers at.
inline void note_delivery(rx_pressure &p, uint64_t now_ns, uint64_t packets) {
    if (p.window_ns == 0 || now_ns < p.window_ns || packets < p.packets_at_window) {
        p.window_ns = now_ns;
        p.packets_at_window = packets;
        return;
    }
    const uint64_t span = now_ns - p.window_ns;
    if (span < PRESSURE_WINDOW_NS) return;
    // A window that spans a pause (the reader was not behind) says nothing of what it delivers.
    if (span < 4 * PRESSURE_WINDOW_NS) {
        uint64_t rate = (packets - p.packets_at_window) * 1'000'000'000 / span;
        // A window in which the reader lost the processor for a while shows less than it can
        // deliver: the estimate follows a higher rate at once and a lower one by an eighth a
        // window.
        const uint64_t fading = p.rate - p.rate / 8;
        if (rate < fading) rate = fading;
        p.rate = rate > UINT32_MAX ? UINT32_MAX : uint32_t(rate);
    }
    p.window_ns = now_ns;
    p.packets_at_window = packets;
}

// Whether to ask the peer to slow down now, with the receive socket holding queued of its
// buffer bytes and `dropped` when it dropped frames since the last call; when so, *out is the
// request and the time is kept. Without drops, call it at most every PRESSURE_LOOK_NS (each
// call is a look).
inline bool pressure_request(rx_pressure &p, uint64_t now_ns, uint32_t queued, uint32_t buffer,
                             bool dropped, pace_request *out) {
    if (!dropped) {
        // Growing since the last look, which is recent enough to tell.
        const bool growing =
            p.look_ns != 0 && now_ns - p.look_ns < 4 * PRESSURE_LOOK_NS && queued > p.looked_queued;
        p.look_ns = now_ns;
        p.looked_queued = queued;
        if (!growing || uint64_t(queued) * PRESSURE_FILL <= buffer) return false;
    }
    if (p.rate == 0) return false;
    if (p.sent_ns != 0 && now_ns - p.sent_ns < PRESSURE_GAP_NS) return false;
    p.sent_ns = now_ns;
    uint64_t rate = uint64_t(p.rate) * PRESSURE_SHARE_PERCENT / 100;
    if (rate < PACE_MIN_RATE) rate = PACE_MIN_RATE;
    *out = {uint32_t(rate), PRESSURE_MS};
    return true;
}

// The receiving half's side of it: reads the peers' requests from the frames it receives and
// hands them to the sending half, and sends its own, through the transport, as the transport's
// receive queue backs up. Used by the reader thread alone. One mailbox serves every peer for
// now: a request from any peer paces what the link sends to all, and a request of its own goes
// to each peer with an equal share of the rate.
class link_backpressure {
  public:
    // Requests go from source; those taken from the peers are posted to box, counted into
    // counts. The transport, box and counts must outlive this.
    link_backpressure(frame_transport &transport, const unsigned char source[ETH_ALEN],
                      pace_mailbox &box, link_counts &counts);

    // A frame received from a peer (the transport's filter and the receiver's checks passed),
    // Ethernet header first: a kind-3 frame's request is posted to the sending half.
    void take(const uint8_t *frame, size_t len) {
        if (len > ETH_HLEN + EXT_OFF_KIND && frame[ETH_OFF_TYPE] == (ETH_P_AGGREGATE_EXT >> 8) &&
            frame[ETH_OFF_TYPE + 1] == (ETH_P_AGGREGATE_EXT & 0xFF) &&
            frame[ETH_HLEN + EXT_OFF_KIND] == EXT_KIND_PACE)
            take_request(frame + ETH_HLEN, uint32_t(len - ETH_HLEN));
    }
    // The reader read a full batch (more frames wait), with packets delivered so far.
    void behind(uint64_t packets, uint64_t now_ns, const std::vector<peer_ref> &peers);
    // The receive queue dropped frames since the last look.
    void dropped(uint64_t now_ns, const std::vector<peer_ref> &peers);

  private:
    void take_request(const uint8_t *body, uint32_t len);
    void check(bool dropped, uint64_t now_ns, const std::vector<peer_ref> &peers);

    frame_transport &transport_;
    unsigned char source_[ETH_ALEN];
    uint8_t frame_[ETH_MIN_FRAME] = {};
    pace_mailbox &box_;
    link_counts &counts_;
    rx_pressure state_;
};
