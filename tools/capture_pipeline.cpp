// SPDX-License-Identifier: BSD-3-Clause
#include "tools/capture_pipeline.hpp"

#include <algorithm>
#include <array>

#include "codec/ip_frame.hpp"
#include "codec/record.hpp"
#include "receive/counters.hpp"

namespace {

bool is_aggregate_type(std::span<const uint8_t> frame, uint32_t type_at) {
    return ::is_aggregate_type(load_be16(frame.data() + type_at));
}

}  // namespace

bool is_aggregate_type(uint16_t type) {
    return type == ETH_P_AGGREGATE || type == ETH_P_AGGREGATE_COMPRESSED ||
           type == ETH_P_AGGREGATE_EXT;
}

bool holds_aggregate(std::span<const uint8_t> frame) {
    auto layout = ethernet_tags(frame);
    return layout && is_aggregate_type(frame, layout->type_at);
}

compress_output::compress_output(record_sink &sink, const address_pair &unaddressed) : sink_(sink) {
    std::copy(unaddressed.dst.begin(), unaddressed.dst.end(), header_.begin());
    std::copy(unaddressed.src.begin(), unaddressed.src.end(), header_.begin() + 6);
}

void compress_output::frame(int64_t ts, std::span<const uint8_t> frame, uint32_t packets) {
    sink_.write(ts, frame, {}, uint32_t(frame.size()));
    ++frames;
    aggregated += packets;
}

void compress_output::pass_through(const framer_record &r) {
    ++passed;
    if (r.record.link == link_type::ethernet) {
        sink_.write(r.record.ts, r.record.bytes, {}, r.record.orig_len);
        return;
    }
    header_[12] = uint8_t(r.ethertype >> 8);
    header_[13] = uint8_t(r.ethertype);
    auto body = r.record.bytes.subspan(r.payload);
    uint64_t orig = r.record.orig_len >= r.payload
                        ? uint64_t(r.record.orig_len) - r.payload + ETHERNET_HEADER
                        : ETHERNET_HEADER + body.size();
    sink_.write(r.record.ts, header_, body, uint32_t(std::min<uint64_t>(orig, UINT32_MAX)));
}

decompress_run::decompress_run(record_sink &sink, const std::optional<mac_address> &host)
    : sink_(sink), receiver_(host) {}

// Frames the receive module refused whole: not from an Ethernet device, not for this host.
static uint64_t refused_frames(const deagr_counters &c) {
    return c.not_ether + c.not_for_host;
}

void decompress_run::push(const capture_record &rec) {
    auto layout = ethernet_tags(rec.bytes);
    if (!layout || !is_aggregate_type(rec.bytes, layout->type_at)) {
        sink_.write(rec.ts, rec.bytes, {}, rec.orig_len);
        return;
    }
    ++frames;
    const bool cut = rec.bytes.size() < rec.orig_len;
    cut_frames += cut ? 1 : 0;
    std::span<const uint8_t> untagged = rec.bytes;
    const vlan_tags &tags = layout->tags;
    if (tags.size > 0) {
        untagged_.assign(rec.bytes.begin(), rec.bytes.begin() + 12);
        untagged_.insert(untagged_.end(), rec.bytes.begin() + layout->type_at, rec.bytes.end());
        untagged = untagged_;
    }
    const int64_t ts = rec.ts;
    const uint64_t refused_before = refused_frames(deagr_get_counters());
    auto got = receiver_.receive(untagged, [&](std::span<const uint8_t> packet) {
        std::array<uint8_t, 12 + sizeof tags.bytes> head;
        std::copy_n(packet.begin(), 12, head.begin());
        std::copy_n(tags.bytes.begin(), tags.size, head.begin() + 12);
        sink_.write(ts, std::span<const uint8_t>(head.data(), 12 + tags.size), packet.subspan(12),
                    uint32_t(packet.size() + tags.size));
    });
    delivered += got.delivered;
    // A frame the module refused as a whole is counted by its reason, not as ended early.
    const bool refused = refused_frames(deagr_get_counters()) != refused_before;
    // One that passed the source checks and held no packet for the module (a switch's loopback
    // frame of type 0x9000, a 0x88B5 frame of another experiment) is someone else's frame of
    // our type: written as it was rather than lost.
    if (got.delivered == 0 && !refused) {
        sink_.write(rec.ts, rec.bytes, {}, rec.orig_len);
        ++held_no_packet;
        return;
    }
    early += got.ended_early && !cut && !refused ? 1 : 0;
}
