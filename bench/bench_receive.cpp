// SPDX-License-Identifier: BSD-3-Clause
// Receive-side throughput, for each of three packet sets (the small-packet mix, MTU TCP with
// random payloads, MTU TCP with English text), against two anchors:
//
//   floor     each packet copied into a buffer of its own from alloc_skb (the allocator the
//             receive path uses), its IPv4 header and TCP/UDP checksums computed, and freed:
//             the least any receiver that hands on one buffer per packet must do;
//   memcpy    the packet bytes copied into one reused buffer, no allocation.
//
// An iteration is one pass over the set: every packet once through the path measured, then
// once through each anchor, each timed on its own. The ratios come from those paired passes,
// so the path and its anchors always see the same machine (other work on it shifts all three).
//
// receive runs each mode's frames (built once by the compressor; mode 0: kind-1 0x88B5 frames
// of the same packets, built by the ip_frame builder) through the receive entry,
// netif_receive_skb, with the module loaded and a sink that frees every delivered buffer. The
// frames are built once and handed in again and again (the bench keeps a reference), so neither
// side pays for a driver's frame buffer. decode is the bare record loop: decompress_packet into
// buffers from alloc_skb, freed as they leave the history.
//
// Counters: packets_per_s and bytes_per_s count the original IPv4 packets and their bytes
// through the path; floor_pps and memcpy_bps are the anchors' rates; x_floor and x_memcpy are
// the path's rate over theirs. receive_threads runs header-mode frames of the mix on N threads
// at once, each thread its own frames, alternating with runs on one thread; x_linear is the N
// threads' rate over N times one thread's. remove_while_receiving times cleanup_module while N
// threads keep receiving.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_packets.hpp"
#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
#include "platform/printk.hpp"
#include "receive/deliver.hpp"
#include "receive/module.hpp"

using namespace aggr::platform;

namespace {

using bench_clock = std::chrono::steady_clock;

const unsigned char BENCH_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x02};
const unsigned char PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x04};

struct built_frame {
    bytes data;  // Ethernet header and records
    uint32_t packets;
};

// The mode of build_frames that makes kind-1 0x88B5 frames.
constexpr int BENCH_IP_FRAME = 0;

std::vector<built_frame> build_ip_frames(const std::vector<bytes> &packets) {
    std::vector<built_frame> frames;
    size_t next = 0;
    while (next < packets.size()) {
        // Room for the kind and reserved bytes besides what a 0x9000 frame holds, so that
        // the frames hold the same packets.
        bytes data(ETH_HLEN + BENCH_FRAME_MAX + EXT_HDR_LEN);
        ip_frame_builder b;
        start_ip_frame(&b, data.data(), BENCH_FRAME_MAX + EXT_HDR_LEN);
        while (next < packets.size() &&
               append_ip_packet(&b, packets[next].data(), uint32_t(packets[next].size())) ==
                   ip_append::added)
            ++next;
        if (b.pcount == 0) break;
        data.resize(get_ip_frame_len(&b));
        write_eth_header(data.data(), BENCH_MAC, PEER_MAC, ETH_P_AGGREGATE_EXT);
        frames.push_back({std::move(data), b.pcount});
    }
    return frames;
}

// The packets, from the first on, in as many full frames as they fill.
std::vector<built_frame> build_frames(const std::vector<bytes> &packets, int mode) {
    if (mode == BENCH_IP_FRAME) return build_ip_frames(packets);
    std::vector<built_frame> frames;
    compress_ctx ctx;
    if (!init_compress(&ctx, mode, BENCH_FRAME_MAX)) return frames;
    size_t next = 0;
    do {
        reset_compress(&ctx);
        while (next < packets.size() &&
               compress_packet(&ctx, packets[next].data(), uint32_t(packets[next].size())))
            ++next;
        uint32_t count = get_pcount(&ctx);
        sk_buff *skb = get_compressed(&ctx);
        bytes data(skb->data, skb->tail);
        kfree_skb(skb);
        if (count == 0) break;
        const uint16_t type = compr_mode_ethertype(int(mode));
        std::memcpy(&data[0], BENCH_MAC, ETH_ALEN);
        std::memcpy(&data[ETH_ALEN], PEER_MAC, ETH_ALEN);
        store_be16(&data[12], type);
        frames.push_back({std::move(data), count});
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

    received_frames(const std::vector<built_frame> &frames, net_device *dev) {
        for (const built_frame &f : frames) {
            sk_buff *skb = alloc_skb(uint32_t(f.data.size()), GFP_ATOMIC);
            std::memcpy(skb_put(skb, uint32_t(f.data.size())), f.data.data(), f.data.size());
            skb->protocol = eth_type_trans(skb, dev);
            skbs.push_back(skb);
            packets.push_back(f.packets);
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

void run_floor(const std::vector<bytes> &packets) {
    for (const bytes &p : packets) {
        const uint32_t len = uint32_t(p.size());
        sk_buff *skb = alloc_skb_put(len + DEAGR_EXTRA, DEAGR_HEADROOM, ETH_HLEN + len, GFP_ATOMIC);
        uint8_t *eth = skb->data;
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
    }
}

void run_memcpy(const std::vector<bytes> &packets, uint8_t *out) {
    for (const bytes &p : packets) {
        std::memcpy(out, p.data(), p.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

double seconds_since(bench_clock::time_point start) {
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

// Passes of path over the set, each followed by one pass of each anchor; the iteration time is
// the path's alone.
template <typename Path>
void measure(benchmark::State &state, packet_set set, Path path) {
    const std::vector<bytes> &packets = packets_of(set);
    std::vector<uint8_t> out(BENCH_FRAME_MAX);
    double path_s = 0, floor_s = 0, memcpy_s = 0;
    for (auto _ : state) {
        const double s = timed(path);
        state.SetIterationTime(s);
        path_s += s;
        floor_s += timed([&] { run_floor(packets); });
        memcpy_s += timed([&] { run_memcpy(packets, out.data()); });
    }
    const path_totals t = report_path_rates(state, packets, path_s);
    state.counters["floor_pps"] = double(t.packets) / floor_s;
    state.counters["memcpy_bps"] = double(t.bytes) / memcpy_s;
    state.counters["x_floor"] = floor_s / path_s;
    state.counters["x_memcpy"] = memcpy_s / path_s;
}

void BM_floor(benchmark::State &state) {
    const packet_set set = packet_set(state.range(0));
    measure(state, set, [&] { run_floor(packets_of(set)); });
}

void BM_memcpy(benchmark::State &state) {
    const packet_set set = packet_set(state.range(0));
    std::vector<uint8_t> out(BENCH_FRAME_MAX);
    measure(state, set, [&] { run_memcpy(packets_of(set), out.data()); });
}

// Frames of the set in the given mode through the receive entry.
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
    measure(state, set, [&] {
        for (sk_buff *skb : frames.skbs) netif_receive_skb(skb_get(skb));
    });
    state.counters["frames"] = double(frames.skbs.size());
}

// The record loop alone: what decompress_packet costs with a buffer per packet, no delivery.
void BM_decode(benchmark::State &state) {
    const packet_set set = packet_set(state.range(0));
    const int mode = int(state.range(1));
    std::vector<built_frame> built = build_frames(packets_of(set), mode);
    net_device dev = bench_device();
    received_frames frames(built, &dev);
    predictor_dstate dstate;
    measure(state, set, [&] {
        for (const sk_buff *frame : frames.skbs) {
            decompress_ctx ctx;
            init_decompress(&ctx, frame->data, frame->len);
            for (uint32_t len; (len = get_original_len(&ctx)) != 0;) {
                sk_buff *packet =
                    alloc_skb_put(len + DEAGR_EXTRA, DEAGR_HEADROOM, ETH_HLEN + len, GFP_ATOMIC);
                sk_buff *oldest = get_oldest(&ctx);
                if (!decompress_packet(&ctx, &dstate, packet)) {
                    kfree_skb(packet);
                    break;
                }
                kfree_skb(oldest);
            }
            for (sk_buff *skb : ctx.history) kfree_skb(skb);
        }
    });
}

// Packets received by n threads at once in about `seconds`, each thread through frames of its
// own (header-mode frames of the mix) from the receive entry on.
double receive_on_threads(int n, double seconds) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0};
    std::vector<int64_t> counts(size_t(n) * 16);  // a line apart
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            std::vector<built_frame> built = build_frames(packets_of(SMALL_MIX), COMPR_HDR);
            net_device dev = bench_device();
            received_frames frames(built, &dev);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            int64_t packets = 0;
            for (size_t next = 0; !stop.load(std::memory_order_relaxed);
                 next = next + 1 == frames.skbs.size() ? 0 : next + 1) {
                netif_receive_skb(skb_get(frames.skbs[next]));
                packets += frames.packets[next];
            }
            counts[size_t(i) * 16] = packets;
        });
    while (ready.load() < n) std::this_thread::yield();
    const bench_clock::time_point start = bench_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    const double s = seconds_since(start);
    for (std::thread &t : threads) t.join();
    int64_t total = 0;
    for (int i = 0; i < n; ++i) total += counts[size_t(i) * 16];
    return double(total) / s;
}

// N threads receiving at once, in rounds that alternate with one thread alone.
void BM_receive_threads(benchmark::State &state) {
    const int n = int(state.range(0));
    loaded_module module;
    double one = 0, many = 0;
    for (auto _ : state) {
        one += receive_on_threads(1, 0.1);
        const double pps = receive_on_threads(n, 0.1);
        many += pps;
        state.SetIterationTime(0.1);
    }
    const double rounds = double(state.iterations());
    state.counters["packets_per_s"] = many / rounds;
    state.counters["one_thread_pps"] = one / rounds;
    state.counters["x_linear"] = many / (double(n) * one);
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
            std::vector<built_frame> built = build_frames(packets_of(SMALL_MIX), COMPR_HDR);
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

constexpr int64_t MODES[] = {COMPR_NONE, COMPR_HDR, COMPR_HDR_DATA, BENCH_IP_FRAME};

void set_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"set", "mode"});
    for (int64_t set : {SMALL_MIX, MTU_RANDOM, MTU_TEXT})
        for (int64_t mode : MODES) b->Args({set, mode});
}

void coded_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"set", "mode"});
    for (int64_t set : {SMALL_MIX, MTU_RANDOM, MTU_TEXT})
        for (int64_t mode : {int64_t(COMPR_HDR), int64_t(COMPR_HDR_DATA)}) b->Args({set, mode});
}

}  // namespace

// Set 0: the small-packet mix, 1: MTU TCP random, 2: MTU TCP text. Mode 1: plain frames
// (0x9000), 2: header records, 4: header and payload records.
BENCHMARK(BM_floor)->ArgName("set")->DenseRange(SMALL_MIX, MTU_TEXT)->UseManualTime();
BENCHMARK(BM_memcpy)->ArgName("set")->DenseRange(SMALL_MIX, MTU_TEXT)->UseManualTime();
BENCHMARK(BM_receive)->Apply(set_args)->UseManualTime();
BENCHMARK(BM_decode)->Apply(coded_args)->UseManualTime();
BENCHMARK(BM_receive_threads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_remove_while_receiving)->ArgName("receivers")->Arg(4)->Iterations(50);
