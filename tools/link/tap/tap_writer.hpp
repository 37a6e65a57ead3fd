// SPDX-License-Identifier: BSD-3-Clause
// The last hop of the receiving half: the packets the handlers delivered, written into the tap.
// Each thread that writes has its own writer.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <vector>

#include "platform/netdevice.hpp"
#include "tools/link/report/link_figures.hpp"
#include "tools/link/tap/tap_coalescer.hpp"

// A delivered packet's Ethernet frame: the buffer holds its header from mac_header on, then the
// packet.
const unsigned char *frame_of(const aggr::platform::sk_buff *skb, size_t &len);

class tap_writer {
  public:
    // tap_fd must stay open for the writer's lifetime. offload: every tap write starts with a
    // virtio_net_hdr (tap_device); coalesce_udp: with offload, UDP runs are coalesced too
    // (tap_coalescer). Counts packets written and refused in figures, the writing thread's own
    // slot of the link's figures.
    tap_writer(int tap_fd, bool offload, bool coalesce_udp, link_counts &figures);
    ~tap_writer();
    tap_writer(const tap_writer &) = delete;
    tap_writer &operator=(const tap_writer &) = delete;

    // Takes a delivered packet; with offload it may wait for flush(), to be coalesced.
    void write(aggr::platform::sk_buff *skb);
    // Writes what waits, and frees the buffers written.
    void flush();
    // Writes a delivered packet at once and alone; what waits is left as it is.
    void write_single(aggr::platform::sk_buff *skb);

  private:
    static bool write_iov(void *user, const iovec *iov, int count);
    // Writes a packet alone into a tap without offloads, and frees it.
    void write_plain(aggr::platform::sk_buff *skb);

    int tap_fd_;
    bool offload_;
    link_counts &figures_;
    tap_coalescer coalescer_;                         // with offload
    std::vector<aggr::platform::sk_buff *> written_;  // freed after the coalescer's flush
};
