// SPDX-License-Identifier: BSD-3-Clause
#include "tools/stats.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <tuple>

#include "tools/framer.hpp"
#include "tools/progress.hpp"
#include "tools/receive_session.hpp"

namespace {

constexpr uint32_t ETH_HEADER = 14;
constexpr uint8_t PROTO_TCP = 6, PROTO_UDP = 17;
constexpr uint8_t TCP_ACK = 0x10, TCP_URG = 0x20;

struct field {
    size_t begin, end;
    const char *reason;
};

// The fields the receiver rebuilds rather than carries, for this packet.
std::vector<field> rebuilt_fields(std::span<const uint8_t> ip) {
    std::vector<field> f{{10, 12, "IPv4 checksum recomputed"}};
    size_t ihl = size_t(ip[0] & 0x0f) * 4;
    if (ip[9] == PROTO_TCP && ip.size() >= ihl + 20) {
        f.push_back({ihl + 16, ihl + 18, "TCP checksum recomputed"});
        uint8_t flags = ip[ihl + 13];
        if (!(flags & TCP_ACK))
            f.push_back({ihl + 8, ihl + 12, "acknowledgement without ACK zeroed"});
        if (!(flags & TCP_URG))
            f.push_back({ihl + 18, ihl + 20, "urgent pointer without URG zeroed"});
    } else if (ip[9] == PROTO_UDP && ip.size() >= ihl + 8) {
        f.push_back({ihl + 6, ihl + 8, "UDP checksum recomputed"});
    }
    return f;
}

struct pair_order {
    bool operator()(const address_pair &a, const address_pair &b) const {
        return std::tie(a.dst, a.src) < std::tie(b.dst, b.src);
    }
};

// One mode's framing, fed record by record; each closed frame is decompressed at once and its
// packets compared with the originals that the framer put into it.
class mode_run final : public framer_output {
  public:
    mode_run(frame_mode mode, const frame_settings &settings, const capture_reader &reader,
             receive_session &receiver)
        : link_(reader.link()),
          receiver_(receiver),
          framer_(
              make_framer_config(with_mode(settings, mode), reader.precision()),
              [mode, &settings] { return make_codec_builder(mode, settings.max_size); }, *this) {
        figures_.mode = mode;
    }

    void push(const framer_record &r) { framer_.push(r); }
    mode_figures finish() {
        framer_.finish();
        return figures_;
    }

    void frame(int64_t, std::span<const uint8_t> frame, uint32_t packets) override {
        ++figures_.frames;
        figures_.aggregated += packets;
        figures_.largest = std::max(figures_.largest, packets);
        count_out(frame.size());
        compare_round_trip(frame, packets);
    }
    void pass_through(const framer_record &r) override {
        if (link_ != link_type::ethernet) {
            ++figures_.skipped;
            return;
        }
        ++figures_.passed;
        count_out(r.record.orig_len);
    }
    void accepted(const address_pair &pair, std::span<const uint8_t> packet) override {
        pending_[pair].emplace_back(packet.begin(), packet.end());
    }

  private:
    static frame_settings with_mode(frame_settings s, frame_mode mode) {
        s.mode = mode;
        return s;
    }
    void count_out(uint64_t len) {
        figures_.bytes_out += len;
        figures_.wire_out += wire_bytes(len);
    }

    void compare_round_trip(std::span<const uint8_t> frame, uint32_t packets) {
        address_pair pair;
        std::copy_n(frame.begin(), 6, pair.dst.begin());
        std::copy_n(frame.begin() + 6, 6, pair.src.begin());
        auto &originals = pending_[pair];
        uint32_t compared = 0;
        receiver_.receive(frame, [&](std::span<const uint8_t> delivered) {
            if (compared == packets || originals.empty()) return;  // not one of ours
            std::string why = difference_reason(originals.front(), delivered.subspan(ETH_HEADER));
            if (why.empty()) {
                ++figures_.trip.identical;
            } else {
                ++figures_.trip.differing;
                ++figures_.trip.why[why];
            }
            originals.pop_front();
            ++compared;
        });
        for (; compared < packets && !originals.empty(); ++compared) {
            ++figures_.trip.lost;
            originals.pop_front();
        }
        if (originals.empty()) pending_.erase(pair);
    }

    link_type link_;
    receive_session &receiver_;
    framer framer_;
    mode_figures figures_;
    // Packets of the open frames, per pair, oldest first; only as many as the open frames hold.
    std::map<address_pair, std::deque<std::vector<uint8_t>>, pair_order> pending_;
};

uint64_t ethernet_length(link_type link, const framer_record &r) {
    if (link == link_type::ethernet || !r.pair) return r.record.orig_len;
    return ETH_HEADER + r.packet.size();
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (uint8_t(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

double saving(const stats_report &r, const mode_figures &m) {
    return r.wire_in == 0 ? 0.0 : 1.0 - double(m.wire_out) / double(r.wire_in);
}
double mean_per_frame(const mode_figures &m) {
    return m.frames == 0 ? 0.0 : double(m.aggregated) / double(m.frames);
}

}  // namespace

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

stats_report collect_stats(capture_reader &reader, const std::vector<frame_mode> &modes,
                           const frame_settings &settings) {
    stats_report report;
    report.file = reader.path();
    receive_session receiver(std::nullopt);
    std::vector<std::unique_ptr<mode_run>> runs;
    for (frame_mode m : modes)
        runs.push_back(std::make_unique<mode_run>(m, settings, reader, receiver));

    progress shown(reader);
    capture_record rec;
    while (reader.next(rec)) {
        framer_record r = make_framer_record(reader.link(), rec, settings.unaddressed);
        ++report.packets;
        report.bytes += rec.orig_len;
        if (reader.link() == link_type::ethernet || r.pair)
            report.wire_in += wire_bytes(ethernet_length(reader.link(), r));
        for (auto &run : runs) run->push(r);
        shown.tick();
    }
    for (auto &run : runs) report.modes.push_back(run->finish());
    return report;
}

void print_stats_table(const stats_report &r, FILE *out) {
    std::fprintf(out, "%s: %llu packets, %llu bytes, %llu bytes on the wire\n\n", r.file.c_str(),
                 (unsigned long long)r.packets, (unsigned long long)r.bytes,
                 (unsigned long long)r.wire_in);
    std::fprintf(out, "%-12s %8s %10s %10s %7s %9s %7s %8s %9s %9s %5s\n", "mode", "frames",
                 "bytes out", "wire out", "saving", "pkt/frame", "largest", "passed", "identical",
                 "differing", "lost");
    for (const auto &m : r.modes)
        std::fprintf(out, "%-12s %8llu %10llu %10llu %6.1f%% %9.2f %7u %8llu %9llu %9llu %5llu\n",
                     mode_name(m.mode), (unsigned long long)m.frames,
                     (unsigned long long)m.bytes_out, (unsigned long long)m.wire_out,
                     100.0 * saving(r, m), mean_per_frame(m), m.largest,
                     (unsigned long long)m.passed, (unsigned long long)m.trip.identical,
                     (unsigned long long)m.trip.differing, (unsigned long long)m.trip.lost);
    for (const auto &m : r.modes) {
        if (m.skipped > 0)
            std::fprintf(out, "%s: %llu records skipped (not carried, no Ethernet header)\n",
                         mode_name(m.mode), (unsigned long long)m.skipped);
        for (const auto &[why, n] : m.trip.why)
            std::fprintf(out, "%s: %llu differing: %s\n", mode_name(m.mode), (unsigned long long)n,
                         why.c_str());
    }
}

void print_stats_json(const stats_report &r, FILE *out) {
    std::fprintf(out,
                 "{\"file\":%s,\"packets\":%llu,\"bytes\":%llu,\"wire_bytes\":%llu,\"modes\":[",
                 json_string(r.file).c_str(), (unsigned long long)r.packets,
                 (unsigned long long)r.bytes, (unsigned long long)r.wire_in);
    for (size_t i = 0; i < r.modes.size(); ++i) {
        const auto &m = r.modes[i];
        std::fprintf(
            out,
            "%s{\"mode\":\"%s\",\"frames\":%llu,\"bytes_out\":%llu,\"wire_bytes_out\":%llu,"
            "\"saving\":%.4f,\"packets_per_frame\":{\"mean\":%.3f,\"largest\":%u},"
            "\"passed_through\":%llu,\"skipped\":%llu,\"round_trip\":{\"identical\":%llu,"
            "\"differing\":%llu,\"lost\":%llu,\"why\":{",
            i ? "," : "", mode_name(m.mode), (unsigned long long)m.frames,
            (unsigned long long)m.bytes_out, (unsigned long long)m.wire_out, saving(r, m),
            mean_per_frame(m), m.largest, (unsigned long long)m.passed,
            (unsigned long long)m.skipped, (unsigned long long)m.trip.identical,
            (unsigned long long)m.trip.differing, (unsigned long long)m.trip.lost);
        const char *sep = "";
        for (const auto &[why, n] : m.trip.why) {
            std::fprintf(out, "%s%s:%llu", sep, json_string(why).c_str(), (unsigned long long)n);
            sep = ",";
        }
        std::fprintf(out, "}}}");
    }
    std::fprintf(out, "]}\n");
}
