// SPDX-License-Identifier: BSD-3-Clause
// How the link's frames reach the peers and come from them: the one interface between the link's
// halves and the medium. The packet socket on an Ethernet device is one such transport
// (packet_transport.hpp); another (a ring, a datagram tunnel) goes beside it with no change to
// the halves.
//
// The receiving side is one queue for every Ethernet type the handlers take, so that frames reach
// them in the order they came; one thread reads it. The sending side is a set of lanes, each
// its own queue to the medium, each used by one sender thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/link/transport/link_device.hpp"

// What a transport tells of one frame it read.
struct received_frame {
    size_t len = 0;  // the frame's whole length: more than its buffer's room when it did not fit
    unsigned char pkt_type = 0;  // whom it was sent to (PACKET_HOST, PACKET_BROADCAST, ...)
};

class frame_transport {
  public:
    virtual ~frame_transport() = default;

    // Receives frames of the Ethernet types `types` (host order) sent by one of `peers` from now
    // on; the first call opens the receiving side, and empty types close it. Throws on failure,
    // leaving the receiving side as it was. Called by one thread at a time.
    virtual void receive(const std::vector<uint16_t> &types,
                         const std::vector<mac_address> &peers) = 0;
    // Readable while frames wait to be read; -1 while the receiving side is closed.
    virtual int receive_fd() = 0;
    // Reads up to n waiting frames without waiting, frame i into into[i] (got[i] tells of it);
    // returns how many it read. May run beside receive(), never beside itself.
    virtual size_t receive_batch(const iovec *into, received_frame *got, size_t n) = 0;
    // Frames lost before they were read, since the last call. `received` is how many were read
    // so far in all: the transport sizes its queue for the rate they come at.
    virtual uint64_t receive_drops(uint64_t received) = 0;

    // The sending lanes, numbered from 0.
    virtual unsigned send_lanes() const = 0;
    // Writable once the lane's queue wants another frame (below low_mark).
    virtual int send_fd(unsigned lane) const = 0;
    // Hands n whole Ethernet frames to the lane, in order, without waiting. taken is set to how
    // many it took; the result is what became of the first it did not take (sent when it took
    // all).
    virtual send_status send_batch(unsigned lane, const iovec *frames, size_t n, size_t &taken) = 0;
    // Bytes the lane has taken and not yet sent, or 0 when unknown.
    virtual uint32_t queued_bytes(unsigned lane) const = 0;
    // The queue level below which the lane wants another frame.
    virtual uint32_t low_mark(unsigned lane) const = 0;

    // What a transport may offer for a link under load; one that cannot answers as told.
    // Makes the lane's queue as short as the medium allows (short_queue: a frame goes once
    // less than one full frame waits, as a byte queue limit keeps a slow device's queue), or
    // as it was at the start; low_mark tells the new level. False: no change.
    virtual bool shorten_send_queue(unsigned lane, bool short_queue) {
        (void)lane;
        (void)short_queue;
        return false;
    }
    // What the receiving side holds and may hold, in bytes; false when unknown.
    virtual bool receive_queue_fill(uint32_t &queued, uint32_t &room) {
        (void)queued;
        (void)room;
        return false;
    }
    // How long of frames the receiving side holds at the rate they come (RX_QUEUE_NS unless
    // told otherwise, at the next receive_drops).
    virtual void receive_queue_time(uint64_t ns) { (void)ns; }
    // Sends one frame from the receiving side (a request to the peer), apart from the lanes.
    virtual send_status send_control(const uint8_t *frame, size_t len) {
        (void)frame;
        (void)len;
        return send_status::failed;
    }
};
