// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_receiver.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "platform/printk.hpp"
#include "tools/link/link_log.hpp"

using namespace aggr::platform;

namespace {

// Packets delivered by the handlers on this thread, to tell which frames delivered none.
thread_local uint64_t delivered_here = 0;

// Frames read from one socket before the thread looks at its other sockets again.
constexpr int FRAMES_PER_WAKE = 64;

}  // namespace

link_receiver::link_receiver(const link_device &link, const unsigned char peer[ETH_ALEN],
                             int tap_fd, unsigned int threads, link_figures &figures)
    : link_(link), frame_room_(link.mtu + ETH_HLEN), tap_fd_(tap_fd), figures_(figures) {
    std::memcpy(peer_, peer, ETH_ALEN);
    stop_event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event_) throw_errno("eventfd");
    threads_.resize(threads);
    for (rx_thread &t : threads_) {
        t.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!t.epoll) throw_errno("epoll");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;  // the stop event
        if (::epoll_ctl(t.epoll.get(), EPOLL_CTL_ADD, stop_event_.get(), &ev) < 0)
            throw_errno("epoll");
    }
}

link_receiver::~link_receiver() {
    stop();
    if (installed_) {
        dev_pack_set_observer(nullptr);
        netif_rx_set_sink(nullptr, nullptr);
        printk_set_sink(nullptr, nullptr);
    }
}

void link_receiver::install() {
    pack_observer observer{&link_receiver::on_added, &link_receiver::on_removed, this};
    dev_pack_set_observer(&observer);
    netif_rx_set_sink(&link_receiver::on_delivered, this);
    printk_set_sink(&link_receiver::on_log, this);
    installed_ = true;
}

void link_receiver::start() {
    for (rx_thread &t : threads_) t.thread = std::thread([this, &t] { run(t); });
}

void link_receiver::stop() {
    uint64_t one = 1;
    if (::write(stop_event_.get(), &one, sizeof one) < 0) {
        // The counter is already set (a second stop): the threads are waking anyway.
    }
    for (rx_thread &t : threads_)
        if (t.thread.joinable()) t.thread.join();
}

void link_receiver::on_added(packet_type *pt, void *user) {
    auto *self = static_cast<link_receiver *>(user);
    try {
        self->open_sockets(pt);
    } catch (const std::exception &e) {
        char type[8];
        std::snprintf(type, sizeof type, "%04x", be16_to_host(pt->type));
        std::lock_guard g(self->failure_lock_);
        if (self->failure_.empty())
            self->failure_ = std::string("no receive socket for type 0x") + type + ": " + e.what();
    }
}

std::string link_receiver::failure() {
    std::lock_guard g(failure_lock_);
    return failure_;
}

void link_receiver::on_removed(packet_type *pt, void *user) {
    static_cast<link_receiver *>(user)->close_sockets(pt);
}

void link_receiver::open_sockets(packet_type *pt) {
    std::vector<std::unique_ptr<rx_slot>> slots;
    int group = -1;
    for (size_t i = 0; i < threads_.size(); ++i) {
        auto slot = std::make_unique<rx_slot>();
        slot->fd = open_rx_socket(link_, be16_to_host(pt->type));
        if (threads_.size() > 1) group = join_fanout(slot->fd.get(), group);
        slots.push_back(std::move(slot));
    }
    // Each slot is kept before a thread can be woken for it, so that a failure part way
    // leaves no thread holding a slot that is gone; the removal closes what was kept.
    std::lock_guard g(slots_lock_);
    auto &entry = slots_[pt];
    for (size_t i = 0; i < threads_.size(); ++i) {
        entry.push_back(std::move(slots[i]));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = entry.back().get();
        if (::epoll_ctl(threads_[i].epoll.get(), EPOLL_CTL_ADD, entry.back()->fd.get(), &ev) < 0)
            throw_errno("epoll");
    }
}

void link_receiver::close_sockets(packet_type *pt) {
    std::lock_guard g(slots_lock_);
    auto it = slots_.find(pt);
    if (it == slots_.end()) return;
    for (size_t i = 0; i < it->second.size(); ++i) {
        rx_slot &slot = *it->second[i];
        std::lock_guard sg(slot.lock);
        if (i < threads_.size())
            (void)::epoll_ctl(threads_[i].epoll.get(), EPOLL_CTL_DEL, slot.fd.get(), nullptr);
        slot.fd.reset();
        closed_slots_.push_back(std::move(it->second[i]));
    }
    slots_.erase(it);
}

void link_receiver::run(rx_thread &t) {
    epoll_event events[8];
    for (;;) {
        int n = ::epoll_wait(t.epoll.get(), events, 8, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("aggr link: epoll_wait");
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) return;
            drain(*static_cast<rx_slot *>(events[i].data.ptr));
        }
    }
}

void link_receiver::drain(rx_slot &slot) {
    for (int k = 0; k < FRAMES_PER_WAKE; ++k) {
        sk_buff *skb = alloc_skb(frame_room_, GFP_ATOMIC);
        unsigned char discard;
        sockaddr_ll sll{};
        socklen_t sll_len = sizeof sll;
        ssize_t n;
        {
            std::lock_guard g(slot.lock);
            if (!slot.fd) {
                kfree_skb(skb);
                return;
            }
            // MSG_TRUNC: the result is the frame's full length, so an oversize frame shows.
            // Without a buffer the frame is still read (into one byte), to be dropped.
            n = ::recvfrom(slot.fd.get(), skb ? skb->data : &discard, skb ? frame_room_ : 1,
                           MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr *>(&sll), &sll_len);
        }
        if (n < 0) {
            kfree_skb(skb);
            return;
        }
        if (skb == nullptr) {
            figures_.drop_no_buffer++;
            continue;
        }
        if (sll.sll_pkttype == PACKET_OUTGOING) {
            kfree_skb(skb);
            continue;
        }
        if (size_t(n) > frame_room_) {
            figures_.drop_frame_oversize++;
            kfree_skb(skb);
            continue;
        }
        // The kernel hands a packet socket on an Ethernet device whole headers; anything
        // shorter is no frame to classify.
        if (size_t(n) < ETH_HLEN) {
            kfree_skb(skb);
            continue;
        }
        // The link joins two named hosts: aggregate frames from any other host on the segment
        // would put packets of its choosing into this host's stack, so they go no further.
        if (std::memcmp(skb->data + ETH_ALEN, peer_, ETH_ALEN) != 0) {
            figures_.drop_not_from_peer++;
            kfree_skb(skb);
            continue;
        }
        receive_frame(skb, unsigned(n), sll.sll_pkttype);
    }
}

void link_receiver::receive_frame(sk_buff *skb, unsigned int n, unsigned char pkt_type) {
    skb_put(skb, n);
    skb->protocol = eth_type_trans(skb, &link_.dev);
    // The kernel has classed the frame already (it knows the device's other addresses and its
    // promiscuity); its verdict is the one the handlers see.
    skb->pkt_type = pkt_type;
    figures_.frames_received++;
    uint64_t before = delivered_here;
    netif_receive_skb(skb);
    if (delivered_here == before) figures_.frames_without_packet++;
}

void link_receiver::on_delivered(sk_buff *skb, void *user) {
    auto *self = static_cast<link_receiver *>(user);
    ++delivered_here;
    // The buffer holds its Ethernet header from mac_header on, then the packet: one tap frame.
    const unsigned char *frame = skb->mac_header ? skb->mac_header : skb->data;
    size_t len = size_t(skb->tail - frame);
    if (::write(self->tap_fd_, frame, len) == ssize_t(len))
        self->figures_.packets_received++;
    else
        self->figures_.drop_tap_write++;
    kfree_skb(skb);
}

void link_receiver::on_log(const char *line, void * /*user*/) {
    // The kernel's default message level, which is what the module's lines would have there.
    log_text(log_priority::warning, line);
}
