// SPDX-License-Identifier: BSD-3-Clause
// Receive-side throughput, for each of three packet sets (the small-packet mix, MTU TCP with
// random payloads, MTU TCP with English text), measured against two anchors in the same run:
//
//   floor     each packet copied into a buffer of its own from alloc_skb (the allocator the
//             receive path uses), its IPv4 header and TCP/UDP checksums computed, and freed:
//             the least any receiver that hands on one buffer per packet must do;
//   memcpy    the packet bytes copied into one reused buffer, no allocation.
//
// Receive runs each mode's frames (built once by the compressor) through the receive entry,
// netif_receive_skb, with the module loaded and a sink that frees every delivered buffer. The
// received frames are built once and handed in again and again (the bench keeps a reference),
// so neither side pays for a driver's frame buffer. decode is the bare record loop:
// decompress_packet into buffers from alloc_skb, freed as they leave the history.
//
// Counters: packets_per_s and bytes_per_s count the original IPv4 packets and their bytes;
// x_floor and x_memcpy are packets_per_s over the anchor's, bytes_per_s over memcpy's.
// receive_threads runs header-mode frames of the mix on N threads at once; its x_linear is the
// throughput over N times that of one thread. remove_while_receiving times cleanup_module while
// N threads keep receiving.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "bench_packets.hpp"
#include "codec/codec.hpp"
#include "platform/printk.hpp"
#include "receive/deliver.hpp"
#include "receive/module.hpp"

using namespace aggr::platform;

namespace {

using bench_clock = std::chrono::steady_clock;

enum packet_set { SMALL_MIX, MTU_RANDOM, MTU_TEXT };

const std::vector<bytes> &packets_of(packet_set set) {
    static const std::vector<bytes> sets[] = {small_mix_packets(), mtu_tcp_random_packets(),
                                              mtu_tcp_text_packets()};
    return sets[set];
}

const unsigned char BENCH_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x02};
const unsigned char PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x04};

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
        std::memcpy(&data[0], BENCH_MAC, ETH_ALEN);
        std::memcpy(&data[ETH_ALEN], PEER_MAC, ETH_ALEN);
        store_be16(&data[12], type);
        frames.push_back({std::move(data), count, bytes_in});
    } while (next < packets.size());
    uninit_compress(&ctx);
    return frames;
}

net_device bench_device() {
    net_device dev{};
    dev.type = ARPHRD_ETHER;
    std::memcpy(dev.dev_addr, BENCH_MAC, ETH_ALEN);
    return dev;
}

// Received frames as a driver hands them to the receive entry, kept for the whole run.
struct received_frames {
    std::vector<sk_buff *> skbs;
    std::vector<uint32_t> packets;
    std::vector<uint32_t> packet_bytes;

    received_frames(const std::vector<built_frame> &frames, net_device *dev) {
        for (const built_frame &f : frames) {
            sk_buff *skb = alloc_skb(uint32_t(f.data.size()), GFP_ATOMIC);
            std::memcpy(skb_put(skb, uint32_t(f.data.size())), f.data.data(), f.data.size());
            skb->protocol = eth_type_trans(skb, dev);
            skbs.push_back(skb);
            packets.push_back(f.packets);
            packet_bytes.push_back(f.packet_bytes);
        }
    }
    ~received_frames() {
        for (sk_buff *skb : skbs) kfree_skb(skb);
    }
    received_frames(const received_frames &) = delete;
    received_frames &operator=(const received_frames &) = delete;
};

void free_delivered(sk_buff *skb, void *) {
    kfree_skb(skb);
}
void drop_log(const char *, void *) {}

// The module loaded, delivered buffers freed, for the life of one benchmark run.
struct loaded_module {
    loaded_module() {
        printk_set_sink(drop_log, nullptr);
        netif_rx_set_sink(free_delivered, nullptr);
        init_module();
    }
    ~loaded_module() {
        cleanup_module();
        netif_rx_set_sink(nullptr, nullptr);
        printk_set_sink(nullptr, nullptr);
    }
};

// Packets and bytes handled in a timed loop, and the rates they make.
struct tally {
    int64_t packets = 0;
    int64_t bytes = 0;
    bench_clock::time_point start = bench_clock::now();

    double seconds() const {
        return std::chrono::duration<double>(bench_clock::now() - start).count();
    }
};

// The anchors' rates per set, from their own runs or measured here when they were left out.
struct anchor_rates {
    double floor_pps = 0;
    double memcpy_bps = 0;
    double memcpy_pps = 0;
};
std::map<packet_set, anchor_rates> anchors;

void run_floor_frame(const std::vector<bytes> &packets, size_t *next, size_t count, tally *t) {
    for (size_t i = 0; i < count; ++i) {
        const bytes &p = packets[*next];
        *next = (*next + 1) % packets.size();
        const uint32_t len = uint32_t(p.size());
        sk_buff *skb = alloc_skb(len + DEAGR_EXTRA, GFP_ATOMIC);
        skb_reserve(skb, DEAGR_HEADROOM);
        uint8_t *eth = skb_put(skb, ETH_HLEN + len);
        std::memcpy(eth, BENCH_MAC, ETH_ALEN);
        std::memcpy(eth + ETH_ALEN, PEER_MAC, ETH_ALEN);
        store_be16(eth + 2 * ETH_ALEN, ETH_P_IP);
        uint8_t *ip = eth + ETH_HLEN;
        std::memcpy(ip, p.data(), len);
        uint32_t sums = checksum_add(ip, ip_header_len(ip), 0);
        if (ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM || ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM)
            sums += transport_checksum(ip, len);
        benchmark::DoNotOptimize(sums);
        kfree_skb(skb);
        t->packets += 1;
        t->bytes += len;
    }
}

void run_memcpy_frame(const std::vector<bytes> &packets, size_t *next, size_t count, uint8_t *out,
                      tally *t) {
    for (size_t i = 0; i < count; ++i) {
        const bytes &p = packets[*next];
        *next = (*next + 1) % packets.size();
        std::memcpy(out, p.data(), p.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        t->packets += 1;
        t->bytes += int64_t(p.size());
    }
}

// Packets per plain frame: each iteration of the anchors handles as many.
size_t packets_per_frame(packet_set set) {
    return build_frames(packets_of(set), COMPR_NONE)[0].packets;
}

const anchor_rates &anchors_of(packet_set set) {
    anchor_rates &a = anchors[set];
    const std::vector<bytes> &packets = packets_of(set);
    const size_t per_frame = packets_per_frame(set);
    if (a.floor_pps == 0) {
        tally t;
        size_t next = 0;
        while (t.seconds() < 0.3) run_floor_frame(packets, &next, per_frame, &t);
        a.floor_pps = double(t.packets) / t.seconds();
    }
    if (a.memcpy_bps == 0) {
        std::vector<uint8_t> out(BENCH_FRAME_MAX);
        tally t;
        size_t next = 0;
        while (t.seconds() < 0.3) run_memcpy_frame(packets, &next, per_frame, out.data(), &t);
        a.memcpy_bps = double(t.bytes) / t.seconds();
        a.memcpy_pps = double(t.packets) / t.seconds();
    }
    return a;
}

void report(benchmark::State &state, packet_set set, const tally &t) {
    const double s = t.seconds();
    const double pps = double(t.packets) / s, bps = double(t.bytes) / s;
    state.SetItemsProcessed(t.packets);
    state.SetBytesProcessed(t.bytes);
    const anchor_rates &a = anchors_of(set);
    state.counters["packets_per_s"] = pps;
    state.counters["bytes_per_s"] = bps;
    state.counters["x_floor"] = pps / a.floor_pps;
    state.counters["x_memcpy"] = bps / a.memcpy_bps;
}

void BM_floor(benchmark::State &state) {
    const packet_set set = packet_set(state.range(0));
    const std::vector<bytes> &packets = packets_of(set);
    const size_t per_frame = packets_per_frame(set);
    size_t next = 0;
    tally t;
    for (auto _ : state) run_floor_frame(packets, &next, per_frame, &t);
    anchors[set].floor_pps = double(t.packets) / t.seconds();
    report(state, set, t);
}

void BM_memcpy(benchmark::State &state) {
    const packet_set set = packet_set(state.range(0));
    const std::vector<bytes> &packets = packets_of(set);
    const size_t per_frame = packets_per_frame(set);
    std::vector<uint8_t> out(BENCH_FRAME_MAX);
    size_t next = 0;
    tally t;
    for (auto _ : state) run_memcpy_frame(packets, &next, per_frame, out.data(), &t);
    anchors[set].memcpy_bps = double(t.bytes) / t.seconds();
    anchors[set].memcpy_pps = double(t.packets) / t.seconds();
    report(state, set, t);
}

// Frames of the set in the given mode through the receive entry, one frame per iteration.
void BM_receive(benchmark::State &state) {
    const packet_set set = packet_set(state.range(0));
    const int mode = int(state.range(1));
    std::vector<built_frame> built = build_frames(packets_of(set), mode);
    if (built.empty()) {
        state.SkipWithError("no frame built");
        return;
    }
    net_device dev = bench_device();
    received_frames frames(built, &dev);
    loaded_module module;
    size_t next = 0;
    tally t;
    for (auto _ : state) {
        netif_receive_skb(skb_get(frames.skbs[next]));
        t.packets += frames.packets[next];
        t.bytes += frames.packet_bytes[next];
        next = next + 1 == frames.skbs.size() ? 0 : next + 1;
    }
    report(state, set, t);
    state.counters["frame_bytes"] = double(built[0].data.size());
}

// The record loop alone: what decompress_packet costs with a buffer per packet, no delivery.
void BM_decode(benchmark::State &state) {
    const packet_set set = packet_set(state.range(0));
    const int mode = int(state.range(1));
    std::vector<built_frame> built = build_frames(packets_of(set), mode);
    net_device dev = bench_device();
    received_frames frames(built, &dev);
    predictor_dstate dstate;
    size_t next = 0;
    tally t;
    for (auto _ : state) {
        const sk_buff *frame = frames.skbs[next];
        decompress_ctx ctx;
        init_decompress(&ctx, frame->data, frame->len);
        for (uint32_t len; (len = get_original_len(&ctx)) != 0;) {
            sk_buff *packet = alloc_skb(len + DEAGR_EXTRA, GFP_ATOMIC);
            skb_reserve(packet, DEAGR_HEADROOM);
            skb_put(packet, ETH_HLEN + len);
            sk_buff *oldest = get_oldest(&ctx);
            if (!decompress_packet(&ctx, &dstate, packet)) {
                kfree_skb(packet);
                break;
            }
            kfree_skb(oldest);
        }
        for (sk_buff *skb : ctx.history) kfree_skb(skb);
        t.packets += frames.packets[next];
        t.bytes += frames.packet_bytes[next];
        next = next + 1 == frames.skbs.size() ? 0 : next + 1;
    }
    report(state, set, t);
}

// One thread's rate in receive_threads, for the others' x_linear.
std::atomic<double> one_thread_pps{0};

// Header-mode frames of the mix through the receive entry on every benchmark thread at once;
// each thread receives frames of its own.
void BM_receive_threads(benchmark::State &state) {
    static loaded_module *module = nullptr;
    if (state.thread_index() == 0) module = new loaded_module;
    std::vector<built_frame> built = build_frames(packets_of(SMALL_MIX), BENCH_COMPR_HDR);
    net_device dev = bench_device();
    received_frames frames(built, &dev);
    size_t next = 0;
    tally t;
    for (auto _ : state) {
        if (t.packets == 0) t.start = bench_clock::now();
        netif_receive_skb(skb_get(frames.skbs[next]));
        t.packets += frames.packets[next];
        next = next + 1 == frames.skbs.size() ? 0 : next + 1;
    }
    const double pps = double(t.packets) / t.seconds();
    const int n = state.threads();
    if (n == 1) one_thread_pps = pps;
    // Summed over the threads: the total rate, and the total over n times one thread's.
    state.counters["packets_per_s"] = pps;
    if (one_thread_pps > 0) state.counters["x_linear"] = pps / (n * one_thread_pps);
    state.SetItemsProcessed(t.packets);
    if (state.thread_index() == 0) {
        delete module;
        module = nullptr;
    }
}

// cleanup_module while N threads keep receiving header-mode frames of the mix: each iteration
// loads the module, lets the receivers run for a millisecond and times the unload.
void BM_remove_while_receiving(benchmark::State &state) {
    const int receivers = int(state.range(0));
    printk_set_sink(drop_log, nullptr);
    netif_rx_set_sink(free_delivered, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < receivers; ++r)
        threads.emplace_back([&] {
            std::vector<built_frame> built = build_frames(packets_of(SMALL_MIX), BENCH_COMPR_HDR);
            net_device dev = bench_device();
            received_frames frames(built, &dev);
            for (size_t next = 0; !stop.load(std::memory_order_relaxed);
                 next = (next + 1) % frames.skbs.size())
                netif_receive_skb(skb_get(frames.skbs[next]));
        });
    double worst = 0, total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        init_module();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        const bench_clock::time_point start = bench_clock::now();
        cleanup_module();
        const double ms =
            std::chrono::duration<double, std::milli>(bench_clock::now() - start).count();
        worst = std::max(worst, ms);
        total += ms;
    }
    stop = true;
    for (std::thread &th : threads) th.join();
    netif_rx_set_sink(nullptr, nullptr);
    printk_set_sink(nullptr, nullptr);
    state.counters["unload_ms_max"] = worst;
    state.counters["unload_ms_mean"] = total / double(state.iterations());
}

constexpr int64_t MODES[] = {COMPR_NONE, BENCH_COMPR_HDR, COMPR_HDR_DATA};

void set_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"set", "mode"});
    for (int64_t set : {SMALL_MIX, MTU_RANDOM, MTU_TEXT})
        for (int64_t mode : MODES) b->Args({set, mode});
}

void coded_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"set", "mode"});
    for (int64_t set : {SMALL_MIX, MTU_RANDOM, MTU_TEXT})
        for (int64_t mode : {int64_t(BENCH_COMPR_HDR), int64_t(COMPR_HDR_DATA)})
            b->Args({set, mode});
}

}  // namespace

// Set 0: the small-packet mix, 1: MTU TCP random, 2: MTU TCP text. Mode 1: plain frames
// (0x9000), 2: header records, 4: header and payload records.
BENCHMARK(BM_floor)->ArgName("set")->DenseRange(SMALL_MIX, MTU_TEXT);
BENCHMARK(BM_memcpy)->ArgName("set")->DenseRange(SMALL_MIX, MTU_TEXT);
BENCHMARK(BM_receive)->Apply(set_args);
BENCHMARK(BM_decode)->Apply(coded_args);
BENCHMARK(BM_receive_threads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_remove_while_receiving)->ArgName("receivers")->Arg(4)->Iterations(50);
