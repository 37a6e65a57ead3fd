// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/report/link_report.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/common/json_text.hpp"

namespace {

// Dumped by json_text: a name that is not UTF-8 (a tap, a device) still gives JSON.
using json = json_object;

// Groups that are one metric with a label, in the Prometheus format.
struct labelled_group {
    const char *group;
    const char *label;
    figure_kind kind;
    const char *help;
};
constexpr labelled_group LABELLED_GROUPS[] = {
    {"drops", "place", figure_kind::counter,
     "Packets the link dropped, by place (frames, where whole frames go)"},
    {"rejections", "reason", figure_kind::counter,
     "Frames or records the receive module rejected, by reason"},
    {"packets_per_frame", "direction", figure_kind::gauge,
     "Packets per frame since the link started, by direction"},
};

const labelled_group *find_labelled(const std::string &group) {
    for (const labelled_group &g : LABELLED_GROUPS)
        if (group == g.group) return &g;
    return nullptr;
}

double ratio(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : double(part) / double(whole);
}

std::string format_value(const figure &f) {
    return std::visit(
        [](auto v) {
            char text[32];
            auto [end, error] = std::to_chars(text, text + sizeof text, v);
            return std::string(text, error == std::errc() ? end : text);
        },
        f.value);
}

// A Prometheus label value: backslash, double quote and newline escaped.
std::string escape_label(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string readable(std::string name) {
    for (char &c : name)
        if (c == '_') c = ' ';
    return name;
}

std::string readable_value(const json &v) {
    if (v.is_number_float()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v.get<double>());
        return text;
    }
    return v.is_string() ? v.get<std::string>() : json_text(v);
}

// One peer's figures, as make_link_report gives them.
peer_report make_peer_report(const std::string &address, const peer_figures &p, uint64_t now_ns) {
    auto v = [](const peer_figures::counter &n) { return n.load(std::memory_order_relaxed); };
    using k = figure_kind;
    peer_report r{address, std::nullopt, {}};
    const uint64_t last = v(p.last_frame_ns);
    if (last != 0) r.last_frame_s = double(now_ns > last ? now_ns - last : 0) / 1e9;
    const uint64_t frames_sent = v(p.frames_sent), packets_sent = v(p.packets_sent);
    const uint64_t frames_received = v(p.frames_received);
    const uint64_t packets_received = v(p.packets_received);
    r.figures = {
        {"", "frames_sent", k::counter, "Aggregate frames sent to the peer", frames_sent},
        {"", "packets_sent", k::counter, "Packets sent to the peer in them", packets_sent},
        {"", "other_frames_sent", k::counter,
         "Frames of other types (ARP) sent to the peer, each alone", v(p.other_frames_sent)},
        {"", "bytes_saved", k::gauge,
         "IP bytes sent to the peer less the bytes they took in frames",
         int64_t(v(p.packet_bytes_sent)) - int64_t(v(p.record_bytes_sent))},
        {"", "packets_per_frame_sent", k::gauge, "Packets per frame sent to the peer",
         ratio(packets_sent, frames_sent)},
        {"", "drops_sent", k::counter, "Packets for the peer lost before or in the device",
         v(p.drops_sent)},
        {"", "frames_received", k::counter, "Frames from the peer handed to the receive module",
         frames_received},
        {"", "packets_received", k::counter, "Packets the frames from the peer delivered",
         packets_received},
        {"", "frames_rejected", k::counter,
         "Frames from the peer that delivered no packet (rejected, or empty)",
         v(p.frames_rejected)},
        {"", "packets_per_frame_received", k::gauge, "Packets per frame received from the peer",
         ratio(packets_received, frames_received)},
    };
    return r;
}

void set_value(json &slot, const figure &f) {
    std::visit([&slot](auto value) { slot = value; }, f.value);
}

// The addresses of the "peers" list of a status answer that are strings.
std::vector<std::string> peer_addresses(const json &status) {
    std::vector<std::string> out;
    const json &peers = status.value("peers", json());
    if (!peers.is_array()) return out;
    for (const json &p : peers) {
        if (!p.is_object()) continue;
        const json &a = p.value("address", json());
        if (a.is_string()) out.push_back(a.get<std::string>());
    }
    return out;
}

bool same_address(const std::string &a, const std::string &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

}  // namespace

link_report make_link_report(const link_state &state, const link_figures &f,
                             const deagr_counters &c) {
    auto v = [](const link_figures::counter &n) { return n.load(std::memory_order_relaxed); };
    using k = figure_kind;
    // Read apart from each other while traffic flows, so the two byte counts (and what is
    // worked out from them) may be a packet apart; in the last report they are exact.
    const uint64_t packet_bytes = v(f.packet_bytes_sent), record_bytes = v(f.record_bytes_sent);
    const uint64_t frames_sent = v(f.frames_sent), packets_sent = v(f.packets_sent);
    const uint64_t frames_received = v(f.frames_received);
    const uint64_t packets_received = v(f.packets_received);
    link_report r{state.tap, state.device, state.pid, {}, {}};
    for (const auto &[address, figures] : state.peers)
        r.peers.push_back(make_peer_report(address, *figures, state.now_ns));
    r.figures = {
        {"", "up", k::gauge, "1 while the link runs, 0 once it has stopped", uint64_t(state.up)},
        {"", "start_time_seconds", k::gauge, "When the link started, in seconds since the epoch",
         state.start_time},
        {"", "uptime_seconds", k::gauge, "Seconds since the link started", state.uptime},
        {"sent", "frames", k::counter, "Frames sent to the peer", frames_sent},
        {"sent", "packets", k::counter, "Packets sent to the peer, IPv4 and IPv6", packets_sent},
        {"sent", "ipv6_packets", k::counter, "IPv6 packets sent to the peer (in 0x88B5 frames)",
         v(f.ipv6_packets_sent)},
        {"sent", "other_frames", k::counter,
         "Frames of other types (ARP) sent to the peer, each alone in a 0x88B5 frame",
         v(f.other_frames_sent)},
        {"sent", "packet_bytes", k::counter, "IP bytes of the packets sent", packet_bytes},
        {"sent", "record_bytes", k::counter,
         "Bytes the packets sent took in frames, Ethernet headers not counted", record_bytes},
        {"sent", "plain_frames", k::counter,
         "Frames of one packet sent plain because the compressor refused it",
         v(f.plain_frames_refused)},
        {"sent", "super_packets", k::counter,
         "TCP super-packets read from the tap and cut into segments", v(f.super_packets_read)},
        {"sent", "segments_cut", k::counter, "Segments cut from those super-packets",
         v(f.segments_cut)},
        {"received", "frames", k::counter, "Frames from the peer handed to the receive module",
         frames_received},
        {"received", "packets", k::counter,
         "Packets received and written into the tap, frames of other types (ARP) among them",
         packets_received},
        {"received", "empty_frames", k::counter, "Frames received that delivered no packet",
         v(f.frames_without_packet)},
        {"received", "plain_frames", k::counter, "Plain aggregate frames (0x9000) received",
         c.plain_frames},
        {"received", "compressed_frames", k::counter,
         "Compressed aggregate frames (0x9001) received", c.compressed_frames},
        {"received", "ext_frames", k::counter,
         "Frames of type 0x88B5 (IPv6 packets, frames of other types) received", c.ext_frames},
        {"received", "ipv6_packets", k::counter, "IPv6 packets the receive module delivered",
         c.ipv6_delivered},
        {"received", "other_frames", k::counter,
         "Frames of other types (ARP) the receive module delivered", c.other_frames_delivered},
        {"received", "super_packets", k::counter,
         "Coalesced TCP and UDP super-packets written into the tap", v(f.super_packets_written)},
        {"received", "segments_coalesced", k::counter, "Segments coalesced into those",
         v(f.segments_coalesced)},
        {"", "bytes_saved", k::gauge, "IP bytes sent less the bytes they took in frames",
         int64_t(packet_bytes) - int64_t(record_bytes)},
        {"packets_per_frame", "sent", k::gauge, "", ratio(packets_sent, frames_sent)},
        {"packets_per_frame", "received", k::gauge, "", ratio(packets_received, frames_received)},
        {"hold", "idle_packets_per_frame", k::gauge,
         "Packets per frame of the frames sent while the device was idle",
         ratio(v(f.packets_sent_idle), v(f.frames_sent_idle))},
        {"hold", "busy_packets_per_frame", k::gauge,
         "Packets per frame of the other frames (sent while the device was busy, or full)",
         ratio(packets_sent - std::min(packets_sent, v(f.packets_sent_idle)),
               frames_sent - std::min(frames_sent, v(f.frames_sent_idle)))},
        {"hold", "adaptive_us", k::gauge, "The adaptive hold of the last frame sent while idle",
         double(v(f.adaptive_hold_ns)) / 1000},
        {"queue", "device_bytes", k::gauge, "Bytes handed to the device and not yet sent",
         state.device_queue_bytes},
        {"queue", "device_busy", k::counter,
         "Frames the device could not take at once and that waited for it", v(f.device_busy)},
        {"queue", "sojourn_packets", k::counter, "Packets that left the sender's flow queue",
         v(f.sojourn_packets)},
        {"queue", "sojourn_mean_us", k::gauge,
         "Mean wait of the packets in the sender's flow queue", sojourn_mean_us(f)},
        {"queue", "sojourn_p99_us", k::gauge,
         "Wait in the sender's flow queue that 99% of its packets stayed under", sojourn_p99_us(f)},
        {"drops", "tap_queue", k::counter, "", v(f.drop_tap_queue)},
        {"drops", "queue_sojourn", k::counter, "", v(f.drop_queue_sojourn)},
        {"drops", "queue_full", k::counter, "", v(f.drop_queue_full)},
        {"drops", "device_queue", k::counter, "", v(f.drop_device_queue)},
        {"drops", "receive_socket_frames", k::counter, "", v(f.drop_rx_socket)},
        {"drops", "not_ipv4", k::counter, "", v(f.drop_not_ipv4)},
        {"drops", "not_carried", k::counter, "", v(f.drop_not_carried)},
        {"drops", "malformed", k::counter, "", v(f.drop_malformed)},
        {"drops", "send_failed", k::counter, "", v(f.drop_send_failed)},
        {"drops", "no_buffer", k::counter, "", v(f.drop_no_buffer)},
        {"drops", "tap_write", k::counter, "", v(f.drop_tap_write)},
        {"drops", "tap_read", k::counter, "", v(f.drop_tap_read)},
        {"drops", "frame_oversize", k::counter, "", v(f.drop_frame_oversize)},
        {"drops", "not_from_peer", k::counter, "", v(f.drop_not_from_peer)},
        {"drops", "no_such_peer", k::counter, "", v(f.drop_no_such_peer)},
        {"rejections", "not_ethernet", k::counter, "", c.not_ether},
        {"rejections", "not_for_host", k::counter, "", c.not_for_host},
        {"rejections", "bogus_length", k::counter, "", c.bogus_length},
        {"rejections", "no_buffer", k::counter, "", c.alloc_failures},
        {"rejections", "undecodable", k::counter, "", c.decode_failures},
        // The 0x88B5 handler's: frames refused whole, then kind-1 walks stopped early.
        {"rejections", "ext_too_short", k::counter, "", c.ext_too_short},
        {"rejections", "ext_unknown_kind", k::counter, "", c.ext_unknown_kind},
        {"rejections", "ext_reserved_set", k::counter, "", c.ext_reserved_set},
        {"rejections", "ext_type_not_carried", k::counter, "", c.ext_forbidden_type},
        {"rejections", "ext_bad_version", k::counter, "", c.ext_bad_version},
        {"rejections", "ext_short_length", k::counter, "", c.ext_short_length},
        {"rejections", "ext_jumbogram", k::counter, "", c.ext_jumbogram},
        {"rejections", "ext_past_end", k::counter, "", c.ext_past_end},
    };
    return r;
}

std::string render_json(const link_report &report) {
    json out;
    out["tap"] = report.tap;
    out["device"] = report.device;
    out["pid"] = report.pid;
    for (const figure &f : report.figures)
        set_value(f.group.empty() ? out[f.name] : out[f.group][f.name], f);
    json peers = json::array();
    for (const peer_report &p : report.peers) {
        json one;
        one["address"] = p.address;
        one["last_frame_s"] = p.last_frame_s ? json(*p.last_frame_s) : json(nullptr);
        for (const figure &f : p.figures) set_value(one[f.name], f);
        peers.push_back(std::move(one));
    }
    if (!peers.empty()) out["peers"] = std::move(peers);
    return json_text(out);
}

std::string render_prometheus(const link_report &report) {
    const std::string tap_label = "tap=\"" + escape_label(report.tap) + "\"";
    std::string out;
    std::string last_family;
    for (const figure &f : report.figures) {
        const labelled_group *labelled = find_labelled(f.group);
        figure_kind kind = labelled ? labelled->kind : f.kind;
        std::string family = "aggr_link_" + (f.group.empty() ? "" : f.group + "_");
        if (labelled)
            family = "aggr_link_" + f.group;
        else
            family += f.name;
        if (kind == figure_kind::counter) family += "_total";
        if (family != last_family) {
            out += "# HELP " + family + " " + (labelled ? labelled->help : f.help) + "\n";
            out += "# TYPE " + family + (kind == figure_kind::counter ? " counter\n" : " gauge\n");
            last_family = family;
        }
        std::string labels = tap_label;
        if (labelled) labels += std::string(",") + labelled->label + "=\"" + f.name + "\"";
        out += family + "{" + labels + "} " + format_value(f) + "\n";
    }
    // Each peer's figures: one family per figure, a sample per peer.
    auto peer_label = [&tap_label](const peer_report &p) {
        return tap_label + ",peer=\"" + escape_label(p.address) + "\"";
    };
    if (!report.peers.empty()) {
        out +=
            "# HELP aggr_link_peer_last_frame_seconds Seconds since the latest frame from the "
            "peer (none: never)\n# TYPE aggr_link_peer_last_frame_seconds gauge\n";
        for (const peer_report &p : report.peers)
            if (p.last_frame_s)
                out += "aggr_link_peer_last_frame_seconds{" + peer_label(p) + "} " +
                       format_value({"", "", figure_kind::gauge, "", *p.last_frame_s}) + "\n";
        for (size_t i = 0; i < report.peers.front().figures.size(); ++i) {
            const figure &f = report.peers.front().figures[i];
            const bool counter = f.kind == figure_kind::counter;
            const std::string family = "aggr_link_peer_" + f.name + (counter ? "_total" : "");
            out += "# HELP " + family + " " + f.help + "\n";
            out += "# TYPE " + family + (counter ? " counter\n" : " gauge\n");
            for (const peer_report &p : report.peers)
                if (i < p.figures.size())
                    out += family + "{" + peer_label(p) + "} " + format_value(p.figures[i]) + "\n";
        }
    }
    return out;
}

std::string render_refusal(const std::string &reason) {
    return json_text(json{{"error", reason}});
}

std::string refusal_reason(const std::string &text) {
    json answer = json::parse(text, nullptr, false);
    if (!answer.is_object() || !answer.contains("error")) return {};
    return answer["error"].is_string() ? answer["error"].get<std::string>()
                                       : json_text(answer["error"]);
}

std::string render_status_text(const std::string &text) {
    json status = json::parse(text, nullptr, false);
    if (!status.is_object() || !status.contains("tap"))
        throw std::runtime_error("the link's answer is not a status object");
    std::string out = "aggr link on " + readable_value(status["tap"]) + " (device " +
                      readable_value(status.value("device", json("?")));
    out += ", pid " + readable_value(status.value("pid", json("?"))) + ")\n";
    size_t width = 0;
    for (auto &[key, value] : status.items()) width = std::max(width, key.size());
    for (auto &[key, value] : status.items()) {
        if (key == "tap" || key == "device" || key == "peers" || key == "pid") continue;
        std::string line = "  " + readable(key) + ":";
        line.resize(width + 4, ' ');
        if (value.is_object()) {
            const char *separator = "";
            for (auto &[name, figure] : value.items()) {
                line += separator + readable(name) + " " + readable_value(figure);
                separator = ", ";
            }
        } else {
            line += readable_value(value);
        }
        out += line + "\n";
    }
    const json &peers = status.value("peers", json());
    if (!peers.is_array()) return out;
    for (const json &p : peers) {
        if (!p.is_object()) continue;
        std::string line =
            "  peer " + readable_value(p.value("address", json("?"))) + ": last frame ";
        const json &last = p.value("last_frame_s", json());
        if (last.is_number()) {
            char shown[32];
            std::snprintf(shown, sizeof shown, "%.1f s ago", last.get<double>());
            line += shown;
        } else {
            line += "never";
        }
        for (auto &[name, figure] : p.items())
            if (name != "address" && name != "last_frame_s")
                line += ", " + readable(name) + " " + readable_value(figure);
        out += line + "\n";
    }
    return out;
}

std::string render_status_list_json(const std::vector<std::pair<std::string, std::string>> &links) {
    json out = json::object();
    for (const auto &[tap, text] : links) {
        json status = json::parse(text, nullptr, false);
        if (!status.is_object())
            throw std::runtime_error("the answer of " + json_text(json(tap)) +
                                     " is not a status object");
        out[tap] = std::move(status);
    }
    return json_text(out);
}

std::string render_status_list_text(const std::vector<std::pair<std::string, std::string>> &links) {
    std::string out;
    for (const auto &link : links) {
        if (!out.empty()) out += "\n";
        out += render_status_text(link.second);
    }
    return out;
}

bool serves_peer(const std::string &text, const std::string &device, const std::string &peer) {
    json status = json::parse(text, nullptr, false);
    if (!status.is_object()) return false;
    const json &d = status.value("device", json());
    if (!d.is_string() || d.get<std::string>() != device) return false;
    for (const std::string &theirs : peer_addresses(status))
        if (same_address(theirs, peer)) return true;
    return false;
}

std::string describe_link(const std::string &text) {
    json status = json::parse(text, nullptr, false);
    if (!status.is_object()) return "a link";
    return "the link of tap " + json_text(status.value("tap", json("?"))) + " (pid " +
           json_text(status.value("pid", json("?"))) + ")";
}

std::string start_conflict(const std::vector<std::pair<std::string, std::string>> &links,
                           const std::string &tap, const std::string &device,
                           const std::vector<std::string> &peers) {
    for (const auto &[other_tap, answer] : links) {
        if (other_tap == tap)
            return "tap " + json_text(json(tap)) + " is in use already, by " +
                   describe_link(answer);
        for (const std::string &peer : peers)
            if (serves_peer(answer, device, peer))
                return "peer " + peer + " on " + device + " is served already, by " +
                       describe_link(answer) + ": a second link would deliver its packets twice";
    }
    return {};
}
