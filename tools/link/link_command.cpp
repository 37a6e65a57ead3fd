// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_command.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/capture.hpp"
#include "tools/codec_builder.hpp"
#include "tools/link/link.hpp"
#include "tools/link/link_control.hpp"
#include "tools/link/link_device.hpp"
#include "tools/link/link_report.hpp"
#include "tools/link/link_setup.hpp"

namespace {

// The frame formats by the names the capture tools use for them too.
std::map<std::string, frame_mode> frame_modes() {
    std::map<std::string, frame_mode> modes;
    for (frame_mode m : {frame_mode::plain, frame_mode::header, frame_mode::header_data})
        modes[mode_name(m)] = m;
    return modes;
}

// A validator for prefixes: parsed strictly, then checked by `problem` (tap_address_problem or
// route_problem).
CLI::Validator prefix_check(std::string (*problem)(const ipv4_prefix &)) {
    return CLI::Validator(
        [problem](std::string &text) {
            ipv4_prefix p;
            std::string why = parse_ipv4_prefix(text, p);
            return why.empty() ? problem(p) : why;
        },
        "A.B.C.D/N");
}

std::vector<ipv4_prefix> parse_prefixes(const std::vector<std::string> &texts) {
    std::vector<ipv4_prefix> out(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) parse_ipv4_prefix(texts[i], out[i]);
    return out;
}

std::string trim(const std::string &s) {
    size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Reads `key = value` lines (blank lines and lines starting with # are skipped) and gives each
// value to the link's option of that name, unless the command line gave that option: the
// command line wins, a list given there (--address, --route) included. A key may repeat only
// for list options.
void apply_config_file(CLI::App &link, const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        size_t eq = text.find('=');
        if (eq == std::string::npos) throw std::runtime_error(where + "expected key = value");
        std::string key = trim(text.substr(0, eq)), value = trim(text.substr(eq + 1));
        const CLI::Option *option = link.get_option_no_throw("--" + key);
        if (key.empty() || key == "config" || key == "help" || option == nullptr)
            throw std::runtime_error(where + "unknown key '" + key + "'");
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&key](const auto &e) { return e.first == key; });
        if (it == entries.end()) {
            entries.push_back({key, {value}});
        } else if (option->get_items_expected_max() > 1) {
            it->second.push_back(value);
        } else {
            throw std::runtime_error(where + "'" + key + "' given twice");
        }
    }
    for (auto &[key, values] : entries) {
        CLI::Option *option = link.get_option("--" + key);
        if (option->count() > 0) continue;
        try {
            option->add_result(values);
            option->run_callback();
        } catch (const CLI::Error &e) {
            throw std::runtime_error(path + ": " + key + ": " + e.what());
        }
    }
}

void add_status_command(CLI::App &link) {
    auto tap = std::make_shared<std::string>("aggr0");
    auto as_json = std::make_shared<bool>(false);
    CLI::App *status = link.add_subcommand(
        "status",
        "ask the running link for its figures (over its socket in $RUNTIME_DIRECTORY "
        "or /run/aggr; root only)");
    status->add_option("--tap", *tap, "the link's tap")->capture_default_str();
    status->add_flag("--json", *as_json, "print the answer as it came: one JSON object");
    status->callback([tap, as_json] {
        std::string text;
        try {
            text = fetch_status(status_socket_path(runtime_directory(), *tap));
            if (!*as_json) text = render_status_text(text);
        } catch (const std::exception &e) {
            throw std::runtime_error(std::string("link status: ") + e.what());
        }
        std::fputs(text.c_str(), stdout);
        if (*as_json) std::fputc('\n', stdout);
    });
}

}  // namespace

void add_link_command(CLI::App &app) {
    auto config = std::make_shared<link_config>();
    auto peer = std::make_shared<std::string>();
    // The same default as compress: the most compact frames.
    auto mode = std::make_shared<std::string>("header-data");
    auto addresses = std::make_shared<std::vector<std::string>>();
    auto routes = std::make_shared<std::vector<std::string>>();
    auto config_file = std::make_shared<std::string>();
    auto no_offload = std::make_shared<bool>(false);

    CLI::App *link = app.add_subcommand(
        "link",
        "run a live aggregating link: IPv4 routed into a tap goes to the peer in "
        "aggregate frames, and frames from the peer reach this host's stack");
    // --dev and --peer are required, but may come from --config, and `link status` needs
    // neither: the callback checks them.
    link->add_option("--dev", config->dev, "Ethernet device joining the two hosts (required)");
    link->add_option("--peer", *peer, "the other host's hardware address on the device (required)")
        ->check(CLI::Validator(
            [](std::string &text) {
                return parse_mac(text) ? std::string()
                                       : "not a MAC address (xx:xx:xx:xx:xx:xx): " + text;
            },
            "MAC"));
    link->add_option("--tap", config->tap, "tap device to create")->capture_default_str();
    link->add_option("--mode", *mode,
                     "plain: packets unchanged (0x9000); header: compressed headers; "
                     "header-data: compressed headers and predictor-coded payloads (0x9001)")
        ->check(CLI::IsMember(frame_modes()))
        ->capture_default_str();
    // A frame must hold at least one minimal IPv4 packet, and the tap's MTU (min(1500, N))
    // may not go below IPv4's least, 68.
    link->add_option("--max-size", config->max_size,
                     "record bytes per frame (at most the "
                     "device's MTU)")
        ->check(CLI::Range(68u, 65535u))
        ->capture_default_str();
    link->add_option("--hold-us", config->hold_us,
                     "wait up to this long after a frame's first packet for more (0: never wait)")
        ->check(CLI::Range(0u, 1'000'000u))
        ->capture_default_str();
    link->add_option("--spin-us", config->spin_us,
                     "after a frame goes out or packets come in, poll this long for the answer "
                     "before sleeping (0: always sleep)")
        ->check(CLI::Range(0u, 100'000u))
        ->capture_default_str();
    link->add_option("--tap-queue", config->tap_queue,
                     "packets the tap's queue holds; where packets wait and, over capacity, are "
                     "dropped (a shorter queue waits less)")
        ->check(CLI::Range(16u, 100'000u))
        ->capture_default_str();
    link->add_flag("--no-offload", *no_offload,
                   "no checksum or segmentation offloads on the tap: the host's stack hands over "
                   "and takes one finished packet at a time");
    link->add_flag("--coalesce-udp", config->coalesce_udp,
                   "write runs of one UDP flow's equal datagrams into the tap as one "
                   "super-packet, which the host's stack cuts again (as a NIC's UDP GRO "
                   "forwarding does): fewer tap writes, but the host's firewall counts a run "
                   "as one packet");
    link->add_option("--threads", config->threads, "receive threads")
        ->check(CLI::Range(1u, 64u))
        ->capture_default_str();
    link->add_option("--send-threads", config->send_threads,
                     "sender threads, each reading its own queue of the tap")
        ->check(CLI::Range(1u, 64u))
        ->capture_default_str();
    link->add_option("--address", *addresses,
                     "IPv4 address with prefix length for the tap, set once it is up (repeatable)")
        ->check(prefix_check(tap_address_problem));
    link->add_option("--route", *routes,
                     "destination prefix routed through the tap, added after the addresses "
                     "(repeatable)")
        ->check(prefix_check(route_problem));
    link->add_option("--metrics-file", config->metrics_file,
                     "write the figures here in the Prometheus text format every 5 s "
                     "(through PATH.tmp and a rename)");
    link->add_option("--user", config->user,
                     "once set up, run as this user, keeping only CAP_NET_ADMIN (the status "
                     "socket is the user's; a metrics file's folder must be the user's too)");
    link->add_flag("--syscall-filter", config->syscall_filter,
                   "once set up, allow only the system calls the link makes, even where no "
                   "filter is in place yet (under a systemd unit with SystemCallFilter= it is "
                   "always on; alone it costs some 45 ns a system call)");
    link->add_option("--config", *config_file,
                     "read options from FILE: `key = value` lines, keys the long options' names "
                     "(address and route may repeat); the command line wins");
    add_status_command(*link);

    link->callback([link, config, peer, mode, addresses, routes, config_file, no_offload] {
        if (link->get_subcommand("status")->parsed()) return;
        if (!config_file->empty()) apply_config_file(*link, *config_file);
        if (config->dev.empty()) throw CLI::RequiredError("--dev");
        if (peer->empty()) throw CLI::RequiredError("--peer");
        const mac_address mac = *parse_mac(*peer);
        std::copy(mac.begin(), mac.end(), config->peer);
        config->mode = codec_mode(frame_modes().at(*mode));
        config->addresses = parse_prefixes(*addresses);
        config->routes = parse_prefixes(*routes);
        config->offload = !*no_offload;
        try {
            run_link(*config);
        } catch (const std::exception &e) {
            throw std::runtime_error(std::string("link: ") + e.what());
        }
    });
}
