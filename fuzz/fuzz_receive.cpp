// SPDX-License-Identifier: BSD-3-Clause
// Feeds arbitrary bytes to the three handlers, as a 0x9001, a 0x9000 and a 0x88B5 frame,
// through the receive entry. Beyond what the sanitizers catch, it checks: every buffer is
// released (the frame once, every rebuilt packet delivered or freed), every packet rebuilt from
// records is at most 1500 bytes with a valid IPv4 header checksum, every packet of a 0x88B5
// frame is as long as its own header says and of the type its version gives (a frame of
// another type is of a type that kind carries), and no delivered byte depends on what the
// allocator left in a new buffer (each input is received twice, buffers pre-filled with two
// patterns).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
#include "platform/netdevice.hpp"
#include "platform/printk.hpp"
#include "receive/module.hpp"

using namespace aggr::platform;

namespace {

using bytes = std::vector<uint8_t>;
std::vector<bytes> delivered;

void record_packet(sk_buff *skb, void *) {
    delivered.emplace_back(skb->mac_header, skb->tail);
    kfree_skb(skb);
}
void drop_line(const char *, void *) {}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_receive: %s\n", what);
    std::abort();
}

net_device make_device() {
    net_device dev{};
    dev.type = ARPHRD_ETHER;
    const unsigned char addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x02};
    for (int i = 0; i < ETH_ALEN; ++i) dev.dev_addr[i] = addr[i];
    return dev;
}

std::vector<bytes> receive(net_device *dev, uint16_t type, const uint8_t *data, size_t size,
                           int fill) {
    delivered.clear();
    skb_set_fill(fill);
    sk_buff *skb = alloc_skb(unsigned(ETH_HLEN + size), GFP_ATOMIC);
    unsigned char *eth = skb_put(skb, ETH_HLEN);
    for (int i = 0; i < ETH_ALEN; ++i) {
        eth[i] = dev->dev_addr[i];
        eth[ETH_ALEN + i] = uint8_t(0x10 + i);
    }
    eth[12] = uint8_t(type >> 8);
    eth[13] = uint8_t(type);
    if (size > 0) std::memcpy(skb_put(skb, unsigned(size)), data, size);
    skb->protocol = eth_type_trans(skb, dev);
    netif_receive_skb(skb);
    skb_set_fill(-1);
    return delivered;
}

bool header_checksum_valid(const bytes &frame) {
    const uint8_t *ip = frame.data() + ETH_HLEN;
    uint32_t h = ip_header_len(ip);
    return h >= IPV4_BASE_HDR && frame.size() >= ETH_HLEN + h && checksum_add(ip, h, 0) == 0xFFFF;
}

// A buffer delivered from a 0x88B5 frame: an IP packet exactly as long as its header says, of
// the type its version gives, or a frame of a type kind 2 may carry.
bool ext_delivery_valid(const bytes &frame) {
    if (frame.size() < ETH_HLEN) return false;
    const uint16_t type = load_be16(frame.data() + ETH_OFF_TYPE);
    if (type != ETH_P_IPV4_TYPE && type != ETH_P_IPV6_TYPE) return is_carried_inner_type(type);
    const uint8_t *ip = frame.data() + ETH_HLEN;
    const uint32_t held = uint32_t(frame.size() - ETH_HLEN);
    uint32_t len = 0;
    return get_ip_packet_len(ip, held, &len) == ip_len_status::ok && len == held &&
           ip_packet_ethertype(ip) == type;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    printk_set_sink(drop_line, nullptr);
    netif_rx_set_sink(record_packet, nullptr);
    init_module();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 9000) return -1;
    static net_device dev = make_device();
    long alive_before = skb_get_counters().alive;

    for (uint16_t type : {ETH_P_AGGREGATE_COMPRESSED, ETH_P_AGGREGATE, ETH_P_AGGREGATE_EXT}) {
        std::vector<bytes> first = receive(&dev, type, data, size, 0x00);
        std::vector<bytes> second = receive(&dev, type, data, size, 0xA5);
        if (first != second) fail("delivered bytes depend on the allocator's leftovers");
        if (type == ETH_P_AGGREGATE_EXT) {
            for (const bytes &frame : first)
                if (!ext_delivery_valid(frame)) fail("0x88B5 delivery not as its header says");
            continue;
        }
        // Plain frames pass packets through unexamined (a jumbo frame may carry a packet over
        // 1500 bytes); rebuilt packets are bounded and carry a fresh header checksum.
        if (type != ETH_P_AGGREGATE_COMPRESSED) continue;
        for (const bytes &frame : first) {
            if (frame.size() > ETH_HLEN + IP_MAX_LEN) fail("rebuilt packet longer than 1500 bytes");
            if (!header_checksum_valid(frame))
                fail("rebuilt packet with a bad IPv4 header checksum");
        }
    }
    skb_counters c = skb_get_counters();
    if (c.alive != alive_before) fail("a buffer leaked");
    if (c.bad_frees != 0) fail("a buffer was freed twice");
    return 0;
}
