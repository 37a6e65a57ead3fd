// SPDX-License-Identifier: BSD-3-Clause
// Send-side throughput, for each of three packet sets (the small-packet mix, MTU TCP with
// random payloads, MTU TCP with English text), against two anchors:
//
//   lz4     LZ4_compress_default, one call per frame, over the packets the header mode puts in
//           one frame, concatenated beforehand: what a user would otherwise run on the link.
//           Each call writes into a fresh buffer from alloc_skb, as the codec's frames are;
//   memcpy  the packets copied back to back into a fresh frame buffer from alloc_skb until the
//           next would not fit.
//
// An iteration is one pass over the set: every packet once through compress_packet in the mode
// measured (frames opened with reset_compress, filled until one refuses a packet, handed over
// and freed), then once through each anchor, each timed on its own. The ratios come from those
// paired passes, so the codec and its anchors always see the same machine.
//
// Counters: packets_per_s and bytes_per_s count the packets and packet bytes in; out_per_in is
// the frame bytes out over them (the compression ratio; 1 for a plain frame), lz4_out_per_in
// LZ4's; x_lz4 and x_memcpy are the codec's rate over the anchor's. In header-data mode
// rule_out_per_in is the same with every payload coded by the plain rule (coded in full, kept
// when shorter) and x_rule_bytes the codec's frame bytes over the rule's. checksum_pass is the pass
// that decides whether a small packet's TCP or UDP checksum may be left out, over the mix,
// paired with header mode: x_header_mode is the share of header mode's time it would take.
// predictor_encode and predictor_decode are the payload predictor alone on the English text.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench_packets.hpp"
#include "codec/codec.hpp"
#include "platform/ethernet.hpp"
#include "support/design_rule_coder.hpp"

using namespace aggr::platform;

namespace {

constexpr uint32_t FRAME_MAX = BENCH_FRAME_MAX;

// --- The codec --------------------------------------------------------------------------------

// One pass: the set's packets into as many frames as they fill. Returns the frame bytes.
int64_t run_codec(compress_ctx *ctx, const std::vector<bytes> &packets) {
    int64_t out = 0;
    size_t next = 0;
    while (next < packets.size()) {
        reset_compress(ctx);
        while (next < packets.size() &&
               compress_packet(ctx, packets[next].data(), uint32_t(packets[next].size())))
            ++next;
        if (get_pcount(ctx) == 0) ++next;  // refused even by an empty frame: passed over
        out += get_size(ctx);
        sk_buff *frame = get_compressed(ctx);
        benchmark::DoNotOptimize(frame->data);
        kfree_skb(frame);
    }
    return out;
}

// The frame bytes of the same pass with every payload coded by the plain rule (coded in full,
// kept when shorter): what header-data's shortcuts are held to.
int64_t run_design_rule(const std::vector<bytes> &packets) {
    int64_t out = 0;
    design_rule_frame frame(FRAME_MAX);
    size_t next = 0;
    while (next < packets.size()) {
        frame.reset();
        while (next < packets.size() && frame.append(packets[next])) ++next;
        if (frame.packets() == 0) ++next;
        out += frame.size();
    }
    return out;
}

// --- The anchors ------------------------------------------------------------------------------

// The packets as the header mode groups them into frames, each group concatenated once outside
// the timed passes, so that LZ4 pays only for compressing.
std::vector<bytes> header_mode_frames(const std::vector<bytes> &packets) {
    std::vector<bytes> frames;
    compress_ctx ctx;
    init_compress(&ctx, COMPR_HDR, FRAME_MAX);
    size_t next = 0;
    while (next < packets.size()) {
        reset_compress(&ctx);
        bytes joined;
        while (next < packets.size() &&
               compress_packet(&ctx, packets[next].data(), uint32_t(packets[next].size()))) {
            joined.insert(joined.end(), packets[next].begin(), packets[next].end());
            ++next;
        }
        if (joined.empty()) ++next;
        if (!joined.empty()) frames.push_back(std::move(joined));
    }
    uninit_compress(&ctx);
    return frames;
}

int64_t run_lz4(const std::vector<bytes> &frames) {
    int64_t out = 0;
    for (const bytes &f : frames) {
        const int bound = LZ4_compressBound(int(f.size()));
        sk_buff *skb = alloc_skb(uint32_t(bound) + ETH_HLEN + 2, GFP_ATOMIC);
        out += LZ4_compress_default(reinterpret_cast<const char *>(f.data()),
                                    reinterpret_cast<char *>(skb->data + ETH_HLEN), int(f.size()),
                                    bound);
        benchmark::DoNotOptimize(skb->data);
        kfree_skb(skb);
    }
    return out;
}

void run_memcpy(const std::vector<bytes> &packets) {
    size_t next = 0;
    while (next < packets.size()) {
        sk_buff *skb = alloc_skb(FRAME_MAX + ETH_HLEN + 2, GFP_ATOMIC);
        uint8_t *frame = skb->data + ETH_HLEN;
        uint32_t used = 0;
        while (next < packets.size() && FRAME_MAX - used >= packets[next].size()) {
            std::memcpy(frame + used, packets[next].data(), packets[next].size());
            used += uint32_t(packets[next].size());
            ++next;
        }
        if (used == 0) ++next;
        benchmark::DoNotOptimize(skb->data);
        benchmark::ClobberMemory();
        kfree_skb(skb);
    }
}

// --- Benchmarks -------------------------------------------------------------------------------

// Arguments: packet set, mode.
void BM_compress(benchmark::State &state) {
    const auto set = packet_set(state.range(0));
    const std::vector<bytes> &packets = packets_of(set);
    const std::vector<bytes> frames = header_mode_frames(packets);
    compress_ctx ctx;
    if (!init_compress(&ctx, int(state.range(1)), FRAME_MAX)) {
        state.SkipWithError("init_compress failed");
        uninit_compress(&ctx);
        return;
    }
    double codec_s = 0, lz4_s = 0, memcpy_s = 0;
    int64_t out = 0, lz4_out = 0;
    for (auto _ : state) {
        const double s = timed([&] { out += run_codec(&ctx, packets); });
        state.SetIterationTime(s);
        codec_s += s;
        lz4_s += timed([&] { lz4_out += run_lz4(frames); });
        memcpy_s += timed([&] { run_memcpy(packets); });
    }
    uninit_compress(&ctx);
    const path_totals t = report_path_rates(state, packets, codec_s);
    state.counters["out_per_in"] = double(out) / double(t.bytes);
    if (state.range(1) == COMPR_HDR_DATA) {
        const double rule = double(run_design_rule(packets)) * double(state.iterations());
        state.counters["rule_out_per_in"] = rule / double(t.bytes);
        state.counters["x_rule_bytes"] = double(out) / rule;
    }
    state.counters["lz4_out_per_in"] = double(lz4_out) / double(t.bytes);
    state.counters["x_lz4"] = lz4_s / codec_s;
    state.counters["x_memcpy"] = memcpy_s / codec_s;
}

// The checksum pass of the compressor, one TCP or UDP checksum over each packet under 200 bytes
// (the ones whose checksum may be left out), paired with header mode over the same packets.
void BM_checksum_pass(benchmark::State &state) {
    const std::vector<bytes> &packets = packets_of(SMALL_MIX);
    compress_ctx ctx;
    init_compress(&ctx, COMPR_HDR, FRAME_MAX);
    double pass_s = 0, header_s = 0;
    for (auto _ : state) {
        const double s = timed([&] {
            for (const bytes &p : packets)
                if (p.size() < 200)
                    benchmark::DoNotOptimize(transport_checksum(p.data(), uint32_t(p.size())));
        });
        state.SetIterationTime(s);
        pass_s += s;
        header_s += timed([&] { run_codec(&ctx, packets); });
    }
    uninit_compress(&ctx);
    const int64_t n = int64_t(state.iterations()) * int64_t(packets.size());
    state.SetItemsProcessed(n);
    state.counters["packets_per_s"] = double(n) / pass_s;
    state.counters["x_header_mode"] = pass_s / header_s;
}

// The payloads of the MTU text set, each coded from a fresh state as in its own frame.
std::vector<bytes> text_payloads() {
    std::vector<bytes> out;
    for (const bytes &p : packets_of(MTU_TEXT)) {
        const uint32_t hl = header_length(p.data());
        out.emplace_back(p.begin() + hl, p.end());
    }
    return out;
}

struct encoder {
    uint8_t table[PREDICTOR_TABLE_SIZE];
    uint8_t backup[PREDICTOR_TABLE_SIZE];
    predictor_state ps{};
    encoder() {
        ps.table = table;
        ps.backup = backup;
    }
    bool code(const bytes &p, uint8_t *out, uint32_t *len) {
        ps.reset = 1;
        return predictor_encode(&ps, p.data(), uint32_t(p.size()), out, FRAME_MAX, len) != 0;
    }
};

void BM_predictor_encode(benchmark::State &state) {
    const std::vector<bytes> payloads = text_payloads();
    encoder e;
    std::vector<uint8_t> out(2 * FRAME_MAX);
    int64_t in = 0, coded = 0;
    for (auto _ : state) {
        for (const bytes &p : payloads) {
            uint32_t len = 0;
            if (!e.code(p, out.data(), &len)) {
                state.SkipWithError("text payload not coded");
                return;
            }
            benchmark::DoNotOptimize(out.data());
            in += int64_t(p.size());
            coded += len;
        }
    }
    state.SetBytesProcessed(in);
    state.counters["out_per_in"] = double(coded) / double(in);
}

void BM_predictor_decode(benchmark::State &state) {
    const std::vector<bytes> payloads = text_payloads();
    std::vector<bytes> coded;
    encoder e;
    for (const bytes &p : payloads) {
        bytes out(2 * FRAME_MAX);
        uint32_t len = 0;
        if (!e.code(p, out.data(), &len)) {
            state.SkipWithError("text payload not coded");
            return;
        }
        out.resize(len);
        coded.push_back(std::move(out));
    }
    predictor_dstate ds;
    std::vector<uint8_t> out(FRAME_MAX);
    int64_t n = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < coded.size(); ++i) {
            byte_reader in{coded[i].data(), uint32_t(coded[i].size()), 0};
            predictor_dstate_reset(&ds);
            if (!predictor_decode(&ds, &in, out.data(), uint32_t(payloads[i].size()))) {
                state.SkipWithError("decode failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
            n += int64_t(payloads[i].size());
        }
    }
    state.SetBytesProcessed(n);
}

void mode_args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"set", "mode"});
    for (int s = 0; s < SET_COUNT; ++s)
        for (int m : {COMPR_NONE, COMPR_HDR, COMPR_HDR_DATA}) b->Args({s, m});
}

}  // namespace

BENCHMARK(BM_compress)->Apply(mode_args)->UseManualTime();
BENCHMARK(BM_checksum_pass)->UseManualTime();
BENCHMARK(BM_predictor_encode);
BENCHMARK(BM_predictor_decode);
