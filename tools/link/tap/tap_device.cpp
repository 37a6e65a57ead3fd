// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/tap/tap_device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/link/report/link_log.hpp"
#include "tools/link/tap/tap_steering.hpp"
#include "tools/link/tap/virtio_net_hdr.hpp"
#include "tools/link/transport/link_device.hpp"

namespace {

ifreq make_ifreq(const std::string &name) {
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    return ifr;
}

// Sets one of the device's settings (/proc/sys/net/FAMILY/conf/DEV/KEY), as sysctl does.
// False, and nothing set, when the host has no such family (a kernel booted without IPv6).
bool set_conf(const char *family, const std::string &dev, const char *key, unsigned int value) {
    const std::string folder = std::string("/proc/sys/net/") + family;
    if (::access(folder.c_str(), F_OK) != 0 && errno == ENOENT) return false;
    const std::string path = folder + "/conf/" + dev + "/" + key;
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw_errno(path);
    const std::string text = std::to_string(value) + "\n";
    if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()))
        throw_errno(path + " = " + std::to_string(value));
    return true;
}

}  // namespace

tap_device::tap_device(const std::string &name, const unsigned char mac[ETH_ALEN], unsigned int mtu,
                       unsigned int queue_len, bool offload, unsigned int queues,
                       unsigned int ipv6_mtu)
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
        unsigned int features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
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

    bool arp_only = false;  // ARP on, but no IPv6 on this host
    if (ipv6_mtu > 0) {
        // Before the device is up, which makes the link-local address. A host without IPv6
        // still has ARP and the other frames over the link.
        if (!set_conf("ipv6", name_, "addr_gen_mode", IN6_ADDR_GEN_MODE_EUI64)) {
            log_text(log_priority::warning,
                     "aggr link: this host has no IPv6; the link carries IPv4 and other frames\n");
            ipv6_mtu = 0;
            arp_only = true;
        } else {
            // No duplicate address detection: the tap's one neighbour is the peer, and its
            // addresses are to be usable once the link says it is ready, not a second later.
            set_conf("ipv6", name_, "accept_dad", 0);
        }
        // The peer's routes through the tap are on the link: this end answers ARP for what
        // its host routes on through another device (when it forwards), as the far end of a
        // point-to-point link does. Only the peer's requests come in here.
        set_conf("ipv4", name_, "proxy_arp", 1);
    }

    ifr = make_ifreq(name_);
    // Each queue holds the device's queue length: the total is shared out, so that more queues
    // add no more waiting under overload.
    ifr.ifr_qlen = int(std::max(1u, (queue_len + queues - 1) / std::max(1u, queues)));
    if (::ioctl(ctl.get(), SIOCSIFTXQLEN, &ifr) < 0) throw_errno("queue length of " + name_);

    ifr = make_ifreq(name_);
    if (::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) < 0) throw_errno("flags of " + name_);
    // For IPv4 alone, no ARP: the peer is named on the command line and every frame the stack
    // sends here is re-addressed to it, and a peer that takes IPv4 alone could not answer.
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | (ipv6_mtu > 0 || arp_only ? 0 : IFF_NOARP));
    if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) < 0) throw_errno("bringing up " + name_);
    // After the device is up: coming up (and a change of carrier, which a tap has only when
    // its last queue closes) sets IPv6's MTU back to the device's.
    if (ipv6_mtu > 0) set_conf("ipv6", name_, "mtu", ipv6_mtu);
}
