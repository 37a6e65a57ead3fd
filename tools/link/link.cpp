// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/ip_frame.hpp"
#include "receive/counters.hpp"
#include "receive/module.hpp"
#include "tools/link/link_clock.hpp"
#include "tools/link/link_privileges.hpp"
#include "tools/link/link_reload.hpp"
#include "tools/link/link_seccomp.hpp"
#include "tools/link/link_setup.hpp"
#include "tools/link/peers.hpp"
#include "tools/link/receive/link_receiver.hpp"
#include "tools/link/report/link_control.hpp"
#include "tools/link/report/link_figures.hpp"
#include "tools/link/report/link_log.hpp"
#include "tools/link/report/link_report.hpp"
#include "tools/link/send/link_sender.hpp"
#include "tools/link/send/send_lane.hpp"
#include "tools/link/send/send_loop.hpp"
#include "tools/link/tap/tap_device.hpp"
#include "tools/link/transport/link_device.hpp"
#include "tools/link/transport/packet_transport.hpp"
#include "tools/link/wake_window.hpp"

namespace {

constexpr int CAP_NET_ADMIN_BIT = 12;
constexpr int CAP_NET_RAW_BIT = 13;
// Closed frames handed to the device in one call (sendmmsg): a frame a send costs the link's
// thread most of the time it spends on a frame, and one call for several saves a part of it.
constexpr size_t FRAMES_PER_SEND = 16;
constexpr unsigned int IPV6_MIN_MTU = 1280;

// The tap's IPv6 MTU: a kind-1 frame holds max_size bytes after its Ethernet header, its kind
// and reserved byte among them. Throws when that is below IPv6's least, 1280.
unsigned int tap_ipv6_mtu(unsigned int tap_mtu, uint32_t max_size) {
    const unsigned int mtu = std::min<unsigned int>(tap_mtu, max_size - EXT_HDR_LEN);
    if (mtu < IPV6_MIN_MTU)
        throw std::runtime_error("--max-size " + std::to_string(max_size) +
                                 " leaves IPv6 less than its least MTU, 1280 (at least " +
                                 std::to_string(IPV6_MIN_MTU + EXT_HDR_LEN) + ", or --ipv4-only)");
    return mtu;
}

// Whether the process may make a tap and open packet sockets: both capabilities effective.
bool has_net_capabilities() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
        unsigned long long need = (1ull << CAP_NET_ADMIN_BIT) | (1ull << CAP_NET_RAW_BIT);
        return (caps & need) == need;
    }
    return false;
}

// SIGINT, SIGTERM, SIGHUP and SIGUSR1 blocked in every thread (the receive threads inherit the
// mask) and taken by the sender loop through a signalfd.
class link_signals {
  public:
    link_signals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        sigaddset(&set_, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
        fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!fd_) throw_errno("signalfd");
    }
    ~link_signals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    link_signals(const link_signals &) = delete;
    link_signals &operator=(const link_signals &) = delete;
    int fd() const { return fd_.get(); }

  private:
    sigset_t set_, old_;
    unique_fd fd_;
};

// The receive module loaded for the object's lifetime: its handlers run from construction on,
// and none runs once the destructor has returned.
class loaded_module {
  public:
    loaded_module() { init_module(); }
    ~loaded_module() { cleanup_module(); }
    loaded_module(const loaded_module &) = delete;
    loaded_module &operator=(const loaded_module &) = delete;
};

// The figures in the log, one line per group and per peer, at the priority of information.
void log_link_figures(const link_report &report) {
    log_text(log_priority::info, render_log_text(report));
}

std::vector<std::string> peer_texts(const std::vector<mac_address> &peers) {
    std::vector<std::string> texts;
    for (const mac_address &p : peers) texts.push_back(mac_text(p));
    return texts;
}

// Refuses to start beside another link of the namespace that has the same tap, or serves one of
// the peers on the same device. The other links are found by their status sockets in
// socket_dir.
void check_other_links(const link_config &config, const std::string &socket_dir) {
    std::string conflict = start_conflict(fetch_all_status(socket_dir), config.tap, config.dev,
                                          peer_texts(config.peers));
    if (!conflict.empty()) throw std::runtime_error(conflict);
}

// Tells a service manager that a reload has begun (READY=1 ends it).
void notify_reloading() {
    const std::string state =
        "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic_ns() / 1000);
    notify_service_manager(state.c_str());
}

double wall_clock_s() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

void run_link(const link_config &config, const std::function<link_config()> &reread) {
    if (!has_net_capabilities())
        throw std::runtime_error("needs root (or CAP_NET_ADMIN and CAP_NET_RAW)");
    // Looked up first: a name that is no user stops the link before it sets anything up.
    std::optional<link_user> user;
    if (!config.user.empty()) user = find_link_user(config.user);
    // Blocked first, so that a signal during set-up waits for the loop instead of ending the
    // process half set up.
    link_signals signals;
    link_device link = open_link_device(config.dev);
    const mac_address own = mac_of(link.dev.dev_addr);
    std::string problem = peer_list_problem(config.peers, own, config.dev);
    if (problem.empty())
        problem = peer_setup_problem(config.peers.size(), config.routes.size(), config.ipv4_only);
    if (!problem.empty()) throw link_usage_error(problem);
    check_link_device(link, config.max_size);
    const std::string socket_dir = namespace_socket_directory(runtime_directory());
    // Held until this link's status socket is bound, where the next link to start finds it.
    std::optional<status_folder_lock> starting(std::in_place, socket_dir);
    check_other_links(config, socket_dir);
    const unsigned int lanes = std::max(1u, config.send_threads);
    const unsigned int tap_mtu = std::min(IP_MAX_LEN, config.max_size);
    const unsigned int ipv6_mtu = config.ipv4_only ? 0 : tap_ipv6_mtu(tap_mtu, config.max_size);
    tap_device tap(config.tap, link.dev.dev_addr, tap_mtu, config.tap_queue, config.offload, lanes,
                   ipv6_mtu);
    // Set by the link, as the tap is new on every start: a restart brings routing back. IPv6
    // routes go through the peer's link-local address, so that the stack resolves the peer
    // alone, never a destination behind it (routes take one peer: peer_setup_problem).
    const ipv6_address peer_link_local = link_local_of(config.peers.front().data());
    configure_addresses(tap.name(), config.addresses, config.routes,
                        config.ipv4_only ? nullptr : &peer_link_local);
    // A slot of the figures for each thread that counts: the lanes first, then the receive
    // threads (a peer's figures have a slot for as many as the options allow).
    const unsigned int receive_threads = std::max(1u, config.threads);
    link_figures figures(lanes + receive_threads);
    peer_book peers(config.peers, own, config.dev, tap.name(), socket_dir, config.routes.size(),
                    config.ipv4_only);
    const uint64_t started_ns = monotonic_ns();
    packet_transport transport(link, ETH_HLEN + config.max_size, lanes);
    std::vector<send_lane> lane(lanes);
    for (send_lane &l : lane)
        l.window = std::make_unique<wake_window>(uint64_t(config.spin_us) * 1000);
    link_state state{tap.name(), config.dev, {}, int64_t(::getpid()), true, wall_clock_s(), 0, 0};
    const std::string status_path = status_socket_path(socket_dir, tap.name());
    auto report_now = [&](bool up) {
        link_state now = state;
        now.up = up;
        now.now_ns = monotonic_ns();
        now.uptime = double(now.now_ns - started_ns) / 1e9;
        now.peers = peers.figures();
        for (unsigned i = 0; i < lanes; ++i) now.device_queue_bytes += transport.queued_bytes(i);
        return make_link_report(now, figures, deagr_get_counters());
    };
    link_control control(status_path, config.metrics_file, report_now);
    starting.reset();
    wake_window reader_window(uint64_t(config.spin_us) * 1000);
    std::vector<wake_window *> sender_windows;
    for (unsigned i = 0; i < lanes; ++i) {
        send_lane &l = lane[i];
        sender_windows.push_back(l.window.get());
        link_counts &counts = figures.at(i);
        auto make_sender = [&config, &link, &counts, i,
                            out = lane_output(transport, i, reader_window)](const peer_ref &peer) {
            auto sender = std::make_unique<link_sender>(config.mode, config.max_size,
                                                        link.dev.dev_addr, peer.mac.data(), out,
                                                        FRAMES_PER_SEND, counts, config.ipv4_only);
            sender->count_for_peer(peer.figures->at(i));
            return sender;
        };
        l.sender =
            std::make_unique<peer_senders>(make_sender, peers.list(), counts, config.ipv4_only);
    }
    // A reload, on the first lane's thread: the tap's packets wait in its queue meanwhile.
    link_config running = config;
    reload_steps steps;
    steps.reread = reread;
    steps.apply_peers = [&peers](const link_config &next) {
        peers.set_routes(next.routes.size());
        return peers.apply_peers(next.peers);
    };
    steps.change_addresses = [&](const address_changes &changes, const link_config &old,
                                 const link_config &now) {
        const ipv6_address old_gateway = link_local_of(old.peers.front().data());
        const ipv6_address new_gateway = link_local_of(now.peers.front().data());
        change_addresses(tap.name(), changes, config.ipv4_only ? nullptr : &old_gateway,
                         config.ipv4_only ? nullptr : &new_gateway);
    };
    auto reload = [&] {
        if (!reread) {
            log_text(log_priority::warning,
                     "aggr link: reload: no configuration file (--config) to read again");
            return;
        }
        notify_reloading();
        const reload_outcome outcome = reload_link(running, steps);
        log_text(outcome.applied ? log_priority::info : log_priority::warning,
                 "aggr link: " + outcome.text);
        notify_service_manager("READY=1");
    };
    std::string stopped_by;
    // The peer's requests to slow down, from the receiving half to the sending one.
    pace_mailbox pace_box;
    {
        link_receiver receiver(link, transport, peers.snapshots(), tap.fd(), config.offload,
                               config.coalesce_udp, receive_threads, figures, lanes, reader_window,
                               sender_windows, config.ipv4_only);
        receiver.pace_with(pace_box);
        std::vector<peer_book::lane> lanes_of_peers;
        for (send_lane &l : lane) lanes_of_peers.push_back({l.sender.get(), l.window->fd()});
        peers.attach(std::move(lanes_of_peers), [&receiver] { receiver.refresh_peers(); });
        receiver.install();
        loaded_module module;
        // Set up: the tap, its addresses and steering, the packet sockets. No thread runs yet, so
        // every thread started from here on has only what is kept.
        if (user && ::fchownat(AT_FDCWD, status_path.c_str(), user->uid, user->gid,
                               AT_SYMLINK_NOFOLLOW) < 0)
            throw_errno("status socket " + status_path);
        drop_privileges(capabilities_after_setup(), user);
        std::string why;
        if (!restrict_system_calls(config.syscall_filter, why) && !why.empty())
            log_text(log_priority::warning, "aggr link: no system call filter: " + why);
        receiver.start();
        stopped_by = receiver.failure();
        hold_rule rule;
        rule.max_ns = uint64_t(config.hold_max_us) * 1000;
        // Each lane's flow queue holds what the tap's queue would: --tap-queue shared out.
        flow_queue_config queue;
        queue.limit = std::max(16u, config.tap_queue / lanes);
        for (unsigned int i = 0; i < lanes; ++i) {
            lane[i].data_path = std::make_unique<send_loop>(tap.fd(i), tap.name(), config.offload,
                                                            transport, i, config.hold_us, rule,
                                                            queue, *lane[i].sender, figures.at(i));
            // A peer that takes the first two types alone neither sends nor reads requests.
            if (!config.ipv4_only) lane[i].data_path->pace_from(&pace_box, lanes);
        }
        if (stopped_by.empty()) {
            control.start();
            lane_threads others(lane);
            others.start(
                [stop_fd = others.stop_fd()](send_lane &l) { return run_send_lane(l, stop_fd); });
            // The tap is there with its addresses and the handlers are registered: frames from
            // the peer and packets routed into the tap both flow.
            notify_service_manager("READY=1");
            // SIGUSR1 prints the figures, SIGHUP reloads, the others stop the link.
            auto on_signal = [&](const signalfd_siginfo &info) {
                if (info.ssi_signo == SIGUSR1)
                    log_link_figures(report_now(true));
                else if (info.ssi_signo == SIGHUP)
                    reload();
                else
                    return true;
                return false;
            };
            const lane_signals on_signals{signals.fd(), on_signal};
            stopped_by = run_send_lane(lane[0], others.stop_fd(), &on_signals);
            notify_service_manager("STOPPING=1");
            others.stop_and_join();
            for (send_lane &l : lane)
                if (stopped_by.empty()) stopped_by = l.failed;
        }
        for (send_lane &l : lane) l.data_path->finish();
        peers.attach({}, nullptr);
    }
    control.stop();
    log_link_figures(report_now(false));
    if (!stopped_by.empty()) throw std::runtime_error(stopped_by);
}
