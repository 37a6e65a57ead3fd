// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/report/link_report.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/common/json_text.hpp"
#include "tools/link/report/module_figures.hpp"

namespace {

// Dumped by json_text: a name that is not UTF-8 (a tap, a device) still gives JSON.
using json = json_object;

// Groups that are one metric with a label, in the Prometheus format.
struct labelled_group {
    // Compared with a figure's group in find_labelled, so it must match the group name of the
    // counter tables letter for letter.
    const char *group;
    // The label's name; its value is the figure's own name.
    const char *label;
    // Stands in for the figure's kind, so that one family has one TYPE whatever its rows say.
    figure_kind kind;
    const char *help;
};
// The figure tap_queue of group drops comes out as
// aggr_link_drops_total{tap="...",place="tap_queue"}. A group that is not listed here gets a
// family for each figure instead, such as aggr_link_sent_frames_total.
constexpr labelled_group LABELLED_GROUPS[] = {
    {"drops", "place", figure_kind::counter,
     "Packets the link dropped, by place (frames, where whole frames go)"},
    {"rejections", "reason", figure_kind::counter,
     "Frames or records the receive module rejected, by reason"},
    {"packets_per_frame", "direction", figure_kind::gauge,
     "Packets per frame since the link started, by direction"},
};

// Null means an ordinary group, the empty one of the top-level figures included. A pointer found
// stays good, as the table is static.
const labelled_group *find_labelled(const std::string &group) {
    for (const labelled_group &g : LABELLED_GROUPS)
        if (group == g.group) return &g;
    return nullptr;
}

// Before the first frame the whole is 0; answering 0.0 keeps NaN out of the JSON, which has no way
// to write it.
double ratio(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : double(part) / double(whole);
}

std::string format_value(const figure &f) {
    return std::visit(
        [](auto v) {
            // Room enough: a 64-bit integer takes at most 20 characters and the shortest form of a
            // double 24. to_chars also ignores the locale, so the decimal mark stays a point.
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
        // The newline is replaced, not just preceded by a backslash: a raw one would end the
        // sample's line in the middle of the label.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// For the text views only, where idle_packets_per_frame reads "idle packets per frame"; the JSON
// and the metrics keep the underscores.
std::string readable(std::string name) {
    for (char &c : name)
        if (c == '_') c = ' ';
    return name;
}

// Floats are cut to two decimals (1.3333 shows as 1.33), while integers, null and the rest go out
// as JSON writes them.
std::string readable_value(const json &v) {
    if (v.is_number_float()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v.get<double>());
        return text;
    }
    if (!v.is_string()) return json_text(v);
    // A name with control characters in it (a tap's may have them) is shown quoted and escaped,
    // as JSON writes it, so that it cannot drive the terminal.
    const std::string text = v.get<std::string>();
    // The bytes are taken as unsigned, so those of a UTF-8 name, 0x80 and up, are not negative and
    // mistaken for control characters.
    const bool plain = std::none_of(text.begin(), text.end(),
                                    [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    return plain ? text : json_text(v);
}

// A group's figures and the rows of its tables, in the order of first appearance of their
// groups; within a group, in the order given.
void order_by_group(std::vector<figure> &figures) {
    std::vector<std::string> groups;
    for (const figure &f : figures)
        if (std::find(groups.begin(), groups.end(), f.group) == groups.end())
            groups.push_back(f.group);
    // The search cannot fail, since the loop above listed the group of each figure; the position
    // found is the sort key.
    auto rank = [&](const figure &f) {
        return std::find(groups.begin(), groups.end(), f.group) - groups.begin();
    };
    // A plain sort could shuffle figures of equal rank, and with them the order within a group.
    std::stable_sort(figures.begin(), figures.end(),
                     [&](const figure &a, const figure &b) { return rank(a) < rank(b); });
}

template <class Counts>
figure figure_of(const counter_row<Counts> &row, uint64_t value) {
    return {row.group, row.name, row.kind, row.help, value};
}

// What a peer's figures add up to, beside its rows.
peer_report make_peer_report(const std::string &address, const peer_figures &f, uint64_t now_ns) {
    using k = figure_kind;
    // The time since the last frame starts out empty and stays so for a peer that has sent nothing
    // yet, which the renderers show as null, "never" or no sample.
    peer_report r{address, std::nullopt, {}};
    // Each slot has its own latest time, so the largest is the peer's; a sum would mean nothing.
    // Zero stands for no frame.
    const uint64_t last = f.read(&peer_counts::last_frame_ns, combine::largest);
    // A frame may be stamped after now_ns was taken; the unsigned difference would then wrap to a
    // huge age, so it is held at 0. With now_ns at 5000000000 and last at 3500000000 the age is
    // 1.5 s.
    if (last != 0) r.last_frame_s = double(now_ns > last ? now_ns - last : 0) / 1e9;
    const uint64_t packet_bytes = f.read(&peer_counts::packet_bytes_sent);
    const uint64_t record_bytes = f.read(&peer_counts::record_bytes_sent);
    // Signed, because small packets can take more room in frames than their own bytes: 100 bytes
    // sent in 120 give -20.
    r.figures.push_back({"", "bytes_saved", k::gauge,
                         "IP bytes sent to the peer less the bytes they took in frames",
                         int64_t(packet_bytes) - int64_t(record_bytes)});
    r.figures.push_back(
        {"packets_per_frame", "sent", k::gauge, "",
         ratio(f.read(&peer_counts::packets_sent), f.read(&peer_counts::frames_sent))});
    r.figures.push_back(
        {"packets_per_frame", "received", k::gauge, "",
         ratio(f.read(&peer_counts::packets_received), f.read(&peer_counts::frames_received))});
    // Rows are added even when they are zero, so each peer has the same figures at the same
    // positions. render_prometheus walks the peers' lists side by side and depends on it.
    for (const peer_row &row : PEER_COUNTERS) r.figures.push_back(figure_of(row, f.read(row)));
    order_by_group(r.figures);
    return r;
}

}  // namespace

// Gathers the link's figures in three steps (top-level ones and ratios, the rows of the two
// counter tables, the values worked out from them), then sorts them by group and adds a report for
// each peer. The renderers below work on the result alone and read no counter themselves.
link_report make_link_report(const link_state &state, const link_figures &f,
                             const deagr_counters &c) {
    auto v = [&f](tally link_counts::*member) { return f.read(member); };
    using k = figure_kind;
    // Read apart from each other while traffic flows, so the two byte counts (and what is
    // worked out from them) may be a packet apart; in the last report they are exact.
    const uint64_t packet_bytes = v(&link_counts::packet_bytes_sent);
    const uint64_t record_bytes = v(&link_counts::record_bytes_sent);
    const uint64_t frames_sent = v(&link_counts::frames_sent);
    const uint64_t packets_sent = v(&link_counts::packets_sent);
    // Read after the totals, so under traffic the idle counts may already be ahead of them; the
    // std::min calls below keep the differences from wrapping under zero.
    const uint64_t idle_frames = v(&link_counts::frames_sent_idle);
    const uint64_t idle_packets = v(&link_counts::packets_sent_idle);
    link_report r{state.tap, state.device, state.pid, {}, {}};
    r.figures = {
        {"", "up", k::gauge, "1 while the link runs, 0 once it has stopped", uint64_t(state.up)},
        {"", "start_time_seconds", k::gauge, "When the link started, in seconds since the epoch",
         state.start_time},
        {"", "uptime_seconds", k::gauge, "Seconds since the link started", state.uptime},
        {"", "bytes_saved", k::gauge, "IP bytes sent less the bytes they took in frames",
         int64_t(packet_bytes) - int64_t(record_bytes)},
        {"packets_per_frame", "sent", k::gauge, "", ratio(packets_sent, frames_sent)},
        {"packets_per_frame", "received", k::gauge, "",
         ratio(v(&link_counts::packets_received), v(&link_counts::frames_received))},
    };
    for (const link_row &row : LINK_COUNTERS) r.figures.push_back(figure_of(row, f.read(row)));
    // These come from the receive module's own counters in c, not from the slots of f.
    for (const module_row &row : MODULE_COUNTERS)
        r.figures.push_back({row.group, row.name, k::counter, row.help, c.*row.member});
    // For the busy ratio, 100 packets in 20 frames with 40 packets in 10 of them sent idle leave
    // 60 packets in 10 frames, so 6.
    const std::vector<figure> worked_out = {
        {"hold", "idle_packets_per_frame", k::gauge,
         "Packets per frame of the frames sent while the device was idle",
         ratio(idle_packets, idle_frames)},
        {"hold", "busy_packets_per_frame", k::gauge,
         "Packets per frame of the other frames (sent while the device was busy, or full)",
         ratio(packets_sent - std::min(packets_sent, idle_packets),
               frames_sent - std::min(frames_sent, idle_frames))},
        {"queue", "device_bytes", k::gauge, "Bytes handed to the device and not yet sent",
         state.device_queue_bytes},
        {"queue", "sojourn_mean_us", k::gauge,
         "Mean wait of the packets in the sender's flow queue", sojourn_mean_us(f)},
        {"queue", "sojourn_p99_us", k::gauge,
         "Wait in the sender's flow queue that 99% of its packets stayed under", sojourn_p99_us(f)},
    };
    // Appended last, yet shown with their groups: the sort moves the hold and queue values up
    // behind the table rows of the same name.
    r.figures.insert(r.figures.end(), worked_out.begin(), worked_out.end());
    // Needed by more than the looks of the output: exposition_writer writes a family's header once
    // only if its samples come in a row.
    order_by_group(r.figures);
    for (const auto &[address, peer] : state.peers)
        r.peers.push_back(make_peer_report(address, *peer, state.now_ns));
    return r;
}

namespace {

// A group becomes a nested object, so adaptive_us of hold is out["hold"]["adaptive_us"]; a figure
// without a group sits in out itself. Two figures with the same group and name would leave only
// the later one.
void put_figures(json &out, const std::vector<figure> &figures) {
    for (const figure &f : figures) {
        json &slot = f.group.empty() ? out[f.name] : out[f.group][f.name];
        // Stored with its own type: readable_value later tells floats from integers by it.
        std::visit([&slot](auto value) { slot = value; }, f.value);
    }
}

// The samples of the figures at index i of each list, under prefix; a family's HELP and TYPE
// come before its first sample, once.
struct exposition_writer {
    std::string out;
    // Only the latest family is remembered. A caller that comes back to an earlier one would get
    // its HELP and TYPE a second time, which the format does not allow.
    std::string last_family;

    // The labels come without braces and must not be empty, as a labelled group adds its own after
    // a comma. The caller has escaped their values.
    void sample(const std::string &prefix, const figure &f, const std::string &labels) {
        const labelled_group *labelled = find_labelled(f.group);
        const figure_kind kind = labelled ? labelled->kind : f.kind;
        std::string family = prefix + (f.group.empty() ? "" : f.group + "_");
        if (labelled)
            family = prefix + f.group;
        else
            family += f.name;
        // The suffix is added before the comparison and the header lines, so HELP, TYPE and sample
        // all carry the same name.
        if (kind == figure_kind::counter) family += "_total";
        if (family != last_family) {
            out += "# HELP " + family + " " + (labelled ? labelled->help : f.help) + "\n";
            out += "# TYPE " + family + (kind == figure_kind::counter ? " counter\n" : " gauge\n");
            last_family = family;
        }
        std::string all = labels;
        if (labelled) all += std::string(",") + labelled->label + "=\"" + f.name + "\"";
        out += family + "{" + all + "} " + format_value(f) + "\n";
    }
};

}  // namespace

// Figures share the top level with tap, device, pid and peers. status_lines skips those four by
// name, so a further key that is not a figure has to be skipped there too.
std::string render_json(const link_report &report) {
    json out;
    out["tap"] = report.tap;
    out["device"] = report.device;
    out["pid"] = report.pid;
    put_figures(out, report.figures);
    json peers = json::array();
    for (const peer_report &p : report.peers) {
        json peer;
        peer["address"] = p.address;
        // A peer not heard from yet keeps the key, with null as its value; readable_peer turns
        // that into "never".
        peer["last_frame_s"] = p.last_frame_s ? json(json_rounded(*p.last_frame_s, 3)) : json();
        put_figures(peer, p.figures);
        peers.push_back(std::move(peer));
    }
    out["peers"] = std::move(peers);
    return json_text(out);
}

std::string render_prometheus(const link_report &report) {
    const std::string tap_label = "tap=\"" + escape_label(report.tap) + "\"";
    exposition_writer w;
    for (const figure &f : report.figures) w.sample("aggr_link_", f, tap_label);
    // Also guards the loop below, which takes its bounds from the first peer.
    if (report.peers.empty()) return w.out;
    // Family by family: each figure of every peer, then the next.
    std::vector<std::string> labels;
    for (const peer_report &p : report.peers)
        labels.push_back(tap_label + ",peer=\"" + escape_label(p.address) + "\"");
    const figure last_frame{"", "last_frame_seconds", figure_kind::gauge,
                            "Seconds since the latest frame from the peer (none before the first)",
                            0.0};
    for (size_t p = 0; p < report.peers.size(); ++p) {
        // No sample at all rather than a 0, which would read as a frame received just now.
        if (!report.peers[p].last_frame_s) continue;
        figure f = last_frame;
        f.value = json_rounded(*report.peers[p].last_frame_s, 3);
        w.sample("aggr_link_peer_", f, labels[p]);
    }
    // Index i names the same figure for each peer, as make_peer_report builds the lists alike.
    // Going through the peers inside the loop over figures keeps each family's samples together.
    for (size_t i = 0; i < report.peers[0].figures.size(); ++i)
        for (size_t p = 0; p < report.peers.size(); ++p)
            if (i < report.peers[p].figures.size())
                w.sample("aggr_link_peer_", report.peers[p].figures[i], labels[p]);
    return w.out;
}

std::string render_refusal(const std::string &reason) {
    // The inner braces make a member, so this is the object {"error": ...} that refusal_reason
    // looks for.
    return json_text(json{{"error", reason}});
}

std::string refusal_reason(const std::string &text) {
    // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
    // object; the answer is then empty, as for a normal status.
    json answer = json::parse(text, nullptr, false);
    if (!answer.is_object() || !answer.contains("error")) return {};
    return answer["error"].is_string() ? answer["error"].get<std::string>()
                                       : json_text(answer["error"]);
}

namespace {

// A group's figures, or a top-level one, as "name value, name value".
std::string readable_figures(const json &value) {
    // A top-level figure such as uptime_seconds is a bare value and has no names to list.
    if (!value.is_object()) return readable_value(value);
    std::string line;
    const char *separator = "";
    for (auto &[name, figure] : value.items()) {
        line += separator + readable(name) + " " + readable_value(figure);
        separator = ", ";
    }
    return line;
}

// What a peer's entry of the status says: its liveness, then its figures group by group.
std::string readable_peer(const json &peer) {
    std::string line = "last frame ";
    const json &last = peer.value("last_frame_s", json());
    // Null and a missing key both fail this test and read as "never".
    if (last.is_number()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s ago", last.get<double>());
        line += text;
    } else {
        line += "never";
    }
    for (auto &[key, value] : peer.items()) {
        if (key == "address" || key == "last_frame_s") continue;
        // Groups are set off by a semicolon and a colon, single figures by a comma: "last frame
        // 0.5 s ago, bytes saved 1200; packets per frame: sent 8.00, received 6.50".
        line += (value.is_object() ? "; " : ", ") + readable(key) +
                (value.is_object() ? ": " : " ") + readable_figures(value);
    }
    return line;
}

// The status as (what, its figures) lines: a line per group or top-level figure, then one per
// peer ("peer 02:00:00:00:00:02").
std::vector<std::pair<std::string, std::string>> status_lines(const json &status) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (auto &[key, value] : status.items()) {
        // The first three are in the heading that render_status_text writes, and the peers follow
        // in the loop below.
        if (key == "tap" || key == "device" || key == "pid" || key == "peers") continue;
        lines.emplace_back(readable(key), readable_figures(value));
    }
    for (const json &peer : status.value("peers", json::array()))
        if (peer.is_object())
            lines.emplace_back("peer " + readable_value(peer.value("address", json("?"))),
                               readable_peer(peer));
    return lines;
}

}  // namespace

std::string render_status_text(const std::string &text) {
    json status = json::parse(text, nullptr, false);
    // A refusal is an object too, but has no tap, so it ends here as well as text that is not
    // JSON.
    if (!status.is_object() || !status.contains("tap"))
        throw std::runtime_error("the link's answer is not a status object");
    std::string out = "aggr link on " + readable_value(status["tap"]) + " (device " +
                      readable_value(status.value("device", json("?"))) + ", pid " +
                      readable_value(status.value("pid", json("?"))) + ")\n";
    const auto lines = status_lines(status);
    size_t width = 0;
    // Peer lines are left out of the width: their addresses would push the figures of all the
    // groups to the right.
    for (const auto &[what, figures] : lines)
        if (what.rfind("peer ", 0) != 0) width = std::max(width, what.size());
    for (const auto &[what, figures] : lines) {
        std::string line = "  " + what + ":";
        // The 4 covers the two leading spaces, the colon and one space at least. With "packets per
        // frame" (17 characters) as the longest name, the figures start after 21 characters.
        if (what.rfind("peer ", 0) != 0)
            line.resize(width + 4, ' ');
        else
            line += ' ';
        out += line + figures + "\n";
    }
    return out;
}

std::string render_log_text(const link_report &report) {
    std::string out;
    // Goes through the JSON so that the log has the same words and order as the status text. Each
    // line carries the prefix, since log lines may be read one at a time.
    for (const auto &[what, figures] : status_lines(json::parse(render_json(report))))
        out += "aggr link: " + what + ": " + figures + "\n";
    return out;
}

std::string render_status_list_json(const std::vector<std::pair<std::string, std::string>> &links) {
    // Made an object at once, so that no links give {} and not null.
    json out = json::object();
    for (const auto &[tap, text] : links) {
        json status = json::parse(text, nullptr, false);
        // One bad answer fails the whole list, and the message names the tap it came from.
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

// Text that is not a status, or lacks the device or the peers, counts as not serving the peer;
// nothing is thrown for it.
bool serves_peer(const std::string &text, const std::string &device, const std::string &peer) {
    json status = json::parse(text, nullptr, false);
    if (!status.is_object()) return false;
    const json &d = status.value("device", json());
    if (!d.is_string() || d.get<std::string>() != device) return false;
    const json &peers = status.value("peers", json());
    if (!peers.is_array()) return false;
    for (const json &p : peers) {
        if (!p.is_object() || !p.contains("address") || !p["address"].is_string()) continue;
        const std::string theirs = p["address"].get<std::string>();
        // Hex digits of an address may be in either case, so 02:AB matches 02:ab. This form of
        // std::equal also takes both ends, so a prefix does not match.
        if (std::equal(theirs.begin(), theirs.end(), peer.begin(), peer.end(),
                       [](unsigned char a, unsigned char b) {
                           return std::tolower(a) == std::tolower(b);
                       }))
            return true;
    }
    return false;
}

// Used inside messages about another problem, so an unreadable answer gives a vaguer name instead
// of an exception. Otherwise it reads: the link of tap "tap0" (pid 4242).
std::string describe_link(const std::string &text) {
    json status = json::parse(text, nullptr, false);
    if (!status.is_object()) return "a link";
    return "the link of tap " + json_text(status.value("tap", json("?"))) + " (pid " +
           json_text(status.value("pid", json("?"))) + ")";
}

// Returns the first conflict found as a sentence, or an empty string when the link may start. The
// links are pairs of tap and status JSON, in the form fetch_all_status returns.
std::string start_conflict(const std::vector<std::pair<std::string, std::string>> &links,
                           const std::string &tap, const std::string &device,
                           const std::vector<std::string> &peers) {
    for (const auto &[other_tap, answer] : links) {
        // Compared with the name in the pair, not the one in the answer, so a link whose answer
        // cannot be read still holds its tap.
        if (other_tap == tap)
            return "tap " + json_text(json(tap)) + " is in use already, by " +
                   describe_link(answer);
        // The peer counts as taken only on the same device; another link may serve the same
        // address over a different one.
        for (const std::string &peer : peers)
            if (serves_peer(answer, device, peer))
                return "peer " + peer + " on " + device + " is served already, by " +
                       describe_link(answer) + ": a second link would deliver its packets twice";
    }
    return {};
}
