// SPDX-License-Identifier: BSD-3-Clause
// Whether the receiver's next batch of frames is read, decoded and written by its reader alone
// or with the decode workers too.
//
// The workers pay for a batch only when its flows spread: one flow's packets are written by one
// thread, and waking the others, and waiting for the last of them to decode its share, is then
// most of what they add (one TCP stream ran at 0.55-0.7x of one thread's rate with four). So
// after a batch whose packets nearly all went to one flow bucket the reader tries the next ones
// alone, and keeps to that while they stay so and decoding stays the smaller part of its time,
// weighed over a window of batches (one batch may be slowed by anything). Flows that spread
// bring the workers back at once; decoding that takes the larger part (predictor-coded text)
// brings them back for a hold that doubles with each such try in a row. Each batch is written
// whole before the next is read in either mode, so the choice never reorders a flow.
#pragma once

#include <algorithm>
#include <cstdint>

class batch_mode {
  public:
    // A batch is one flow's when one bucket holds this share of its packets (in quarters).
    static constexpr uint32_t ONE_FLOW_QUARTERS = 3;
    // Batches read alone that are weighed together.
    static constexpr unsigned WINDOW = 16;
    // The workers' first hold after a try alone found decoding the larger part, and the most.
    static constexpr unsigned HOLD = 64, HOLD_MOST = 4096;

    bool alone() const { return alone_; }

    // After a batch that tells of its flows (read alone, or with workers): its largest bucket's
    // packets and all of them, and, read alone, how long decoding and writing took.
    void batch_done(bool was_alone, uint32_t largest, uint32_t total, uint64_t decode_ns,
                    uint64_t write_ns) {
        if (total == 0) return;
        const bool one_flow = uint64_t(largest) * 4 >= uint64_t(total) * ONE_FLOW_QUARTERS;
        if (!was_alone) {
            if (held_ > 0)
                held_--;
            else if (one_flow)
                alone_ = true;
            return;
        }
        if (!one_flow) {
            alone_ = false;
            next_hold_ = HOLD;
        } else if (++window_.batches < WINDOW) {
            window_.decode_ns += decode_ns;
            window_.write_ns += write_ns;
            return;
        } else if (window_.decode_ns + decode_ns > window_.write_ns + write_ns) {
            alone_ = false;
            held_ = next_hold_;
            next_hold_ = std::min(next_hold_ * 2, HOLD_MOST);
        } else {
            next_hold_ = HOLD;
        }
        window_ = {};
    }

  private:
    bool alone_ = false;
    struct {
        unsigned batches = 0;
        uint64_t decode_ns = 0, write_ns = 0;
    } window_;                   // the batches read alone since the last weighing
    unsigned held_ = 0;          // batches the workers keep before the next try alone
    unsigned next_hold_ = HOLD;  // what the next failed try alone gives them
};
