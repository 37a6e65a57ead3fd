// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/tap_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/link/link_device.hpp"
#include "tools/link/tap_steering.hpp"
#include "tools/link/virtio_net_hdr.hpp"

namespace {

ifreq make_ifreq(const std::string &name) {
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    return ifr;
}

}  // namespace

tap_device::tap_device(const std::string &name, const unsigned char mac[ETH_ALEN], unsigned int mtu,
                       unsigned int queue_len, bool offload, unsigned int queues)
    : name_(name), offload_(offload) {
    if (name.empty() || name.size() >= IFNAMSIZ) throw std::runtime_error("bad tap name");
    const short flags = short(IFF_TAP | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0) |
                              (queues > 1 ? IFF_MULTI_QUEUE : 0));
    // The first open makes the device; each further one, with the same flags, adds a queue.
    for (unsigned int i = 0; i < std::max(1u, queues); ++i) {
        unique_fd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd) throw_errno("/dev/net/tun");
        ifreq ifr = make_ifreq(i == 0 ? name : name_);
        ifr.ifr_flags = flags;
        if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) throw_errno("tap " + name);
        name_ = ifr.ifr_name;
        fds_.push_back(std::move(fd));
    }
    if (offload) {
        int size = int(sizeof(virtio_net_hdr));
        if (::ioctl(fd(), TUNSETVNETHDRSZ, &size) < 0) throw_errno("vnet header of " + name_);
        unsigned int features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN;
        if (::ioctl(fd(), TUNSETOFFLOAD, features) < 0) throw_errno("offloads of " + name_);
    }
    if (queues > 1) steer_tap_by_flow(fd());

    unique_fd ctl = open_interface_control();

    ifreq ifr = make_ifreq(name_);
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac, ETH_ALEN);
    if (::ioctl(ctl.get(), SIOCSIFHWADDR, &ifr) < 0) throw_errno("hardware address of " + name_);

    ifr = make_ifreq(name_);
    ifr.ifr_mtu = int(mtu);
    if (::ioctl(ctl.get(), SIOCSIFMTU, &ifr) < 0) throw_errno("MTU of " + name_);

    ifr = make_ifreq(name_);
    // Each queue holds the device's queue length: the total is shared out, so that more queues
    // add no more waiting under overload.
    ifr.ifr_qlen = int(std::max(1u, (queue_len + queues - 1) / std::max(1u, queues)));
    if (::ioctl(ctl.get(), SIOCSIFTXQLEN, &ifr) < 0) throw_errno("queue length of " + name_);

    ifr = make_ifreq(name_);
    if (::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) < 0) throw_errno("flags of " + name_);
    // No ARP: the peer is named on the command line, and every frame the stack sends here is
    // re-addressed to it, so neighbour resolution over the tap would only add a round trip.
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_NOARP);
    if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) < 0) throw_errno("bringing up " + name_);
}
