// SPDX-License-Identifier: BSD-3-Clause
// Send-side throughput: frames built with compress_packet in each mode, beside a plain memcpy of
// the same packet bytes into a frame buffer as the baseline. An iteration builds one frame: it is
// opened with reset_compress (the one allocation per frame), takes packets until the frame is
// full, and is handed over and freed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_packets.hpp"
#include "codec/codec.hpp"

using namespace aggr::platform;

namespace {

constexpr uint32_t FRAME_MAX = BENCH_FRAME_MAX;
constexpr int COMPR_HDR = BENCH_COMPR_HDR;

// Adds packets from `next` on until the frame refuses one, counting them and their bytes.
void fill_frame(compress_ctx *ctx, const std::vector<bytes> &packets, size_t *next, int64_t *count,
                int64_t *total) {
    for (;;) {
        const bytes &p = packets[*next];
        if (!compress_packet(ctx, p.data(), uint32_t(p.size()))) return;
        *next = (*next + 1) % packets.size();
        *count += 1;
        *total += int64_t(p.size());
    }
}

void run_compress(benchmark::State &state, const std::vector<bytes> &packets) {
    compress_ctx ctx;
    if (!init_compress(&ctx, int(state.range(0)), FRAME_MAX)) {
        state.SkipWithError("init_compress failed");
        uninit_compress(&ctx);
        return;
    }
    size_t next = 0;
    int64_t count = 0, total = 0;
    for (auto _ : state) {
        reset_compress(&ctx);
        fill_frame(&ctx, packets, &next, &count, &total);
        sk_buff *frame = get_compressed(&ctx);
        benchmark::DoNotOptimize(frame->data);
        kfree_skb(frame);
    }
    state.SetItemsProcessed(count);
    state.SetBytesProcessed(total);
    uninit_compress(&ctx);
}

// The same packets copied back to back into a frame buffer until the next would not fit.
void run_memcpy(benchmark::State &state, const std::vector<bytes> &packets) {
    std::vector<uint8_t> frame(FRAME_MAX);
    size_t next = 0;
    int64_t count = 0, total = 0;
    for (auto _ : state) {
        size_t used = 0;
        for (;;) {
            const bytes &p = packets[next];
            if (frame.size() - used < p.size()) break;
            std::memcpy(frame.data() + used, p.data(), p.size());
            used += p.size();
            next = (next + 1) % packets.size();
            count += 1;
            total += int64_t(p.size());
        }
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(count);
    state.SetBytesProcessed(total);
}

void BM_compress_small_udp(benchmark::State &state) {
    run_compress(state, small_udp_packets());
}
void BM_compress_full_tcp(benchmark::State &state) {
    run_compress(state, full_tcp_packets());
}
void BM_memcpy_small_udp(benchmark::State &state) {
    run_memcpy(state, small_udp_packets());
}
void BM_memcpy_full_tcp(benchmark::State &state) {
    run_memcpy(state, full_tcp_packets());
}

}  // namespace

BENCHMARK(BM_memcpy_small_udp);
BENCHMARK(BM_compress_small_udp)
    ->ArgName("mode")
    ->Arg(COMPR_NONE)
    ->Arg(COMPR_HDR)
    ->Arg(COMPR_HDR_DATA);
BENCHMARK(BM_memcpy_full_tcp);
BENCHMARK(BM_compress_full_tcp)
    ->ArgName("mode")
    ->Arg(COMPR_NONE)
    ->Arg(COMPR_HDR)
    ->Arg(COMPR_HDR_DATA);
