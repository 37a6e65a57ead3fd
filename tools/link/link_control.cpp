// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#if AGGR_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tools/link/link_log.hpp"

namespace {

constexpr int LISTEN_BACKLOG = 8;
// How long a client waits for the answer: the link writes it at once, so only a stuck link
// takes this long.
constexpr int CLIENT_TIMEOUT_S = 5;

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path)
        throw std::runtime_error("status socket path too long: " + path);
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    return sun;
}

// Connects a stream socket to path; returns it, or an empty descriptor with errno set.
unique_fd connect_unix(const std::string &path) {
    sockaddr_un sun = unix_address(path);
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw_errno("socket");
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun) < 0) {
        int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

// Makes way for the status socket: the folder exists, and a socket left by a link that has
// gone is removed. A socket some link still answers on, or a file of another kind, stays.
void prepare_socket_path(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) throw_errno(dir);
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) < 0) {
        if (errno == ENOENT) return;
        throw_errno(path);
    }
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    if (connect_unix(path)) throw std::runtime_error("another link answers at " + path);
    if (::unlink(path.c_str()) < 0) throw_errno("removing the stale " + path);
}

// Writes text to path through path.tmp and a rename. Returns an empty text or what failed.
std::string replace_file(const std::string &path, const std::string &text) {
    const std::string tmp = path + ".tmp";
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return tmp + ": " + std::strerror(errno);
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = tmp + ": " + std::strerror(n < 0 ? errno : EIO);
            ::unlink(tmp.c_str());
            return why;
        }
        done += size_t(n);
    }
    fd.reset();
    if (::rename(tmp.c_str(), path.c_str()) < 0) {
        std::string why = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return why;
    }
    return {};
}

}  // namespace

std::string runtime_directory() {
    const char *dirs = std::getenv("RUNTIME_DIRECTORY");
    std::string dir = dirs ? std::string(dirs).substr(0, std::strcspn(dirs, ":")) : "";
    return dir.empty() ? "/run/aggr" : dir;
}

std::string status_socket_path(const std::string &dir, const std::string &tap) {
    return dir + "/" + tap + ".sock";
}

bool may_read_status(uid_t peer, uid_t own_uid) {
    return peer == 0 || peer == own_uid;
}

link_control::link_control(std::string socket_path, std::string metrics_path, report_fn report,
                           unsigned int metrics_interval_s)
    : socket_path_(std::move(socket_path)),
      metrics_path_(std::move(metrics_path)),
      report_(std::move(report)),
      metrics_interval_s_(metrics_interval_s) {
    sockaddr_un sun = unix_address(socket_path_);
    prepare_socket_path(socket_path_);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) throw_errno("socket");
    // The socket file is made 0600 from the start: no moment in which others may connect.
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun);
    int error = errno;
    ::umask(old_mask);
    if (bound < 0) {
        errno = error;
        throw_errno("status socket " + socket_path_);
    }
    if (::listen(listener_.get(), LISTEN_BACKLOG) < 0) {
        int e = errno;
        ::unlink(socket_path_.c_str());
        errno = e;
        throw_errno("status socket " + socket_path_);
    }
    stop_event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event_) throw_errno("eventfd");
    if (!metrics_path_.empty()) {
        std::string failed = replace_file(metrics_path_, render_prometheus(report_(true)));
        if (!failed.empty()) {
            ::unlink(socket_path_.c_str());
            throw std::runtime_error("metrics file " + failed);
        }
    }
}

link_control::~link_control() {
    stop();
    ::unlink(socket_path_.c_str());
}

void link_control::start() {
    thread_ = std::thread([this] { run(); });
}

void link_control::stop() {
    if (stopped_) return;
    stopped_ = true;
    uint64_t one = 1;
    if (::write(stop_event_.get(), &one, sizeof one) < 0) {
        // Only a full counter fails, and that wakes the thread as well.
    }
    if (thread_.joinable()) thread_.join();
    if (!metrics_path_.empty()) write_metrics(false);
}

void link_control::run() {
    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::seconds(metrics_interval_s_);
    auto next_write = clock::now() + interval;
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
    for (;;) {
        int timeout = -1;
        if (!metrics_path_.empty()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(next_write - clock::now());
            timeout = int(std::max<int64_t>(0, left.count()));
        }
        int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) {
            log_text(log_priority::err,
                     std::string("aggr link: status socket: poll: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & POLLIN) {
            unique_fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client) answer(client.get());
        }
        if (!metrics_path_.empty() && clock::now() >= next_write) {
            write_metrics(true);
            next_write = clock::now() + interval;
        }
    }
}

void link_control::answer(int client) {
    ucred peer{};
    socklen_t len = sizeof peer;
    std::string text;
    try {
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) < 0)
            text = render_refusal("no credentials");
        else if (!may_read_status(peer.uid, ::geteuid()))
            text = render_refusal("uid " + std::to_string(peer.uid) +
                                  " may not read this link's status");
        else
            text = render_json(report_(true));
    } catch (const std::exception &e) {
        text = render_refusal(e.what());
    }
    text += '\n';
    // A few hundred bytes into an empty socket buffer: one send takes them all, without waiting
    // for a client that never reads; no SIGPIPE for one that has gone.
    (void)::send(client, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void link_control::write_metrics(bool up) {
    std::string failed;
    try {
        failed = replace_file(metrics_path_, render_prometheus(report_(up)));
    } catch (const std::exception &e) {
        failed = e.what();
    }
    if (!failed.empty()) log_text(log_priority::warning, "aggr link: metrics file " + failed);
}

std::string fetch_status(const std::string &socket_path) {
    unique_fd fd = connect_unix(socket_path);
    if (!fd) {
        if (errno == ENOENT)
            throw std::runtime_error("no link has a status socket at " + socket_path +
                                     " (is it running, with this tap?)");
        if (errno == ECONNREFUSED)
            throw std::runtime_error("no link answers at " + socket_path + " (it has stopped)");
        if (errno == EACCES || errno == EPERM)
            throw std::runtime_error(socket_path + ": permission denied (the status is root's)");
        throw_errno(socket_path);
    }
    timeval timeout{CLIENT_TIMEOUT_S, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("reading " + socket_path);
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) throw std::runtime_error("the link at " + socket_path + " did not answer");
    std::string refused = refusal_reason(text);
    if (!refused.empty()) throw std::runtime_error("the link refused: " + refused);
    return text;
}

void notify_service_manager(const char *state) {
    // Outside a service NOTIFY_SOCKET is unset and this returns at once.
#if AGGR_HAVE_LIBSYSTEMD
    (void)sd_notify(0, state);
#else
    // A build without libsystemd (a cross build) sends the notice itself: one datagram to the
    // socket NOTIFY_SOCKET names, '@' standing for the abstract namespace's leading 0.
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    const size_t len = std::strlen(path);
    if (len < 2 || len >= sizeof sun.sun_path) return;
    std::memcpy(sun.sun_path, path, len);
    if (sun.sun_path[0] == '@') sun.sun_path[0] = '\0';
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const auto addr_len = socklen_t(offsetof(sockaddr_un, sun_path) + len);
    (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr *>(&sun), addr_len);
    ::close(fd);
#endif
}
