// SPDX-License-Identifier: BSD-3-Clause
// Fault injection and counting shared by the two allocators (kmalloc and alloc_skb).
#pragma once

#include <atomic>

namespace aggr::platform {

namespace detail {

struct alloc_faults {
    std::atomic<long> countdown{0};  // >0: the call that brings it to 0 fails
    std::atomic<bool> all{false};

    // True when this allocation is to fail.
    bool should_fail() {
        if (all.load(std::memory_order_relaxed)) return true;
        long left = countdown.load(std::memory_order_relaxed);
        while (left > 0) {
            if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
                return left == 1;
        }
        return false;
    }
};

}  // namespace detail

}  // namespace aggr::platform
