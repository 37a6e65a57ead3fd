// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/send/send_lane.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/link/link_clock.hpp"

namespace {

// What a lane waits on, by place in its poll set. The data path's two (the tap, then the
// transport's lane) are next to each other, as send_loop::prepare fills them.
enum lane_wait : unsigned { WAIT_SIGNALS, WAIT_TAP, WAIT_DEVICE, WAIT_WINDOW, WAIT_STOP, WAITS };
// prepare() and run() get a pointer to the tap's entry and use the one after it as the device's,
// so a gap here would have them overwrite another wait.
static_assert(WAIT_DEVICE == WAIT_TAP + 1);

}  // namespace

link_sender::frames_out lane_output(frame_transport &transport, unsigned lane,
                                    wake_window &reader_window) {
    // The transport and the window are held by reference and must outlive the returned callable.
    return [&transport, lane, &reader_window](const iovec *frames, size_t n, size_t &taken) {
        send_status status = transport.send_batch(lane, frames, n, taken);
        // The peer may answer what these frames carry.
        if (taken > 0) reader_window.open(monotonic_ns());
        return status;
    };
}

std::string run_send_lane(send_lane &lane, int stop_fd, const lane_signals *signals) {
    send_loop &data_path = *lane.data_path;
    wake_window &window = *lane.window;
    pollfd fds[WAITS] = {};
    // poll skips a negative descriptor and leaves its revents 0, so signals is not dereferenced
    // below when null.
    fds[WAIT_SIGNALS] = {signals ? signals->fd : -1, POLLIN, 0};
    fds[WAIT_WINDOW] = {window.fd(), POLLIN, 0};
    fds[WAIT_STOP] = {stop_fd, POLLIN, 0};
    for (;;) {
        timespec storage, *wait = nullptr;
        data_path.prepare(&fds[WAIT_TAP], wait, storage);
        bool poll_only = window.poll_only(monotonic_ns());
        if (poll_only) {
            // A zero timeout replaces the one prepare() chose: this turn looks without sleeping.
            storage = {};
            wait = &storage;
        }
        int ready = ::ppoll(fds, WAITS, wait, nullptr);
        if (!poll_only) window.woken();
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::string("poll: ") + std::strerror(errno);
        }
        if (fds[WAIT_STOP].revents & POLLIN) return {};
        if (fds[WAIT_SIGNALS].revents & POLLIN) {
            signalfd_siginfo info;
            // Several signals may be queued. The descriptor must be non-blocking, or the read
            // after the last one would hang the lane.
            while (::read(signals->fd, &info, sizeof info) == ssize_t(sizeof info))
                if (signals->on_signal(info)) return {};
        }
        if (fds[WAIT_TAP].revents & POLLIN) window.found_work();
        // Runs after a timeout too: an open frame whose hold has ended goes out here with no
        // descriptor ready.
        std::string failed = data_path.run(&fds[WAIT_TAP]);
        if (!failed.empty()) return failed;
    }
}

lane_threads::lane_threads(std::vector<send_lane> &lanes) : lanes_(lanes) {
    // Nobody reads the counter, so one write keeps it readable for every lane, and repeated stops
    // do no harm.
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) throw_errno("eventfd");
}

void lane_threads::request_stop() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
}

void lane_threads::stop_and_join() {
    request_stop();
    // Lane 0 has no thread from start(), and a joined one is no longer joinable, so the destructor
    // may repeat this call.
    for (send_lane &l : lanes_)
        if (l.thread.joinable()) l.thread.join();
}
