// SPDX-License-Identifier: BSD-3-Clause
// Receive-side throughput: frames built once by the compressor in each mode, then split and
// rebuilt by the handler of their type (deagr_rcv_plain for mode COMPR_NONE, deagr_rcv_compressed
// otherwise) with every rebuilt packet delivered and freed; beside a memcpy of the same packet
// bytes out of a frame as the baseline. Each iteration receives one frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_packets.hpp"
#include "codec/codec.hpp"
#include "receive/module.hpp"

using namespace aggr::platform;

namespace {

struct built_frame {
    bytes data;  // Ethernet header and records
    uint32_t packets;
    uint32_t packet_bytes;
};

// The packets, from the first on, in as many full frames as they fill.
std::vector<built_frame> build_frames(const std::vector<bytes> &packets, int mode) {
    std::vector<built_frame> frames;
    compress_ctx ctx;
    if (!init_compress(&ctx, mode, BENCH_FRAME_MAX)) return frames;
    size_t next = 0;
    do {
        reset_compress(&ctx);
        uint32_t bytes_in = 0;
        while (next < packets.size() &&
               compress_packet(&ctx, packets[next].data(), uint32_t(packets[next].size())))
            bytes_in += uint32_t(packets[next++].size());
        uint32_t count = get_pcount(&ctx);
        sk_buff *skb = get_compressed(&ctx);
        bytes data(skb->data, skb->tail);
        kfree_skb(skb);
        if (count == 0) break;
        const uint16_t type = mode == COMPR_NONE ? ETH_P_AGGREGATE : ETH_P_AGGREGATE_COMPRESSED;
        for (int i = 0; i < 12; ++i) data[size_t(i)] = uint8_t(i < 6 ? 0x02 : 0x04);
        store_be16(&data[12], type);
        frames.push_back({std::move(data), count, bytes_in});
    } while (next < packets.size());
    uninit_compress(&ctx);
    return frames;
}

void free_delivered(sk_buff *skb, void *) {
    kfree_skb(skb);
}

net_device bench_device() {
    net_device dev{};
    dev.type = ARPHRD_ETHER;
    for (int i = 0; i < 6; ++i) dev.dev_addr[i] = 0x02;
    return dev;
}

void run_receive(benchmark::State &state, const std::vector<bytes> &packets) {
    const int mode = int(state.range(0));
    std::vector<built_frame> frames = build_frames(packets, mode);
    if (frames.empty()) {
        state.SkipWithError("no frame built");
        return;
    }
    netif_rx_set_sink(free_delivered, nullptr);
    net_device dev = bench_device();
    auto handler = mode == COMPR_NONE ? deagr_rcv_plain : deagr_rcv_compressed;
    size_t next = 0;
    int64_t count = 0, total = 0;
    for (auto _ : state) {
        const built_frame &f = frames[next];
        next = (next + 1) % frames.size();
        sk_buff *skb = alloc_skb(uint32_t(f.data.size()), GFP_ATOMIC);
        std::memcpy(skb_put(skb, uint32_t(f.data.size())), f.data.data(), f.data.size());
        skb->protocol = eth_type_trans(skb, &dev);
        handler(skb, &dev, nullptr, &dev);
        count += f.packets;
        total += f.packet_bytes;
    }
    netif_rx_set_sink(nullptr, nullptr);
    state.SetItemsProcessed(count);
    state.SetBytesProcessed(total);
}

// The packets of a plain frame copied out one by one, each into a buffer of its own.
void run_memcpy(benchmark::State &state, const std::vector<bytes> &packets) {
    std::vector<built_frame> frames = build_frames(packets, COMPR_NONE);
    std::vector<uint8_t> out(BENCH_FRAME_MAX);
    size_t next = 0;
    int64_t count = 0, total = 0;
    for (auto _ : state) {
        const built_frame &f = frames[next];
        next = (next + 1) % frames.size();
        const uint8_t *p = f.data.data() + 14;
        for (uint32_t i = 0; i < f.packets; ++i) {
            uint32_t len = load_be16(p + IP_OFF_TOTLEN);
            std::memcpy(out.data(), p, len);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
            p += len;
        }
        count += f.packets;
        total += f.packet_bytes;
    }
    state.SetItemsProcessed(count);
    state.SetBytesProcessed(total);
}

void BM_receive_small_udp(benchmark::State &state) {
    run_receive(state, small_udp_packets());
}
void BM_receive_full_tcp(benchmark::State &state) {
    run_receive(state, full_tcp_packets());
}
void BM_memcpy_small_udp(benchmark::State &state) {
    run_memcpy(state, small_udp_packets());
}
void BM_memcpy_full_tcp(benchmark::State &state) {
    run_memcpy(state, full_tcp_packets());
}

}  // namespace

BENCHMARK(BM_memcpy_small_udp);
BENCHMARK(BM_receive_small_udp)
    ->ArgName("mode")
    ->Arg(COMPR_NONE)
    ->Arg(BENCH_COMPR_HDR)
    ->Arg(COMPR_HDR_DATA);
BENCHMARK(BM_memcpy_full_tcp);
BENCHMARK(BM_receive_full_tcp)
    ->ArgName("mode")
    ->Arg(COMPR_NONE)
    ->Arg(BENCH_COMPR_HDR)
    ->Arg(COMPR_HDR_DATA);
