// SPDX-License-Identifier: BSD-3-Clause
// How long an open frame waits for more packets while the device is idle, from the rate the
// packets come at: as a NIC moderates its interrupts.
//
// On a fast link the device is never busy, so without a hold every packet would go alone and
// the receiving half would pay its per-frame cost for each: at 250 000 packets a second that is
// 250 000 frames, more than one receive thread takes. The sender keeps the mean gap between the
// packets it reads from the tap (a moving average that one long gap pulls up at once) and holds
// the open frame for the time a few more packets take at that rate, never longer than a bound.
// When the next packet is not expected within the bound (an idle link, a ping, a slow flow),
// there is no hold at all: a lone packet still goes at once.
#pragma once

#include <cstdint>

struct hold_rule {
    uint64_t max_ns = 50'000;     // the longest hold; 0: never hold
    uint32_t frame_packets = 8;   // packets a held frame is meant to reach
    uint32_t least_expected = 2;  // packets that must be expected within max_ns to hold at all
};

// Gaps are counted up to this long: anything longer means the same, an idle link.
constexpr uint64_t IDLE_GAP_NS = 1'000'000'000;

// The mean gap after one more packet came gap_ns after the one before: an average that moves an
// eighth of the way to each new gap, so a gap far longer than the mean raises it at once, while
// a run of short gaps lowers it over some eight packets.
inline uint64_t next_mean_gap(uint64_t mean_ns, uint64_t gap_ns) {
    if (gap_ns > IDLE_GAP_NS) gap_ns = IDLE_GAP_NS;
    if (gap_ns >= mean_ns) return mean_ns + (gap_ns - mean_ns) / 8;
    return mean_ns - (mean_ns - gap_ns) / 8;
}

// How long after its first packet an open frame that holds `pending` packets may wait for more,
// with packets mean_gap_ns apart (at most IDLE_GAP_NS, as
// next_mean_gap keeps it); 0: it goes now.
inline uint64_t adaptive_hold_ns(uint64_t mean_gap_ns, uint32_t pending, const hold_rule &rule) {
    if (rule.max_ns == 0 || pending >= rule.frame_packets) return 0;
    // Fewer than least_expected packets within the bound: holding only delays this one.
    if (mean_gap_ns * rule.least_expected > rule.max_ns) return 0;
    const uint64_t wanted = mean_gap_ns * (rule.frame_packets - 1);
    return wanted < rule.max_ns ? wanted : rule.max_ns;
}
