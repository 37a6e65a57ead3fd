// SPDX-License-Identifier: BSD-3-Clause
// Packet buffers from size classes in the manner of the kernel's slab caches.
//
// Every buffer is one block: a block header (its state word and size class), the sk_buff, then
// the data area. Sizes are rounded up to a power of two from 256 bytes on. A freed block goes to
// a bounded cache of its thread and class; a full cache hands half its blocks to a depot shared
// by all threads (under a lock, a batch at a time), an empty one takes a batch back. Blocks are
// never given back to the system allocator: the memory held is the most that was ever alive in
// each class, and every block ever handed out stays readable, so its state word can always be
// looked at.
//
// What that buys, at the price of a word compared per free:
//   - a leak: each thread counts what it allocated and released; alive is the difference,
//     summed over the threads when read;
//   - a second kfree_skb of a released buffer: its state word says freed, so the call is
//     counted in bad_frees and does nothing else. Seen until the block is handed out again
//     (the cache is last-in first-out, so the next alloc_skb of the class on that thread
//     reuses it: a free after that drops the new owner's buffer, as with any allocator);
//   - a kfree_skb of a pointer that never came from alloc_skb is counted when the word before
//     it does not hold the alive mark, which is all that can be said of a foreign pointer.
// Under AddressSanitizer the cached blocks are poisoned but for their header, so a use after
// free is reported there as it would be with the system allocator.
// The common case, a block popped from or pushed onto the thread's stack for its class, is
// inline in skbuff.hpp; everything else is here.
#include "platform/skbuff.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fault.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AGGR_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define AGGR_ASAN 1
#endif
#ifdef AGGR_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace aggr::platform {

namespace {

using detail::skb_block_header;
using block_header = skb_block_header;
constexpr uint64_t STATE_ALIVE = detail::SKB_STATE_ALIVE;
constexpr uint64_t STATE_FREED = detail::SKB_STATE_FREED;

constexpr unsigned MIN_CLASS_SHIFT = detail::SKB_MIN_CLASS_SHIFT;
constexpr unsigned CACHED_CLASSES = detail::SKB_CACHED_CLASSES;
constexpr unsigned CLASSES = 33 - MIN_CLASS_SHIFT;  // up to 4 GiB
constexpr size_t CACHE_BYTES = 256 * 1024;          // per thread and class, before half goes back
constexpr size_t CACHE_MIN_BLOCKS = 8;

constexpr size_t block_overhead() {
    return detail::SKB_BLOCK_OVERHEAD;
}

// The class of a block with room for size data bytes: blocks are 2^(class + MIN_CLASS_SHIFT).
constexpr unsigned class_of(unsigned int size) {
    const uint64_t need = uint64_t(size) + block_overhead();
    const unsigned shift = unsigned(std::bit_width(need - 1));
    return shift <= MIN_CLASS_SHIFT ? 0 : shift - MIN_CLASS_SHIFT;
}
constexpr size_t class_block_size(unsigned c) {
    return size_t(1) << (c + MIN_CLASS_SHIFT);
}
constexpr size_t cache_limit(unsigned c) {
    const size_t n = CACHE_BYTES / class_block_size(c);
    return n < CACHE_MIN_BLOCKS ? CACHE_MIN_BLOCKS : n;
}

block_header *header_of(const sk_buff *skb) {
    return reinterpret_cast<block_header *>(const_cast<sk_buff *>(skb)) - 1;
}
sk_buff *skb_of(block_header *h) {
    return reinterpret_cast<sk_buff *>(h + 1);
}

// A freed block's bytes after its header may not be touched until it is handed out again.
void poison_block(block_header *h) {
#ifdef AGGR_ASAN
    ASAN_POISON_MEMORY_REGION(h + 1, class_block_size(h->size_class) - sizeof *h);
#else
    (void)h;
#endif
}
void unpoison_block(block_header *h) {
#ifdef AGGR_ASAN
    ASAN_UNPOISON_MEMORY_REGION(h + 1, class_block_size(h->size_class) - sizeof *h);
#else
    (void)h;
#endif
}

// The blocks every thread can take from: what full caches and ended threads handed back.
struct depot {
    std::mutex lock;
    std::vector<block_header *> blocks[CLASSES];
};
depot &shared_depot() {
    // Never destroyed: threads that end during exit still hand their blocks back here.
    static depot *d = new depot;
    return *d;
}

// Counts of one thread beyond allocated and released (in its fast part). Only the owning thread
// writes them (a relaxed load and store, no read-modify-write); readers sum them with the
// totals that ended threads left.
struct counts {
    std::atomic<long> failed{0};
    std::atomic<long> bad_frees{0};
};

void bump(std::atomic<long> &c, long by) {
    c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

struct thread_cache;

// Live threads' caches, the totals of ended threads, and the reading that reset took as zero.
struct cache_list {
    std::mutex lock;
    thread_cache *head = nullptr;
    long retired_alive = 0, retired_allocated = 0, retired_failed = 0, retired_bad_frees = 0;
    long base_allocated = 0, base_failed = 0, base_bad_frees = 0;
};
cache_list &caches() {
    static cache_list *l = new cache_list;
    return *l;
}

// The slots of all classes' stacks, cache_limit(k) for class k.
constexpr size_t total_slots() {
    size_t n = 0;
    for (unsigned k = 0; k < CACHED_CLASSES; ++k) n += cache_limit(k);
    return n;
}

struct alignas(64) thread_cache {
    detail::skb_fast_cache fast;  // the stacks and the counts the inline calls use
    counts c;
    std::vector<block_header *> slots = std::vector<block_header *>(total_slots());
    thread_cache *next = nullptr;
    thread_cache *prev = nullptr;

    thread_cache();
    ~thread_cache();
};

// The thread's cache once made (skb_own_cache points into it), cleared when it is gone. Set
// when the thread's cache is gone (a buffer freed by a later thread-exit destructor): from
// then on blocks go straight to the depot and counts to the retired totals.
thread_local thread_cache *cache_ptr = nullptr;
thread_local bool cache_gone = false;

size_t cached_count(const detail::skb_class_stack &s) {
    return size_t(s.top - s.bottom);
}

thread_cache::thread_cache() {
    block_header **at = slots.data();
    for (unsigned k = 0; k < CACHED_CLASSES; ++k) {
        fast.classes[k] = {at, at, at + cache_limit(k)};
        at += cache_limit(k);
    }
    cache_list &l = caches();
    std::lock_guard g(l.lock);
    next = l.head;
    if (next != nullptr) next->prev = this;
    l.head = this;
}

thread_cache::~thread_cache() {
    {
        depot &d = shared_depot();
        std::lock_guard g(d.lock);
        for (unsigned k = 0; k < CACHED_CLASSES; ++k)
            d.blocks[k].insert(d.blocks[k].end(), fast.classes[k].bottom, fast.classes[k].top);
    }
    cache_list &l = caches();
    std::lock_guard g(l.lock);
    const long allocated = fast.allocated.load(std::memory_order_relaxed);
    l.retired_alive += allocated - fast.released.load(std::memory_order_relaxed);
    l.retired_allocated += allocated;
    l.retired_failed += c.failed.load(std::memory_order_relaxed);
    l.retired_bad_frees += c.bad_frees.load(std::memory_order_relaxed);
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (l.head == this) l.head = next;
    detail::skb_own_cache = nullptr;
    cache_ptr = nullptr;
    cache_gone = true;
}

thread_cache *make_own_cache() {
    if (cache_gone) return nullptr;
    thread_local thread_cache cache;
    cache_ptr = &cache;
    detail::skb_own_cache = &cache.fast;
    return &cache;
}

thread_cache *own_cache() {
    thread_cache *tc = cache_ptr;
    return tc != nullptr ? tc : make_own_cache();
}

// Counting for a thread whose cache is gone.
void count_retired(long cache_list::*field, long by) {
    cache_list &l = caches();
    std::lock_guard g(l.lock);
    l.*field += by;
}

void count_failure() {
    if (thread_cache *tc = own_cache())
        bump(tc->c.failed, 1);
    else
        count_retired(&cache_list::retired_failed, 1);
}

// A block of class k: from the thread's cache, else a batch from the depot, else new.
block_header *take_block(thread_cache *tc, unsigned k) {
    if (tc != nullptr && k < CACHED_CLASSES && cached_count(tc->fast.classes[k]) != 0)
        return *--tc->fast.classes[k].top;
    {
        depot &d = shared_depot();
        std::lock_guard g(d.lock);
        std::vector<block_header *> &from = d.blocks[k];
        if (!from.empty()) {
            block_header *h = from.back();
            from.pop_back();
            if (tc != nullptr && k < CACHED_CLASSES) {
                // The stack is empty here: half of it is room enough.
                detail::skb_class_stack &s = tc->fast.classes[k];
                const size_t batch = std::min(from.size(), cache_limit(k) / 2);
                s.top = std::copy(from.end() - long(batch), from.end(), s.top);
                from.resize(from.size() - batch);
            }
            return h;
        }
    }
    auto *h = static_cast<block_header *>(std::malloc(class_block_size(k)));
    if (h == nullptr) return nullptr;
    h->size_class = k;
    return h;
}

// Keeps a released block: in the thread's cache, handing half of a full one to the depot.
void keep_block(thread_cache *tc, block_header *h) {
    const unsigned k = h->size_class;
    if (tc != nullptr && k < CACHED_CLASSES) {
        detail::skb_class_stack &s = tc->fast.classes[k];
        if (s.top != s.limit) {
            *s.top++ = h;
            return;
        }
        const size_t half = cached_count(s) / 2;
        depot &d = shared_depot();
        std::lock_guard g(d.lock);
        d.blocks[k].insert(d.blocks[k].end(), s.top - half, s.top);
        s.top -= half;
        *s.top++ = h;
        return;
    }
    depot &d = shared_depot();
    std::lock_guard g(d.lock);
    d.blocks[k].push_back(h);
}

detail::alloc_faults faults;
std::atomic<int> fill_pattern{-1};

// The reasons for skb_out_of_line.
constexpr unsigned SLOW_POISON = 1, SLOW_FAIL_NTH = 2, SLOW_FAIL_ALL = 4, SLOW_FILL = 8;

void set_out_of_line(unsigned reason, bool on) {
    if (on)
        detail::skb_out_of_line.fetch_or(reason, std::memory_order_relaxed);
    else
        detail::skb_out_of_line.fetch_and(~reason, std::memory_order_relaxed);
}

}  // namespace

thread_local constinit detail::skb_fast_cache *detail::skb_own_cache = nullptr;
#ifdef AGGR_ASAN
constexpr bool POISONING = true;
#else
constexpr bool POISONING = false;
#endif
std::atomic<unsigned> detail::skb_out_of_line{POISONING ? SLOW_POISON : 0};

void detail::skb_panic(const char *what, const sk_buff *skb, unsigned int n) {
    std::fprintf(stderr, "skbuff: %s: skb %p len %u n %u\n", what, static_cast<const void *>(skb),
                 skb != nullptr ? skb->len : 0, n);
    std::abort();
}

sk_buff *detail::alloc_skb_slow(unsigned int size, gfp_t) {
    thread_cache *tc = own_cache();
    const unsigned k = class_of(size);
    block_header *h = faults.should_fail() || k >= CLASSES ? nullptr : take_block(tc, k);
    if (h == nullptr) {
        count_failure();
        return nullptr;
    }
    unpoison_block(h);
    h->state = STATE_ALIVE;
    sk_buff *skb = skb_of(h);
    auto *area = reinterpret_cast<unsigned char *>(skb + 1);
    const int pattern = fill_pattern.load(std::memory_order_relaxed);
    if (pattern >= 0) std::memset(area, pattern, size);
    *skb = sk_buff{};
    skb->head = skb->data = skb->tail = area;
    skb->end = area + size;
    skb->users = 1;
    if (tc != nullptr) {
        skb_bump(tc->fast.allocated);
    } else {
        count_retired(&cache_list::retired_alive, 1);
        count_retired(&cache_list::retired_allocated, 1);
    }
    return skb;
}

void detail::kfree_skb_slow(sk_buff *skb) {
    block_header *h = header_of(skb);
    thread_cache *tc = own_cache();
    if (h->state != STATE_ALIVE) {
        if (tc != nullptr)
            bump(tc->c.bad_frees, 1);
        else
            count_retired(&cache_list::retired_bad_frees, 1);
        return;
    }
    // The sole holder needs no atomic step: nobody else can take a reference meanwhile.
    std::atomic_ref<int> users(skb->users);
    if (users.load(std::memory_order_acquire) != 1 &&
        users.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    h->state = STATE_FREED;
    if (tc != nullptr)
        skb_bump(tc->fast.released);
    else
        count_retired(&cache_list::retired_alive, -1);
    poison_block(h);
    keep_block(tc, h);
}

sk_buff *skb_get(sk_buff *skb) {
    std::atomic_ref<int>(skb->users).fetch_add(1, std::memory_order_relaxed);
    return skb;
}

namespace {
// The sums as they stand. REQUIRES: the list's lock held.
skb_counters sum_counters(const cache_list &l) {
    skb_counters s{l.retired_alive, l.retired_allocated, l.retired_failed, l.retired_bad_frees};
    for (const thread_cache *tc = l.head; tc != nullptr; tc = tc->next) {
        const long allocated = tc->fast.allocated.load(std::memory_order_relaxed);
        s.alive += allocated - tc->fast.released.load(std::memory_order_relaxed);
        s.allocated += allocated;
        s.failed += tc->c.failed.load(std::memory_order_relaxed);
        s.bad_frees += tc->c.bad_frees.load(std::memory_order_relaxed);
    }
    return s;
}
}  // namespace

skb_counters skb_get_counters() {
    cache_list &l = caches();
    std::lock_guard g(l.lock);
    skb_counters s = sum_counters(l);
    s.allocated -= l.base_allocated;
    s.failed -= l.base_failed;
    s.bad_frees -= l.base_bad_frees;
    return s;
}

void skb_reset_counters() {
    cache_list &l = caches();
    std::lock_guard g(l.lock);
    // Each thread's words are written by that thread alone, so a reset moves the zero instead.
    const skb_counters now = sum_counters(l);
    l.base_allocated = now.allocated;
    l.base_failed = now.failed;
    l.base_bad_frees = now.bad_frees;
}

// Each turns the inline paths off before it takes effect and back on only when it is turned
// off; a countdown that has run out keeps them off until skb_fail_nth(0).
void skb_fail_nth(long nth) {
    if (nth > 0) set_out_of_line(SLOW_FAIL_NTH, true);
    faults.countdown.store(nth, std::memory_order_relaxed);
    if (nth <= 0) set_out_of_line(SLOW_FAIL_NTH, false);
}
void skb_fail_all(bool on) {
    if (on) set_out_of_line(SLOW_FAIL_ALL, true);
    faults.all.store(on, std::memory_order_relaxed);
    if (!on) set_out_of_line(SLOW_FAIL_ALL, false);
}
void skb_set_fill(int pattern) {
    if (pattern >= 0) set_out_of_line(SLOW_FILL, true);
    fill_pattern.store(pattern, std::memory_order_relaxed);
    if (pattern < 0) set_out_of_line(SLOW_FILL, false);
}

}  // namespace aggr::platform
