// SPDX-License-Identifier: BSD-3-Clause
// The link's figures as others read them: a JSON object (the status socket's answer), the
// Prometheus text format (the metrics file), readable lines (`aggr link status`) and the log's
// lines (SIGUSR1, and at exit). All four come from one report, which the counter tables
// (link_figures.hpp, module_figures.hpp, peer_figures.hpp) fill row by row, with the figures
// worked out from them; a row added to a table shows in every view.
//
// A report is a list of figures, each in a group ("sent", "drops", ...; "" for the top
// level), and the same for each peer. In JSON a group is an object of its figures, and the
// peers a list of objects. In the Prometheus format a figure is aggr_link_<group>_<name>
// (aggr_link_peer_<group>_<name> for a peer's, with a peer label), with _total for counters,
// except in the groups that are one metric with a label (drops by place, rejections by reason,
// packets per frame by direction); every sample carries the tap's name as a label, so that the
// files of several links can sit side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "receive/counters.hpp"
#include "tools/link/report/counter_table.hpp"
#include "tools/link/report/link_figures.hpp"
#include "tools/link/report/peer_figures.hpp"

struct figure {
    std::string group;
    std::string name;
    figure_kind kind;
    std::string help;  // shown for figures of groups without a label
    std::variant<uint64_t, int64_t, double> value;
};

struct peer_report {
    std::string address;  // "02:00:00:00:00:01"
    // Seconds since the latest frame from the peer; none before the first.
    std::optional<double> last_frame_s;
    std::vector<figure> figures;  // the same list, in the same order, for every peer
};

struct link_report {
    std::string tap;
    std::string device;
    int64_t pid = 0;
    std::vector<figure> figures;
    std::vector<peer_report> peers;
};

// What the link reports besides its counters.
struct link_state {
    std::string tap;
    std::string device;
    // Each peer's address ("02:00:00:00:00:01") and figures, which outlive the report's making.
    std::vector<std::pair<std::string, const peer_figures *>> peers;
    int64_t pid = 0;
    bool up = true;                   // false in the last report, once the link has stopped
    double start_time = 0;            // seconds since the epoch
    double uptime = 0;                // seconds
    uint64_t device_queue_bytes = 0;  // handed to the device and not yet sent
    uint64_t now_ns = 0;              // monotonic_ns when the report is made
};

link_report make_link_report(const link_state &state, const link_figures &figures,
                             const deagr_counters &counters);

// One JSON object on one line, without a trailing newline.
std::string render_json(const link_report &report);

// The Prometheus text exposition format: HELP and TYPE lines, then the samples.
std::string render_prometheus(const link_report &report);

// The status socket's answer to a client it will not serve: {"error": reason}.
std::string render_refusal(const std::string &reason);
// The reason in such an answer, or an empty text when the answer is no refusal.
std::string refusal_reason(const std::string &json);

// Readable lines from render_json's text: the link, then one line per group, then one per
// peer ("  peer 02:00:00:00:00:02: last frame 0.4 s ago, sent: frames 10, ..."; "never" before
// the first frame). Throws std::runtime_error when the text is not such an object.
std::string render_status_text(const std::string &json);

// The log's lines: those of render_status_text but the first, each led by "aggr link: " instead
// of its indent ("aggr link: sent: frames 10, packets 150, ...").
std::string render_log_text(const link_report &report);

// The status of several links, as (tap, render_json's text): one JSON object keyed by tap, or
// the readable lines of each (render_status_text) with an empty line between two links.
// Throws as render_status_text when an answer is not a status object.
std::string render_status_list_json(const std::vector<std::pair<std::string, std::string>> &links);
std::string render_status_list_text(const std::vector<std::pair<std::string, std::string>> &links);

// Whether the link whose status answer is json runs on device and serves peer: one of the
// addresses of its "peers" list, "02:00:00:00:00:01", in any case.
bool serves_peer(const std::string &json, const std::string &device, const std::string &peer);
// Why a link with this tap, for peers on device, may not start beside the running links of its
// network namespace, given as (tap, status answer): another has the tap (a second link would
// take queues of the first one's tap), or serves one of the peers on the device (both would
// deliver its packets). Empty when it may.
std::string start_conflict(const std::vector<std::pair<std::string, std::string>> &links,
                           const std::string &tap, const std::string &device,
                           const std::vector<std::string> &peers);
// The link whose status answer is json, in a few words: `the link of tap "aggr0" (pid 4242)`,
// the tap's name quoted and escaped as in JSON.
std::string describe_link(const std::string &json);
