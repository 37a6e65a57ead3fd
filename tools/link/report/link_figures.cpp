// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/report/link_figures.hpp"

#include <cinttypes>

double sojourn_mean_us(const link_figures &f) {
    const uint64_t n = f.sojourn_packets.load(std::memory_order_relaxed);
    return n == 0 ? 0.0 : double(f.sojourn_ns.load(std::memory_order_relaxed)) / double(n) / 1000;
}

uint64_t sojourn_p99_us(const link_figures &f) {
    uint64_t counts[SOJOURN_BUCKETS];
    for (unsigned b = 0; b < SOJOURN_BUCKETS; ++b)
        counts[b] = f.sojourn[b].load(std::memory_order_relaxed);
    return sojourn_percentile_us(counts, 0.99);
}

void print_link_figures(const link_figures &f, const deagr_counters &c, std::FILE *out) {
    auto v = [](const link_figures::counter &n) { return n.load(std::memory_order_relaxed); };
    std::fprintf(out,
                 "aggr link: sent %" PRIu64 " frames (%" PRIu64 " alone in plain frames), %" PRIu64
                 " packets\n",
                 v(f.frames_sent), v(f.plain_frames_refused), v(f.packets_sent));
    std::fprintf(out,
                 "aggr link: received %" PRIu64 " frames (%" PRIu64
                 " delivered no packet), %" PRIu64 " packets\n",
                 v(f.frames_received), v(f.frames_without_packet), v(f.packets_received));
    std::fprintf(out,
                 "aggr link: beside IPv4: sent %" PRIu64 " IPv6 packets and %" PRIu64
                 " frames of other types; received %" PRIu64
                 " frames of type 0x88B5, which gave %" PRIu64 " IPv6 packets and %" PRIu64
                 " frames of other types\n",
                 v(f.ipv6_packets_sent), v(f.other_frames_sent), c.ext_frames, c.ipv6_delivered,
                 c.other_frames_delivered);
    std::fprintf(out,
                 "aggr link: offloads: %" PRIu64 " super-packets read, cut into %" PRIu64
                 " segments; %" PRIu64 " written, coalesced from %" PRIu64 " segments\n",
                 v(f.super_packets_read), v(f.segments_cut), v(f.super_packets_written),
                 v(f.segments_coalesced));
    // The two byte counts are read apart, so while traffic flows the difference may be off by
    // a packet; at exit it is exact.
    uint64_t in = v(f.packet_bytes_sent), out_bytes = v(f.record_bytes_sent);
    std::fprintf(out, "aggr link: bytes saved %" PRId64 " of %" PRIu64 " packet bytes sent\n",
                 int64_t(in) - int64_t(out_bytes), in);
    uint64_t frames = v(f.frames_sent);
    std::fprintf(out,
                 "aggr link: packets per frame %.2f, device busy %" PRIu64
                 " times, device queue %" PRIu64 " bytes\n",
                 frames ? double(v(f.packets_sent)) / double(frames) : 0.0, v(f.device_busy),
                 v(f.device_queue_bytes));
    const uint64_t idle_frames = v(f.frames_sent_idle), idle_packets = v(f.packets_sent_idle);
    const uint64_t busy_frames = frames > idle_frames ? frames - idle_frames : 0;
    const uint64_t busy_packets =
        v(f.packets_sent) > idle_packets ? v(f.packets_sent) - idle_packets : 0;
    std::fprintf(out,
                 "aggr link: hold: packets per frame %.2f with the device idle (%" PRIu64
                 " frames), %.2f busy (%" PRIu64 " frames), last adaptive hold %" PRIu64 " us\n",
                 idle_frames ? double(idle_packets) / double(idle_frames) : 0.0, idle_frames,
                 busy_frames ? double(busy_packets) / double(busy_frames) : 0.0, busy_frames,
                 v(f.adaptive_hold_ns) / 1000);
    std::fprintf(out,
                 "aggr link: queue: %" PRIu64 " packets waited %.0f us on average, %" PRIu64
                 " us at p99\n",
                 v(f.sojourn_packets), sojourn_mean_us(f), sojourn_p99_us(f));
    std::fprintf(
        out,
        "aggr link: records rejected %" PRIu64 " (not Ethernet %" PRIu64
        ", not for this host %" PRIu64 ", bogus length %" PRIu64 ", no buffer %" PRIu64
        ", undecodable %" PRIu64 ")\n",
        c.not_ether + c.not_for_host + c.bogus_length + c.alloc_failures + c.decode_failures,
        c.not_ether, c.not_for_host, c.bogus_length, c.alloc_failures, c.decode_failures);
    const uint64_t ext_frames_refused =
        c.ext_too_short + c.ext_unknown_kind + c.ext_reserved_set + c.ext_forbidden_type;
    const uint64_t ext_walks_stopped =
        c.ext_bad_version + c.ext_short_length + c.ext_jumbogram + c.ext_past_end;
    std::fprintf(out,
                 "aggr link: 0x88B5 frames refused %" PRIu64 " (too short %" PRIu64
                 ", unknown kind %" PRIu64 ", reserved byte set %" PRIu64
                 ", type not carried %" PRIu64 "), walks stopped %" PRIu64 " (bad version %" PRIu64
                 ", length below the header %" PRIu64 ", jumbogram %" PRIu64
                 ", length past the end %" PRIu64 ")\n",
                 ext_frames_refused, c.ext_too_short, c.ext_unknown_kind, c.ext_reserved_set,
                 c.ext_forbidden_type, ext_walks_stopped, c.ext_bad_version, c.ext_short_length,
                 c.ext_jumbogram, c.ext_past_end);
    uint64_t total = v(f.drop_not_ipv4) + v(f.drop_not_carried) + v(f.drop_malformed) +
                     v(f.drop_send_failed) + v(f.drop_no_buffer) + v(f.drop_tap_write) +
                     v(f.drop_tap_read) + v(f.drop_frame_oversize) + v(f.drop_not_from_peer) +
                     v(f.drop_tap_queue) + v(f.drop_device_queue) + v(f.drop_queue_sojourn) +
                     v(f.drop_queue_full) + v(f.drop_no_such_peer);
    std::fprintf(out,
                 "aggr link: dropped %" PRIu64 " (not IPv4 %" PRIu64 ", type not carried %" PRIu64
                 ", malformed %" PRIu64 ", send failed %" PRIu64 ", no buffer %" PRIu64
                 ", tap write failed %" PRIu64 ", oversize frames %" PRIu64
                 ", not from a peer %" PRIu64 ", no such peer %" PRIu64 ", bad tap reads %" PRIu64
                 ", tap queue %" PRIu64 ", device queue %" PRIu64 ", waited too long %" PRIu64
                 ", queue full %" PRIu64 "), and %" PRIu64 " frames in the receive sockets\n",
                 total, v(f.drop_not_ipv4), v(f.drop_not_carried), v(f.drop_malformed),
                 v(f.drop_send_failed), v(f.drop_no_buffer), v(f.drop_tap_write),
                 v(f.drop_frame_oversize), v(f.drop_not_from_peer), v(f.drop_no_such_peer),
                 v(f.drop_tap_read), v(f.drop_tap_queue), v(f.drop_device_queue),
                 v(f.drop_queue_sojourn), v(f.drop_queue_full), v(f.drop_rx_socket));
    std::fflush(out);
}
