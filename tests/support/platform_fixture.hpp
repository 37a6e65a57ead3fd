// SPDX-License-Identifier: BSD-3-Clause
// Test support: records what the platform layer's sinks are given, builds received frames and
// checks buffer accounting, so that a leak, a double free or a stray log line fails a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kmem.hpp"
#include "platform/netdevice.hpp"
#include "platform/printk.hpp"

using namespace aggr::platform;

using bytes = std::vector<uint8_t>;

// One packet handed to netif_rx, copied out of its buffer (which is freed at once).
struct delivered_packet {
    bytes eth;     // the 14 bytes at mac_header
    bytes packet;  // data .. tail: the IPv4 packet
    net_device *dev;
    uint16_t protocol;        // network byte order
    unsigned headroom_to_ip;  // bytes from head to the IPv4 header
};

// Installs recording sinks for netif_rx and printk for its lifetime, and checks on the way out
// that every buffer and block allocated meanwhile was released exactly once.
class platform_recorder {
  public:
    platform_recorder() {
        skb_reset_counters();
        skb_fail_nth(0);
        skb_fail_all(false);
        kmem_fail_nth(0);
        kmem_fail_all(false);
        net_ratelimit_reset();
        base_skb_ = skb_get_counters().alive;
        base_kmem_ = kmem_get_counters().alive;
        netif_rx_set_sink(&platform_recorder::on_rx, this);
        printk_set_sink(&platform_recorder::on_log, this);
    }
    ~platform_recorder() {
        netif_rx_set_sink(nullptr, nullptr);
        printk_set_sink(nullptr, nullptr);
        skb_fail_nth(0);
        skb_fail_all(false);
        kmem_fail_nth(0);
        kmem_fail_all(false);
        skb_set_fill(-1);
        EXPECT_EQ(skb_get_counters().alive, base_skb_) << "packet buffers leaked";
        EXPECT_EQ(skb_get_counters().bad_frees, 0) << "a buffer was freed twice";
        EXPECT_EQ(kmem_get_counters().alive, base_kmem_) << "memory blocks leaked";
    }
    platform_recorder(const platform_recorder &) = delete;
    platform_recorder &operator=(const platform_recorder &) = delete;

    std::vector<delivered_packet> packets() {
        std::lock_guard g(lock_);
        return packets_;
    }
    std::vector<std::string> log() {
        std::lock_guard g(lock_);
        return log_;
    }
    void clear() {
        std::lock_guard g(lock_);
        packets_.clear();
        log_.clear();
    }

  private:
    static void on_rx(sk_buff *skb, void *user) {
        auto *self = static_cast<platform_recorder *>(user);
        delivered_packet p;
        p.eth.assign(skb->mac_header, skb->mac_header + ETH_HLEN);
        p.packet.assign(skb->data, skb->tail);
        p.dev = skb->dev;
        p.protocol = skb->protocol;
        p.headroom_to_ip = unsigned(skb->data - skb->head);
        {
            std::lock_guard g(self->lock_);
            self->packets_.push_back(std::move(p));
        }
        kfree_skb(skb);
    }
    static void on_log(const char *line, void *user) {
        auto *self = static_cast<platform_recorder *>(user);
        std::lock_guard g(self->lock_);
        self->log_.emplace_back(line);
    }

    std::mutex lock_;
    std::vector<delivered_packet> packets_;
    std::vector<std::string> log_;
    long base_skb_ = 0;
    long base_kmem_ = 0;
};

// An Ethernet device as the tests use it.
inline net_device make_ether_device(const char *name = "eth0", unsigned short type = ARPHRD_ETHER) {
    net_device dev{};
    dev.type = type;
    std::strncpy(dev.name, name, sizeof dev.name - 1);
    const unsigned char addr[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::memcpy(dev.dev_addr, addr, ETH_ALEN);
    dev.ifindex = 1;
    return dev;
}

inline const uint8_t TEST_SRC_MAC[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A received frame as a driver hands it over: Ethernet header from dev's address (destination)
// and TEST_SRC_MAC (source), the given type and body, eth_type_trans run, pkt_type forced when
// pkt_type >= 0.
inline sk_buff *make_received_frame(net_device *dev, uint16_t ethertype, const bytes &body,
                                    int pkt_type = -1) {
    sk_buff *skb = alloc_skb(unsigned(ETH_HLEN + body.size()), GFP_ATOMIC);
    if (skb == nullptr) return nullptr;
    unsigned char *eth = skb_put(skb, ETH_HLEN);
    std::memcpy(eth, dev->dev_addr, ETH_ALEN);
    std::memcpy(eth + ETH_ALEN, TEST_SRC_MAC, ETH_ALEN);
    eth[12] = uint8_t(ethertype >> 8);
    eth[13] = uint8_t(ethertype);
    if (!body.empty()) std::memcpy(skb_put(skb, unsigned(body.size())), body.data(), body.size());
    skb->protocol = eth_type_trans(skb, dev);
    if (pkt_type >= 0) skb->pkt_type = uint8_t(pkt_type);
    return skb;
}

// Pushes a frame through the receive entry, as a driver would.
inline int receive_frame(net_device *dev, uint16_t ethertype, const bytes &body,
                         int pkt_type = -1) {
    return netif_receive_skb(make_received_frame(dev, ethertype, body, pkt_type));
}
