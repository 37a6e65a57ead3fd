// SPDX-License-Identifier: BSD-3-Clause
// One counter of a thread's block (receive/counters.cpp): written by its thread alone, read by
// others while it runs, never through a lock. Where std::atomic<uint64_t> is lock-free (x86-64,
// aarch64, i686) it is one 64-bit word. Where it is not (MIPS32: libatomic, a lock per call)
// the count is two 32-bit halves with the high half written twice, before and after the low
// one, and only when it changes: the common add is one 32-bit load and store, and a reader
// that finds both copies of the high half equal has a low half that belongs to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

struct wide_count {
    std::atomic<uint64_t> value{0};
};

inline void count_add(wide_count &c, uint64_t n) {
    c.value.store(c.value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

inline uint64_t count_read(const wide_count &c) {
    return c.value.load(std::memory_order_relaxed);
}

// ThreadSanitizer does not follow fences: built for it, the split form orders its stores by
// release stores instead (the same order, at a barrier per add rather than per carry).
#if defined(__SANITIZE_THREAD__)
#define AGGR_COUNT_WORD_NO_FENCES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AGGR_COUNT_WORD_NO_FENCES 1
#endif
#endif
#ifdef AGGR_COUNT_WORD_NO_FENCES
inline constexpr std::memory_order SPLIT_STORE = std::memory_order_release;
inline void split_fence() {}
#else
inline constexpr std::memory_order SPLIT_STORE = std::memory_order_relaxed;
inline void split_fence() {
    std::atomic_thread_fence(std::memory_order_release);
}
#endif

struct split_count {
    std::atomic<uint32_t> high_first{0};  // the new high half, stored before the low one
    std::atomic<uint32_t> low{0};
    std::atomic<uint32_t> high_last{0};  // and again after it
};

inline void count_add(split_count &c, uint64_t n) {
    const uint64_t low = uint64_t(c.low.load(std::memory_order_relaxed)) + uint32_t(n);
    const uint32_t carry = uint32_t(n >> 32) + uint32_t(low >> 32);
    if (carry == 0) {
        c.low.store(uint32_t(low), SPLIT_STORE);
        return;
    }
    const uint32_t high = c.high_last.load(std::memory_order_relaxed) + carry;
    c.high_first.store(high, std::memory_order_relaxed);
    // A reader whose load of the low half sees this store, or any later one, sees high_first
    // as stored here; one that sees high_last stored here sees the low half stored here.
    split_fence();
    c.low.store(uint32_t(low), SPLIT_STORE);
    split_fence();
    c.high_last.store(high, SPLIT_STORE);
}

inline uint64_t count_read(const split_count &c) {
    for (;;) {
        const uint32_t last = c.high_last.load(std::memory_order_acquire);
        const uint32_t low = c.low.load(std::memory_order_acquire);
        const uint32_t first = c.high_first.load(std::memory_order_relaxed);
        if (first == last) return uint64_t(last) << 32 | low;
        // The writer is between its stores of the high half: read again.
    }
}

using thread_count =
    std::conditional_t<std::atomic<uint64_t>::is_always_lock_free, wide_count, split_count>;
static_assert(std::atomic<uint32_t>::is_always_lock_free);
