// SPDX-License-Identifier: BSD-3-Clause
#include "platform/kmem.hpp"

#include <atomic>
#include <cstdlib>

#include "platform/fault.hpp"

namespace aggr::platform {

namespace {
detail::alloc_faults faults;
std::atomic<long> alive{0};
std::atomic<long> allocated{0};
std::atomic<long> failed{0};
}  // namespace

void *kmalloc(size_t size, gfp_t) {
    // A zero size still asks for one byte, so null means failure alone.
    void *block = faults.should_fail() ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        failed.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    alive.fetch_add(1, std::memory_order_relaxed);
    allocated.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void kfree(const void *block) {
    if (block == nullptr) return;
    alive.fetch_sub(1, std::memory_order_relaxed);
    std::free(const_cast<void *>(block));
}

kmem_counters kmem_get_counters() {
    return {alive.load(), allocated.load(), failed.load()};
}

// alive is left as it is: blocks still held are freed later, and zeroing it would then drive it
// negative.
void kmem_reset_counters() {
    allocated.store(0);
    failed.store(0);
}

// With nth 3, two calls pass, the third fails and later ones pass again; 0 disarms it.
void kmem_fail_nth(long nth) {
    faults.countdown.store(nth, std::memory_order_relaxed);
}
// While on, calls fail without using up the countdown.
void kmem_fail_all(bool on) {
    faults.all.store(on, std::memory_order_relaxed);
}

}  // namespace aggr::platform
