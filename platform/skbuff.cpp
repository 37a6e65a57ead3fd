// SPDX-License-Identifier: BSD-3-Clause
#include "platform/skbuff.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/fault.hpp"

namespace aggr::platform {

namespace {

struct skb_registry {
    std::mutex lock;
    std::unordered_set<const sk_buff *> alive;
    long allocated = 0;
    long failed = 0;
    long bad_frees = 0;
};

skb_registry &registry() {
    static skb_registry r;
    return r;
}

detail::alloc_faults faults;
std::atomic<int> fill_pattern{-1};

[[noreturn]] void skb_panic(const char *what, const sk_buff *skb, unsigned int n) {
    std::fprintf(stderr, "skbuff: %s: skb %p len %u n %u\n", what, static_cast<const void *>(skb),
                 skb->len, n);
    std::abort();
}

}  // namespace

sk_buff *alloc_skb(unsigned int size, gfp_t) {
    skb_registry &r = registry();
    if (faults.should_fail()) {
        std::lock_guard g(r.lock);
        ++r.failed;
        return nullptr;
    }
    // One block: the descriptor, then the data area.
    void *block = std::malloc(sizeof(sk_buff) + size);
    if (block == nullptr) {
        std::lock_guard g(r.lock);
        ++r.failed;
        return nullptr;
    }
    auto *skb = static_cast<sk_buff *>(block);
    unsigned char *area = static_cast<unsigned char *>(block) + sizeof(sk_buff);
    int pattern = fill_pattern.load(std::memory_order_relaxed);
    if (pattern >= 0) std::memset(area, pattern, size);
    *skb = sk_buff{};
    skb->head = skb->data = skb->tail = area;
    skb->end = area + size;
    skb->users = 1;
    std::lock_guard g(r.lock);
    r.alive.insert(skb);
    ++r.allocated;
    return skb;
}

void kfree_skb(sk_buff *skb) {
    if (skb == nullptr) return;
    skb_registry &r = registry();
    {
        std::lock_guard g(r.lock);
        auto it = r.alive.find(skb);
        if (it == r.alive.end()) {
            ++r.bad_frees;
            return;
        }
        if (--skb->users > 0) return;
        r.alive.erase(it);
    }
    std::free(skb);
}

sk_buff *skb_get(sk_buff *skb) {
    std::lock_guard g(registry().lock);
    ++skb->users;
    return skb;
}

void skb_reserve(sk_buff *skb, unsigned int n) {
    if (skb->len != 0 || n > skb_tailroom(skb)) skb_panic("reserve", skb, n);
    skb->data += n;
    skb->tail += n;
}

unsigned char *skb_put(sk_buff *skb, unsigned int n) {
    if (n > skb_tailroom(skb)) skb_panic("put over end", skb, n);
    unsigned char *old_tail = skb->tail;
    skb->tail += n;
    skb->len += n;
    return old_tail;
}

unsigned char *skb_pull(sk_buff *skb, unsigned int n) {
    if (n > skb->len) skb_panic("pull under len", skb, n);
    skb->data += n;
    skb->len -= n;
    return skb->data;
}

skb_counters skb_get_counters() {
    skb_registry &r = registry();
    std::lock_guard g(r.lock);
    return {static_cast<long>(r.alive.size()), r.allocated, r.failed, r.bad_frees};
}

void skb_reset_counters() {
    skb_registry &r = registry();
    std::lock_guard g(r.lock);
    r.allocated = r.failed = r.bad_frees = 0;
}

void skb_fail_nth(long nth) {
    faults.countdown.store(nth, std::memory_order_relaxed);
}
void skb_fail_all(bool on) {
    faults.all.store(on, std::memory_order_relaxed);
}
void skb_set_fill(int pattern) {
    fill_pattern.store(pattern, std::memory_order_relaxed);
}

}  // namespace aggr::platform
