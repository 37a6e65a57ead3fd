// SPDX-License-Identifier: BSD-3-Clause
#include "tools/stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "codec/ip_frame.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "tools/common/json_text.hpp"
#include "tools/common/plural.hpp"
#include "tools/common/printable.hpp"
#include "tools/framer.hpp"
#include "tools/progress.hpp"
#include "tools/receive_session.hpp"
#include "tools/refusal.hpp"
#include "tools/version.hpp"

namespace {

constexpr uint32_t SLL_HEADER = 16, SLL2_HEADER = 20;

struct field {
    size_t begin, end;
    const char *reason;
};

// The fields the receiver rebuilds rather than carries, for this packet: none of an IPv6
// packet, which is carried whole.
std::vector<field> rebuilt_fields(std::span<const uint8_t> ip) {
    if (ip.empty() || ip_version(ip.data()) != 4) return {};
    std::vector<field> f{{IP_OFF_CSUM, IP_OFF_CSUM + 2, "IPv4 checksum recomputed"}};
    const size_t ihl = ip_header_len(ip.data());
    const uint8_t proto = ip.size() > IP_OFF_PROTO ? ip[IP_OFF_PROTO] : 0;
    if (proto == IPPROTO_TCP_NUM && ip.size() >= ihl + TCP_BASE_HDR) {
        f.push_back({ihl + TCP_OFF_CSUM, ihl + TCP_OFF_CSUM + 2, "TCP checksum recomputed"});
        const uint8_t flags = ip[ihl + TCP_OFF_FLAGS + 1];
        if (!(flags & TCP_FLAG_ACK))
            f.push_back(
                {ihl + TCP_OFF_ACK, ihl + TCP_OFF_ACK + 4, "acknowledgement without ACK zeroed"});
        if (!(flags & TCP_FLAG_URG))
            f.push_back(
                {ihl + TCP_OFF_URG, ihl + TCP_OFF_URG + 2, "urgent pointer without URG zeroed"});
    } else if (proto == IPPROTO_UDP_NUM && ip.size() >= ihl + UDP_HDR) {
        f.push_back({ihl + UDP_OFF_CSUM, ihl + UDP_OFF_CSUM + 2, "UDP checksum recomputed"});
    }
    return f;
}

// Histogram buckets: values below 128 have one each; above, each power of two has 128.
constexpr unsigned SUB_BITS = 7;
constexpr uint64_t SUB_COUNT = uint64_t(1) << SUB_BITS;

size_t bucket_of(uint64_t v) {
    if (v < SUB_COUNT) return size_t(v);
    const unsigned shift = unsigned(std::bit_width(v)) - SUB_BITS - 1;
    return size_t(SUB_COUNT + shift * SUB_COUNT + ((v >> shift) - SUB_COUNT));
}
uint64_t bucket_top(size_t b) {
    if (b < SUB_COUNT) return b;
    const uint64_t shift = (b - SUB_COUNT) / SUB_COUNT;
    const uint64_t mantissa = SUB_COUNT + (b - SUB_COUNT) % SUB_COUNT;
    return ((mantissa + 1) << shift) - 1;
}

// The record's length as an Ethernet frame: the link header made a 14-byte Ethernet one.
uint64_t ethernet_length(link_type link, uint32_t orig_len) {
    auto swap_header = [orig_len](uint32_t link_header) -> uint64_t {
        return orig_len < link_header ? ETH_HLEN : uint64_t(orig_len) - link_header + ETH_HLEN;
    };
    switch (link) {
        case link_type::ethernet:
            return orig_len;
        case link_type::raw_ipv4:
            return swap_header(0);
        case link_type::cooked_v1:
            return swap_header(SLL_HEADER);
        case link_type::cooked_v2:
            return swap_header(SLL2_HEADER);
    }
    return orig_len;
}

// The IP packet as a receiver sees it: up to the length its header gives, without the
// Ethernet padding a capture may hold after it.
std::span<const uint8_t> ip_packet(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return bytes;
    if (ip_version(bytes.data()) == 6) {
        uint32_t len = 0;
        if (get_ip_packet_len(bytes.data(), uint32_t(bytes.size()), &len) != ip_len_status::ok)
            return bytes;
        return bytes.first(len);
    }
    if (bytes.size() < IP_MIN_LEN) return bytes;
    return bytes.first(std::min<size_t>(bytes.size(), load_be16(bytes.data() + IP_OFF_TOTLEN)));
}

// What every run is told about the record being pushed, found once for all of them.
struct current_record {
    int64_t ts = 0;
    uint32_t packet_orig_len = 0;             // the packet's original length after the link header
    std::optional<carried_checksum> carried;  // worked out when a header-mode run takes it
    carried_checksum checksum(std::span<const uint8_t> packet) {
        if (!carried) carried = why_checksum_carried(packet);
        return *carried;
    }
};

// The packets of one open frame, copied one after another into one buffer that is reused.
struct pending_frame {
    struct packet {
        uint32_t offset, length;
        int64_t ts;
    };
    std::vector<uint8_t> bytes;
    std::vector<packet> packets;
    void clear() {
        bytes.clear();
        packets.clear();
    }
};

// One run's framing, fed record by record; each closed frame goes at once through the receive
// module (one decode) and its packets are compared with the ones the framer put into it.
class mode_run final : public framer_output {
  public:
    mode_run(const run_spec &run, const frame_settings &settings, const capture_reader &reader,
             receive_session &receiver, current_record &current, uint32_t overhead)
        : link_(reader.link()),
          ticks_ns_(reader.precision() == ts_precision::nano ? 1 : 1000),
          overhead_(overhead),
          receiver_(receiver),
          current_(current),
          framer_(
              make_framer_config(with_run(settings, run), reader.precision()),
              [run](uint8_t v) { return make_codec_builder(run.mode, run.max_size, v); }, *this),
          on_delivered_([this](std::span<const uint8_t> delivered) { compare(delivered); }) {
        figures_.run = run;
    }

    void push(const framer_record &r) { framer_.push(r); }
    mode_figures finish() {
        framer_.finish();
        return std::move(figures_);
    }

    void frame(int64_t ts, std::span<const uint8_t> frame, uint32_t packets) override {
        ++figures_.frames;
        figures_.aggregated += packets;
        figures_.largest = std::max(figures_.largest, packets);
        count_out(frame.size());
        round_trip_of(ts, frame, packets);
    }
    void pass_through(const framer_record &r) override {
        ++figures_.not_aggregated;
        count_out(ethernet_length(link_, r.record.orig_len));
        refusal why = r.pair ? why_refused(r.packet, current_.packet_orig_len, figures_.run.mode,
                                           figures_.run.max_size)
                             : why_not_candidate(link_, r.record.bytes, r.record.orig_len);
        ++figures_.not_aggregated_why[size_t(why)];
    }
    void accepted(const address_pair &pair, std::span<const uint8_t> packet) override {
        auto ip = ip_packet(packet);
        if (pair.ip_version == 6) ++figures_.aggregated_ipv6;
        // IPv6 goes in 0x88B5 frames whole, in every mode: only IPv4 records leave out checksums.
        if (figures_.run.mode != frame_mode::plain && pair.ip_version == 4) {
            carried_checksum c = current_.checksum(ip);
            if (c != carried_checksum::none) {
                ++figures_.checksum_carried;
                ++figures_.checksum_carried_why[size_t(c)];
            }
        }
        auto [it, added] = pending_.try_emplace(pair);
        if (added) it->second = take_spare();
        pending_frame &p = *it->second;
        p.packets.push_back({uint32_t(p.bytes.size()), uint32_t(ip.size()), current_.ts});
        p.bytes.insert(p.bytes.end(), ip.begin(), ip.end());
    }

  private:
    static frame_settings with_run(frame_settings s, const run_spec &run) {
        s.mode = run.mode;
        s.window_us = run.window_us;
        s.max_size = run.max_size;
        return s;
    }
    void count_out(uint64_t len) {
        figures_.bytes_out += len;
        figures_.wire_out += wire_bytes(len, overhead_);
    }
    std::unique_ptr<pending_frame> take_spare() {
        if (spare_.empty()) return std::make_unique<pending_frame>();
        auto p = std::move(spare_.back());
        spare_.pop_back();
        return p;
    }

    void round_trip_of(int64_t ts, std::span<const uint8_t> frame, uint32_t packets) {
        auto layout = ethernet_tags(frame);
        if (!layout) return;  // cannot happen: the framer built the frame
        address_pair pair;
        std::copy_n(frame.begin(), 6, pair.dst.begin());
        std::copy_n(frame.begin() + 6, 6, pair.src.begin());
        pair.tags = layout->tags;
        const uint32_t type_at = layout->type_at;
        if (load_be16(frame.data() + type_at) == ETH_P_AGGREGATE_EXT) pair.ip_version = 6;
        auto it = pending_.find(pair);
        if (it == pending_.end()) return;  // cannot happen: the framer told us of each packet
        checking_ = it->second.get();
        compared_ = 0;
        expected_ = std::min<size_t>(packets, checking_->packets.size());
        receiver_.deliver(without_tags(frame, *layout, untagged_), on_delivered_);
        figures_.trip.lost += expected_ - compared_;
        for (size_t i = 0; i < expected_; ++i) {
            int64_t waited = ts - checking_->packets[i].ts;
            figures_.delay.add(waited > 0 ? uint64_t(waited) * ticks_ns_ : 0);
        }
        checking_->clear();
        spare_.push_back(std::move(it->second));
        pending_.erase(it);
        checking_ = nullptr;
    }

    void compare(std::span<const uint8_t> delivered) {
        if (checking_ == nullptr || compared_ == expected_) return;  // not one of ours
        const auto &p = checking_->packets[compared_++];
        std::span<const uint8_t> original(checking_->bytes.data() + p.offset, p.length);
        auto rebuilt = delivered.subspan(ETH_HLEN);
        if (rebuilt.size() == original.size() &&
            std::memcmp(rebuilt.data(), original.data(), original.size()) == 0) {
            ++figures_.trip.identical;
            return;
        }
        ++figures_.trip.differing;
        ++figures_.trip.why[difference_reason(original, rebuilt)];
    }

    link_type link_;
    uint64_t ticks_ns_;
    uint32_t overhead_;
    receive_session &receiver_;
    current_record &current_;
    framer framer_;
    receive_session::deliver_fn on_delivered_;
    mode_figures figures_;
    // The packets of the open frames by pair; each frame's buffers go back to spare_ once it
    // is compared, so memory follows the frames open at once, not the capture.
    std::unordered_map<address_pair, std::unique_ptr<pending_frame>, address_pair_hash> pending_;
    std::vector<std::unique_ptr<pending_frame>> spare_;
    pending_frame *checking_ = nullptr;  // the frame being received
    std::vector<uint8_t> untagged_;      // a tagged frame as the receive module takes it
    size_t compared_ = 0, expected_ = 0;
};

double saving(const stats_report &r, const mode_figures &m) {
    return r.wire_in == 0 ? 0.0 : 1.0 - double(m.wire_out) / double(r.wire_in);
}
double mean_per_frame(const mode_figures &m) {
    return m.frames == 0 ? 0.0 : double(m.aggregated) / double(m.frames);
}
double us(double ns) {
    return ns / 1000.0;
}
double p99_us(const mode_figures &m) {
    return us(double(m.delay.percentile_ns(0.99)));
}

using ull = unsigned long long;

// A count by reason, as shown: a stable key for --json and a sentence for the table.
struct reason_count {
    std::string key, text;
    uint64_t n;
};
using reasons = std::vector<reason_count>;

template <size_t N, typename E>
reasons counted(const std::array<uint64_t, N> &counts, const char *(*key)(E),
                const char *(*text)(E)) {
    reasons out;
    for (size_t i = 0; i < N; ++i)
        if (counts[i]) out.push_back({key(E(i)), text(E(i)), counts[i]});
    return out;
}
reasons not_aggregated_reasons(const mode_figures &m) {
    return counted(m.not_aggregated_why, refusal_key, refusal_text);
}
reasons checksum_carried_reasons(const mode_figures &m) {
    return counted(m.checksum_carried_why, carried_checksum_key, carried_checksum_text);
}
// The differences are described by the fields they touch; the description is the key.
reasons difference_reasons(const mode_figures &m) {
    reasons out;
    for (const auto &[why, n] : m.trip.why) out.push_back({why, why, n});
    return out;
}

void print_reasons(FILE *out, const char *what, const stats_report &r,
                   reasons (*reasons_of)(const mode_figures &)) {
    bool header = false;
    for (const auto &m : r.modes)
        for (const auto &c : reasons_of(m)) {
            if (!header) std::fprintf(out, "\n%s:\n", what);
            header = true;
            std::fprintf(out, "  %-12s %8llu  %s\n", mode_name(m.run.mode), ull(c.n),
                         c.text.c_str());
        }
}

json_object json_reasons(const reasons &rs) {
    json_object why = json_object::object();
    for (const auto &c : rs) why[c.key] = c.n;
    return why;
}

void print_sweep_table(const stats_report &r, FILE *out) {
    std::fprintf(out, "%9s %8s %-12s %8s %7s %9s %10s %10s %10s\n", "window us", "max size", "mode",
                 "frames", "saving", "pkt/frame", "delay mean", "delay p99", "delay max");
    for (const auto &m : r.modes)
        std::fprintf(out, "%9lld %8u %-12s %8llu %6.1f%% %9.2f %10.1f %10.1f %10.1f\n",
                     (long long)m.run.window_us, m.run.max_size, mode_name(m.run.mode),
                     ull(m.frames), 100.0 * saving(r, m), mean_per_frame(m), us(m.delay.mean_ns()),
                     p99_us(m), us(double(m.delay.max_ns())));
    std::fprintf(out, "(delays in microseconds, of the packets carried in frames)\n");
}

}  // namespace

void delay_histogram::add(uint64_t ns) {
    size_t b = bucket_of(ns);
    if (b >= buckets_.size()) buckets_.resize(b + 1);
    ++buckets_[b];
    ++count_;
    sum_ += ns;
    max_ = std::max(max_, ns);
}

uint64_t delay_histogram::percentile_ns(double q) const {
    if (count_ == 0) return 0;
    const auto rank = uint64_t(std::ceil(q * double(count_)));
    uint64_t seen = 0;
    for (size_t b = 0; b < buckets_.size(); ++b) {
        seen += buckets_[b];
        if (seen >= rank && seen > 0) return std::min(bucket_top(b), max_);
    }
    return max_;
}

std::string difference_reason(std::span<const uint8_t> original, std::span<const uint8_t> rebuilt) {
    if (original.size() != rebuilt.size()) return "length differs";
    if (std::equal(original.begin(), original.end(), rebuilt.begin())) return "";
    auto fields = rebuilt_fields(original);
    std::string why;
    for (size_t i = 0; i < original.size(); ++i) {
        if (original[i] == rebuilt[i]) continue;
        auto f = std::find_if(fields.begin(), fields.end(),
                              [i](const field &x) { return i >= x.begin && i < x.end; });
        if (f == fields.end()) return "other bytes";
        if (why.find(f->reason) == std::string::npos)
            why += (why.empty() ? "" : ", ") + std::string(f->reason);
    }
    return why;
}

std::vector<run_spec> runs_of(const std::vector<frame_mode> &modes, const frame_settings &s) {
    std::vector<run_spec> runs;
    for (frame_mode m : modes) runs.push_back({m, s.window_us, s.max_size});
    return runs;
}

std::vector<run_spec> sweep_runs(const std::vector<frame_mode> &modes,
                                 const std::vector<int64_t> &windows_us,
                                 const std::vector<uint32_t> &max_sizes) {
    std::vector<run_spec> runs;
    for (uint32_t size : max_sizes)
        for (int64_t w : windows_us)
            for (frame_mode m : modes) runs.push_back({m, w, size});
    return runs;
}

stats_report collect_stats(capture_reader &reader, const std::vector<run_spec> &runs,
                           const frame_settings &settings, uint32_t frame_overhead) {
    stats_report report;
    report.file = reader.path();
    report.frame_overhead = frame_overhead;
    receive_session receiver(std::nullopt);
    current_record current;
    std::vector<std::unique_ptr<mode_run>> running;
    for (const run_spec &run : runs)
        running.push_back(
            std::make_unique<mode_run>(run, settings, reader, receiver, current, frame_overhead));

    progress shown(reader);
    capture_record rec;
    while (reader.next(rec)) {
        framer_record r = make_framer_record(reader.link(), rec, settings.unaddressed);
        ++report.packets;
        report.bytes += rec.orig_len;
        report.wire_in += wire_bytes(ethernet_length(reader.link(), rec.orig_len), frame_overhead);
        current.ts = rec.ts;
        current.packet_orig_len = uint32_t(rec.orig_len - (rec.bytes.size() - r.packet.size()));
        current.carried.reset();
        for (auto &run : running) run->push(r);
        shown.tick();
    }
    for (auto &run : running) report.modes.push_back(run->finish());
    return report;
}

void print_stats_table(const stats_report &r, FILE *out) {
    std::fprintf(out, "%s: %s, %llu bytes, %llu bytes on the wire\n", printable(r.file).c_str(),
                 count_of(r.packets, "packet", "packets").c_str(), ull(r.bytes), ull(r.wire_in));
    std::fprintf(out, "(each frame padded to %llu bytes and %u bytes of overhead added)\n\n",
                 ull(MIN_FRAME), r.frame_overhead);
    if (r.sweep) {
        print_sweep_table(r, out);
        return;
    }
    if (!r.modes.empty())
        std::fprintf(out, "window %lld us, max size %u\n", (long long)r.modes[0].run.window_us,
                     r.modes[0].run.max_size);
    std::fprintf(out, "%-12s %8s %10s %10s %7s %9s %7s %14s %9s %9s %5s %10s %10s\n", "mode",
                 "frames", "bytes out", "wire out", "saving", "pkt/frame", "largest",
                 "not aggregated", "identical", "differing", "lost", "delay mean", "delay p99");
    for (const auto &m : r.modes)
        std::fprintf(out,
                     "%-12s %8llu %10llu %10llu %6.1f%% %9.2f %7u %14llu %9llu %9llu %5llu %10.1f "
                     "%10.1f\n",
                     mode_name(m.run.mode), ull(m.frames), ull(m.bytes_out), ull(m.wire_out),
                     100.0 * saving(r, m), mean_per_frame(m), m.largest, ull(m.not_aggregated),
                     ull(m.trip.identical), ull(m.trip.differing), ull(m.trip.lost),
                     us(m.delay.mean_ns()), p99_us(m));
    std::fprintf(out,
                 "(delays in microseconds: how long each packet carried waited for its "
                 "frame to close)\n");
    if (std::any_of(r.modes.begin(), r.modes.end(),
                    [](const mode_figures &m) { return m.aggregated_ipv6 > 0; })) {
        std::fprintf(out, "\nIPv6 packets carried, in 0x88B5 frames beside the IPv4 ones:\n");
        for (const auto &m : r.modes)
            std::fprintf(out, "  %-12s %8llu\n", mode_name(m.run.mode), ull(m.aggregated_ipv6));
    }
    print_reasons(out, "not aggregated, and why", r, not_aggregated_reasons);
    print_reasons(out, "carried with their TCP/UDP checksum (2 bytes more per record), and why", r,
                  checksum_carried_reasons);
    print_reasons(out, "differing after the round trip", r, difference_reasons);
}

void print_stats_json(const stats_report &r, FILE *out) {
    json_object modes = json_object::array();
    for (const auto &m : r.modes) {
        json_object mode;
        mode["mode"] = mode_name(m.run.mode);
        mode["window_us"] = m.run.window_us;
        mode["max_size"] = m.run.max_size;
        mode["frames"] = m.frames;
        mode["bytes_out"] = m.bytes_out;
        mode["wire_bytes_out"] = m.wire_out;
        mode["saving"] = json_rounded(saving(r, m), 4);
        mode["packets_per_frame"] = {{"mean", json_rounded(mean_per_frame(m), 3)},
                                     {"largest", m.largest}};
        mode["delay_us"] = {{"mean", json_rounded(us(m.delay.mean_ns()), 3)},
                            {"p99", json_rounded(p99_us(m), 3)},
                            {"max", json_rounded(us(double(m.delay.max_ns())), 3)}};
        mode["ipv6_aggregated"] = m.aggregated_ipv6;
        mode["not_aggregated"] = {{"count", m.not_aggregated},
                                  {"why", json_reasons(not_aggregated_reasons(m))}};
        mode["checksum_carried"] = {{"count", m.checksum_carried},
                                    {"why", json_reasons(checksum_carried_reasons(m))}};
        mode["round_trip"] = {{"identical", m.trip.identical},
                              {"differing", m.trip.differing},
                              {"lost", m.trip.lost},
                              {"why", json_reasons(difference_reasons(m))}};
        modes.push_back(std::move(mode));
    }
    json_object report;
    report["version"] = aggr_version_string();
    report["file"] = r.file;
    report["packets"] = r.packets;
    report["bytes"] = r.bytes;
    report["wire_bytes"] = r.wire_in;
    report["frame_overhead"] = r.frame_overhead;
    report["min_frame"] = MIN_FRAME;
    report[r.sweep ? "sweep" : "modes"] = std::move(modes);
    std::fprintf(out, "%s\n", json_text(report).c_str());
}
