// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/transport/link_device.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

ifreq make_ifreq(const std::string &name) {
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    return ifr;
}

sockaddr_ll bind_address(const link_device &link, uint16_t type) {
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(type);
    sll.sll_ifindex = link.dev.ifindex;
    return sll;
}

// What the kernel adds to a frame's length when charging it to the send buffer (buffer head,
// headroom, shared info), rounded up.
constexpr uint32_t TX_FRAME_OVERHEAD = 1024;

}  // namespace

unique_fd open_interface_control() {
    unique_fd ctl(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!ctl) throw_errno("socket");
    return ctl;
}

link_device open_link_device(const std::string &name) {
    if (name.empty() || name.size() >= IFNAMSIZ) throw std::runtime_error("bad device name");
    unique_fd ctl = open_interface_control();

    link_device link{};
    std::snprintf(link.dev.name, sizeof link.dev.name, "%s", name.c_str());
    ifreq ifr = make_ifreq(name);
    if (::ioctl(ctl.get(), SIOCGIFINDEX, &ifr) < 0) throw_errno("device " + name);
    link.dev.ifindex = ifr.ifr_ifindex;

    ifr = make_ifreq(name);
    if (::ioctl(ctl.get(), SIOCGIFHWADDR, &ifr) < 0) throw_errno("hardware address of " + name);
    link.dev.type = ifr.ifr_hwaddr.sa_family;
    std::memcpy(link.dev.dev_addr, ifr.ifr_hwaddr.sa_data, ETH_ALEN);

    ifr = make_ifreq(name);
    if (::ioctl(ctl.get(), SIOCGIFMTU, &ifr) < 0) throw_errno("MTU of " + name);
    link.mtu = unsigned(ifr.ifr_mtu);
    return link;
}

std::vector<sock_filter> rx_filter(const std::vector<uint16_t> &types,
                                   const std::vector<mac_address> &peers) {
    if (types.empty() || types.size() > MAX_RX_TYPES) throw std::invalid_argument("receive types");
    if (peers.empty() || peers.size() > MAX_RX_PEERS) throw std::invalid_argument("receive peers");
    // Classic BPF. A failed test jumps to the drop just past its block, so that every jump stays
    // short whatever the number of peers and types.
    // First a frame whose VLAN tag names a VLAN (the kernel would hand it to this device's own
    // handlers as for another host) is dropped.
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 4, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_VLAN_TAG)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0fff),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    // Then a frame whose source is no peer: in the kernel, so that a flood from another host on
    // the segment costs the link nothing. Each peer takes four instructions: the source's first
    // four bytes, then its last two.
    constexpr uint32_t SOURCE = ETH_ALEN;
    const size_t n = peers.size();
    for (size_t i = 0; i < n; ++i) {
        const mac_address &p = peers[i];
        const uint32_t high =
            uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        const uint32_t low = uint32_t(p[4]) << 8 | p[5];
        const auto to_types = uint8_t(4 * (n - 1 - i) + 1);  // past the other peers and the drop
        prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, SOURCE));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 2));
        prog.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, SOURCE + 4));
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, to_types, 0));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    // Last the Ethernet types: pass the frame whole, drop the rest.
    const auto k = uint8_t(types.size());
    prog.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 2 * ETH_ALEN));
    for (uint8_t i = 0; i < k; ++i)
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, types[i], uint8_t(k - i), 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffff));
    return prog;
}

void set_rx_filter(int fd, const std::vector<uint16_t> &types,
                   const std::vector<mac_address> &peers) {
    std::vector<sock_filter> prog = rx_filter(types, peers);
    sock_fprog fprog{uint16_t(prog.size()), prog.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) < 0)
        throw_errno("filter of the packet socket");
}

void set_rx_buffer(int fd, uint32_t bytes) {
    // The kernel doubles the request (for its own overhead) and counts whole buffers against it.
    // Set beyond net.core.rmem_max, which needs CAP_NET_ADMIN, which the link has; failing
    // that, the plain request is still worth making. Frames beyond it are dropped by the kernel
    // and counted (PACKET_STATISTICS) like a full ring.
    int rcvbuf = int(bytes / 2);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
}

unique_fd open_rx_socket(const link_device &link, const std::vector<uint16_t> &types,
                         const std::vector<mac_address> &peers) {
    // Protocol 0 until bound, so that no frame is queued before the filter is on.
    unique_fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throw_errno("packet socket");
    set_rx_filter(fd.get(), types, peers);
    // Frames this host sends are looped back to its packet sockets; the handlers must see only
    // frames that arrived. The receive loop checks sll_pkttype as well, for older kernels.
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    // The receiver resizes it to the rate it sees; until then, the least.
    set_rx_buffer(fd.get(), RX_BUFFER_MIN);
    // Every type, filtered above: one queue for all, in arrival order.
    sockaddr_ll sll = bind_address(link, ETH_P_ALL);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0)
        throw_errno("bind packet socket");
    return fd;
}

bool set_tx_buffer(int tx, uint32_t bytes) {
    int sndbuf = int(std::min<uint32_t>(bytes, INT32_MAX));
    return ::setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) == 0;
}

unique_fd open_tx_socket(const link_device &link, uint32_t frame_len) {
    // Protocol 0: the socket is bound for sending only and is handed no received frame.
    unique_fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throw_errno("packet socket");
    // The kernel doubles this (and keeps at least its minimum): sends succeed while less than
    // two frames are queued, and the socket is writable once less than one is. A frame is
    // charged until the device has sent it, so the queue seen is the device's own.
    if (!set_tx_buffer(fd.get(), frame_len + TX_FRAME_OVERHEAD))
        throw_errno("send buffer of the packet socket");
    sockaddr_ll sll = bind_address(link, 0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0)
        throw_errno("bind packet socket");
    return fd;
}

namespace {

// What became of a frame the device did not take, from the send's errno (not EINTR).
send_status refused_status(int error) {
    switch (error) {
        case EAGAIN:
            return send_status::busy;
        case ENOBUFS:  // the device's queue discipline dropped it
            return send_status::dropped;
        case EMSGSIZE:
            return send_status::too_long;
        default:
            return send_status::failed;
    }
}

}  // namespace

send_status send_to_device(int tx, const uint8_t *frame, size_t len) {
    for (;;) {
        if (::send(tx, frame, len, MSG_DONTWAIT) == ssize_t(len)) return send_status::sent;
        if (errno != EINTR) return refused_status(errno);
    }
}

send_status send_frames_to_device(int tx, const iovec *frames, size_t n, size_t &taken) {
    constexpr size_t MAX = 64;
    mmsghdr msgs[MAX];
    for (taken = 0; taken < n;) {
        const size_t count = std::min(n - taken, MAX);
        for (size_t i = 0; i < count; ++i) {
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = const_cast<iovec *>(&frames[taken + i]);
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = ::sendmmsg(tx, msgs, unsigned(count), MSG_DONTWAIT);
        if (sent > 0) {
            taken += size_t(sent);
            continue;
        }
        if (errno != EINTR) return refused_status(errno);
    }
    return send_status::sent;
}

uint32_t device_queue_bytes(int tx) {
    int bytes = 0;
    if (::ioctl(tx, SIOCOUTQ, &bytes) < 0 || bytes < 0) return 0;
    return uint32_t(bytes);
}

bool rx_queue_fill(int rx, uint32_t &queued, uint32_t &buffer) {
#ifdef SO_MEMINFO
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (::getsockopt(rx, SOL_SOCKET, SO_MEMINFO, info, &len) < 0 ||
        len < sizeof(uint32_t) * (SK_MEMINFO_RCVBUF + 1))
        return false;
    queued = info[SK_MEMINFO_RMEM_ALLOC];
    buffer = info[SK_MEMINFO_RCVBUF];
    return true;
#else
    (void)rx;
    (void)queued;
    (void)buffer;
    return false;
#endif
}

uint32_t device_low_mark(int tx) {
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (::getsockopt(tx, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) < 0 || sndbuf <= 0) return 0;
    return uint32_t(sndbuf) / 2;
}
