// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_setup.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <system_error>

#include "tools/link/report/link_log.hpp"

namespace {

// Reads a decimal number of at most max_digits digits, without a leading zero unless it is
// "0", that fills the text.
bool parse_decimal(std::string_view text, size_t max_digits, unsigned int &out) {
    if (text.empty() || text.size() > max_digits) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    std::from_chars(text.data(), text.data() + text.size(), out);
    return true;
}

uint32_t prefix_mask(unsigned int length) {
    return length == 0 ? 0 : ~uint32_t(0) << (32 - length);
}

bool in_block(uint32_t address, uint32_t block, unsigned int length) {
    return (address & prefix_mask(length)) == block;
}

// An rtnetlink request under construction: the message header, the fixed body and attributes,
// each padded to the 4-byte alignment netlink wants.
class rtnl_request {
  public:
    rtnl_request(uint16_t type, uint16_t flags, const void *body, size_t len) {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
        append(&h, sizeof h);
        append(body, len);
    }
    void add_attribute(uint16_t type, const void *data, size_t len) {
        rtattr a{};
        a.rta_type = type;
        a.rta_len = uint16_t(RTA_LENGTH(len));
        append(&a, sizeof a);
        append(data, len);
    }
    // The finished message with sequence number seq.
    const std::vector<unsigned char> &finish(uint32_t seq) {
        nlmsghdr h;
        std::memcpy(&h, bytes_.data(), sizeof h);
        h.nlmsg_len = uint32_t(bytes_.size());
        h.nlmsg_seq = seq;
        std::memcpy(bytes_.data(), &h, sizeof h);
        return bytes_;
    }

  private:
    void append(const void *data, size_t len) {
        const auto *p = static_cast<const unsigned char *>(data);
        bytes_.insert(bytes_.end(), p, p + len);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    }
    std::vector<unsigned char> bytes_;
};

class rtnl_socket {
  public:
    rtnl_socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (!fd_) throw_errno("rtnetlink socket");
    }

    // Sends the request and waits for the kernel's answer to it. Returns 0, or the errno the
    // kernel refused it with.
    int execute(rtnl_request &request) {
        const std::vector<unsigned char> &msg = request.finish(++seq_);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
                     sizeof kernel) != ssize_t(msg.size()))
            throw_errno("rtnetlink send");
        for (;;) {
            alignas(nlmsghdr) unsigned char answer[8192];
            ssize_t n = ::recv(fd_.get(), answer, sizeof answer, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("rtnetlink receive");
            }
            // NLMSG_OK and NLMSG_NEXT, spelled out: the macros mix signed and unsigned lengths.
            size_t left = size_t(n);
            for (unsigned char *at = answer; left >= sizeof(nlmsghdr);) {
                auto *h = reinterpret_cast<nlmsghdr *>(at);
                if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
                if (h->nlmsg_seq == seq_ && h->nlmsg_type == NLMSG_ERROR) {
                    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
                    return -static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
                }
                size_t step = std::min(size_t(NLMSG_ALIGN(h->nlmsg_len)), left);
                at += step;
                left -= step;
            }
        }
    }

  private:
    unique_fd fd_;
    uint32_t seq_ = 0;
};

[[noreturn]] void throw_refused(int error, const std::string &what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Adds (RTM_NEWADDR) or removes (RTM_DELADDR) one of the interface's addresses. Returns 0 or
// the kernel's errno.
int change_address(rtnl_socket &rtnl, uint16_t type, int ifindex, const ip_prefix &p) {
    ifaddrmsg body{};
    body.ifa_family = uint8_t(p.family);
    body.ifa_prefixlen = uint8_t(p.length);
    body.ifa_scope = RT_SCOPE_UNIVERSE;
    body.ifa_index = unsigned(ifindex);
    // Replace: the same address given twice is no error.
    rtnl_request request(type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_REPLACE : 0, &body,
                         sizeof body);
    const uint32_t address = htonl(p.address);
    const void *bytes = p.family == AF_INET6 ? static_cast<const void *>(p.address6.data())
                                             : static_cast<const void *>(&address);
    const size_t len = p.family == AF_INET6 ? p.address6.size() : sizeof address;
    request.add_attribute(IFA_LOCAL, bytes, len);
    request.add_attribute(IFA_ADDRESS, bytes, len);
    return rtnl.execute(request);
}

void add_address(rtnl_socket &rtnl, int ifindex, const ip_prefix &p) {
    if (int error = change_address(rtnl, RTM_NEWADDR, ifindex, p))
        throw_refused(error, "address " + format_prefix(p));
}

// Adds (RTM_NEWROUTE) or removes (RTM_DELROUTE) a route through the interface. Returns 0 or
// the kernel's errno.
int change_route(rtnl_socket &rtnl, uint16_t type, int ifindex, const ip_prefix &p,
                 const ipv6_address *gateway) {
    rtmsg body{};
    body.rtm_family = uint8_t(p.family);
    body.rtm_dst_len = uint8_t(p.length);
    body.rtm_table = RT_TABLE_MAIN;
    body.rtm_protocol = RTPROT_BOOT;
    // IPv4's on the link; IPv6 routes are all of universe scope.
    body.rtm_scope = p.family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    body.rtm_type = RTN_UNICAST;
    // Exclusive, as `ip route add`: a route the host has already (through another device, say)
    // is the operator's to change, not the link's to take over.
    rtnl_request request(type, type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0, &body,
                         sizeof body);
    const uint32_t destination = htonl(p.address);
    if (p.length > 0 && p.family == AF_INET6)
        request.add_attribute(RTA_DST, p.address6.data(), p.address6.size());
    else if (p.length > 0)
        request.add_attribute(RTA_DST, &destination, sizeof destination);
    if (gateway != nullptr && p.family == AF_INET6)
        request.add_attribute(RTA_GATEWAY, gateway->data(), gateway->size());
    request.add_attribute(RTA_OIF, &ifindex, sizeof ifindex);
    return rtnl.execute(request);
}

void add_route(rtnl_socket &rtnl, int ifindex, const ip_prefix &p, const ipv6_address *gateway) {
    if (int error = change_route(rtnl, RTM_NEWROUTE, ifindex, p, gateway))
        throw_refused(error, "route " + format_prefix(p));
}

// The IPv6 mask's byte i for a prefix of length bits.
uint8_t mask6_byte(unsigned int length, size_t i) {
    if (length >= 8 * (i + 1)) return 0xff;
    if (length <= 8 * i) return 0;
    return uint8_t(0xff << (8 - (length - 8 * i)));
}

bool in_block6(const ipv6_address &a, std::initializer_list<uint8_t> block, unsigned int length) {
    ipv6_address b{};
    std::copy(block.begin(), block.end(), b.begin());
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] & mask6_byte(length, i)) != b[i]) return false;
    return true;
}

ipv6_address network_of(const ipv6_address &a, unsigned int length) {
    ipv6_address n = a;
    for (size_t i = 0; i < n.size(); ++i) n[i] = uint8_t(n[i] & mask6_byte(length, i));
    return n;
}

}  // namespace

std::string parse_ipv4_prefix(std::string_view text, ip_prefix &out) {
    const std::string shown(text);
    size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return shown + ": needs a prefix length (as in 192.0.2.1/24)";
    std::string_view rest = text.substr(0, slash);
    uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = i < 3 ? rest.find('.') : rest.size();
        unsigned int octet = 0;
        if (dot == std::string_view::npos || !parse_decimal(rest.substr(0, dot), 3, octet) ||
            octet > 255)
            return shown + ": not an IPv4 address in dotted decimal";
        address = address << 8 | octet;
        rest.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    unsigned int length = 0;
    if (!parse_decimal(text.substr(slash + 1), 2, length) || length > 32)
        return shown + ": the prefix length must be 0 to 32";
    out = {};
    out.address = address;
    out.length = length;
    return {};
}

std::string parse_ipv6_prefix(std::string_view text, ip_prefix &out) {
    const std::string shown(text);
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return shown + ": needs a prefix length (as in 2001:db8::1/64)";
    const std::string address(text.substr(0, slash));
    ipv6_address bytes{};
    // inet_pton takes no zone, blank or sign; it does take the dotted tail of a mixed form.
    if (address.empty() || ::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1)
        return shown + ": not an IPv6 address";
    unsigned int length = 0;
    if (!parse_decimal(text.substr(slash + 1), 3, length) || length > 128)
        return shown + ": the prefix length must be 0 to 128";
    out = {};
    out.family = AF_INET6;
    out.address6 = bytes;
    out.length = length;
    return {};
}

std::string parse_ip_prefix(std::string_view text, ip_prefix &out) {
    return text.find(':') == std::string_view::npos ? parse_ipv4_prefix(text, out)
                                                    : parse_ipv6_prefix(text, out);
}

std::string tap_address_problem(const ip_prefix &p) {
    const std::string shown = format_prefix(p);
    if (p.length == 0) return shown + ": prefix length 0 would put every address on the tap";
    if (p.family == AF_INET6) {
        if (in_block6(p.address6, {}, 128)) return shown + ": the unspecified address";
        if (in_block6(p.address6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128))
            return shown + ": the loopback address";
        if (in_block6(p.address6, {0xff}, 8)) return shown + ": a multicast address";
        if (in_block6(p.address6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96))
            return shown + ": an IPv4-mapped address";
        // /127 and /128 have no subnet-router anycast address of their own (RFC 6164).
        if (p.length <= 126 && network_of(p.address6, p.length) == p.address6)
            return shown + ": the subnet's own (anycast) address, not a host's";
        return {};
    }
    if (in_block(p.address, 0x00000000, 8)) return shown + ": not a host address (0.0.0.0/8)";
    if (in_block(p.address, 0x7f000000, 8)) return shown + ": a loopback address";
    if (in_block(p.address, 0xe0000000, 4)) return shown + ": a multicast address";
    if (in_block(p.address, 0xf0000000, 4)) return shown + ": a reserved address (240.0.0.0/4)";
    // /31 and /32 have no network or broadcast address of their own.
    if (p.length <= 30) {
        uint32_t host = p.address & ~prefix_mask(p.length);
        if (host == 0) return shown + ": the network's own address, not a host's";
        if (host == ~prefix_mask(p.length)) return shown + ": the network's broadcast address";
    }
    return {};
}

std::string route_problem(const ip_prefix &p) {
    if (p.family == AF_INET6) {
        const ipv6_address network = network_of(p.address6, p.length);
        if (network == p.address6) return {};
        ip_prefix shown = p;
        shown.address6 = network;
        return format_prefix(p) + ": bits set past the prefix length; the network is " +
               format_prefix(shown);
    }
    if ((p.address & ~prefix_mask(p.length)) == 0) return {};
    ip_prefix network = p;
    network.address = p.address & prefix_mask(p.length);
    return format_prefix(p) + ": bits set past the prefix length; the network is " +
           format_prefix(network);
}

std::string format_prefix(const ip_prefix &p) {
    if (p.family == AF_INET6) {
        char text[INET6_ADDRSTRLEN + 4];
        if (::inet_ntop(AF_INET6, p.address6.data(), text, INET6_ADDRSTRLEN) == nullptr) return "?";
        return std::string(text) + "/" + std::to_string(p.length);
    }
    char text[24];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%u", p.address >> 24, (p.address >> 16) & 0xff,
                  (p.address >> 8) & 0xff, p.address & 0xff, p.length);
    return text;
}

std::string link_device_problem(const std::string &name, unsigned int hardware_type,
                                unsigned int flags, unsigned int mtu, uint32_t max_size) {
    if (hardware_type != ARPHRD_ETHER)
        return "device " + name + " is not an Ethernet device (hardware type " +
               std::to_string(hardware_type) + ")";
    if (!(flags & IFF_UP)) return "device " + name + " is down (ip link set " + name + " up)";
    if (mtu < max_size)
        return "device " + name + " has MTU " + std::to_string(mtu) + ", less than --max-size " +
               std::to_string(max_size);
    return {};
}

void check_link_device(const link_device &link, uint32_t max_size) {
    unique_fd ctl = open_interface_control();
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", link.dev.name);
    if (::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) < 0)
        throw_errno(std::string("flags of ") + link.dev.name);
    unsigned int flags = static_cast<unsigned short>(ifr.ifr_flags);
    std::string problem =
        link_device_problem(link.dev.name, link.dev.type, flags, link.mtu, max_size);
    if (!problem.empty()) throw std::runtime_error(problem);
    if (!(flags & IFF_RUNNING))
        log_text(log_priority::warning,
                 std::string("aggr link: device ") + link.dev.name + " has no carrier yet\n");
}

ipv6_address link_local_of(const unsigned char mac[6]) {
    ipv6_address a{0xfe, 0x80};
    a[8] = uint8_t(mac[0] ^ 0x02);
    a[9] = mac[1];
    a[10] = mac[2];
    a[11] = 0xff;
    a[12] = 0xfe;
    a[13] = mac[3];
    a[14] = mac[4];
    a[15] = mac[5];
    return a;
}

void configure_addresses(const std::string &ifname, const std::vector<ip_prefix> &addresses,
                         const std::vector<ip_prefix> &routes, const ipv6_address *gateway) {
    if (addresses.empty() && routes.empty()) return;
    int ifindex = int(::if_nametoindex(ifname.c_str()));
    if (ifindex == 0) throw_errno("device " + ifname);
    rtnl_socket rtnl;
    try {
        for (const ip_prefix &p : addresses) add_address(rtnl, ifindex, p);
        for (const ip_prefix &p : routes) add_route(rtnl, ifindex, p, gateway);
    } catch (const std::system_error &e) {
        throw std::runtime_error(std::string(e.what()) + " (on " + ifname + ")");
    }
}

void change_addresses(const std::string &ifname, const address_changes &changes,
                      const ipv6_address *old_gateway, const ipv6_address *new_gateway) {
    int ifindex = int(::if_nametoindex(ifname.c_str()));
    if (ifindex == 0) throw_errno("device " + ifname);
    rtnl_socket rtnl;
    struct step {
        bool route;
        uint16_t type;
        const ip_prefix *p;
        const ipv6_address *gateway;  // the route's, both ways
    };
    // Routes and addresses that go first, so that an address given a new prefix length is
    // removed before it comes back with it.
    std::vector<step> steps;
    for (const ip_prefix &p : changes.removed_routes)
        steps.push_back({true, RTM_DELROUTE, &p, old_gateway});
    for (const ip_prefix &p : changes.removed_addresses)
        steps.push_back({false, RTM_DELADDR, &p, nullptr});
    for (const ip_prefix &p : changes.added_addresses)
        steps.push_back({false, RTM_NEWADDR, &p, nullptr});
    for (const ip_prefix &p : changes.added_routes)
        steps.push_back({true, RTM_NEWROUTE, &p, new_gateway});
    auto run = [&](const step &s, uint16_t type) {
        return s.route ? change_route(rtnl, type, ifindex, *s.p, s.gateway)
                       : change_address(rtnl, type, ifindex, *s.p);
    };
    auto opposite = [](uint16_t type) -> uint16_t {
        switch (type) {
            case RTM_DELROUTE:
                return RTM_NEWROUTE;
            case RTM_NEWROUTE:
                return RTM_DELROUTE;
            case RTM_DELADDR:
                return RTM_NEWADDR;
            default:
                return RTM_DELADDR;
        }
    };
    std::vector<const step *> done;
    for (const step &s : steps) {
        const int error = run(s, s.type);
        const bool removing = s.type == RTM_DELROUTE || s.type == RTM_DELADDR;
        // Gone already (removed by hand): what the change wanted.
        if (removing && (error == ESRCH || error == ENOENT || error == EADDRNOTAVAIL)) continue;
        if (error == 0) {
            done.push_back(&s);
            continue;
        }
        // Undone in reverse, so that the interface is left as it was; an undo the kernel
        // refuses too is past mending here.
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            (void)run(**it, opposite((*it)->type));
        throw std::runtime_error(std::string(removing ? "removing " : "") +
                                 (s.route ? "route " : "address ") + format_prefix(*s.p) + ": " +
                                 std::strerror(error) + " (on " + ifname + ")");
    }
}
