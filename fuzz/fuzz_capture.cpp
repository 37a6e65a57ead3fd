// SPDX-License-Identifier: BSD-3-Clause
// Property: `decompress` of `compress` gives back every record of a capture, in every mode:
// each IPv4 packet byte for byte and in order within its address pair (addresses and VLAN
// tags), every other record byte for byte and in order.
//
// Input: the bytes of a capture file (pcap or pcapng), read by the command's own reader; then
// the framer with the codec's compression contexts, and the receive module, as the commands
// use them. A file the reader refuses is no input. Nor is one that holds aggregate frames
// already: decompress would split those too.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/printk.hpp"
#include "tools/capture.hpp"
#include "tools/capture_pipeline.hpp"
#include "tools/codec_builder.hpp"
#include "tools/framer.hpp"

namespace {

using bytes = std::vector<uint8_t>;

struct owned_record {
    int64_t ts;
    uint32_t orig_len;
    link_type link;
    bytes data;
    capture_record view() const { return {ts, orig_len, data, link}; }
};

constexpr size_t MAX_RECORDS = 4096;
constexpr uint8_t PROTO_TCP = 6, PROTO_UDP = 17;
constexpr uint8_t TCP_ACK = 0x10, TCP_URG = 0x20;
const address_pair UNADDRESSED{{2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 1}, {}};

// Fields the header modes still rebuild rather than carry, so that a packet whose field held
// another value comes back changed. Compared only outside these in those modes; empty this
// list once the compressor refuses such packets (or carries the fields) and every mode is
// byte for byte.
enum class rebuilt { ipv4_checksum, l4_checksum, udp_length, ack_without_ack, urgent_without_urg };
const std::vector<rebuilt> HEADER_MODES_REBUILD = {rebuilt::ipv4_checksum, rebuilt::l4_checksum,
                                                   rebuilt::udp_length, rebuilt::ack_without_ack,
                                                   rebuilt::urgent_without_urg};

[[noreturn]] void fail(const char *what, frame_mode mode) {
    std::fprintf(stderr, "fuzz_capture: %s mode: %s\n", mode_name(mode), what);
    std::abort();
}

class collect final : public record_sink {
  public:
    void write(int64_t ts, std::span<const uint8_t> head, std::span<const uint8_t> body,
               uint32_t orig_len) override {
        bytes b(head.begin(), head.end());
        b.insert(b.end(), body.begin(), body.end());
        out.push_back({ts, orig_len, link_type::ethernet, std::move(b)});
    }
    std::vector<owned_record> out;
};

// The record as an Ethernet frame, as compress writes one it does not aggregate.
bytes ethernet_form(const owned_record &r) {
    if (r.link == link_type::ethernet) return r.data;
    bytes f(UNADDRESSED.dst.begin(), UNADDRESSED.dst.end());
    f.insert(f.end(), UNADDRESSED.src.begin(), UNADDRESSED.src.end());
    link_view v = view_record(r.link, r.data);
    f.push_back(uint8_t(v.ethertype >> 8));
    f.push_back(uint8_t(v.ethertype));
    f.insert(f.end(), r.data.begin() + v.payload, r.data.end());
    return f;
}

void blank(bytes &p, size_t at, size_t n) {
    for (size_t i = at; i < at + n && i < p.size(); ++i) p[i] = 0;
}

// The packet with the fields `which` lists blanked.
bytes without_rebuilt(bytes p, const std::vector<rebuilt> &which) {
    if (p.size() < 20) return p;
    const size_t ihl = size_t(p[0] & 0x0f) * 4;
    const bool tcp = p[9] == PROTO_TCP && p.size() >= ihl + 20;
    const bool udp = p[9] == PROTO_UDP && p.size() >= ihl + 8;
    const uint8_t flags = tcp ? p[ihl + 13] : 0;
    for (rebuilt r : which) {
        if (r == rebuilt::ipv4_checksum) blank(p, 10, 2);
        if (r == rebuilt::l4_checksum && tcp) blank(p, ihl + 16, 2);
        if (r == rebuilt::l4_checksum && udp) blank(p, ihl + 6, 2);
        if (r == rebuilt::udp_length && udp) blank(p, ihl + 4, 2);
        if (r == rebuilt::ack_without_ack && tcp && !(flags & TCP_ACK)) blank(p, ihl + 8, 4);
        if (r == rebuilt::urgent_without_urg && tcp && !(flags & TCP_URG)) blank(p, ihl + 18, 2);
    }
    return p;
}

struct split_records {
    std::map<bytes, std::vector<bytes>> pairs;  // IPv4 packets by addresses and tags
    std::vector<bytes> others;
};

split_records split(const std::vector<owned_record> &records, const std::vector<rebuilt> &masked) {
    split_records s;
    for (const auto &r : records) {
        bytes f = ethernet_form(r);
        link_view v = view_record(link_type::ethernet, f);
        if (v.ethertype != ETH_TYPE_IPV4) {
            s.others.push_back(std::move(f));
            continue;
        }
        bytes packet(f.begin() + v.payload, f.end());
        if (packet.size() >= 4) {
            size_t total = size_t(packet[2] << 8 | packet[3]);
            if (total >= 20 && total <= packet.size()) packet.resize(total);
        }
        bytes key(f.begin(), f.begin() + 12);
        key.insert(key.end(), v.tags.view().begin(), v.tags.view().end());
        s.pairs[key].push_back(without_rebuilt(std::move(packet), masked));
    }
    return s;
}

std::vector<owned_record> compress(const std::vector<owned_record> &in, frame_mode mode) {
    collect sink;
    compress_output out(sink, UNADDRESSED);
    frame_settings settings;
    settings.mode = mode;
    framer f(
        make_framer_config(settings, ts_precision::micro),
        [mode] { return make_codec_builder(mode, 1500); }, out);
    for (const auto &r : in) f.push(make_framer_record(r.view(), UNADDRESSED));
    f.finish();
    return std::move(sink.out);
}

std::vector<owned_record> decompress(const std::vector<owned_record> &in, frame_mode mode) {
    collect sink;
    decompress_run run(sink, std::nullopt);
    for (const auto &r : in) run.push(r.view());
    if (run.early != 0 || run.cut_frames != 0) fail("a frame of ours ended early", mode);
    return std::move(sink.out);
}

bool read_capture(const uint8_t *data, size_t size, std::vector<owned_record> &out) {
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (f == nullptr) return false;
    bool ok = true;
    try {
        capture_reader reader(f, "input");
        capture_record rec;
        while (out.size() < MAX_RECORDS && reader.next(rec)) {
            out.push_back(
                {rec.ts, rec.orig_len, rec.link, bytes(rec.bytes.begin(), rec.bytes.end())});
            if (holds_aggregate(ethernet_form(out.back()))) ok = false;
        }
    } catch (const capture_error &) {
        ok = false;
    }
    std::fclose(f);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        printk_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    std::vector<owned_record> in;
    if (!read_capture(data, size, in)) return 0;
    for (frame_mode mode : {frame_mode::plain, frame_mode::header, frame_mode::header_data}) {
        const auto &masked =
            mode == frame_mode::plain ? std::vector<rebuilt>{} : HEADER_MODES_REBUILD;
        std::vector<owned_record> back = decompress(compress(in, mode), mode);
        if (back.size() != in.size()) fail("records lost or added", mode);
        split_records a = split(in, masked), b = split(back, masked);
        if (a.others != b.others) fail("a record that is no IPv4 packet changed or moved", mode);
        if (a.pairs != b.pairs)
            fail("an IPv4 packet lost, changed or out of order in its pair", mode);
    }
    return 0;
}
