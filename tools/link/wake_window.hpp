// SPDX-License-Identifier: BSD-3-Clause
// A window in which a thread of the link polls instead of sleeping, because an answer is due.
//
// A thread that sleeps in the kernel on an idle machine takes tens to hundreds of microseconds
// to run again once woken, several times the cost of carrying a packet; a request and its
// answer cross the link four times, and each crossing would pay it. So each half of the link
// opens the other's window when it hands something on whose answer will come back through the
// other: the sender after a frame leaves (the reply arrives at the receiver), the receiver after
// it wrote packets into the tap (the host's reply is read by the sender). A thread asleep when
// its window opens is woken at once, so its wake-up overlaps the other host's turn-around, and
// it then polls without sleeping until the window closes. Under load both threads are awake
// anyway and the window costs nothing; on an idle link it costs the window's length of CPU per
// frame. Traffic that is never answered (a one-way stream) would keep the other half polling
// for nothing: a window that closes with nothing found disarms the next ones, until the owner
// has work again.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "tools/link/fd.hpp"

class wake_window {
  public:
    // span_ns 0: never open, the thread always sleeps.
    explicit wake_window(uint64_t span_ns)
        : span_ns_(span_ns), event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!event_) throw_errno("eventfd");
    }

    // Readable when the window was opened while the thread slept; wait on it beside the rest.
    int fd() const { return event_.get(); }

    // Called by the other thread: the window runs until span after now.
    void open(uint64_t now_ns) {
        if (span_ns_ == 0 || !armed_.load(std::memory_order_relaxed)) return;
        until_ns_.store(now_ns + span_ns_, std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_seq_cst)) {
            uint64_t one = 1;
            (void)!::write(event_.get(), &one, sizeof one);
        }
    }

    // The owner, before it waits: true when it must only poll (the window is open). Otherwise
    // it is marked sleeping until woken(), so an open() from now on wakes it.
    bool poll_only(uint64_t now_ns) {
        if (now_ns < until_ns_.load(std::memory_order_seq_cst)) {
            polling_ = true;
            return true;
        }
        if (polling_ && !found_) armed_.store(false, std::memory_order_relaxed);
        polling_ = found_ = false;
        sleeping_.store(true, std::memory_order_seq_cst);
        // Opened between the check and the mark: that open() may not have seen the mark.
        if (now_ns < until_ns_.load(std::memory_order_seq_cst)) {
            sleeping_.store(false, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    // The owner, when it found work (frames, packets): windows are worth opening again.
    void found_work() {
        found_ = true;
        armed_.store(true, std::memory_order_relaxed);
    }

    // The owner, after its wait returned.
    void woken() {
        sleeping_.store(false, std::memory_order_relaxed);
        uint64_t count;
        (void)!::read(event_.get(), &count, sizeof count);
    }

  private:
    uint64_t span_ns_;
    unique_fd event_;
    std::atomic<uint64_t> until_ns_{0};
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> armed_{true};
    bool polling_ = false;  // the owner's: it polled in the window now closing
    bool found_ = false;    // the owner's: work came while it polled
};
