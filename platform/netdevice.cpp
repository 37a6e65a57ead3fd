// SPDX-License-Identifier: BSD-3-Clause
#include "platform/netdevice.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace aggr::platform {

namespace {

// Handlers run under the shared lock for the whole call, so taking the exclusive lock in
// dev_remove_pack waits for every running call and keeps new ones out until the record is off
// the list: the guarantee a module's unload relies on.
struct pack_registry {
    std::shared_mutex lock;
    packet_type *head = nullptr;
    pack_observer observer{};
};

pack_registry &registry() {
    static pack_registry r;
    return r;
}

std::atomic<rx_sink_fn> rx_sink{nullptr};
std::atomic<void *> rx_sink_user{nullptr};

}  // namespace

void dev_add_pack(packet_type *pt) {
    pack_registry &r = registry();
    pack_observer observer;
    {
        std::unique_lock g(r.lock);
        pt->next = r.head;
        r.head = pt;
        observer = r.observer;
    }
    if (observer.added) observer.added(pt, observer.user);
}

void dev_remove_pack(packet_type *pt) {
    pack_registry &r = registry();
    pack_observer observer;
    {
        std::unique_lock g(r.lock);
        for (packet_type **link = &r.head; *link != nullptr; link = &(*link)->next) {
            if (*link == pt) {
                *link = pt->next;
                break;
            }
        }
        pt->next = nullptr;
        observer = r.observer;
    }
    if (observer.removed) observer.removed(pt, observer.user);
}

void dev_pack_set_observer(const pack_observer *observer) {
    pack_registry &r = registry();
    std::unique_lock g(r.lock);
    r.observer = observer ? *observer : pack_observer{};
}

int netif_receive_skb(sk_buff *skb) {
    pack_registry &r = registry();
    int delivered = 0;
    {
        std::shared_lock g(r.lock);
        for (packet_type *pt = r.head; pt != nullptr; pt = pt->next) {
            if (pt->type != skb->protocol) continue;
            if (pt->dev != nullptr && pt->dev != skb->dev) continue;
            // Each handler gets a reference of its own and frees it.
            pt->func(skb_get(skb), skb->dev, pt, skb->dev);
            ++delivered;
        }
    }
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
