// SPDX-License-Identifier: BSD-3-Clause
// Send-side throughput on three packet sets (small-packet mix, MTU TCP with random bytes, MTU
// TCP with English prose): frames built with compress_packet in each mode, beside a memcpy of
// the same packets into a frame and LZ4 compressing the same packets concatenated per frame.
// Every side allocates its frame buffer the same way (alloc_skb per frame, freed after).
// Counters: items_per_second (packets/s), bytes_per_second (packet bytes in), out_per_in (frame
// bytes out / packet bytes in) and, for the codec, x_lz4: packets/s over LZ4's in the same run.
// Also the payload predictor alone on English text, and the checksum pass that decides whether
// a small packet's TCP or UDP checksum may be left out.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench_packets.hpp"
#include "codec/codec.hpp"

using namespace aggr::platform;

namespace {

constexpr uint32_t FRAME_MAX = BENCH_FRAME_MAX;
constexpr int COMPR_HDR = BENCH_COMPR_HDR;

enum packet_set { SMALL_MIX, MTU_RANDOM, MTU_TEXT, SET_COUNT };

const std::vector<bytes> &packets_of(packet_set s) {
    static const std::vector<bytes> sets[SET_COUNT] = {
        small_mix_packets(), mtu_tcp_random_packets(), mtu_tcp_text_packets()};
    return sets[s];
}

struct totals {
    int64_t packets = 0, in = 0, out = 0;
};

void report(benchmark::State &state, const totals &t) {
    state.SetItemsProcessed(t.packets);
    state.SetBytesProcessed(t.in);
    state.counters["out_per_in"] = t.in ? double(t.out) / double(t.in) : 0;
}

// --- LZ4 per frame: the baseline a user would otherwise pick ------------------------------------

// The packets grouped as header mode groups them into frames, each group concatenated once
// outside the timed loop, so that LZ4 pays only for compressing.
struct lz4_frames {
    std::vector<bytes> frames;
    std::vector<int64_t> packets;
};

lz4_frames group_as_header_mode(const std::vector<bytes> &packets) {
    lz4_frames g;
    compress_ctx ctx;
    init_compress(&ctx, COMPR_HDR, FRAME_MAX);
    size_t next = 0;
    while (next < packets.size()) {
        reset_compress(&ctx);
        bytes joined;
        int64_t n = 0;
        while (next < packets.size() &&
               compress_packet(&ctx, packets[next].data(), uint32_t(packets[next].size()))) {
            joined.insert(joined.end(), packets[next].begin(), packets[next].end());
            ++next;
            ++n;
        }
        if (n == 0) ++next;  // refused by an empty frame: not part of any frame
        if (n > 0) {
            g.frames.push_back(std::move(joined));
            g.packets.push_back(n);
        }
    }
    reset_compress(&ctx);
    uninit_compress(&ctx);
    return g;
}

// One LZ4 frame: a fresh buffer, LZ4_compress_default of the frame's packets into it, freed.
int64_t lz4_one_frame(const bytes &joined, int bound) {
    sk_buff *skb = alloc_skb(uint32_t(bound) + 16, GFP_ATOMIC);
    const int n =
        LZ4_compress_default(reinterpret_cast<const char *>(joined.data()),
                             reinterpret_cast<char *>(skb->data + 14), int(joined.size()), bound);
    benchmark::DoNotOptimize(skb->data);
    kfree_skb(skb);
    return n;
}

// LZ4's packets per second on a set, measured once per run and kept for the x_lz4 counters.
double lz4_rate[SET_COUNT] = {};

void BM_lz4(benchmark::State &state) {
    const auto set = packet_set(state.range(0));
    const lz4_frames g = group_as_header_mode(packets_of(set));
    const int bound = LZ4_compressBound(int(FRAME_MAX) * 2);
    totals t;
    size_t f = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        t.out += lz4_one_frame(g.frames[f], bound);
        t.in += int64_t(g.frames[f].size());
        t.packets += g.packets[f];
        f = (f + 1) % g.frames.size();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    lz4_rate[set] = double(t.packets) / took.count();
    report(state, t);
}

// LZ4's rate on the set: the one BM_lz4 measured, or a short measurement of its own when the
// LZ4 benchmark was filtered out.
double lz4_packets_per_second(packet_set set) {
    if (lz4_rate[set] > 0) return lz4_rate[set];
    const lz4_frames g = group_as_header_mode(packets_of(set));
    const int bound = LZ4_compressBound(int(FRAME_MAX) * 2);
    int64_t packets = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> took{};
    for (size_t f = 0; took.count() < 0.2; f = (f + 1) % g.frames.size()) {
        benchmark::DoNotOptimize(lz4_one_frame(g.frames[f], bound));
        packets += g.packets[f];
        took = std::chrono::steady_clock::now() - start;
    }
    lz4_rate[set] = double(packets) / took.count();
    return lz4_rate[set];
}

// --- The codec --------------------------------------------------------------------------------

// Adds packets from `next` on until the frame refuses one.
void fill_frame(compress_ctx *ctx, const std::vector<bytes> &packets, size_t *next, totals *t) {
    for (;;) {
        const bytes &p = packets[*next];
        if (!compress_packet(ctx, p.data(), uint32_t(p.size()))) break;
        *next = (*next + 1) % packets.size();
        t->packets += 1;
        t->in += int64_t(p.size());
    }
    // A packet that even an empty frame refuses is passed over.
    if (get_pcount(ctx) == 0) *next = (*next + 1) % packets.size();
}

// Arguments: packet set, mode.
void BM_compress(benchmark::State &state) {
    const auto set = packet_set(state.range(0));
    const std::vector<bytes> &packets = packets_of(set);
    compress_ctx ctx;
    if (!init_compress(&ctx, int(state.range(1)), FRAME_MAX)) {
        state.SkipWithError("init_compress failed");
        uninit_compress(&ctx);
        return;
    }
    size_t next = 0;
    totals t;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        reset_compress(&ctx);
        fill_frame(&ctx, packets, &next, &t);
        t.out += get_size(&ctx);
        sk_buff *frame = get_compressed(&ctx);
        benchmark::DoNotOptimize(frame->data);
        kfree_skb(frame);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    uninit_compress(&ctx);
    report(state, t);
    state.counters["x_lz4"] = double(t.packets) / took.count() / lz4_packets_per_second(set);
}

// The same packets copied back to back into a fresh frame buffer until the next would not fit.
void BM_memcpy(benchmark::State &state) {
    const std::vector<bytes> &packets = packets_of(packet_set(state.range(0)));
    size_t next = 0;
    totals t;
    for (auto _ : state) {
        sk_buff *skb = alloc_skb(FRAME_MAX + 16, GFP_ATOMIC);
        uint8_t *frame = skb->data + 14;
        uint32_t used = 0;
        for (;;) {
            const bytes &p = packets[next];
            if (FRAME_MAX - used < p.size()) break;
            std::memcpy(frame + used, p.data(), p.size());
            used += uint32_t(p.size());
            next = (next + 1) % packets.size();
            t.packets += 1;
            t.in += int64_t(p.size());
        }
        t.out += used;
        benchmark::DoNotOptimize(skb->data);
        benchmark::ClobberMemory();
        kfree_skb(skb);
    }
    report(state, t);
}

// --- Parts of the codec alone -----------------------------------------------------------------

// The text payloads of the MTU text set, each coded from a fresh state as in its own frame.
std::vector<bytes> text_payloads() {
    std::vector<bytes> out;
    for (const bytes &p : mtu_tcp_text_packets()) {
        const uint32_t hl = header_length(p.data());
        out.emplace_back(p.begin() + hl, p.end());
    }
    return out;
}

struct encoder_tables {
    uint8_t table[PREDICTOR_TABLE_SIZE];
    uint8_t backup[PREDICTOR_TABLE_SIZE];
};

void BM_predictor_encode_text(benchmark::State &state) {
    const std::vector<bytes> payloads = text_payloads();
    encoder_tables tables;
    predictor_state ps{};
    ps.table = tables.table;
    ps.backup = tables.backup;
    std::vector<uint8_t> out(2 * FRAME_MAX);
    size_t next = 0;
    totals t;
    for (auto _ : state) {
        const bytes &p = payloads[next];
        next = (next + 1) % payloads.size();
        ps.reset = 1;
        uint32_t len = 0;
        if (!predictor_encode(&ps, p.data(), uint32_t(p.size()), out.data(), FRAME_MAX, &len)) {
            state.SkipWithError("text payload not coded");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        t.in += int64_t(p.size());
        t.out += len;
    }
    report(state, t);
}

void BM_predictor_decode_text(benchmark::State &state) {
    const std::vector<bytes> payloads = text_payloads();
    std::vector<bytes> coded;
    encoder_tables tables;
    predictor_state ps{};
    ps.table = tables.table;
    ps.backup = tables.backup;
    for (const bytes &p : payloads) {
        bytes out(2 * FRAME_MAX);
        uint32_t len = 0;
        ps.reset = 1;
        if (!predictor_encode(&ps, p.data(), uint32_t(p.size()), out.data(), FRAME_MAX, &len)) {
            state.SkipWithError("text payload not coded");
            return;
        }
        out.resize(len);
        coded.push_back(std::move(out));
    }
    predictor_dstate ds;
    std::vector<uint8_t> out(FRAME_MAX);
    size_t next = 0;
    totals t;
    for (auto _ : state) {
        const bytes &c = coded[next];
        byte_reader in{c.data(), uint32_t(c.size()), 0};
        predictor_dstate_reset(&ds);
        const uint32_t n = uint32_t(payloads[next].size());
        if (!predictor_decode(&ds, &in, out.data(), n)) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        t.in += n;
        t.out += int64_t(c.size());
        next = (next + 1) % coded.size();
    }
    report(state, t);
}

// What deciding HC_NOCSUM costs: one TCP or UDP checksum over each packet under 200 bytes of
// the small-packet mix, per packet of the mix (to set beside header mode's time per packet).
void BM_nocsum_check_small_mix(benchmark::State &state) {
    const std::vector<bytes> &packets = packets_of(SMALL_MIX);
    size_t next = 0;
    totals t;
    for (auto _ : state) {
        const bytes &p = packets[next];
        next = (next + 1) % packets.size();
        if (p.size() < 200)
            benchmark::DoNotOptimize(transport_checksum(p.data(), uint32_t(p.size())));
        t.packets += 1;
        t.in += int64_t(p.size());
    }
    report(state, t);
}

void set_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"set"});
    for (int s = 0; s < SET_COUNT; ++s) b->Arg(s);
}

void mode_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"set", "mode"});
    for (int s = 0; s < SET_COUNT; ++s)
        for (int m : {COMPR_NONE, COMPR_HDR, COMPR_HDR_DATA}) b->Args({s, m});
}

}  // namespace

// LZ4 first, so that the codec's x_lz4 counters use the rate measured just before.
BENCHMARK(BM_lz4)->Apply(set_args);
BENCHMARK(BM_memcpy)->Apply(set_args);
BENCHMARK(BM_compress)->Apply(mode_args);
BENCHMARK(BM_predictor_encode_text);
BENCHMARK(BM_predictor_decode_text);
BENCHMARK(BM_nocsum_check_small_mix);
