// SPDX-License-Identifier: BSD-3-Clause
// The link's report: each figure taken from the right counter, and the JSON, Prometheus and
// readable forms of it.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tools/link/report/link_report.hpp"
#include "tools/link/report/module_figures.hpp"

namespace {

using json = nlohmann::json;

// Every counter a different value, so that a figure wired to the wrong one shows.
void fill(link_figures &figures) {
    link_counts &f = figures.at(0);
    f.frames_sent = 10;
    f.plain_frames_refused = 2;
    f.packets_sent = 150;
    f.packet_bytes_sent = 9000;
    f.record_bytes_sent = 6000;
    f.frames_received = 20;
    f.packets_received = 70;
    f.frames_without_packet = 3;
    f.drop_not_ipv4 = 4;
    f.drop_malformed = 5;
    f.drop_send_failed = 6;
    f.drop_no_buffer = 7;
    f.drop_tap_write = 8;
    f.drop_frame_oversize = 9;
    f.drop_not_from_peer = 11;
    f.device_busy = 21;
    f.drop_tap_queue = 22;
    f.drop_device_queue = 23;
    f.drop_rx_socket = 24;
    f.super_packets_read = 25;
    f.segments_cut = 26;
    f.super_packets_written = 27;
    f.segments_coalesced = 28;
    f.drop_tap_read = 29;
    f.ipv6_packets_sent = 30;
    f.other_frames_sent = 31;
    f.drop_not_carried = 32;
    f.frames_sent_idle = 1;
    f.packets_sent_idle = 60;
    f.adaptive_hold_us = 61;
    f.drop_queue_sojourn = 62;
    f.drop_queue_full = 63;
    f.sojourn_packets = 64;
    f.pace_requests_sent = 65;
    f.pace_requests_taken = 66;
    f.sojourn_ns = 64 * 250'000;
    f.sojourn[sojourn_bucket(1000)] = 64;  // p99: the top of its bucket, 1023 us
}

// The 0x88B5 handler's from 40 on.
const deagr_counters COUNTERS = {12, 13, 14, 15, 16, 17, 18, 19, 20, 40, 41,
                                 42, 43, 44, 45, 46, 47, 48, 49, 50, 51};

link_state state() {
    link_state s;
    s.tap = "aggr0";
    s.device = "eth1";
    s.pid = 4242;
    s.start_time = 1700000000.5;
    s.uptime = 12.25;
    s.device_queue_bytes = 3000;
    return s;
}

TEST(LinkReport, JsonCarriesEachFigureFromItsCounter) {
    link_figures f(1);
    fill(f);
    json s = json::parse(render_json(make_link_report(state(), f, COUNTERS)));
    const json expected = json::parse(R"({
        "tap": "aggr0", "device": "eth1", "pid": 4242, "up": 1, "peers": [],
        "start_time_seconds": 1700000000.5, "uptime_seconds": 12.25,
        "sent": {"frames": 10, "packets": 150, "ipv6_packets": 30, "other_frames": 31,
                 "packet_bytes": 9000, "record_bytes": 6000,
                 "plain_frames": 2, "super_packets": 25, "segments_cut": 26},
        "received": {"frames": 20, "packets": 70, "empty_frames": 3, "plain_frames": 12,
                     "compressed_frames": 13, "ext_frames": 40, "ipv6_packets": 49,
                     "other_frames": 50, "super_packets": 27, "segments_coalesced": 28,
                     "delivered": 19, "pace_requests": 51},
        "pace": {"requests_sent": 65, "requests_taken": 66},
        "bytes_saved": 3000,
        "packets_per_frame": {"sent": 15.0, "received": 3.5},
        "hold": {"idle_packets_per_frame": 60.0, "busy_packets_per_frame": 10.0,
                 "adaptive_us": 61.0, "idle_frames": 1, "idle_packets": 60},
        "queue": {"device_bytes": 3000, "device_busy": 21, "sojourn_packets": 64,
                  "sojourn_ns": 16000000, "sojourn_mean_us": 250.0, "sojourn_p99_us": 1023},
        "drops": {"not_ipv4": 4, "not_carried": 32, "malformed": 5, "send_failed": 6, "no_buffer": 7,
                  "tap_write": 8, "frame_oversize": 9, "not_from_peer": 11, "tap_queue": 22,
                  "device_queue": 23, "receive_socket_frames": 24, "tap_read": 29,
                  "queue_sojourn": 62, "queue_full": 63, "no_such_peer": 0},
        "rejections": {"not_ethernet": 14, "not_for_host": 15, "bogus_length": 16,
                       "no_buffer": 17, "undecodable": 18, "ext_too_short": 41,
                       "ext_unknown_kind": 42, "ext_reserved_set": 43,
                       "ext_type_not_carried": 44, "ext_bad_version": 45,
                       "ext_short_length": 46, "ext_jumbogram": 47, "ext_past_end": 48,
                       "trailing_bytes": 20}
    })");
    EXPECT_EQ(s, expected) << s.dump(2);
}

TEST(LinkReport, NamesThatAreNotUtf8StillGiveJson) {
    link_figures f(1);
    link_state st = state();
    st.device =
        "eth\xff"
        "1";
    json s;
    ASSERT_NO_THROW(s = json::parse(render_json(make_link_report(st, f, COUNTERS))));
    EXPECT_EQ(s["device"],
              "eth\xef\xbf\xbd"
              "1");
    ASSERT_NO_THROW(s = json::parse(render_status_list_json(
                        {{"tap\xc3", render_json(make_link_report(state(), f, COUNTERS))}})));
    EXPECT_TRUE(s.contains("tap\xef\xbf\xbd")) << s.dump();
}

TEST(LinkReport, NothingSentYetAndFramesLargerThanTheirPackets) {
    link_figures f(1);
    link_state st = state();
    st.up = false;
    json s = json::parse(render_json(make_link_report(st, f, deagr_counters{})));
    EXPECT_EQ(s["up"], 0);
    EXPECT_EQ(s["packets_per_frame"]["sent"], 0.0);
    EXPECT_EQ(s["packets_per_frame"]["received"], 0.0);
    // Plain frames of incompressible packets: records larger than the packets is a loss.
    f.at(0).packet_bytes_sent = 100;
    f.at(0).record_bytes_sent = 130;
    s = json::parse(render_json(make_link_report(st, f, deagr_counters{})));
    EXPECT_EQ(s["bytes_saved"], -30);
}

// Sample lines by name and labels, and each family's HELP and TYPE.
struct exposition {
    std::map<std::string, std::string> samples;  // "name{labels}" -> value
    std::map<std::string, std::string> types;
    std::map<std::string, int> help_lines;
    std::vector<std::string> problems;
};

exposition read_exposition(const std::string &text) {
    exposition e;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, second, third;
        words >> first >> second >> third;
        if (first == "#" && second == "HELP") {
            e.help_lines[third]++;
        } else if (first == "#" && second == "TYPE") {
            e.types[third] = line.substr(line.rfind(' ') + 1);
        } else {
            std::string family = first.substr(0, first.find('{'));
            if (!e.types.count(family) || !e.help_lines.count(family))
                e.problems.push_back("sample before HELP and TYPE: " + line);
            e.samples[first] = second;
        }
    }
    return e;
}

TEST(LinkReport, PrometheusTextHasOneHelpAndTypePerFamilyAndTheTapOnEverySample) {
    link_figures f(1);
    fill(f);
    link_report report = make_link_report(state(), f, COUNTERS);
    exposition e = read_exposition(render_prometheus(report));
    EXPECT_TRUE(e.problems.empty()) << e.problems.front();
    for (auto &[family, type] : e.types) {
        EXPECT_EQ(e.help_lines[family], 1) << family;
        EXPECT_EQ(family.rfind("aggr_link_", 0), 0u) << family;
        bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
        EXPECT_EQ(total, type == "counter") << family << " is a " << type;
    }
    for (auto &[sample, value] : e.samples)
        EXPECT_NE(sample.find("{tap=\"aggr0\""), std::string::npos) << sample;
    // The same figures as the JSON, under their metric names.
    const std::pair<const char *, const char *> expected[] = {
        {"aggr_link_up{tap=\"aggr0\"}", "1"},
        {"aggr_link_sent_frames_total{tap=\"aggr0\"}", "10"},
        {"aggr_link_sent_packets_total{tap=\"aggr0\"}", "150"},
        {"aggr_link_received_packets_total{tap=\"aggr0\"}", "70"},
        {"aggr_link_bytes_saved{tap=\"aggr0\"}", "3000"},
        {"aggr_link_packets_per_frame{tap=\"aggr0\",direction=\"received\"}", "3.5"},
        {"aggr_link_queue_device_bytes{tap=\"aggr0\"}", "3000"},
        {"aggr_link_drops_total{tap=\"aggr0\",place=\"tap_write\"}", "8"},
        {"aggr_link_drops_total{tap=\"aggr0\",place=\"not_from_peer\"}", "11"},
        {"aggr_link_drops_total{tap=\"aggr0\",place=\"tap_queue\"}", "22"},
        {"aggr_link_queue_device_busy_total{tap=\"aggr0\"}", "21"},
        {"aggr_link_rejections_total{tap=\"aggr0\",reason=\"not_for_host\"}", "15"},
        {"aggr_link_rejections_total{tap=\"aggr0\",reason=\"undecodable\"}", "18"},
        {"aggr_link_rejections_total{tap=\"aggr0\",reason=\"ext_reserved_set\"}", "43"},
        {"aggr_link_sent_ipv6_packets_total{tap=\"aggr0\"}", "30"},
        {"aggr_link_received_other_frames_total{tap=\"aggr0\"}", "50"},
        {"aggr_link_start_time_seconds{tap=\"aggr0\"}", "1700000000.5"},
    };
    for (auto [sample, value] : expected) EXPECT_EQ(e.samples[sample], value) << sample;
    EXPECT_EQ(e.types["aggr_link_drops_total"], "counter");
    EXPECT_EQ(e.types["aggr_link_packets_per_frame"], "gauge");
    EXPECT_EQ(e.samples.size(), report.figures.size());
}

TEST(LinkReport, PrometheusLabelValuesAreEscaped) {
    link_state st = state();
    st.tap = "a\"b\\c";  // Linux allows both in an interface name
    link_figures f(1);
    std::string text = render_prometheus(make_link_report(st, f, deagr_counters{}));
    EXPECT_NE(text.find("aggr_link_up{tap=\"a\\\"b\\\\c\"} 1\n"), std::string::npos) << text;
}

TEST(LinkReport, ReadableStatusShowsEveryGroupOnALine) {
    link_figures f(1);
    fill(f);
    std::string text = render_status_text(render_json(make_link_report(state(), f, COUNTERS)));
    EXPECT_EQ(text.rfind("aggr link on aggr0 (device eth1, pid 4242)\n", 0), 0u) << text;
    EXPECT_EQ(text.find("  peers:"), std::string::npos) << "the peers' list on a line of its own";
    const char *lines[] = {
        ("frames 10, packets 150, ipv6 packets 30, other frames 31, packet bytes 9000, record "
         "bytes 6000, plain frames 2, super packets 25, segments cut 26\n"),
        ("  received:           frames 20, packets 70, empty frames 3, super packets 27, segments "
         "coalesced 28, plain frames 12, compressed frames 13, ext frames 40, delivered 19, ipv6 "
         "packets 49, other frames 50, pace requests 51\n"),
        "  pace:               requests sent 65, requests taken 66\n",
        "  packets per frame:  sent 15.00, received 3.50\n",
        "  bytes saved:        3000\n",
        "not for host 15,",
        "tap write 8,",
        ("  queue:              device busy 21, sojourn packets 64, sojourn ns 16000000, device "
         "bytes 3000, sojourn mean us 250.00, sojourn p99 us 1023\n"),
        ("  hold:               idle frames 1, idle packets 60, adaptive us 61, idle packets per "
         "frame 60.00, busy packets per frame 10.00\n"),
    };
    for (const char *line : lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(render_status_text(R"({"tap":"a\u001b[2Jb","device":"eth1","pid":1})"),
              "aggr link on \"a\\u001b[2Jb\" (device eth1, pid 1)\n")
        << "a tap's name reached the terminal unescaped";
    EXPECT_THROW(render_status_text("{\"sent\": "), std::runtime_error);
    EXPECT_THROW(render_status_text("[1, 2]"), std::runtime_error);
}

TEST(LinkReport, ALinkServesAPeerOnlyOnItsOwnDevice) {
    const std::string answer =
        R"({"tap":"aggr0","device":"eth1","pid":7,"up":1,"peers":[{"address":"02:00:00:00:00:09"},)"
        R"({"address":"02:00:00:00:00:0a","last_frame_s":null}]})";
    struct {
        const char *json, *device, *peer;
        bool serves;
    } cases[] = {
        {answer.c_str(), "eth1", "02:00:00:00:00:0a", true},
        {answer.c_str(), "eth1", "02:00:00:00:00:0A", true},  // the same address in capitals
        {answer.c_str(), "eth2", "02:00:00:00:00:0a", false},
        {answer.c_str(), "eth1", "02:00:00:00:00:0b", false},
        {answer.c_str(), "eth1", "02:00:00:00:00:0", false},
        {answer.c_str(), "eth", "02:00:00:00:00:0a", false},
        {R"({"tap":"aggr0","device":"eth1","pid":7})", "eth1", "02:00:00:00:00:0a", false},
        {answer.c_str(), "eth1", "02:00:00:00:00:09", true},  // any of its peers
        {R"({"tap":"aggr0","device":"eth1","peers":[7,{"address":7}]})", "eth1", "7", false},
        {R"({"tap":"aggr0","device":"eth1","peers":"02:00:00:00:00:0a"})", "eth1",
         "02:00:00:00:00:0a", false},
        {R"({"tap":"aggr0","device":"eth1","peer":"02:00:00:00:00:0a"})", "eth1",
         "02:00:00:00:00:0a", false},
        {R"({"error":"uid 5 may not read this link's status"})", "eth1", "", false},
        {"not json", "eth1", "02:00:00:00:00:0a", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(serves_peer(c.json, c.device, c.peer), c.serves)
            << c.json << " on " << c.device << " for " << c.peer;
    EXPECT_EQ(describe_link(answer), R"(the link of tap "aggr0" (pid 7))");
    EXPECT_EQ(describe_link(R"({"tap":"a\u001b[2Jb","pid":7})"),
              R"(the link of tap "a\u001b[2Jb" (pid 7))")
        << "a tap's name reached the terminal unescaped";
}

TEST(LinkReport, ALinkStartsBesideOthersOnlyWithATapAndAPeerOfItsOwn) {
    const std::vector<std::pair<std::string, std::string>> running = {
        {"aggr0",
         R"({"tap":"aggr0","device":"eth1","peers":[{"address":"02:00:00:00:00:0b"}],"pid":7})"},
        {"aggr1", R"({"tap":"aggr1","device":"eth1","peers":[{"address":"02:00:00:00:00:0f"},)"
                  R"({"address":"02:00:00:00:00:0c"}],"pid":8})"},
        {"wan0",
         R"({"tap":"wan0","device":"eth2","peers":[{"address":"02:00:00:00:00:0d"}],"pid":9})"},
    };
    struct {
        const char *tap, *device;
        std::vector<std::string> peers;
        const char *refusal;
    } cases[] = {
        {"aggr2", "eth1", {"02:00:00:00:00:0e"}, ""},
        {"aggr2", "eth2", {"02:00:00:00:00:0b"}, ""},  // B's address, on another device
        {"aggr2",
         "eth1",
         {"02:00:00:00:00:0e", "02:00:00:00:00:0c"},
         "peer 02:00:00:00:00:0c on eth1 is served already, by the link of tap \"aggr1\" (pid 8): "
         "a second link would deliver its packets twice"},
        {"aggr1",
         "eth3",
         {"02:00:00:00:00:0e"},
         "tap \"aggr1\" is in use already, by the link of tap \"aggr1\" (pid 8)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(start_conflict(running, c.tap, c.device, c.peers), c.refusal)
            << c.tap << " on " << c.device << " for " << c.peers.back();
    EXPECT_EQ(start_conflict({}, "aggr0", "eth1", {"02:00:00:00:00:0b"}), "");
}

TEST(LinkReport, SeveralLinksListedByTap) {
    link_figures f(1);
    peer_figures p;
    link_state one = state(), other = state();
    one.peers = {{"02:00:00:00:00:02", &p}};
    other.tap = "aggr1";
    other.peers = {{"02:00:00:00:00:03", &p}};
    const std::vector<std::pair<std::string, std::string>> links = {
        {"aggr0", render_json(make_link_report(one, f, COUNTERS))},
        {"aggr1", render_json(make_link_report(other, f, COUNTERS))},
    };
    json listed = json::parse(render_status_list_json(links));
    ASSERT_TRUE(listed.is_object()) << listed;
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed["aggr0"]["peers"][0]["address"], "02:00:00:00:00:02");
    EXPECT_EQ(listed["aggr1"]["peers"][0]["address"], "02:00:00:00:00:03");
    EXPECT_EQ(render_status_list_json({}), "{}");

    std::string text = render_status_list_text(links);
    EXPECT_EQ(text.rfind("aggr link on aggr0 (", 0), 0u) << text;
    EXPECT_NE(text.find("\n\naggr link on aggr1 (device eth1, pid 4242)\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  peer 02:00:00:00:00:03: last frame never, "), std::string::npos)
        << text;
    EXPECT_THROW(render_status_list_json({{"aggr0", "[1]"}}), std::runtime_error);
}

// Where one row of a table shows in each view.
struct row_place {
    std::string json_group, name;  // json_group "": the top level
    std::string metric;            // the Prometheus sample, labels and all
    std::string log_line;          // how its line of the log starts
};

std::string readable_words(std::string name) {
    for (char &c : name)
        if (c == '_') c = ' ';
    return name;
}

// Whether the log line that starts with line_start shows "name value", whole.
bool logged(const std::string &log, const std::string &line_start, const std::string &name,
            uint64_t value) {
    size_t at = log.find("\n" + line_start);
    if (at == std::string::npos) return false;
    const std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
    const std::string want = readable_words(name) + " " + std::to_string(value);
    for (size_t i = line.find(want); i != std::string::npos; i = line.find(want, i + 1)) {
        const bool starts = line[i - 1] == ' ';
        const size_t end = i + want.size();
        if (starts && (end == line.size() || line[end] == ',' || line[end] == ';')) return true;
    }
    return false;
}

// Each row of the link's, the module's and a peer's table, counted in two thread slots (or
// set in the module's counters), must show with its value in the JSON, the Prometheus text
// and the log's lines: a counter added to a table appears everywhere, and a row that sums its
// slots wrongly, or takes the largest where it should sum, shows.
TEST(LinkReport, EveryRowOfEveryTableReachesEveryView) {
    link_figures f(2);
    peer_figures p;
    deagr_counters c{};
    const std::string tap_label = "tap=\"aggr0\"";
    const std::string peer_label = tap_label + ",peer=\"02:00:00:00:00:02\"";
    std::vector<std::pair<row_place, uint64_t>> want;
    uint64_t next = 1000;
    auto metric = [](const std::string &prefix, const std::string &group, const std::string &name,
                     figure_kind kind, const std::string &labels) {
        const char *label = group == "drops" ? "place" : group == "rejections" ? "reason" : nullptr;
        if (label != nullptr)
            return prefix + group + "_total{" + labels + "," + label + "=\"" + name + "\"}";
        return prefix + (group.empty() ? "" : group + "_") + name +
               (kind == figure_kind::counter ? "_total" : "") + "{" + labels + "}";
    };
    auto count_in_slots = [&next](tally &first, tally &second, combine how) {
        const uint64_t a = next++, b = next++;
        first = a;
        second = b;
        return how == combine::sum ? a + b : b;
    };
    std::set<std::string> seen;
    for (const link_row &row : LINK_COUNTERS) {
        EXPECT_TRUE(seen.insert(std::string(row.group) + "." + row.name).second) << row.name;
        const uint64_t v = count_in_slots(f.at(0).*row.member, f.at(1).*row.member, row.how);
        want.push_back(
            {{row.group, row.name, metric("aggr_link_", row.group, row.name, row.kind, tap_label),
              std::string("aggr link: ") + readable_words(row.group) + ": "},
             v});
    }
    for (const module_row &row : MODULE_COUNTERS) {
        EXPECT_TRUE(seen.insert(std::string(row.group) + "." + row.name).second) << row.name;
        c.*row.member = next++;
        want.push_back({{row.group, row.name,
                         metric("aggr_link_", row.group, row.name, figure_kind::counter, tap_label),
                         std::string("aggr link: ") + readable_words(row.group) + ": "},
                        c.*row.member});
    }
    seen.clear();
    for (const peer_row &row : PEER_COUNTERS) {
        EXPECT_TRUE(seen.insert(std::string(row.group) + "." + row.name).second) << row.name;
        const uint64_t v = count_in_slots(p.at(0).*row.member, p.at(1).*row.member, row.how);
        want.push_back({{std::string("peer.") + row.group, row.name,
                         metric("aggr_link_peer_", row.group, row.name, row.kind, peer_label),
                         "aggr link: peer 02:00:00:00:00:02: "},
                        v});
    }
    link_state st = state();
    st.peers = {{"02:00:00:00:00:02", &p}};
    const link_report report = make_link_report(st, f, c);
    const json j = json::parse(render_json(report));
    const exposition e = read_exposition(render_prometheus(report));
    EXPECT_TRUE(e.problems.empty()) << e.problems.front();
    const std::string log = "\n" + render_log_text(report);
    for (const auto &[place, value] : want) {
        const bool peer = place.json_group.rfind("peer.", 0) == 0;
        const json &holder = peer ? j["peers"][0] : j;
        const std::string group = peer ? place.json_group.substr(5) : place.json_group;
        const json &shown = group.empty() ? holder[place.name] : holder[group][place.name];
        EXPECT_EQ(shown, value) << place.json_group << "." << place.name << " in JSON";
        EXPECT_EQ(e.samples.count(place.metric) ? e.samples.at(place.metric) : "missing",
                  std::to_string(value))
            << place.metric;
        EXPECT_TRUE(logged(log, place.log_line, place.name, value))
            << place.json_group << "." << place.name << " = " << value << " not logged:" << log;
    }
}

TEST(LinkReport, APeerShowsTheTimeSinceItsLastFrameOrNever) {
    link_figures f(1);
    peer_figures heard, silent;
    heard.at(0).last_frame_ns = 1'000'000'000;
    heard.at(1).last_frame_ns = 4'600'000'000;  // the later, from another thread
    heard.at(1).frames_received = 3;
    link_state st = state();
    st.now_ns = 5'000'000'000;
    st.peers = {{"02:00:00:00:00:02", &heard}, {"02:00:00:00:00:03", &silent}};
    const link_report report = make_link_report(st, f, COUNTERS);
    const json j = json::parse(render_json(report));
    ASSERT_EQ(j["peers"].size(), 2u) << j;
    EXPECT_EQ(j["peers"][0]["address"], "02:00:00:00:00:02");
    EXPECT_DOUBLE_EQ(j["peers"][0]["last_frame_s"].get<double>(), 0.4);
    EXPECT_TRUE(j["peers"][1]["last_frame_s"].is_null()) << j["peers"][1];

    const std::string text = render_status_text(render_json(report));
    EXPECT_NE(text.find("\n  peer 02:00:00:00:00:02: last frame 0.4 s ago, "), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  peer 02:00:00:00:00:03: last frame never, "), std::string::npos)
        << text;
    EXPECT_NE(text.find("; received: frames 3, "), std::string::npos) << text;

    const exposition e = read_exposition(render_prometheus(report));
    EXPECT_TRUE(e.problems.empty()) << e.problems.front();
    EXPECT_EQ(
        e.samples.at("aggr_link_peer_last_frame_seconds{tap=\"aggr0\",peer=\"02:00:00:00:00:02\"}"),
        "0.4");
    EXPECT_EQ(e.samples.count(
                  "aggr_link_peer_last_frame_seconds{tap=\"aggr0\",peer=\"02:00:00:00:00:03\"}"),
              0u)
        << "no time for a peer never heard";
    EXPECT_EQ(e.samples.at("aggr_link_peer_packets_per_frame{tap=\"aggr0\",peer=\"02:00:00:00:00:"
                           "03\",direction=\"received\"}"),
              "0");
}

TEST(LinkReport, RefusalsAreToldApartFromStatus) {
    EXPECT_EQ(refusal_reason(render_refusal("uid 1000 may not read")), "uid 1000 may not read");
    link_figures f(1);
    EXPECT_EQ(refusal_reason(render_json(make_link_report(state(), f, COUNTERS))), "");
    EXPECT_EQ(refusal_reason("not json"), "");
}

}  // namespace
