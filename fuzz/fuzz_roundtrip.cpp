// SPDX-License-Identifier: BSD-3-Clause
// Property: in every mode, the packets the compressor accepts come back from the receive module
// byte for byte and in order, and a packet it refuses changes nothing of the context.
//
// Input: packets one after another, each as a 2-byte big-endian count of the bytes held and
// then those bytes (cut short at the end of the input). Each packet is first put into the form
// the receiver rebuilds (checksums and the fields a record does not carry), so that an accepted
// packet must come back exactly; its length, header length, protocol and fragment field stay as
// the input has them, so refusals come from the input too.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/codec.hpp"
#include "platform/printk.hpp"
#include "receive/module.hpp"
#include "support/compress_snapshot.hpp"
#include "support/frame_io.hpp"

using namespace aggr::platform;

namespace {

using bytes = std::vector<uint8_t>;

constexpr int MODES[] = {COMPR_NONE, 2, COMPR_HDR_DATA};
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

std::vector<bytes> split_packets(const uint8_t *data, size_t size) {
    std::vector<bytes> out;
    size_t pos = 0;
    while (size - pos >= 2) {
        size_t n = size_t(data[pos] << 8 | data[pos + 1]);
        pos += 2;
        if (n > size - pos) n = size - pos;
        bytes p(data + pos, data + pos + n);
        canonicalise_packet(p.data(), uint32_t(p.size()));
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
        const size_t tot = size_t(a[IP_OFF_TOTLEN] << 8 | a[IP_OFF_TOTLEN + 1]);
        check(delivered[i] == bytes(a.begin(), a.begin() + long(tot)), "packet changed");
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
    netif_rx_set_sink(nullptr, nullptr);
    return 0;
}
