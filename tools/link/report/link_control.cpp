// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/report/link_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#if AGGR_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "tools/link/report/link_log.hpp"

namespace {

constexpr int LISTEN_BACKLOG = 8;
// How long a client waits for the answer: the link writes it at once, so only a stuck link
// takes this long.
constexpr int CLIENT_TIMEOUT_S = 5;
constexpr mode_t METRICS_MODE = 0644;
// How long the status socket is left alone after an accept found no descriptor free.
constexpr std::chrono::seconds ACCEPT_PAUSE{1};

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

// Makes the folders of path that are missing, each 0755, and checks that its own folder is one
// (not a link to one elsewhere).
void make_socket_folder(const std::string &path) {
    size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return;
    for (size_t slash = path.find('/', 1); slash != std::string::npos && slash <= last;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) throw_errno(dir);
    }
    const std::string dir = path.substr(0, last);
    struct stat st;
    if (::lstat(dir.c_str(), &st) < 0) throw_errno(dir);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " exists and is not a folder");
}

// Makes way for the status socket: the folder exists, and a socket left by a link that has
// gone is removed. A socket some link still answers on, or a file of another kind, stays.
void prepare_socket_path(const std::string &path) {
    make_socket_folder(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) < 0) {
        if (errno == ENOENT) return;
        throw_errno(path);
    }
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    if (connect_unix(path)) throw std::runtime_error("another link answers at " + path);
    if (::unlink(path.c_str()) < 0) throw_errno("removing the stale " + path);
}

// Writes text to path through a temporary file of its own beside it, flushed to disk, then
// renamed over path. The temporary is made by mkstemp, so no name planted in the folder (a
// link to a file of root's, say) is ever opened. Returns an empty text or what failed.
std::string replace_file(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp-XXXXXX";
    unique_fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return path + ": " + std::strerror(errno);
    auto failed = [&tmp](const std::string &where, int error) {
        ::unlink(tmp.c_str());
        return where + ": " + std::strerror(error);
    };
    // mkstemp makes it 0600; a metrics exporter running as another user reads it.
    if (::fchmod(fd.get(), METRICS_MODE) < 0) return failed(tmp, errno);
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(tmp, n < 0 ? errno : EIO);
        done += size_t(n);
    }
    if (::fsync(fd.get()) < 0) return failed(tmp, errno);
    if (::close(fd.release()) < 0) return failed(tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) < 0) return failed(path, errno);
    return {};
}

// Why connect_unix(socket_path) failed, with errno as it left it.
[[noreturn]] void throw_connect_error(const std::string &socket_path) {
    if (errno == ENOENT)
        throw std::runtime_error("no link has a status socket at " + socket_path +
                                 " (is it running, with this tap, in this network namespace?)");
    if (errno == ECONNREFUSED)
        throw std::runtime_error("no link answers at " + socket_path + " (it has stopped)");
    if (errno == EACCES || errno == EPERM)
        throw std::runtime_error(socket_path + ": permission denied (the status is root's)");
    throw_errno(socket_path);
}

// The answer of the link connected on fd: its JSON text. Throws when it refuses or says nothing.
std::string read_status(int fd, const std::string &socket_path) {
    timeval timeout{CLIENT_TIMEOUT_S, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw std::runtime_error("the link at " + socket_path + " did not answer in " +
                                     std::to_string(CLIENT_TIMEOUT_S) + " s");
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

}  // namespace

std::string runtime_directory() {
    const char *dirs = std::getenv("RUNTIME_DIRECTORY");
    std::string dir = dirs ? std::string(dirs).substr(0, std::strcspn(dirs, ":")) : "";
    return dir.empty() ? "/run/aggr" : dir;
}

std::string namespace_socket_directory(const std::string &dir, uint64_t netns_inode) {
    return dir + "/netns-" + std::to_string(netns_inode);
}

std::string namespace_socket_directory(const std::string &dir) {
    struct stat st;
    if (::stat("/proc/self/ns/net", &st) < 0)
        throw_errno("the network namespace (/proc/self/ns/net)");
    return namespace_socket_directory(dir, uint64_t(st.st_ino));
}

std::string status_socket_path(const std::string &dir, const std::string &tap) {
    return dir + "/" + tap + ".sock";
}

std::vector<std::string> list_status_taps(const std::string &dir) {
    std::unique_ptr<DIR, int (*)(DIR *)> folder(::opendir(dir.c_str()), ::closedir);
    if (!folder) {
        if (errno == ENOENT) return {};
        if (errno == EACCES || errno == EPERM)
            throw std::runtime_error(dir + ": permission denied (the status is root's)");
        throw_errno(dir);
    }
    static constexpr std::string_view SUFFIX = ".sock";
    std::vector<std::string> taps;
    while (const dirent *entry = ::readdir(folder.get())) {
        std::string_view name = entry->d_name;
        if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX)) continue;
        struct stat st;
        if (::fstatat(::dirfd(folder.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0 ||
            !S_ISSOCK(st.st_mode))
            continue;
        taps.emplace_back(name.substr(0, name.size() - SUFFIX.size()));
    }
    std::sort(taps.begin(), taps.end());
    return taps;
}

bool may_read_status(uid_t peer, uid_t own_uid) {
    return peer == 0 || peer == own_uid;
}

status_folder_lock::status_folder_lock(const std::string &dir) {
    for (;;) {
        make_socket_folder(dir + "/");
        folder_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder_) throw_errno(dir);
        while (::flock(folder_.get(), LOCK_EX) < 0)
            if (errno != EINTR) throw_errno("locking " + dir);
        // Removed by a link that stopped while this one waited: the lock is on a folder no
        // other link sees, so take the new one's.
        struct stat st;
        if (::fstat(folder_.get(), &st) < 0) throw_errno(dir);
        if (st.st_nlink > 0) return;
    }
}

link_control::link_control(std::string socket_path, std::string metrics_path, report_fn report,
                           unsigned int metrics_interval_s)
    : socket_path_(std::move(socket_path)),
      metrics_path_(std::move(metrics_path)),
      report_(std::move(report)),
      metrics_interval_s_(metrics_interval_s) {
    sockaddr_un sun = unix_address(socket_path_);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) throw_errno("socket");
    int bound = -1, error = 0;
    // A link of the namespace that stops removes the folder once it is empty, which may be
    // between this one making it and binding in it: then it is made again.
    for (int attempt = 0; attempt < 3 && bound < 0; ++attempt) {
        prepare_socket_path(socket_path_);
        // The socket file is made 0600 from the start: no moment in which others may connect.
        mode_t old_mask = ::umask(0177);
        bound = ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&sun), sizeof sun);
        error = errno;
        ::umask(old_mask);
        if (bound < 0 && error != ENOENT) break;
    }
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
    // The namespace's folder goes with its last link; it fails while others are in it, and is
    // not tried while a link that is starting holds the folder's lock.
    size_t slash = socket_path_.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string dir = socket_path_.substr(0, slash);
    unique_fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder && ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) ::rmdir(dir.c_str());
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
    // Set while a connection could not be accepted: the listener is not polled until then.
    std::optional<clock::time_point> accept_again;
    bool failure_logged = false;
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
    for (;;) {
        std::optional<clock::time_point> wake;
        if (!metrics_path_.empty()) wake = next_write;
        if (accept_again && (!wake || *accept_again < *wake)) wake = accept_again;
        int timeout = -1;
        if (wake) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - clock::now());
            timeout = int(std::max<int64_t>(0, left.count()));
        }
        // A negative descriptor is one poll leaves out.
        fds[0].fd = accept_again ? -1 : listener_.get();
        int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) {
            log_text(log_priority::err,
                     std::string("aggr link: status socket: poll: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents & POLLIN) return;
        if (accept_again && clock::now() >= *accept_again) accept_again.reset();
        if (fds[0].revents & POLLIN) {
            unique_fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client) {
                failure_logged = false;
                answer(client.get());
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued: tried again at once, it fails again at once.
                ++accept_failures_;
                accept_again = clock::now() + ACCEPT_PAUSE;
                if (!failure_logged)
                    log_text(log_priority::warning,
                             std::string("aggr link: status socket: accept: ") +
                                 std::strerror(errno) +
                                 "; status requests wait until a descriptor frees (raise "
                                 "LimitNOFILE= or ulimit -n if this lasts)");
                failure_logged = true;
            }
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
    if (!fd) throw_connect_error(socket_path);
    return read_status(fd.get(), socket_path);
}

std::vector<std::pair<std::string, std::string>> fetch_all_status(const std::string &dir) {
    std::vector<std::pair<std::string, std::string>> answers;
    for (const std::string &tap : list_status_taps(dir)) {
        const std::string path = status_socket_path(dir, tap);
        unique_fd fd = connect_unix(path);
        if (!fd) {
            // Gone since the listing, or left by a link that was killed.
            if (errno == ENOENT || errno == ECONNREFUSED) continue;
            throw_connect_error(path);
        }
        answers.emplace_back(tap, read_status(fd.get(), path));
    }
    return answers;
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
