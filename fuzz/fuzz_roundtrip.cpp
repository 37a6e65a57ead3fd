// SPDX-License-Identifier: BSD-3-Clause
// Property: in every mode, every packet the compressor accepts comes back from the receive
// module byte for byte and in order, with no field excepted, and a packet it refuses changes
// nothing of the context. The same holds for the 0x88B5 frames of IPv6 (and IPv4) packets: every
// packet the kind-1 builder takes comes back as it was, in order, and one it refuses leaves
// the frame as it was.
//
// Input: packets one after another, each as a 2-byte big-endian word and then the bytes held
// (cut short at the end of the input). The word's low 12 bits count the bytes held; its top
// bits say how to shape the packet before it is offered, so that the fuzzer reaches valid and
// damaged forms alike: unless bit 13 is set the IPv4 header checksum is made valid; unless bit
// 12 is set the UDP length, and the TCP acknowledgement number and urgent pointer without their
// bits, are made what a record rebuilds; bits 15-14 set the TCP or UDP checksum field to the
// value the receiver computes (0), leave it as given (1), set it to 0 (2) or to the ones'
// complement of the computed value (3: the other form of zero, or a wrong checksum). Length,
// header length, protocol and fragment field stay as the input has them, so refusals come from
// the input too. An IPv6 packet (version 6) is offered as it is.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
#include "platform/printk.hpp"
#include "receive/module.hpp"
#include "support/compress_snapshot.hpp"
#include "support/frame_io.hpp"

using namespace aggr::platform;

namespace {

using bytes = std::vector<uint8_t>;

constexpr int MODES[] = {COMPR_NONE, COMPR_HDR, COMPR_HDR_DATA};
constexpr uint32_t FRAME_MAX = 1500;

std::vector<bytes> *delivered_packets = nullptr;

void record_delivery(sk_buff *skb, void *) {
    delivered_packets->emplace_back(skb->data, skb->tail);
    kfree_skb(skb);
}

void check(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_roundtrip: %s\n", what);
    std::abort();
}

constexpr uint32_t HELD_MASK = 0x0FFF;
constexpr uint32_t KEEP_REBUILT_FIELDS = 0x1000;
constexpr uint32_t KEEP_IP_CHECKSUM = 0x2000;
constexpr uint32_t TRANSPORT_CHECKSUM_SHIFT = 14;

// The TCP or UDP checksum the receiver writes: the field counted as 0, a UDP 0 as 0xFFFF.
uint16_t receiver_checksum(uint8_t *p, uint32_t tot, uint8_t *field) {
    store_be16(field, 0);
    const uint16_t sum = transport_checksum(p, tot);
    return p[IP_OFF_PROTO] == IPPROTO_UDP_NUM && sum == 0 ? 0xFFFF : sum;
}

void shape_transport(uint8_t *p, uint32_t tot, uint32_t word) {
    const uint32_t h = ip_header_len(p);
    uint8_t *th = p + h;
    const bool tcp = p[IP_OFF_PROTO] == IPPROTO_TCP_NUM;
    if (!(word & KEEP_REBUILT_FIELDS)) {
        if (!tcp) {
            store_be16(th + UDP_OFF_LEN, uint16_t(tot - h));
        } else {
            if (!(th[TCP_OFF_FLAGS + 1] & TCP_FLAG_ACK)) store_be32(th + TCP_OFF_ACK, 0);
            if (!(th[TCP_OFF_FLAGS + 1] & TCP_FLAG_URG)) store_be16(th + TCP_OFF_URG, 0);
        }
    }
    uint8_t *field = th + (tcp ? TCP_OFF_CSUM : UDP_OFF_CSUM);
    const uint16_t given = load_be16(field);
    const uint16_t computed = receiver_checksum(p, tot, field);
    const uint16_t choices[] = {computed, given, 0, uint16_t(~computed)};
    store_be16(field, choices[word >> TRANSPORT_CHECKSUM_SHIFT]);
}

// Shapes a packet whose header fields lie within its held bytes as its word says.
void shape_packet(uint8_t *p, uint32_t held, uint32_t word) {
    if (held < IP_MIN_LEN || ip_version(p) == 6) return;
    const uint32_t tot = load_be16(p + IP_OFF_TOTLEN);
    const uint32_t h = ip_header_len(p);
    if (tot > held || h < IPV4_BASE_HDR || tot < h) return;
    if (!is_ipv4_fragment(p) && tot >= header_length(p) &&
        (p[IP_OFF_PROTO] == IPPROTO_TCP_NUM || p[IP_OFF_PROTO] == IPPROTO_UDP_NUM))
        shape_transport(p, tot, word);
    // Last: the IPv4 header checksum does not cover the transport header.
    if (!(word & KEEP_IP_CHECKSUM)) set_ip_checksum(p);
}

std::vector<bytes> split_packets(const uint8_t *data, size_t size) {
    std::vector<bytes> out;
    size_t pos = 0;
    while (size - pos >= 2) {
        const uint32_t word = load_be16(data + pos);
        size_t n = word & HELD_MASK;
        pos += 2;
        if (n > size - pos) n = size - pos;
        bytes p(data + pos, data + pos + n);
        shape_packet(p.data(), uint32_t(p.size()), word);
        out.push_back(std::move(p));
        pos += n;
    }
    return out;
}

void send_frame(compress_ctx *ctx, net_device *dev) {
    send_built_frame(dev, get_compressed(ctx), frame_type_of(ctx));
}

// Adds the packet; when refused by a frame that holds packets, the frame is sent and the
// packet tried again in a new one. Returns whether it was accepted.
bool add_packet(compress_ctx *ctx, const bytes &p, net_device *dev) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const compress_snapshot before = take_snapshot(ctx);
        if (compress_packet(ctx, p.data(), uint32_t(p.size()))) return true;
        check(take_snapshot(ctx) == before, "a refused packet changed the context");
        if (get_pcount(ctx) == 0) return false;
        send_frame(ctx, dev);
        check(reset_compress(ctx) == 1, "reset_compress failed");
    }
    return false;
}

void round_trip(int mode, const std::vector<bytes> &packets, net_device *dev) {
    std::vector<bytes> accepted, delivered;
    delivered_packets = &delivered;
    compress_ctx ctx;
    check(init_compress(&ctx, mode, FRAME_MAX) == 1, "init_compress failed");
    check(reset_compress(&ctx) == 1, "reset_compress failed");
    for (const bytes &p : packets) {
        if (add_packet(&ctx, p, dev)) accepted.push_back(p);
    }
    send_frame(&ctx, dev);
    uninit_compress(&ctx);
    check(delivered.size() == accepted.size(), "packets lost or added");
    for (size_t i = 0; i < accepted.size(); ++i) {
        // An accepted packet was held whole: its total length is its size from here on.
        const bytes &a = accepted[i];
        const size_t tot = load_be16(a.data() + IP_OFF_TOTLEN);
        check(delivered[i] == bytes(a.begin(), a.begin() + long(tot)), "packet changed");
    }
}

void send_ip_frame(bytes &frame, const ip_frame_builder &b, net_device *dev) {
    sk_buff *skb = alloc_skb(get_ip_frame_len(&b), GFP_ATOMIC);
    check(skb != nullptr, "no buffer for a frame");
    std::memcpy(skb_put(skb, get_ip_frame_len(&b)), frame.data(), get_ip_frame_len(&b));
    send_built_frame(dev, skb, ETH_P_AGGREGATE_EXT);
}

void round_trip_ip_frames(const std::vector<bytes> &packets, net_device *dev) {
    std::vector<bytes> accepted, delivered;
    delivered_packets = &delivered;
    bytes frame(ETH_HLEN + FRAME_MAX);
    ip_frame_builder b;
    check(start_ip_frame(&b, frame.data(), FRAME_MAX) == 1, "start_ip_frame failed");
    for (const bytes &p : packets) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bytes before(frame.begin(), frame.begin() + get_ip_frame_len(&b));
            const ip_append r = append_ip_packet(&b, p.data(), uint32_t(p.size()));
            if (r == ip_append::added) {
                accepted.push_back(p);
                break;
            }
            check(bytes(frame.begin(), frame.begin() + get_ip_frame_len(&b)) == before,
                  "a refused packet changed the frame");
            if (r != ip_append::full) break;
            send_ip_frame(frame, b, dev);
            check(start_ip_frame(&b, frame.data(), FRAME_MAX) == 1, "start_ip_frame failed");
        }
    }
    send_ip_frame(frame, b, dev);
    check(delivered.size() == accepted.size(), "packets lost or added in 0x88B5 frames");
    for (size_t i = 0; i < accepted.size(); ++i) {
        uint32_t len = 0;
        const bytes &a = accepted[i];
        check(get_ip_packet_len(a.data(), uint32_t(a.size()), &len) == ip_len_status::ok,
              "an accepted packet has no length");
        check(delivered[i] == bytes(a.begin(), a.begin() + len), "packet changed in 0x88B5 frame");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool loaded = [] {
        init_module();
        printk_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)loaded;
    net_device dev{};
    dev.type = ARPHRD_ETHER;
    dev.dev_addr[0] = 0x02;
    dev.dev_addr[5] = 0x02;
    netif_rx_set_sink(record_delivery, nullptr);
    const std::vector<bytes> packets = split_packets(data, size);
    for (int mode : MODES) round_trip(mode, packets, &dev);
    round_trip_ip_frames(packets, &dev);
    netif_rx_set_sink(nullptr, nullptr);
    return 0;
}
