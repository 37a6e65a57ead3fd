// SPDX-License-Identifier: BSD-3-Clause
// Property: `decompress` of `compress` gives back every record of a capture, in every mode:
// each IPv4 and IPv6 packet byte for byte and in order within its address pair and version
// (addresses and VLAN tags), every other record byte for byte and in order.
//
// Input: the bytes of a capture file (pcap or pcapng), read by the command's own reader; then
// the framer with the codec's compression contexts, and the receive module, as the commands
// use them. A file the reader refuses is no input. Nor is one that holds aggregate frames
// already: decompress would split those too.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "codec/ip_frame.hpp"
#include "platform/printk.hpp"
#include "tools/capture.hpp"
#include "tools/capture_pipeline.hpp"
#include "tools/codec_builder.hpp"
#include "tools/framer.hpp"

using namespace aggr::platform;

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
const address_pair UNADDRESSED{{2, 0, 0, 0, 0, 2}, {2, 0, 0, 0, 0, 1}, {}};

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

struct split_records {
    // IP packets by addresses, tags and version: the framer keeps each pair's packets of one
    // version in order, while those of the two versions may pass each other.
    std::map<bytes, std::vector<bytes>> pairs;
    std::vector<bytes> others;
};

// The packet up to the length its own header gives, where that fits: Ethernet padding after a
// short packet does not come back.
void trim_to_header_length(bytes &packet, uint16_t ethertype) {
    size_t total = 0;
    if (ethertype == ETH_TYPE_IPV4 && packet.size() >= 4) {
        total = load_be16(packet.data() + IP_OFF_TOTLEN);
        if (total < 20) return;
    } else if (ethertype == ETH_TYPE_IPV6 && packet.size() >= 6) {
        const size_t payload = load_be16(packet.data() + IPV6_OFF_PAYLOAD_LEN);
        if (payload == 0) return;
        total = 40 + payload;
    } else {
        return;
    }
    if (total <= packet.size()) packet.resize(total);
}

split_records split(const std::vector<owned_record> &records) {
    split_records s;
    for (const auto &r : records) {
        bytes f = ethernet_form(r);
        link_view v = view_record(link_type::ethernet, f);
        if (v.ethertype != ETH_TYPE_IPV4 && v.ethertype != ETH_TYPE_IPV6) {
            s.others.push_back(std::move(f));
            continue;
        }
        bytes packet(f.begin() + v.payload, f.end());
        trim_to_header_length(packet, v.ethertype);
        bytes key(f.begin(), f.begin() + 12);
        key.insert(key.end(), v.tags.view().begin(), v.tags.view().end());
        key.push_back(uint8_t(v.ethertype >> 8));
        key.push_back(uint8_t(v.ethertype));
        s.pairs[key].push_back(std::move(packet));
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
        [mode](uint8_t v) { return make_codec_builder(mode, 1500, v); }, out);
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
        std::vector<owned_record> back = decompress(compress(in, mode), mode);
        if (back.size() != in.size()) fail("records lost or added", mode);
        split_records a = split(in), b = split(back);
        if (a.others != b.others) fail("a record that is no IP packet changed or moved", mode);
        if (a.pairs != b.pairs)
            fail("an IP packet lost, changed or out of order in its pair", mode);
    }
    return 0;
}
