// SPDX-License-Identifier: BSD-3-Clause
// The sending half's threads. Each lane is one sender thread's share: a queue of the tap, its own
// lane of the frame transport, compression context and wake window. Each flow is read from one
// queue only (tap_steering), so the lanes keep every flow's order between them.
#pragma once

#include <signal.h>
#include <sys/signalfd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/link/fd.hpp"
#include "tools/link/peers.hpp"
#include "tools/link/send/link_sender.hpp"
#include "tools/link/send/send_loop.hpp"
#include "tools/link/transport/frame_transport.hpp"
#include "tools/link/wake_window.hpp"

struct send_lane {
    std::unique_ptr<wake_window> window;
    std::unique_ptr<peer_senders> sender;  // the peers' senders
    std::unique_ptr<send_loop> data_path;
    std::thread thread;
    std::string failed;  // why the lane stopped the link, or empty
};

// Where a lane's sender hands its closed frames: the transport's lane `lane`. The peer may
// answer what they carry, so each send the transport takes opens the reader's window.
link_sender::frames_out lane_output(frame_transport &transport, unsigned lane,
                                    wake_window &reader_window);

// What one lane waits on beside its own descriptors: the process's signals, a signalfd. Each
// signal read is handed to on_signal, which says whether the link is to stop.
struct lane_signals {
    int fd = -1;
    std::function<bool(const signalfd_siginfo &)> on_signal;
};

// Moves packets from the tap into frames until stop_fd turns readable, or with signals until
// on_signal says stop. Returns why it stopped otherwise, or an empty text.
std::string run_send_lane(send_lane &lane, int stop_fd, const lane_signals *signals = nullptr);

// The lanes other than the first, each on its own thread, for as long as the object lives: on
// every way out of the send loop, an exception's included, they are told to stop and joined.
class lane_threads {
  public:
    explicit lane_threads(std::vector<send_lane> &lanes);
    ~lane_threads() { stop_and_join(); }
    lane_threads(const lane_threads &) = delete;
    lane_threads &operator=(const lane_threads &) = delete;

    // Readable once the lanes are to stop.
    int stop_fd() const { return stop_.get(); }
    // Starts lanes 1 and up; run(lane) is the lane's loop and returns why it stopped the link.
    template <class Run>
    void start(Run run) {
        for (size_t i = 1; i < lanes_.size(); ++i)
            lanes_[i].thread = std::thread([this, run, i] {
                send_lane &l = lanes_[i];
                try {
                    l.failed = run(l);
                } catch (const std::exception &e) {
                    l.failed = e.what();
                }
                // A lane that fails stops the link.
                if (!l.failed.empty()) request_stop();
            });
    }
    void request_stop();
    void stop_and_join();

  private:
    std::vector<send_lane> &lanes_;
    unique_fd stop_;
};
