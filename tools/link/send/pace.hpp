// SPDX-License-Identifier: BSD-3-Clause
// Pacing a sender at its peer's request: while the peer's receive queue backs up, it asks (a
// kind-3 frame, codec/ip_frame.hpp) that fewer packets a second come for a while, and the
// sender lets packets leave its flow queue no faster than that until the time is up. What the
// peer cannot take then waits, and is dropped, before the link (the flow queue, the tap's
// queue), not after it crossed.
//
// The rate is kept as a virtual clock (the generic cell rate algorithm): each packet moves it on
// by 1 s / rate, and a packet may leave while the clock is less than PACE_BURST_NS ahead of now.
// Once it is that far ahead, packets rest until it is only half as far: they then leave half a
// burst at a time, which fills frames, where a packet let go every 1 s / rate would go in a
// frame of its own (and the peer, which pays per frame, would take fewer packets still).
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/ip_frame.hpp"

// How far ahead of now the pacing clock may run: the burst of packets that may leave at once.
constexpr uint64_t PACE_BURST_NS = 1'000'000;

struct link_pace {
    uint64_t cost_ns = 0;   // the time one packet takes at the rate asked; 0: not pacing
    uint64_t until_ns = 0;  // when the request lapses
    uint64_t clock_ns = 0;  // the pacing clock
    bool resting = false;   // the clock ran a burst ahead, and has not come back to half of it
};

// Takes a request that came at now_ns (already within the bounds read_pace_request keeps): the
// newest request replaces the one before, as it tells the peer's state now.
inline void take_pace_request(link_pace &p, const pace_request &r, uint64_t now_ns) {
    if (r.packets_per_s == 0 || r.duration_ms == 0) return;
    p.cost_ns = 1'000'000'000ull / r.packets_per_s;
    if (p.cost_ns == 0) p.cost_ns = 1;
    p.until_ns = now_ns + uint64_t(r.duration_ms) * 1'000'000;
    // A new spell starts with its burst; one already running keeps its clock.
    if (p.clock_ns < now_ns) p.clock_ns = now_ns;
}

// Whether a request holds at now_ns.
inline bool pacing(const link_pace &p, uint64_t now_ns) {
    return p.cost_ns != 0 && now_ns < p.until_ns;
}

// Whether one more packet may leave at now_ns; when it may, it is counted against the rate.
inline bool pace_allows(link_pace &p, uint64_t now_ns) {
    if (!pacing(p, now_ns)) {
        p.cost_ns = 0;
        return true;
    }
    if (p.clock_ns < now_ns) p.clock_ns = now_ns;
    const uint64_t ahead = p.clock_ns - now_ns;
    if (ahead >= (p.resting ? PACE_BURST_NS / 2 : PACE_BURST_NS)) {
        p.resting = true;
        return false;
    }
    p.resting = false;
    p.clock_ns += p.cost_ns;
    return true;
}

// How long from now_ns until pace_allows lets a packet go: 0 when it does now.
inline uint64_t pace_wait_ns(const link_pace &p, uint64_t now_ns) {
    const uint64_t allowed = p.resting ? PACE_BURST_NS / 2 : PACE_BURST_NS;
    if (!pacing(p, now_ns) || p.clock_ns < now_ns + allowed) return 0;
    const uint64_t wait = p.clock_ns - allowed - now_ns + 1;
    return now_ns + wait > p.until_ns ? p.until_ns - now_ns : wait;
}

// Where the receiving half leaves the peer's requests for the sending half, which runs on
// another thread: the last request and a count that moves on with each (32-bit atomics, lock
// free on every target).
struct pace_mailbox {
    std::atomic<uint32_t> packets_per_s{0};
    std::atomic<uint32_t> duration_ms{0};
    std::atomic<uint32_t> posted{0};

    void post(const pace_request &r) {
        packets_per_s.store(r.packets_per_s, std::memory_order_relaxed);
        duration_ms.store(r.duration_ms, std::memory_order_relaxed);
        posted.fetch_add(1, std::memory_order_release);
    }
    // The request posted since `seen` (which is moved on), if any.
    bool take(uint32_t &seen, pace_request &r) const {
        const uint32_t now = posted.load(std::memory_order_acquire);
        if (now == seen) return false;
        seen = now;
        r = {packets_per_s.load(std::memory_order_relaxed),
             duration_ms.load(std::memory_order_relaxed)};
        return true;
    }
};
