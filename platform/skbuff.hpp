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

// An empty buffer with room for size bytes (data = tail = head), or null. The data area is not
// cleared.
sk_buff *alloc_skb(unsigned int size, gfp_t gfp);

// Drops one reference; the buffer is released with the last. Null is ignored.
void kfree_skb(sk_buff *skb);

// Takes one more reference (the receive entry does this for each handler it calls).
sk_buff *skb_get(sk_buff *skb);

namespace detail {
// Reports a misuse of the buffer calls below and aborts.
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
