// SPDX-License-Identifier: BSD-3-Clause
// General memory allocation: kmalloc / kfree, with the same accounting and fault injection as
// packet buffers.
#pragma once

#include "platform/types.hpp"

namespace aggr::platform {

// A block of size bytes, or null. The block is not cleared.
void *kmalloc(size_t size, gfp_t gfp);
// Releases a block from kmalloc. Null is ignored.
void kfree(const void *block);

struct kmem_counters {
    long alive;      // blocks allocated and not yet released
    long allocated;  // successful kmalloc calls
    long failed;     // kmalloc calls that returned null
};

kmem_counters kmem_get_counters();
void kmem_reset_counters();
// Makes the nth kmalloc call from now on fail (1 = the next call); 0 turns this off.
void kmem_fail_nth(long nth);
void kmem_fail_all(bool on);

}  // namespace aggr::platform
