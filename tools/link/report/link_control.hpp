// SPDX-License-Identifier: BSD-3-Clause
// The link seen from outside while it runs: the status socket, the metrics file and the
// service manager's readiness notice.
//
// The status socket is a Unix stream socket, mode 0600, named after the tap in a folder of the
// runtime directory that belongs to the link's network namespace (RUNTIME/netns-INODE/TAP.sock):
// tap names are per namespace, so the same tap name runs in many namespaces with no set-up, and
// a client finds the links of its own namespace. A path, not an abstract socket (which the
// namespace would scope as well): the runtime directory is root's, so no other user can take a
// link's name before it starts, and the file's mode is a first gate before the peer's
// credentials. A client connects, the link writes one JSON object (render_json) and a newline
// and closes. Only root and the link's own user are answered; others get {"error": ...}.
//
// The metrics file follows the node exporter's textfile convention: the Prometheus text is
// written to a private temporary file beside it (PATH.tmp-XXXXXX, which the exporter's *.prom
// pattern skips) and renamed over PATH, so a reader never sees half a file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/link/fd.hpp"
#include "tools/link/report/link_report.hpp"

// Where status sockets live: the first entry of $RUNTIME_DIRECTORY (set by systemd for a
// service with RuntimeDirectory=), or /run/aggr.
std::string runtime_directory();

// The folder of the status sockets of the links in the network namespace whose inode number is
// netns_inode (nsfs is one filesystem: the number names one namespace while it lives), in dir.
std::string namespace_socket_directory(const std::string &dir, uint64_t netns_inode);
// The same for the caller's network namespace (/proc/self/ns/net). Throws when it cannot be read.
std::string namespace_socket_directory(const std::string &dir);

// The status socket of the link whose tap is `tap`, in dir.
std::string status_socket_path(const std::string &dir, const std::string &tap);

// The taps whose status sockets are in dir (sockets named TAP.sock), sorted by name; none when
// dir does not exist. Throws when it cannot be read.
std::vector<std::string> list_status_taps(const std::string &dir);

// Whether a peer with this uid may read the status of a link running as own_uid.
bool may_read_status(uid_t peer, uid_t own_uid);

// The folder of a namespace's status sockets (dir), made if missing and locked (flock) for as
// long as the object lives. A link holds it from its look at the other links' peers until its
// own socket is bound, so that two links starting at once for the same peer cannot both find it
// free; a link that stops removes the folder only when it can take the lock. Throws when the
// folder cannot be made or locked.
class status_folder_lock {
  public:
    explicit status_folder_lock(const std::string &dir);

  private:
    unique_fd folder_;
};

class link_control {
  public:
    // Makes the report; `up` is false for the last one, once the link has stopped.
    using report_fn = std::function<link_report(bool up)>;

    // Binds the status socket at socket_path (its folder made if missing; a socket left there
    // by a link that has gone is replaced) and writes the metrics file once, if metrics_path is
    // not empty. Nothing is answered until start. Throws when another link answers at
    // socket_path or the socket or file cannot be made.
    link_control(std::string socket_path, std::string metrics_path, report_fn report,
                 unsigned int metrics_interval_s = 5);
    // Stops, then removes the socket, and its folder when that is left empty.
    ~link_control();
    link_control(const link_control &) = delete;
    link_control &operator=(const link_control &) = delete;

    // Answers status requests and rewrites the metrics file every interval, on a thread of its
    // own, which reads the figures while the link's threads update them.
    void start();
    // Ends the thread and writes the metrics file a last time (up 0). A second call does
    // nothing.
    void stop();

    // Connections that could not be accepted for want of a descriptor or memory. After such a
    // failure the socket is left alone for a while (logged once), rather than tried again at
    // once by a thread that would spin.
    unsigned int accept_failures() const { return accept_failures_.load(); }

  private:
    void run();
    void answer(int client);
    void write_metrics(bool up);

    std::string socket_path_;
    std::string metrics_path_;
    report_fn report_;
    unsigned int metrics_interval_s_;
    unique_fd listener_;
    unique_fd stop_event_;
    std::thread thread_;
    bool stopped_ = false;
    std::atomic<unsigned int> accept_failures_{0};
};

// Asks the link at socket_path for its status. Returns the JSON text; throws with a one-line
// reason when no link answers or it refuses.
std::string fetch_status(const std::string &socket_path);

// Asks every link with a status socket in dir for its status: (tap, JSON text) by tap's name.
// Sockets nobody answers on (left by a link that was killed) are passed over; any other failure
// throws, as fetch_status does.
std::vector<std::pair<std::string, std::string>> fetch_all_status(const std::string &dir);

// Tells the service manager (systemd, when it started the process) the link's state, as
// "READY=1" or "STOPPING=1"; does nothing outside a service.
void notify_service_manager(const char *state);
