// SPDX-License-Identifier: BSD-3-Clause
#include "platform/netdevice.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace aggr::platform {

namespace {

// The handler list is read without a lock, in the manner of RCU. A receiving thread announces
// itself in a slot of its own for the length of one netif_receive_skb: the epoch it read on the
// way in. dev_remove_pack unlinks the record, opens a new epoch and waits only for the slots
// that still show an older one: the calls that may have seen the record. Calls that begin
// after the unlink cannot reach it, so a steady stream of frames does not hold the remover up,
// and a receiving thread writes only its own slot per frame.
struct alignas(64) reader_slot {
    std::atomic<uint64_t> epoch{0};  // 0: not receiving; else the epoch read on the way in
    unsigned depth = 0;              // nested netif_receive_skb calls of the owning thread
    reader_slot *next = nullptr;
    reader_slot *prev = nullptr;

    reader_slot();
    ~reader_slot();
};

struct pack_registry {
    std::mutex writer_lock;  // serialises dev_add_pack, dev_remove_pack and the observer
    std::atomic<packet_type *> head{nullptr};
    alignas(64) std::atomic<uint64_t> epoch{1};  // written only by removers
    pack_observer observer{};

    std::mutex slot_lock;  // the slot list: taken when a thread first receives and when it ends
    reader_slot *slots = nullptr;
};

pack_registry &registry() {
    // Never destroyed: threads that end during exit still take their slot off the list.
    static pack_registry *r = new pack_registry;
    return *r;
}

reader_slot::reader_slot() {
    pack_registry &r = registry();
    std::lock_guard g(r.slot_lock);
    next = r.slots;
    if (next != nullptr) next->prev = this;
    r.slots = this;
}

reader_slot::~reader_slot() {
    pack_registry &r = registry();
    std::lock_guard g(r.slot_lock);
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (r.slots == this) r.slots = next;
}

reader_slot &own_slot() {
    thread_local reader_slot slot;
    return slot;
}

std::atomic_ref<packet_type *> next_of(packet_type *pt) {
    return std::atomic_ref<packet_type *>(pt->next);
}

// Waits until every receive call that began before now has ended; the caller's own call, when
// it removes from inside a handler, is not waited for.
void wait_for_readers(pack_registry &r) {
    const uint64_t now = r.epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    const reader_slot *self = &own_slot();
    std::lock_guard g(r.slot_lock);
    for (const reader_slot *s = r.slots; s != nullptr; s = s->next) {
        if (s == self) continue;
        for (int spins = 0;; ++spins) {
            const uint64_t seen = s->epoch.load(std::memory_order_seq_cst);
            if (seen == 0 || seen >= now) break;
            if (spins < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
}

// Whether the record takes the frame: its type, and its device or every device.
bool takes(const packet_type *pt, const sk_buff *skb) {
    return pt->type == skb->protocol && (pt->dev == nullptr || pt->dev == skb->dev);
}

// Whether a record after pt takes the frame.
bool later_taker(packet_type *pt, const sk_buff *skb) {
    for (packet_type *p = next_of(pt).load(std::memory_order_seq_cst); p != nullptr;
         p = next_of(p).load(std::memory_order_seq_cst))
        if (takes(p, skb)) return true;
    return false;
}

std::atomic<rx_sink_fn> rx_sink{nullptr};
std::atomic<void *> rx_sink_user{nullptr};

}  // namespace

void dev_add_pack(packet_type *pt) {
    pack_registry &r = registry();
    pack_observer observer;
    {
        std::lock_guard g(r.writer_lock);
        next_of(pt).store(r.head.load(std::memory_order_relaxed), std::memory_order_relaxed);
        r.head.store(pt, std::memory_order_seq_cst);
        observer = r.observer;
    }
    if (observer.added) observer.added(pt, observer.user);
}

void dev_remove_pack(packet_type *pt) {
    pack_registry &r = registry();
    pack_observer observer;
    {
        std::lock_guard g(r.writer_lock);
        // Unlinked in place: a call standing on pt still follows pt->next to the rest.
        packet_type *after = next_of(pt).load(std::memory_order_relaxed);
        if (r.head.load(std::memory_order_relaxed) == pt) {
            r.head.store(after, std::memory_order_seq_cst);
        } else {
            for (packet_type *p = r.head.load(std::memory_order_relaxed); p != nullptr;
                 p = next_of(p).load(std::memory_order_relaxed)) {
                if (next_of(p).load(std::memory_order_relaxed) == pt) {
                    next_of(p).store(after, std::memory_order_seq_cst);
                    break;
                }
            }
        }
        wait_for_readers(r);
        next_of(pt).store(nullptr, std::memory_order_relaxed);
        observer = r.observer;
    }
    if (observer.removed) observer.removed(pt, observer.user);
}

void dev_pack_set_observer(const pack_observer *observer) {
    pack_registry &r = registry();
    std::lock_guard g(r.writer_lock);
    r.observer = observer ? *observer : pack_observer{};
}

int netif_receive_skb(sk_buff *skb) {
    pack_registry &r = registry();
    reader_slot &slot = own_slot();
    // Announced before the list is read, and every step of both sides sequentially consistent:
    // a remover either sees this call and waits for it, or unlinked before this call read the
    // list, which then cannot lead to the record. On x86 only the announcing store costs more
    // than a plain access, and it writes this thread's own line.
    if (slot.depth++ == 0) slot.epoch.store(r.epoch.load(std::memory_order_seq_cst));
    int delivered = 0;
    for (packet_type *pt = r.head.load(std::memory_order_seq_cst); pt != nullptr;
         pt = next_of(pt).load(std::memory_order_seq_cst)) {
        if (!takes(pt, skb)) continue;
        ++delivered;
        // Each handler gets a reference of its own and frees it; the last that matches (as the
        // list stands before its call) is given the caller's, which saves a count up and down.
        // A record added meanwhile is not waited for, as with any add during a receive.
        if (!later_taker(pt, skb)) {
            pt->func(skb, skb->dev, pt, skb->dev);
            skb = nullptr;
            break;
        }
        pt->func(skb_get(skb), skb->dev, pt, skb->dev);
    }
    if (--slot.depth == 0) slot.epoch.store(0, std::memory_order_release);
    kfree_skb(skb);
    return delivered;
}

int netif_rx(sk_buff *skb) {
    rx_sink_fn fn = rx_sink.load(std::memory_order_acquire);
    if (fn == nullptr) {
        kfree_skb(skb);
        return 0;
    }
    fn(skb, rx_sink_user.load(std::memory_order_acquire));
    return 0;
}

void netif_rx_set_sink(rx_sink_fn fn, void *user) {
    rx_sink_user.store(user, std::memory_order_release);
    rx_sink.store(fn, std::memory_order_release);
}

}  // namespace aggr::platform
