// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_device.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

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

// Bytes a receive socket may queue.
constexpr int RX_SOCKET_BUFFER = 8 << 20;

}  // namespace

link_device open_link_device(const std::string &name) {
    if (name.empty() || name.size() >= IFNAMSIZ) throw std::runtime_error("bad device name");
    unique_fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!ctl) throw_errno("socket");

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

unique_fd open_rx_socket(const link_device &link, uint16_t type) {
    unique_fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(type)));
    if (!fd) throw_errno("packet socket");
    // Frames this host sends are looped back to its packet sockets; the handlers must see only
    // frames that arrived. The receive loop checks sll_pkttype as well, for older kernels.
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    // A burst of frames arrives faster than one thread splits them; the default queue of a
    // packet socket overflowed under a small-datagram burst. Past net.core.rmem_max needs
    // CAP_NET_ADMIN, which the link has; failing that, the plain request is still worth making.
    int rcvbuf = RX_SOCKET_BUFFER;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_ll sll = bind_address(link, type);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0)
        throw_errno("bind packet socket");
    return fd;
}

int join_fanout(int rx, int group_id) {
    int arg = PACKET_FANOUT_LB << 16;
    arg |= group_id < 0 ? PACKET_FANOUT_FLAG_UNIQUEID << 16 : group_id;
    if (::setsockopt(rx, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) < 0)
        throw_errno("packet fanout");
    if (group_id >= 0) return group_id;
    socklen_t len = sizeof arg;
    if (::getsockopt(rx, SOL_PACKET, PACKET_FANOUT, &arg, &len) < 0) throw_errno("packet fanout");
    return arg & 0xffff;
}

unique_fd open_tx_socket(const link_device &link) {
    // Protocol 0: the socket is bound for sending only and is handed no received frame.
    unique_fd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (!fd) throw_errno("packet socket");
    sockaddr_ll sll = bind_address(link, 0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sll), sizeof sll) < 0)
        throw_errno("bind packet socket");
    return fd;
}
