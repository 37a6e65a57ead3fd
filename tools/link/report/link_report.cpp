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
    link_report r{state.tap, state.device, state.pid, {}, state.peer};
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
    if (!report.peer.empty()) out["peer"] = report.peer;
    out["pid"] = report.pid;
    for (const figure &f : report.figures) {
        json &slot = f.group.empty() ? out[f.name] : out[f.group][f.name];
        std::visit([&slot](auto value) { slot = value; }, f.value);
    }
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
    if (status.contains("peer")) out += ", peer " + readable_value(status["peer"]);
    out += ", pid " + readable_value(status.value("pid", json("?"))) + ")\n";
    size_t width = 0;
    for (auto &[key, value] : status.items()) width = std::max(width, key.size());
    for (auto &[key, value] : status.items()) {
        if (key == "tap" || key == "device" || key == "peer" || key == "pid") continue;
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
    const json &d = status.value("device", json()), &p = status.value("peer", json());
    if (!d.is_string() || !p.is_string() || d.get<std::string>() != device) return false;
    const std::string theirs = p.get<std::string>();
    return std::equal(
        theirs.begin(), theirs.end(), peer.begin(), peer.end(),
        [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

std::string describe_link(const std::string &text) {
    json status = json::parse(text, nullptr, false);
    if (!status.is_object()) return "a link";
    return "the link of tap " + json_text(status.value("tap", json("?"))) + " (pid " +
           json_text(status.value("pid", json("?"))) + ")";
}

std::string start_conflict(const std::vector<std::pair<std::string, std::string>> &links,
                           const std::string &tap, const std::string &device,
                           const std::string &peer) {
    for (const auto &[other_tap, answer] : links) {
        if (other_tap == tap)
            return "tap " + json_text(json(tap)) + " is in use already, by " +
                   describe_link(answer);
        if (serves_peer(answer, device, peer))
            return "peer " + peer + " on " + device + " is served already, by " +
                   describe_link(answer) + ": a second link would deliver its packets twice";
    }
    return {};
}
