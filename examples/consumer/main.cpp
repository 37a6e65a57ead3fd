// SPDX-License-Identifier: BSD-3-Clause
// A program of a consumer's own, built against the installed library: it loads the receive
// module, hands it one aggregate frame of two IPv4 packets as a driver would, and checks that
// both come out of netif_rx and that the module counted them.
//
// Its functions are named as a consumer's may be (printk, kmalloc): the platform layer's
// names live in aggr::platform and do not clash with them.
#include <aggr/codec.hpp>
#include <aggr/platform.hpp>
#include <aggr/receive.hpp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ap = aggr::platform;

namespace {

int printk(const char *text) {
    return std::printf("consumer: %s\n", text);
}
void *kmalloc(std::size_t n) {
    return ::operator new(n);
}

int delivered = 0;

void on_packet(ap::sk_buff *skb, void *) {
    ++delivered;
    ap::kfree_skb(skb);
}

// An Ethernet frame of type 0x9000 to `host` holding two 28-byte IPv4 packets.
std::vector<uint8_t> plain_frame(const uint8_t host[ETH_ALEN]) {
    std::vector<uint8_t> frame(ETH_HLEN, 0);
    std::memcpy(frame.data(), host, ETH_ALEN);
    frame[6] = 0x02;  // source 02:00:00:00:00:00
    frame[12] = ETH_P_AGGREGATE >> 8;
    frame[13] = ETH_P_AGGREGATE & 0xff;
    for (uint8_t id = 1; id <= 2; ++id) {
        uint8_t ip[28] = {0x45, 0, 0, 28, 0, id, 0x40, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
        set_ip_checksum(ip);  // the codec's, under its own name
        frame.insert(frame.end(), ip, ip + sizeof ip);
    }
    return frame;
}

}  // namespace

int main() {
    void *own = kmalloc(16);
    ::operator delete(own);
    init_module();
    ap::netif_rx_set_sink(on_packet, nullptr);

    ap::net_device dev{};
    dev.type = ARPHRD_ETHER;
    const uint8_t host[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(dev.dev_addr, host, ETH_ALEN);
    std::vector<uint8_t> frame = plain_frame(host);
    ap::sk_buff *skb = ap::alloc_skb(unsigned(frame.size()), GFP_ATOMIC);
    if (skb == nullptr) return 1;
    std::memcpy(ap::skb_put(skb, unsigned(frame.size())), frame.data(), frame.size());
    skb->protocol = ap::eth_type_trans(skb, &dev);
    ap::netif_receive_skb(skb);

    ap::netif_rx_set_sink(nullptr, nullptr);
    cleanup_module();
    const deagr_counters c = deagr_get_counters();
    std::printf("delivered %d packets, counted %llu\n", delivered,
                (unsigned long long)c.packets_delivered);
    printk(delivered == 2 && c.packets_delivered == 2 ? "ok" : "FAILED");
    return delivered == 2 && c.packets_delivered == 2 ? 0 : 1;
}
