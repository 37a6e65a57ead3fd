// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/cli_checks.hpp"
#include "tools/common/frame_mode.hpp"
#include "tools/common/mac_address.hpp"
#include "tools/common/printable.hpp"
#include "tools/link/fd.hpp"
#include "tools/link/link.hpp"
#include "tools/link/link_setup.hpp"
#include "tools/link/peers.hpp"
#include "tools/link/report/link_control.hpp"
#include "tools/link/report/link_report.hpp"
#include "tools/link/transport/link_device.hpp"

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
CLI::Validator prefix_check(std::string (*problem)(const ip_prefix &)) {
    return CLI::Validator(
        [problem](std::string &text) {
            ip_prefix p;
            std::string why = parse_ip_prefix(text, p);
            return why.empty() ? problem(p) : why;
        },
        "PREFIX");
}

std::vector<ip_prefix> parse_prefixes(const std::vector<std::string> &texts) {
    std::vector<ip_prefix> out(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) parse_ip_prefix(texts[i], out[i]);
    return out;
}

// With --ipv4-only nothing IPv6 crosses the link: an IPv6 address or route would go nowhere.
void check_ipv4_only(const link_config &config) {
    if (!config.ipv4_only) return;
    for (const auto *list : {&config.addresses, &config.routes})
        for (const ip_prefix &p : *list)
            if (p.family == AF_INET6)
                throw CLI::ValidationError("--ipv4-only", format_prefix(p) +
                                                              ": IPv6 does not cross an "
                                                              "IPv4-only link");
}

std::string trim(const std::string &s) {
    size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Larger than any configuration needs, small enough that a file named by mistake (a capture,
// a disk image) is refused before it is read.
constexpr size_t CONFIG_MAX_BYTES = 1 << 20;

// The text of a configuration file: a regular file, read whole, of at most CONFIG_MAX_BYTES.
std::string read_config_file(const std::string &path) {
    const std::string shown = printable(path);
    // Non-blocking, so that opening a FIFO does not wait for a writer before it is refused.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw std::runtime_error("cannot read " + shown + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(shown + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(shown + ": not a regular file");
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(shown + ": " + std::strerror(errno));
        if (n == 0) return text;
        text.append(buf, size_t(n));
        if (text.size() > CONFIG_MAX_BYTES)
            throw std::runtime_error(shown +
                                     ": longer than 1 MiB, too long for a configuration file");
    }
}

// Reads `key = value` lines (blank lines and lines starting with # are skipped) and gives each
// value to the link's option of that name, unless the command line gave that option: the
// command line wins, a list given there (--peer, --address, --route) included. A key may repeat
// only for list options. Errors name the file and the line, with the file's text escaped.
void apply_config_file(CLI::App &link, const std::string &path) {
    const std::string text = read_config_file(path);
    const std::string shown = printable(path);
    struct entry {
        std::string key;
        std::vector<std::pair<int, std::string>> values;  // with the line of each
    };
    std::vector<entry> entries;
    size_t at = 0;
    for (int number = 1; at < text.size(); ++number) {
        size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = trim(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::string where = shown + " line " + std::to_string(number) + ": ";
        size_t eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error(where + "expected key = value");
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        const CLI::Option *option = link.get_option_no_throw("--" + key);
        if (key.empty() || key == "config" || key == "help" || option == nullptr)
            throw std::runtime_error(where + "unknown key '" + printable(key) + "'");
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&key](const entry &e) { return e.key == key; });
        if (it == entries.end()) {
            entries.push_back({key, {{number, value}}});
        } else if (option->get_items_expected_max() > 1) {
            it->values.push_back({number, value});
        } else {
            throw std::runtime_error(where + "'" + key + "' given twice");
        }
    }
    for (const entry &e : entries) {
        CLI::Option *option = link.get_option("--" + e.key);
        if (option->count() > 0) continue;
        // One value at a time, so that a value refused is known by its line; each callback
        // run checks and takes every value added so far.
        for (const auto &[number, value] : e.values) {
            try {
                option->add_result(value);
                option->run_callback();
            } catch (const CLI::Error &error) {
                throw std::runtime_error(shown + " line " + std::to_string(number) + ": " +
                                         printable(error.what()));
            }
        }
    }
}

void add_status_command(CLI::App &link) {
    auto tap = std::make_shared<std::string>();
    auto as_json = std::make_shared<bool>(false);
    CLI::App *status = link.add_subcommand(
        "status",
        "ask the running links of this network namespace, or the one of --tap, for their "
        "figures (over their sockets in $RUNTIME_DIRECTORY or /run/aggr; for root or the link's "
        "own user)");
    status->add_option("--tap", *tap, "only the link of this tap");
    status->add_flag("--json", *as_json,
                     "print the answer as it came: one JSON object (with no --tap, an object of "
                     "them by tap)");
    status->callback([tap, as_json] {
        std::string text;
        try {
            const std::string dir = namespace_socket_directory(runtime_directory());
            if (!tap->empty()) {
                text = fetch_status(status_socket_path(dir, *tap));
                if (!*as_json) text = render_status_text(text);
            } else {
                auto links = fetch_all_status(dir);
                // A failure, as a missing link of --tap is: `status && ...` tells a link runs.
                if (links.empty())
                    throw std::runtime_error(
                        "no link runs in this network namespace (none has "
                        "a status socket in " +
                        dir + ")");
                text = *as_json ? render_status_list_json(links) : render_status_list_text(links);
            }
        } catch (const std::exception &e) {
            throw std::runtime_error(std::string("link status: ") + e.what());
        }
        // The table holds the names the links and the socket folder give: escaped as any
        // text from outside; JSON escapes its own.
        std::fputs((*as_json ? text : printable_lines(text)).c_str(), stdout);
        if (*as_json) std::fputc('\n', stdout);
    });
}

// The link's options as the command line and a configuration file give them.
struct link_options {
    link_config config;
    std::vector<std::string> peers;
    // The same default as compress: the most compact frames.
    std::string mode = "header-data";
    std::vector<std::string> addresses, routes;
    std::string config_file;
    bool no_offload = false;
};

void add_link_options(CLI::App *link, link_options &o) {
    link_config *config = &o.config;
    std::string *mode = &o.mode, *config_file = &o.config_file;
    std::vector<std::string> *peers = &o.peers, *addresses = &o.addresses, *routes = &o.routes;
    bool *no_offload = &o.no_offload;
    // --dev and --peer are required, but may come from --config, and `link status` needs
    // neither: the callback checks them.
    link->add_option("--dev", config->dev, "Ethernet device joining the hosts (required)");
    link->add_option("--peer", *peers,
                     "another host's hardware address on the device (required; repeatable, up "
                     "to 64 peers)")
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
        ->check(number_in(68u, 65535u))
        ->capture_default_str();
    link->add_option("--hold-us", config->hold_us,
                     "wait up to this long after a frame's first packet for more (0: never wait)")
        ->check(number_in(0u, 1'000'000u))
        ->capture_default_str();
    link->add_option("--hold-max-us", config->hold_max_us,
                     "without --hold-us: while packets come fast and the device is idle, a "
                     "frame waits for more, for the time a few more take at their rate, up to "
                     "this long (0: never wait)")
        ->check(CLI::Range(0u, 1000u))
        ->capture_default_str();
    link->add_option("--spin-us", config->spin_us,
                     "after a frame goes out or packets come in, poll this long for the answer "
                     "before sleeping (0: always sleep)")
        ->check(number_in(0u, 100'000u))
        ->capture_default_str();
    link->add_option("--tap-queue", config->tap_queue,
                     "packets the tap's queue holds; where packets wait and, over capacity, are "
                     "dropped (a shorter queue waits less)")
        ->check(number_in(16u, 100'000u))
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
        ->check(number_in(1u, 64u))
        ->capture_default_str();
    link->add_option("--send-threads", config->send_threads,
                     "sender threads, each reading its own queue of the tap")
        ->check(number_in(1u, 64u))
        ->capture_default_str();
    link->add_flag("--ipv4-only", config->ipv4_only,
                   "for a peer that takes 0x9000 and 0x9001 frames alone: send nothing of type "
                   "0x88B5, drop (and count) what is not IPv4, and no ARP on the tap");
    link->add_option("--address", *addresses,
                     "IPv4 or IPv6 address with prefix length for the tap, set once it is up "
                     "(repeatable)")
        ->check(prefix_check(tap_address_problem));
    link->add_option("--route", *routes,
                     "destination prefix routed through the tap (to the one peer), added after "
                     "the addresses (repeatable; with several peers, route through a peer's "
                     "address instead)")
        ->check(prefix_check(route_problem));
    link->add_option("--metrics-file", config->metrics_file,
                     "write the figures here in the Prometheus text format every 5 s "
                     "(through a private temporary file and a rename)");
    link->add_option("--user", config->user,
                     "once set up, run as this user, keeping only CAP_NET_ADMIN (the status "
                     "socket is the user's; a metrics file's folder must be the user's too)");
    link->add_flag("--syscall-filter", config->syscall_filter,
                   "once set up, allow only the system calls the link makes, even where no "
                   "filter is in place yet (under a systemd unit with SystemCallFilter= it is "
                   "always on; alone it costs some 45 ns a system call)");
    link->add_option("--config", *config_file,
                     "read options from FILE: `key = value` lines, keys the long options' names "
                     "(peer, address and route may repeat); the command line wins. Read again "
                     "on SIGHUP, which applies changed peers, addresses and routes to the running "
                     "link");
}

// The options given so far (on the command line, before the file), by their long names.
option_values given_options(const CLI::App &link) {
    option_values given;
    for (const CLI::Option *option : link.get_options()) {
        if (option->count() == 0 || option->get_lnames().empty()) continue;
        const std::string &name = option->get_lnames().front();
        if (name != "config") given.push_back({name, option->results()});
    }
    return given;
}

// Applies the configuration file, when there is one, and makes the link's configuration.
link_config finish_link_options(CLI::App &link, link_options &o) {
    if (!o.config_file.empty()) apply_config_file(link, o.config_file);
    if (o.config.dev.empty()) throw CLI::RequiredError("--dev");
    if (o.peers.empty()) throw CLI::RequiredError("--peer");
    link_config config = o.config;
    config.peers.clear();
    for (const std::string &text : o.peers) config.peers.push_back(*parse_mac(text));
    config.mode = codec_mode(frame_modes().at(o.mode));
    config.addresses = parse_prefixes(o.addresses);
    config.routes = parse_prefixes(o.routes);
    check_ipv4_only(config);
    std::string problem = peer_list_problem(config.peers);
    if (problem.empty())
        problem = peer_setup_problem(config.peers.size(), config.routes.size(), config.ipv4_only);
    if (!problem.empty()) throw CLI::ValidationError(problem);
    config.offload = !o.no_offload;
    return config;
}

}  // namespace

link_config read_link_config(const option_values &given, const std::string &file) {
    CLI::App link;
    link_options o;
    add_link_options(&link, o);
    for (const auto &[name, values] : given) {
        CLI::Option *option = link.get_option("--" + name);
        for (const std::string &value : values) option->add_result(value);
        option->run_callback();
    }
    o.config_file = file;
    return finish_link_options(link, o);
}

void add_link_command(CLI::App &app) {
    auto options = std::make_shared<link_options>();
    CLI::App *link = app.add_subcommand(
        "link",
        "run a live aggregating link: what is routed into a tap goes to the peer it is "
        "addressed to in aggregate frames (IPv4 in 0x9000/0x9001, IPv6 and other frames in "
        "0x88B5), and frames from the peers reach this host's stack");
    add_link_options(link, *options);
    add_status_command(*link);

    link->callback([link, options] {
        if (link->get_subcommand("status")->parsed()) return;
        // A reload reads the file again over what the command line gave: the command line
        // wins, as at start.
        const option_values given = given_options(*link);
        const link_config config = finish_link_options(*link, *options);
        std::function<link_config()> reread;
        if (!options->config_file.empty())
            reread = [given, file = options->config_file] { return read_link_config(given, file); };
        try {
            run_link(config, reread);
        } catch (const link_usage_error &e) {
            throw CLI::ValidationError(e.what());
        } catch (const std::exception &e) {
            throw std::runtime_error(std::string("link: ") + e.what());
        }
    });
}
