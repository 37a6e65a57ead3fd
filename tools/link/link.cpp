// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>

#include "receive/module.hpp"
#include "tools/link/link_device.hpp"
#include "tools/link/link_figures.hpp"
#include "tools/link/link_receiver.hpp"
#include "tools/link/link_sender.hpp"
#include "tools/link/send_loop.hpp"
#include "tools/link/tap_device.hpp"

namespace {

constexpr int CAP_NET_ADMIN_BIT = 12;
constexpr int CAP_NET_RAW_BIT = 13;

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

// SIGINT, SIGTERM and SIGUSR1 blocked in every thread (the receive threads inherit the mask)
// and taken by the sender loop through a signalfd.
class link_signals {
  public:
    link_signals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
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

// Moves packets from the tap into frames until SIGINT or SIGTERM. Returns why it stopped
// otherwise, or an empty text.
std::string run_sender_loop(int signal_fd, send_loop &data_path, const link_figures &figures) {
    pollfd fds[3] = {{signal_fd, POLLIN, 0}, {}, {}};
    for (;;) {
        timespec storage, *wait = nullptr;
        data_path.prepare(fds + 1, wait, storage);
        if (::ppoll(fds, 3, wait, nullptr) < 0) {
            if (errno == EINTR) continue;
            return std::string("poll: ") + std::strerror(errno);
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(signal_fd, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGUSR1)
                    print_link_figures(figures, stderr);
                else
                    return {};
            }
        }
        std::string failed = data_path.run(fds + 1);
        if (!failed.empty()) return failed;
    }
}

}  // namespace

void run_link(const link_config &config) {
    if (!has_net_capabilities())
        throw std::runtime_error("needs root (or CAP_NET_ADMIN and CAP_NET_RAW)");
    // Blocked first, so that a signal during set-up waits for the loop instead of ending the
    // process half set up.
    link_signals signals;
    link_device link = open_link_device(config.dev);
    if (config.max_size > link.mtu)
        throw std::runtime_error("--max-size " + std::to_string(config.max_size) +
                                 " exceeds the MTU " + std::to_string(link.mtu) + " of " +
                                 config.dev);
    unique_fd tx = open_tx_socket(link, ETH_HLEN + config.max_size);
    tap_device tap(config.tap, link.dev.dev_addr, std::min(IP_MAX_LEN, config.max_size));
    link_figures figures;
    auto send_frame = [fd = tx.get()](const uint8_t *frame, size_t len) {
        return send_to_device(fd, frame, len);
    };
    link_sender sender(config.mode, config.max_size, link.dev.dev_addr, config.peer, send_frame,
                       figures);
    std::string stopped_by;
    {
        link_receiver receiver(link, config.peer, tap.fd(), config.threads, figures);
        receiver.install();
        loaded_module module;
        receiver.start();
        stopped_by = receiver.failure();
        send_loop data_path(tap.fd(), tap.name(), tx.get(), config.hold_us, sender, figures);
        if (stopped_by.empty()) stopped_by = run_sender_loop(signals.fd(), data_path, figures);
        data_path.finish();
    }
    print_link_figures(figures, stderr);
    if (!stopped_by.empty()) throw std::runtime_error(stopped_by);
}
