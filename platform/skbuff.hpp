// SPDX-License-Identifier: BSD-3-Clause
// Packet buffers: a linear stand-in for the kernel's sk_buff.
//
// A buffer is one block: head .. end is its data area, data .. tail the bytes it holds (len of
// them). Buffers are always linear, so every byte of a frame lies between data and tail.
//
// Accounting: every buffer alive is tracked, so tests can assert that nothing leaked and that
// nothing was freed twice (a second kfree_skb of a buffer is counted, not executed). Tests can
// also make chosen allocations fail and have new buffers pre-filled with a byte pattern, to
// show that no delivered byte depends on what the allocator left in a buffer.
#pragma once

#include <atomic>
#include <bit>

#include "platform/types.hpp"

namespace aggr::platform {

struct net_device;

struct sk_buff {
    unsigned char *head;  // first byte of the data area
    unsigned char *data;  // first byte held
    unsigned char *tail;  // one past the last byte held
    unsigned char *end;   // one past the data area
    unsigned int len;     // tail - data

    unsigned char *mac_header;        // Ethernet header, set by eth_type_trans
    unsigned char *network_header;    // IPv4 header mark
    unsigned char *transport_header;  // transport header mark

    net_device *dev;
    uint16_t protocol;  // Ethernet type, network byte order
    uint8_t pkt_type;   // PACKET_HOST, PACKET_BROADCAST, ...

    int users;  // references; kfree_skb drops one, the buffer goes at zero
};

namespace detail {

// The allocator's block layout and the part of a thread's cache that the inline alloc_skb and
// kfree_skb use (platform/skbuff.cpp keeps the rest): a block is this header, the sk_buff, then
// the data area; its state word says whether it is handed out.
struct alignas(16) skb_block_header {
    uint64_t state;
    uint32_t size_class;
    uint32_t unused;
};
inline constexpr uint64_t SKB_STATE_ALIVE = 0x616c697665736b62;  // "bkseveila": handed out
inline constexpr uint64_t SKB_STATE_FREED = 0x6465657266736b62;  // "bksfreed": cached
inline constexpr unsigned SKB_MIN_CLASS_SHIFT = 8;               // blocks of 256 bytes and up
inline constexpr unsigned SKB_CACHED_CLASSES = 9;                // up to 64 KiB per thread
inline constexpr unsigned SKB_BLOCK_OVERHEAD = sizeof(skb_block_header) + sizeof(sk_buff);

// One class's cached blocks: a stack, newest on top.
struct skb_class_stack {
    skb_block_header **top;     // one past the newest block
    skb_block_header **bottom;  // the first slot
    skb_block_header **limit;   // one past the last slot
};

// Written only by the owning thread (relaxed load and store, no read-modify-write); readers sum
// the counts. Buffers alive = allocated - released, summed over the threads.
struct skb_fast_cache {
    skb_class_stack classes[SKB_CACHED_CLASSES];
    std::atomic<long> allocated{0};
    std::atomic<long> released{0};
};

// The calling thread's cache, null before its first buffer and after its cache is gone.
extern thread_local constinit skb_fast_cache *skb_own_cache;
// Not zero while every call must take the out-of-line path: fault injection or a fill pattern
// is on, or AddressSanitizer poisons cached blocks.
extern std::atomic<unsigned> skb_out_of_line;

[[gnu::noinline]] sk_buff *alloc_skb_slow(unsigned int size, gfp_t gfp);
[[gnu::noinline]] void kfree_skb_slow(sk_buff *skb);

inline void skb_bump(std::atomic<long> &c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A block for size bytes from the calling thread's cache, counted as allocated; or null when
// the call must go out of line.
inline skb_block_header *skb_take_cached(unsigned int size) {
    skb_fast_cache *tc = skb_own_cache;
    if (tc == nullptr ||
        size > (1u << (SKB_MIN_CLASS_SHIFT + SKB_CACHED_CLASSES - 1)) - SKB_BLOCK_OVERHEAD ||
        skb_out_of_line.load(std::memory_order_relaxed) != 0)
        return nullptr;
    // Blocks are 2^(class + 8) bytes: the class is the bit width of (need - 1) >> 8.
    const unsigned k =
        unsigned(std::bit_width((size + SKB_BLOCK_OVERHEAD - 1) >> SKB_MIN_CLASS_SHIFT));
    skb_class_stack &s = tc->classes[k];
    if (s.top == s.bottom) return nullptr;
    skb_block_header *h = *--s.top;
    h->state = SKB_STATE_ALIVE;
    skb_bump(tc->allocated);
    return h;
}

// The block's buffer, every field written once: size bytes of room, data `reserve` bytes in,
// holding len bytes.
inline sk_buff *skb_init_block(skb_block_header *h, unsigned int size, unsigned int reserve,
                               unsigned int len) {
    auto *skb = reinterpret_cast<sk_buff *>(h + 1);
    auto *area = reinterpret_cast<unsigned char *>(skb + 1);
    *skb = sk_buff{.head = area,
                   .data = area + reserve,
                   .tail = area + reserve + len,
                   .end = area + size,
                   .len = len,
                   .mac_header = nullptr,
                   .network_header = nullptr,
                   .transport_header = nullptr,
                   .dev = nullptr,
                   .protocol = 0,
                   .pkt_type = 0,
                   .users = 1};
    return skb;
}

}  // namespace detail

// alloc_skb and kfree_skb are inline for the common case, a buffer of up to 64 KiB taken from or
// given back to the calling thread's cache; the rest (an empty or full cache, fault injection,
// the fill pattern, a bad free, a shared buffer) is out of line. The state word is tested on
// every free either way.

// An empty buffer with room for size bytes (data = tail = head), or null. The data area is not
// cleared.
inline sk_buff *alloc_skb(unsigned int size, gfp_t gfp) {
    detail::skb_block_header *h = detail::skb_take_cached(size);
    return h != nullptr ? detail::skb_init_block(h, size, 0, 0) : detail::alloc_skb_slow(size, gfp);
}

// Drops one reference; the buffer is released with the last. Null is ignored.
inline void kfree_skb(sk_buff *skb) {
    using namespace detail;
    if (skb == nullptr) return;
    skb_block_header *h = reinterpret_cast<skb_block_header *>(skb) - 1;
    skb_fast_cache *tc = skb_own_cache;
    // The sole holder needs no atomic step: nobody else can take a reference meanwhile.
    if (tc != nullptr && h->state == SKB_STATE_ALIVE && h->size_class < SKB_CACHED_CLASSES &&
        std::atomic_ref<int>(skb->users).load(std::memory_order_acquire) == 1 &&
        skb_out_of_line.load(std::memory_order_relaxed) == 0) {
        skb_class_stack &s = tc->classes[h->size_class];
        if (s.top != s.limit) {
            h->state = SKB_STATE_FREED;
            *s.top++ = h;
            skb_bump(tc->released);
            return;
        }
    }
    kfree_skb_slow(skb);
}

// Takes one more reference (the receive entry does this for each handler it calls).
sk_buff *skb_get(sk_buff *skb);

namespace detail {
// Reports a misuse of the buffer calls below (of skb, or null before there is one) and aborts.
[[noreturn]] void skb_panic(const char *what, const sk_buff *skb, unsigned int n);
}  // namespace detail

inline unsigned int skb_headroom(const sk_buff *skb) {
    return unsigned(skb->data - skb->head);
}
inline unsigned int skb_tailroom(const sk_buff *skb) {
    return unsigned(skb->end - skb->tail);
}

// The three calls below are inline: the receive path makes them for every packet.

// Moves data and tail n bytes on. REQUIRES: the buffer is empty and has n bytes of room.
inline void skb_reserve(sk_buff *skb, unsigned int n) {
    if (skb->len != 0 || n > skb_tailroom(skb)) detail::skb_panic("reserve", skb, n);
    skb->data += n;
    skb->tail += n;
}

// Appends n bytes: returns the old tail; tail and len grow by n. REQUIRES: n bytes of tailroom
// (callers size buffers so that it always fits; a violation aborts rather than overrun).
inline unsigned char *skb_put(sk_buff *skb, unsigned int n) {
    if (n > skb_tailroom(skb)) detail::skb_panic("put over end", skb, n);
    unsigned char *old_tail = skb->tail;
    skb->tail += n;
    skb->len += n;
    return old_tail;
}

// Takes n bytes off the front: data moves on n bytes and len shrinks by n. Returns the new
// data. REQUIRES: n <= len.
inline unsigned char *skb_pull(sk_buff *skb, unsigned int n) {
    if (n > skb->len) detail::skb_panic("pull under len", skb, n);
    skb->data += n;
    skb->len -= n;
    return skb->data;
}

// alloc_skb(size), skb_reserve(reserve) and skb_put(len) in one, each field written once: a
// buffer whose data starts reserve bytes in and holds len bytes not yet written, or null.
// REQUIRES: reserve + len <= size.
inline sk_buff *alloc_skb_put(unsigned int size, unsigned int reserve, unsigned int len,
                              gfp_t gfp) {
    if (reserve > size || len > size - reserve) detail::skb_panic("put over end", nullptr, len);
    if (detail::skb_block_header *h = detail::skb_take_cached(size))
        return detail::skb_init_block(h, size, reserve, len);
    sk_buff *skb = detail::alloc_skb_slow(size, gfp);
    if (skb != nullptr) {
        skb_reserve(skb, reserve);
        skb_put(skb, len);
    }
    return skb;
}

// --- Accounting and fault injection, for tests and tools -----------------------------------

struct skb_counters {
    long alive;      // buffers allocated and not yet released
    long allocated;  // successful alloc_skb calls
    long failed;     // alloc_skb calls that returned null
    long bad_frees;  // kfree_skb of a buffer that is not alive (double or foreign free)
};

skb_counters skb_get_counters();
void skb_reset_counters();  // zeroes allocated, failed and bad_frees (alive stays exact)

// Makes the nth alloc_skb call from now on fail (1 = the next call); 0 turns this off.
void skb_fail_nth(long nth);
// Makes every alloc_skb call fail while on.
void skb_fail_all(bool on);

// New buffers have their whole data area filled with this byte; -1 (the default) leaves the
// area as the system allocator gives it.
void skb_set_fill(int pattern);

}  // namespace aggr::platform
