// SPDX-License-Identifier: BSD-3-Clause
// The send half of the link: what the host routes into the tap, packed into frames.
//
// IPv4 packets are added to the open frame with compress_packet (0x9000 or 0x9001 frames),
// IPv6 packets to an open kind-1 frame of type 0x88B5 beside it (append_ip_packet), the two
// closed at the same times: a flow is of one version, so each keeps its order. A frame of
// another type (ARP, LLDP) goes at once, alone in a kind-2 frame queued after the frames
// closed before it. The frame is closed when the caller
// says so (flush: the device's queue is running low, or the hold time ran out) or when the next
// packet does not fit, in which case that packet opens the next frame. Closed frames are queued
// (up to queue_frames of them) and handed to the device together, in one call, when the queue
// is full and on push() and flush(); with a queue of one, each frame goes as it closes. Frames
// the device cannot take yet wait in the queue for the next push(); while they wait, the open
// frame keeps filling, and once that and the queue are full add_frame refuses packets, which
// stay in the tap: the device's backpressure reaches the tap's queue, where an interface over
// capacity drops. A device that was busy is slower than the link: the queue then holds one
// frame, as a deeper one would only add its frames' time to every packet's wait, until the
// device has taken SLOW_DEVICE_FRAMES frames without being busy again. A
// packet the compressor refuses even in an empty frame is sent alone in a plain frame (0x9000)
// after the frames before it, so packets leave in the order they came. With ipv4_only (a peer
// that takes the first two types alone) anything that is not IPv4 is dropped and counted.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
#include "platform/ethernet.hpp"
#include "tools/link/report/link_figures.hpp"
#include "tools/link/report/peer_figures.hpp"
#include "tools/link/transport/link_device.hpp"

class link_sender {
  public:
    // Hands one whole Ethernet frame to the device.
    using frame_out = std::function<send_status(const uint8_t *frame, size_t len)>;
    // Hands n whole Ethernet frames to the device, in order: taken is set to how many it took,
    // and the result is what became of the first it did not take (sent when it took all).
    using frames_out = std::function<send_status(const iovec *frames, size_t n, size_t &taken)>;

    // mode and max_size are init_compress's. Frames are addressed to peer from source. figures
    // is the sending thread's own slot of the link's figures.
    // Throws when the compression context cannot be set up.
    link_sender(int mode, uint32_t max_size, const unsigned char source[ETH_ALEN],
                const unsigned char peer[ETH_ALEN], frames_out out, size_t queue_frames,
                link_counts &figures, bool ipv4_only = false);
    // A queue of one frame, handed over alone.
    link_sender(int mode, uint32_t max_size, const unsigned char source[ETH_ALEN],
                const unsigned char peer[ETH_ALEN], frame_out out, link_counts &figures,
                bool ipv4_only = false);
    ~link_sender();
    link_sender(const link_sender &) = delete;
    link_sender &operator=(const link_sender &) = delete;

    // Takes one Ethernet frame read from the tap. False: not taken, since the open frame and the
    // queue are full; offer it again after push().
    bool add_frame(const uint8_t *frame, size_t len);
    // Closes the open frame if it holds a packet and hands the queue to the device; what the
    // device is busy for waits. Closes nothing while the queue is full.
    void flush();
    // Hands the queued frames to the device. True when none is left.
    bool push();
    // Whether queued frames wait because the device was busy.
    bool waiting() const { return queued_ > 0 && blocked_; }
    // Closed frames not handed to the device yet.
    size_t queued() const { return queued_; }
    // Packets in the open frames.
    uint32_t pending() const;
    // Whether the device was busy within its last SLOW_DEVICE_FRAMES frames: it is slower than
    // the link.
    bool device_slow() const { return sent_since_busy_ < SLOW_DEVICE_FRAMES; }
    // Frames closed so far (each then goes to the device, or waits for it).
    uint64_t closed() const { return closed_; }
    // Drops the queued frames, counting their packets as lost in the device's queue.
    void discard_waiting();
    // Where what is sent to the peer, or lost on its way, is counted besides the link's figures
    // (this thread's slot of the peer's figures); nowhere until set. Must outlive the sender.
    void count_for_peer(peer_counts &counts) { peer_counts_ = &counts; }

  private:
    enum class add_result { added, refused, no_buffer };

    // What the figures count of a frame once the device has it.
    struct frame_counts {
        uint32_t packets = 0;
        uint64_t packet_bytes = 0;
        uint64_t record_bytes = 0;
        bool plain_refused = false;  // a packet alone in a plain frame
        uint32_t ipv6 = 0;           // of the packets
        bool other = false;          // a kind-2 frame: no packet, one frame of another type
    };

    bool open_frame();
    // Adds the packet to the open frame, opening one first when none is.
    add_result try_add(const uint8_t *packet, uint32_t avail, uint32_t total);
    void close_compressed();
    void send_plain(const uint8_t *packet, uint32_t len);
    // The IPv6 packet of a tap frame into the open kind-1 frame; as add_frame's result.
    bool add_ipv6(const uint8_t *packet, uint32_t avail);
    void close_ip_frame();
    // A frame of another type, alone in a kind-2 frame. REQUIRES: the queue is not full.
    void send_other(const uint8_t *frame, size_t len);
    // Queues a copy of a closed frame, and hands the queue to the device once it is full.
    // REQUIRES: the queue is not full.
    void enqueue(const uint8_t *frame, size_t len, const frame_counts &counts);
    bool queue_full() const { return queued_ >= capacity(); }
    size_t capacity() const { return sent_since_busy_ >= SLOW_DEVICE_FRAMES ? queue_.size() : 1; }
    void count(const frame_counts &counts, send_status status);
    void write_header(uint8_t *frame, uint16_t type) const;

    compress_ctx ctx_{};
    bool frame_open_ = false;
    uint16_t frame_type_;         // Ethernet type of the context's frames
    uint64_t pending_bytes_ = 0;  // IPv4 bytes of the packets in the open frame
    bool ipv4_only_;
    uint32_t max_size_;               // for what a device refusing long frames is told
    std::vector<uint8_t> ip_buffer_;  // the open kind-1 frame, when ip_frame_.pcount > 0
    ip_frame_builder ip_frame_{};
    unsigned char source_[ETH_ALEN];
    unsigned char peer_[ETH_ALEN];
    frames_out out_;
    link_counts &figures_;
    peer_counts *peer_counts_ = nullptr;
    struct queued_frame {
        std::vector<uint8_t> bytes;
        frame_counts counts;
    };
    std::vector<queued_frame> queue_;  // its first queued_ entries hold frames, oldest first
    size_t queued_ = 0;
    uint64_t closed_ = 0;
    bool blocked_ = false;  // the device was busy for the first queued frame
    static constexpr uint64_t SLOW_DEVICE_FRAMES = 64;
    uint64_t sent_since_busy_ = SLOW_DEVICE_FRAMES;  // frames the device took since it was busy
};
