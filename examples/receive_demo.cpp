// SPDX-License-Identifier: BSD-3-Clause
// Loads the receive module, pushes one compressed aggregate frame (two UDP records) and one
// plain aggregate frame (three packets) through the receive entry as a driver would, prints
// every packet handed to the IPv4 input and every log line, and unloads.

#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/checksum.hpp"
#include "codec/record.hpp"
#include "platform/netdevice.hpp"
#include "platform/printk.hpp"
#include "receive/module.hpp"

using namespace aggr::platform;

namespace {

using bytes = std::vector<uint8_t>;

const uint8_t PEER_MAC[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Two records: a UDP packet 10.0.0.1:1234 -> 10.0.0.2:5678 with payload "abcd", then the same
// with the next identification, rebuilt against the first.
const bytes COMPRESSED_BODY = {
    0x10, 0x00, 0x00, 0x20, 0x45, 0x00, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x0A,
    0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02, 0x04, 0xD2, 0x16, 0x2E, 0x61, 0x62,
    0x63, 0x64, 0x1F, 0xE8, 0x00, 0x20, 0x12, 0x35, 0x61, 0x62, 0x63, 0x64,
};

// An IPv4 packet of the given protocol and total length with a valid header checksum; the rest
// zero (the plain receiver passes packets on unchanged).
bytes make_packet(uint8_t proto, uint16_t total, uint16_t id) {
    bytes p(total, 0);
    const uint8_t head[20] = {0x45,
                              0,
                              uint8_t(total >> 8),
                              uint8_t(total),
                              uint8_t(id >> 8),
                              uint8_t(id),
                              0x40,
                              0,
                              64,
                              proto,
                              0,
                              0,
                              192,
                              0,
                              2,
                              1,
                              198,
                              51,
                              100,
                              2};
    std::memcpy(p.data(), head, sizeof head);
    set_ip_checksum(p.data());
    return p;
}

bytes plain_body() {
    bytes body;
    for (const bytes &p : {make_packet(17, 28, 1), make_packet(6, 40, 2), make_packet(1, 24, 3)})
        body.insert(body.end(), p.begin(), p.end());
    return body;
}

// Builds the frame a driver would hand over for dev and pushes it through the receive entry.
void receive(net_device *dev, uint16_t ethertype, const bytes &body) {
    sk_buff *skb = alloc_skb(unsigned(ETH_HLEN + body.size()), GFP_ATOMIC);
    if (skb == nullptr) return;
    unsigned char *eth = skb_put(skb, ETH_HLEN);
    std::memcpy(eth, dev->dev_addr, ETH_ALEN);
    std::memcpy(eth + ETH_ALEN, PEER_MAC, ETH_ALEN);
    eth[12] = uint8_t(ethertype >> 8);
    eth[13] = uint8_t(ethertype);
    std::memcpy(skb_put(skb, unsigned(body.size())), body.data(), body.size());
    skb->protocol = eth_type_trans(skb, dev);
    netif_receive_skb(skb);
}

void print_packet(sk_buff *skb, void *) {
    std::printf("delivered %u bytes (Ethernet type 0x%02x%02x):", skb->len, skb->mac_header[12],
                skb->mac_header[13]);
    for (unsigned i = 0; i < skb->len; ++i)
        std::printf("%s%02x", i % 16 ? " " : "\n  ", skb->data[i]);
    std::printf("\n");
    kfree_skb(skb);
}

void print_log(const char *line, void *) {
    std::printf("log: %s", line);
}

}  // namespace

int main() {
    netif_rx_set_sink(print_packet, nullptr);
    printk_set_sink(print_log, nullptr);
    net_device dev{};
    dev.type = ARPHRD_ETHER;
    std::strcpy(dev.name, "demo0");
    const uint8_t own_mac[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::memcpy(dev.dev_addr, own_mac, ETH_ALEN);

    init_module();
    std::printf("-- compressed aggregate frame, 0x9001, two records\n");
    receive(&dev, ETH_P_AGGREGATE_COMPRESSED, COMPRESSED_BODY);
    std::printf("-- plain aggregate frame, 0x9000, three packets\n");
    receive(&dev, ETH_P_AGGREGATE, plain_body());
    cleanup_module();

    printk_set_sink(nullptr, nullptr);
    netif_rx_set_sink(nullptr, nullptr);
    return 0;
}
