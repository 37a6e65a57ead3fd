// SPDX-License-Identifier: BSD-3-Clause
// The Ethernet device the link runs over, and its packet sockets.
#pragma once

#include <linux/filter.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/netdevice.hpp"
#include "tools/link/fd.hpp"

struct link_device {
    aggr::platform::net_device
        dev;           // name, ifindex, hardware address and ARPHRD type, for the handlers
    unsigned int mtu;  // largest frame payload the device carries
};

// A socket for the interfaces' ioctls (SIOCGIFINDEX, SIOCSIFFLAGS and the like). A local one:
// the kernel answers those on any socket, and the link opens no IP socket. Throws on failure.
unique_fd open_interface_control();

// Looks the device up by name. Throws when it does not exist or cannot be read.
link_device open_link_device(const std::string &name);

// A six-byte Ethernet address.
using mac_address = std::array<unsigned char, ETH_ALEN>;

// Most Ethernet types and peers one receive socket's filter selects.
constexpr size_t MAX_RX_TYPES = 200;
constexpr size_t MAX_RX_PEERS = 64;

// A packet socket bound to the device that receives frames of the Ethernet types `types` (host
// order, at least one) sent by one of `peers` (at least one), all in the one queue, so that they
// keep the order they arrived in; never the host's own outgoing frames, nor frames tagged for a
// VLAN (those are the VLAN device's). Frames from any other source are dropped in the kernel.
// Throws on failure.
unique_fd open_rx_socket(const link_device &link, const std::vector<uint16_t> &types,
                         const std::vector<mac_address> &peers);
// Makes the socket's filter the one for `types` and `peers` from now on. Throws on failure.
void set_rx_filter(int fd, const std::vector<uint16_t> &types,
                   const std::vector<mac_address> &peers);
// The classic BPF program of that filter: it returns 0 for a frame to drop and the whole
// length otherwise. Throws std::invalid_argument when either list is empty or too long.
std::vector<sock_filter> rx_filter(const std::vector<uint16_t> &types,
                                   const std::vector<mac_address> &peers);
// What a receive socket may queue, sized in time rather than bytes: queue_ns of frames at the
// rate the reader takes them (frames_per_s, over the last while), each charged what the kernel
// charges its buffer (frame_charge, the mean over those frames), within [RX_BUFFER_MIN,
// RX_BUFFER_MAX]. Enough to ride out the reader being scheduled late, and no more waiting than
// that when it cannot keep up. RX_QUEUE_NS for a peer that cannot be asked to slow down; a
// peer that can (a request of kind 3) keeps the queue short by its pace, so the socket may
// then hold RX_QUEUE_PACED_NS, for the reader's longer absences on a busy host.
constexpr uint64_t RX_QUEUE_NS = 5'000'000;
constexpr uint64_t RX_QUEUE_PACED_NS = 20'000'000;
constexpr uint32_t RX_BUFFER_MIN = 512 << 10;
constexpr uint32_t RX_BUFFER_MAX = 32 << 20;
inline uint32_t rx_buffer_for_rate(uint64_t frames_per_s, uint32_t frame_charge,
                                   uint64_t queue_ns = RX_QUEUE_NS) {
    // Under the bound, so the product cannot overflow.
    if (frames_per_s > RX_BUFFER_MAX) return RX_BUFFER_MAX;
    const uint64_t want = frames_per_s * frame_charge * (queue_ns / 1000) / 1'000'000;
    if (want < RX_BUFFER_MIN) return RX_BUFFER_MIN;
    return want > RX_BUFFER_MAX ? RX_BUFFER_MAX : uint32_t(want);
}
// What the kernel charges a socket's buffer for a frame of len bytes, about: its buffer head
// and its data, which holds headroom, the frame and the shared info after it, from a slab
// of the next power of two (a small head from a cache of its own). Taken as a driver that
// reserves NET_SKB_PAD of headroom allocates it: on veth, where the sender's buffer arrives,
// the charge is that or less (832 bytes a frame of 60 to 200 bytes, 2 304 one of 1 514, as
// SIOCOUTQ shows on the sending socket), so the estimate errs on the side of room.
constexpr uint32_t rx_frame_charge(uint32_t len) {
    constexpr uint32_t HEADROOM = 64, SHARED_INFO = 320, BUFFER_HEAD = 256, SMALL_HEAD = 576;
    const uint32_t data = ((len + HEADROOM + 63) & ~63u) + SHARED_INFO;
    if (data <= SMALL_HEAD) return SMALL_HEAD + BUFFER_HEAD;
    uint32_t slab = 1024;
    while (slab < data && slab < (1u << 30)) slab <<= 1;
    return slab + BUFFER_HEAD;
}
// What the receive socket rx holds (the kernel's charge for its queued frames) and may hold,
// in bytes (SO_MEMINFO). False when the kernel does not tell.
bool rx_queue_fill(int rx, uint32_t &queued, uint32_t &buffer);
// Lets the receive socket fd queue `bytes` (beyond net.core.rmem_max with CAP_NET_ADMIN).
void set_rx_buffer(int fd, uint32_t bytes);

// A packet socket bound to the device for sending whole Ethernet frames of up to frame_len
// bytes; it receives nothing and never blocks. Its send buffer holds about two such frames, so
// the device's queue is kept short and a busy device shows as `busy` instead of a deep queue.
unique_fd open_tx_socket(const link_device &link, uint32_t frame_len);

// Sets what tx may have handed the device and not yet sent: the kernel doubles `bytes` and
// keeps at least its minimum (about two full frames of 1514 bytes; 1 asks for it), sends succeed
// below that, and the socket is writable (POLLOUT) below half of it (device_low_mark). False when
// the kernel refused.
bool set_tx_buffer(int tx, uint32_t bytes);

// What the device did with a frame handed to it.
enum class send_status {
    sent,      // taken
    busy,      // not taken: its queue is full; offer it again once the queue has room
    dropped,   // taken and lost in the device's queue
    failed,    // refused for good
    too_long,  // refused for good: longer than the device's MTU allows (lowered since the start?)
};

// Hands one whole Ethernet frame to the device through tx, a socket from open_tx_socket.
send_status send_to_device(int tx, const uint8_t *frame, size_t len);

// Hands n whole Ethernet frames to the device through tx, in order, in as few calls as it takes
// (sendmmsg). taken is set to how many it took; the result is what became of the first it did
// not take (sent when it took all).
send_status send_frames_to_device(int tx, const iovec *frames, size_t n, size_t &taken);

// Bytes handed to the device through tx and not yet sent (SIOCOUTQ), or 0 when unknown.
uint32_t device_queue_bytes(int tx);
// The queue level below which the device wants another frame: half tx's send buffer, where
// the socket turns writable (POLLOUT) again.
uint32_t device_low_mark(int tx);
