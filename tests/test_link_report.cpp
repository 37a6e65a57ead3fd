// SPDX-License-Identifier: BSD-3-Clause
// The link's report: each figure taken from the right counter, and the JSON, Prometheus and
// readable forms of it.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/link/report/link_report.hpp"

namespace {

using json = nlohmann::json;

// Every counter a different value, so that a figure wired to the wrong one shows.
void fill(link_figures &f) {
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
    f.adaptive_hold_ns = 61'000;
    f.drop_queue_sojourn = 62;
    f.drop_queue_full = 63;
    f.sojourn_packets = 64;
    f.sojourn_ns = 64 * 250'000;
    f.sojourn[sojourn_bucket(1000)] = 64;  // p99: the top of its bucket, 1023 us
    f.drop_no_such_peer = 65;
}

// Two peers: one heard from 0.4 s before the report (every counter its own value), one never.
peer_figures PEER_HEARD, PEER_SILENT;
constexpr uint64_t REPORT_NS = 5'000'000'000;

void fill_peer(peer_figures &p) {
    p.frames_sent = 101;
    p.packets_sent = 505;
    p.packet_bytes_sent = 3000;
    p.record_bytes_sent = 2000;
    p.other_frames_sent = 102;
    p.drops_sent = 103;
    p.frames_received = 104;
    p.packets_received = 416;
    p.frames_rejected = 105;
    p.last_frame_ns = REPORT_NS - 400'000'000;
}

// The 0x88B5 handler's from 40 on.
const deagr_counters COUNTERS = {12, 13, 14, 15, 16, 17, 18, 19, 20, 40,
                                 41, 42, 43, 44, 45, 46, 47, 48, 49, 50};

link_state state() {
    link_state s;
    s.tap = "aggr0";
    s.device = "eth1";
    fill_peer(PEER_HEARD);
    s.peers = {{"02:00:00:00:00:02", &PEER_HEARD}, {"02:00:00:00:00:03", &PEER_SILENT}};
    s.now_ns = REPORT_NS;
    s.pid = 4242;
    s.start_time = 1700000000.5;
    s.uptime = 12.25;
    s.device_queue_bytes = 3000;
    return s;
}

TEST(LinkReport, JsonCarriesEachFigureFromItsCounter) {
    link_figures f;
    fill(f);
    json s = json::parse(render_json(make_link_report(state(), f, COUNTERS)));
    const json expected = json::parse(R"({
        "tap": "aggr0", "device": "eth1", "pid": 4242, "up": 1,
        "start_time_seconds": 1700000000.5, "uptime_seconds": 12.25,
        "sent": {"frames": 10, "packets": 150, "ipv6_packets": 30, "other_frames": 31,
                 "packet_bytes": 9000, "record_bytes": 6000,
                 "plain_frames": 2, "super_packets": 25, "segments_cut": 26},
        "received": {"frames": 20, "packets": 70, "empty_frames": 3, "plain_frames": 12,
                     "compressed_frames": 13, "ext_frames": 40, "ipv6_packets": 49,
                     "other_frames": 50, "super_packets": 27, "segments_coalesced": 28},
        "bytes_saved": 3000,
        "packets_per_frame": {"sent": 15.0, "received": 3.5},
        "hold": {"idle_packets_per_frame": 60.0, "busy_packets_per_frame": 10.0,
                 "adaptive_us": 61.0},
        "queue": {"device_bytes": 3000, "device_busy": 21, "sojourn_packets": 64,
                  "sojourn_mean_us": 250.0, "sojourn_p99_us": 1023},
        "drops": {"not_ipv4": 4, "not_carried": 32, "malformed": 5, "send_failed": 6, "no_buffer": 7,
                  "tap_write": 8, "frame_oversize": 9, "not_from_peer": 11, "tap_queue": 22,
                  "device_queue": 23, "receive_socket_frames": 24, "tap_read": 29,
                  "queue_sojourn": 62, "queue_full": 63, "no_such_peer": 65},
        "rejections": {"not_ethernet": 14, "not_for_host": 15, "bogus_length": 16,
                       "no_buffer": 17, "undecodable": 18, "ext_too_short": 41,
                       "ext_unknown_kind": 42, "ext_reserved_set": 43,
                       "ext_type_not_carried": 44, "ext_bad_version": 45,
                       "ext_short_length": 46, "ext_jumbogram": 47, "ext_past_end": 48},
        "peers": [
            {"address": "02:00:00:00:00:02", "last_frame_s": 0.4, "frames_sent": 101,
             "packets_sent": 505, "other_frames_sent": 102, "bytes_saved": 1000,
             "packets_per_frame_sent": 5.0, "drops_sent": 103, "frames_received": 104,
             "packets_received": 416, "frames_rejected": 105, "packets_per_frame_received": 4.0},
            {"address": "02:00:00:00:00:03", "last_frame_s": null, "frames_sent": 0,
             "packets_sent": 0, "other_frames_sent": 0, "bytes_saved": 0,
             "packets_per_frame_sent": 0.0, "drops_sent": 0, "frames_received": 0,
             "packets_received": 0, "frames_rejected": 0, "packets_per_frame_received": 0.0}
        ]
    })");
    EXPECT_EQ(s, expected) << s.dump(2);
}

TEST(LinkReport, NamesThatAreNotUtf8StillGiveJson) {
    link_figures f;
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
    link_figures f;
    link_state st = state();
    st.up = false;
    json s = json::parse(render_json(make_link_report(st, f, deagr_counters{})));
    EXPECT_EQ(s["up"], 0);
    EXPECT_EQ(s["packets_per_frame"]["sent"], 0.0);
    EXPECT_EQ(s["packets_per_frame"]["received"], 0.0);
    // Plain frames of incompressible packets: records larger than the packets is a loss.
    f.packet_bytes_sent = 100;
    f.record_bytes_sent = 130;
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
    link_figures f;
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
        {"aggr_link_drops_total{tap=\"aggr0\",place=\"no_such_peer\"}", "65"},
        {"aggr_link_peer_frames_sent_total{tap=\"aggr0\",peer=\"02:00:00:00:00:02\"}", "101"},
        {"aggr_link_peer_frames_sent_total{tap=\"aggr0\",peer=\"02:00:00:00:00:03\"}", "0"},
        {"aggr_link_peer_packets_per_frame_received{tap=\"aggr0\",peer=\"02:00:00:00:00:02\"}",
         "4"},
        {"aggr_link_peer_last_frame_seconds{tap=\"aggr0\",peer=\"02:00:00:00:00:02\"}", "0.4"},
    };
    EXPECT_EQ(e.samples.count("aggr_link_peer_last_frame_seconds{tap=\"aggr0\",peer=\"02:00:00:"
                              "00:00:03\"}"),
              0u)
        << "a peer never heard from has no time since its last frame";
    for (auto [sample, value] : expected) EXPECT_EQ(e.samples[sample], value) << sample;
    EXPECT_EQ(e.types["aggr_link_drops_total"], "counter");
    EXPECT_EQ(e.types["aggr_link_packets_per_frame"], "gauge");
    // One sample per link figure, one per peer and peer figure, and the heard peer's last frame.
    EXPECT_EQ(e.samples.size(), report.figures.size() + 2 * report.peers[0].figures.size() + 1);
}

TEST(LinkReport, PrometheusLabelValuesAreEscaped) {
    link_state st = state();
    st.tap = "a\"b\\c";  // Linux allows both in an interface name
    link_figures f;
    std::string text = render_prometheus(make_link_report(st, f, deagr_counters{}));
    EXPECT_NE(text.find("aggr_link_up{tap=\"a\\\"b\\\\c\"} 1\n"), std::string::npos) << text;
}

TEST(LinkReport, ReadableStatusShowsEveryGroupOnALine) {
    link_figures f;
    fill(f);
    std::string text = render_status_text(render_json(make_link_report(state(), f, COUNTERS)));
    EXPECT_EQ(text.rfind("aggr link on aggr0 (device eth1, pid 4242)\n", 0), 0u) << text;
    EXPECT_EQ(text.find("  peers:"), std::string::npos) << "the peers' list on a line of its own";
    const char *lines[] = {
        ("frames 10, packets 150, ipv6 packets 30, other frames 31, packet bytes 9000, record "
         "bytes 6000, plain frames 2, super packets 25, segments cut 26\n"),
        ("compressed frames 13, ext frames 40, ipv6 packets 49, other frames 50, super packets "
         "27, segments coalesced 28\n"),
        "  packets per frame:  sent 15.00, received 3.50\n",
        "  bytes saved:        3000\n",
        "not for host 15,",
        "tap write 8,",
        ("  queue:              device bytes 3000, device busy 21, sojourn packets 64, sojourn "
         "mean us 250.00, sojourn p99 us 1023\n"),
        "  hold:               idle packets per frame 60.00, busy packets per frame 10.00",
        ("\n  peer 02:00:00:00:00:02: last frame 0.4 s ago, frames sent 101, packets sent 505, "
         "other frames sent 102, bytes saved 1000, packets per frame sent 5.00, drops sent 103, "
         "frames received 104, packets received 416, frames rejected 105, packets per frame "
         "received 4.00\n"),
        "\n  peer 02:00:00:00:00:03: last frame never, frames sent 0,",
    };
    for (const char *line : lines) EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_THROW(render_status_text("{\"sent\": "), std::runtime_error);
    EXPECT_THROW(render_status_text("[1, 2]"), std::runtime_error);
}

TEST(LinkReport, ALinkServesAPeerOnlyOnItsOwnDevice) {
    const std::string answer =
        R"({"tap":"aggr0","device":"eth1","pid":7,"up":1,)"
        R"("peers":[{"address":"02:00:00:00:00:0a"},{"address":"02:00:00:00:00:0f"}]})";
    struct {
        const char *json, *device, *peer;
        bool serves;
    } cases[] = {
        {answer.c_str(), "eth1", "02:00:00:00:00:0a", true},
        {answer.c_str(), "eth1", "02:00:00:00:00:0A", true},  // the same address in capitals
        {answer.c_str(), "eth1", "02:00:00:00:00:0f", true},  // its second peer
        {answer.c_str(), "eth2", "02:00:00:00:00:0a", false},
        {answer.c_str(), "eth1", "02:00:00:00:00:0b", false},
        {answer.c_str(), "eth1", "02:00:00:00:00:0", false},
        {answer.c_str(), "eth", "02:00:00:00:00:0a", false},
        {R"({"tap":"aggr0","device":"eth1","pid":7})", "eth1", "02:00:00:00:00:0a", false},
        {R"({"tap":"aggr0","device":"eth1","peers":7})", "eth1", "7", false},
        {R"({"tap":"aggr0","device":"eth1","peers":[7,{"address":7}]})", "eth1", "7", false},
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
        {"aggr0", R"({"tap":"aggr0","device":"eth1","peers":[{"address":"02:00:00:00:00:0b"}]})"
                  R"(,"pid":7})"},
        {"aggr1", R"({"tap":"aggr1","device":"eth1","peers":[{"address":"02:00:00:00:00:0c"},)"
                  R"({"address":"02:00:00:00:00:0a"}],"pid":8})"},
        {"wan0", R"({"tap":"wan0","device":"eth2","peers":[{"address":"02:00:00:00:00:0d"}])"
                 R"(,"pid":9})"},
    };
    struct {
        const char *tap, *device;
        std::vector<std::string> peers;
        const char *refusal;
    } cases[] = {
        {"aggr2", "eth1", {"02:00:00:00:00:0e", "02:00:00:00:00:0d"}, ""},
        {"aggr2", "eth2", {"02:00:00:00:00:0b"}, ""},  // B's address, on another device
        {"aggr2",
         "eth1",
         {"02:00:00:00:00:0e", "02:00:00:00:00:0a"},
         "peer 02:00:00:00:00:0a on eth1 is served already, by the link of tap \"aggr1\" (pid 8): "
         "a second link would deliver its packets twice"},
        {"aggr1",
         "eth3",
         {"02:00:00:00:00:0e"},
         "tap \"aggr1\" is in use already, by the link of tap \"aggr1\" (pid 8)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(start_conflict(running, c.tap, c.device, c.peers), c.refusal)
            << c.tap << " on " << c.device << " for " << c.peers.size() << " peers";
    EXPECT_EQ(start_conflict({}, "aggr0", "eth1", {"02:00:00:00:00:0b"}), "");
}

TEST(LinkReport, SeveralLinksListedByTap) {
    link_figures f;
    link_state other = state();
    other.tap = "aggr1";
    other.peers = {{"02:00:00:00:00:04", &PEER_SILENT}};
    const std::vector<std::pair<std::string, std::string>> links = {
        {"aggr0", render_json(make_link_report(state(), f, COUNTERS))},
        {"aggr1", render_json(make_link_report(other, f, COUNTERS))},
    };
    json listed = json::parse(render_status_list_json(links));
    ASSERT_TRUE(listed.is_object()) << listed;
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed["aggr0"]["peers"][0]["address"], "02:00:00:00:00:02");
    EXPECT_EQ(listed["aggr1"]["peers"][0]["address"], "02:00:00:00:00:04");
    EXPECT_EQ(render_status_list_json({}), "{}");

    std::string text = render_status_list_text(links);
    EXPECT_EQ(text.rfind("aggr link on aggr0 (", 0), 0u) << text;
    EXPECT_NE(text.find("\n\naggr link on aggr1 (device eth1, pid 4242)\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  peer 02:00:00:00:00:04: last frame never,"), std::string::npos)
        << text;
    EXPECT_THROW(render_status_list_json({{"aggr0", "[1]"}}), std::runtime_error);
}

TEST(LinkReport, RefusalsAreToldApartFromStatus) {
    EXPECT_EQ(refusal_reason(render_refusal("uid 1000 may not read")), "uid 1000 may not read");
    link_figures f;
    EXPECT_EQ(refusal_reason(render_json(make_link_report(state(), f, COUNTERS))), "");
    EXPECT_EQ(refusal_reason("not json"), "");
}

}  // namespace
