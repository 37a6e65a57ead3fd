// SPDX-License-Identifier: BSD-3-Clause
#include "platform/netdevice.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "platform/epoch.hpp"

namespace aggr::platform {

namespace {

// The handler list is read without a lock, in the manner of RCU. A receiving thread announces
// itself in a slot of its own for the length of one netif_receive_skb: the epoch it read on the
// way in. dev_remove_pack unlinks the record, opens a new epoch and waits only for the slots
// that still show an older one: the calls that may have seen the record. Calls that begin
// after the unlink cannot reach it, so a steady stream of frames does not hold the remover up,
// and a receiving thread writes only its own slot per frame.
struct alignas(64) reader_slot {
    std::atomic<epoch_word> epoch{0};  // 0: not receiving; else the epoch read on the way in
    unsigned depth = 0;                // nested netif_receive_skb calls of the owning thread
    reader_slot *next = nullptr;
    reader_slot *prev = nullptr;

    reader_slot();
    ~reader_slot();
};

// Whether the rare writer fences the readers (membarrier) so that they need no fence of their
// own; decided once, before the first reader or writer, and never changed.
bool register_reader_fences();

struct pack_registry {
    // True: readers announce with a plain store, and removers run a barrier on every thread
    // of the process (membarrier). False: both sides sequentially consistent.
    const bool writer_fences = register_reader_fences();
    std::mutex writer_lock;  // serialises dev_add_pack, dev_remove_pack and the observer
    std::atomic<packet_type *> head{nullptr};
    alignas(64) std::atomic<epoch_word> epoch{1};  // written only by removers, under writer_lock
    pack_observer observer{};

    std::mutex slot_lock;  // the slot list: taken when a thread first receives and when it ends
    reader_slot *slots = nullptr;
};

#if defined(__linux__) && defined(__NR_membarrier)
long membarrier(int cmd) {
    return syscall(__NR_membarrier, cmd, 0, 0);
}

bool register_reader_fences() {
    const long cmds = membarrier(MEMBARRIER_CMD_QUERY);
    return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

// A full barrier on every thread of the process that runs now; one that does not run passes
// through the scheduler, a full barrier too. Registered, the command cannot fail; should it,
// the slower global form gives the same guarantee.
void fence_readers() {
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
    if (membarrier(MEMBARRIER_CMD_GLOBAL) == 0) return;
    std::fprintf(stderr, "netdevice: membarrier failed after registration\n");
    std::abort();
}
#else
bool register_reader_fences() {
    return false;
}
void fence_readers() {}
#endif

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

// The thread's slot once made, through a plain pointer: a thread_local object with a
// destructor is reached through a guard on every access, and this is read for every frame.
thread_local constinit reader_slot *slot_ptr = nullptr;

[[gnu::noinline]] reader_slot &make_own_slot() {
    thread_local reader_slot slot;
    slot_ptr = &slot;
    return slot;
}

inline reader_slot &own_slot() {
    reader_slot *s = slot_ptr;
    return s != nullptr ? *s : make_own_slot();
}

std::atomic_ref<packet_type *> next_of(packet_type *pt) {
    return std::atomic_ref<packet_type *>(pt->next);
}

// Waits until every receive call that began before now has ended; the caller's own call, when
// it removes from inside a handler, is not waited for.
void wait_for_readers(pack_registry &r) {
    // A read-modify-write (the receivers' acquire loads pair with it), though only removers,
    // one at a time, write the epoch.
    const epoch_word now = epoch_after(r.epoch.load(std::memory_order_relaxed));
    r.epoch.exchange(now, std::memory_order_seq_cst);
    if (r.writer_fences) fence_readers();
    const reader_slot *self = &own_slot();
    std::lock_guard g(r.slot_lock);
    for (const reader_slot *s = r.slots; s != nullptr; s = s->next) {
        if (s == self) continue;
        for (int spins = 0;; ++spins) {
            const epoch_word seen = s->epoch.load(std::memory_order_seq_cst);
            if (seen == 0 || !epoch_before(seen, now)) break;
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
    // Announced before the list is read: a remover either sees this call and waits for it, or
    // unlinked before this call read the list, which then cannot lead to the record. What
    // must not happen is the store still on its way (in the store buffer) while the list is
    // read and the remover reads the slot. Without membarrier both sides are sequentially
    // consistent, a full fence per frame here. With it the remover, after its unlink and its
    // new epoch, runs a barrier on every thread of the process at some point P of each; if
    // P follows this store, the store is visible to the remover's reads of the slots; if P
    // precedes it, the list read after it sees the unlink. So a release store (a plain move
    // on x86) and a compiler barrier suffice here. An epoch read after the remover's bump
    // (acquire, paired with its read-modify-write) is one whose list read sees the unlink.
    if (slot.depth++ == 0) {
        const epoch_word epoch = r.epoch.load(std::memory_order_acquire);
        if (r.writer_fences) {
            slot.epoch.store(epoch, std::memory_order_release);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            slot.epoch.store(epoch, std::memory_order_seq_cst);
        }
    }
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
