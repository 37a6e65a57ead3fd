// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/tap/tap_coalescer.hpp"

#include <cerrno>
#include <cstring>

#include "codec/checksum.hpp"
#include "codec/ip_frame.hpp"
#include "codec/ipv4.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/ethernet.hpp"
#include "tools/link/send/flow_class.hpp"

namespace {

constexpr uint8_t TCP_PSH = 0x08, TCP_ACK = 0x10;
constexpr uint32_t IP_MAX_TOTAL = 65535;
constexpr uint32_t TCP_TIMESTAMPS_HDR = TCP_BASE_HDR + 12;
constexpr uint32_t IPV6_OFF_HOP_LIMIT = 7;

// What add() needs of a TCP segment or UDP datagram that may join a run.
struct segment_view {
    const uint8_t *ip;
    uint32_t thl;      // TCP (UDP) header bytes
    uint32_t payload;  // payload bytes
    uint32_t iphl;     // IP header bytes: 20 (IPv4 without options) or 40 (IPv6)
};

bool is_v6(const uint8_t *ip) {
    return ip_version(ip) == 6;
}
// The transport protocol of an IPv4 packet or, for IPv6, the first next header.
uint8_t proto_of(const uint8_t *ip) {
    return is_v6(ip) ? ip[IPV6_OFF_NEXT_HDR] : ip[IP_OFF_PROTO];
}
// Where the addresses lie, and their bytes.
const uint8_t *addresses_of(const uint8_t *ip) {
    return ip + (is_v6(ip) ? IPV6_OFF_SADDR : IP_OFF_SADDR);
}
uint32_t addresses_len(const uint8_t *ip) {
    return is_v6(ip) ? 32 : 8;
}
uint32_t ip_hdr_of(const uint8_t *ip) {
    return is_v6(ip) ? IPV6_HDR : IPV4_BASE_HDR;
}

// IPv4 in the frame, its header whole: the IPv4 header, or null.
const uint8_t *ipv4_of(const uint8_t *frame, size_t len) {
    if (len < ETH_HLEN + IPV4_BASE_HDR || load_be16(frame + ETH_OFF_TYPE) != ETH_P_IP)
        return nullptr;
    const uint8_t *ip = frame + ETH_HLEN;
    if (ip_version(ip) != 4 || ip_header_len(ip) < IPV4_BASE_HDR ||
        ip_header_len(ip) > len - ETH_HLEN)
        return nullptr;
    return ip;
}

// Whether the TCP options are none or timestamps alone, as Linux sends them.
bool plain_options(const uint8_t *th, uint32_t thl) {
    if (thl == TCP_BASE_HDR) return true;
    static const uint8_t TS[4] = {1, 1, 8, 10};
    return thl == TCP_TIMESTAMPS_HDR && std::memcmp(th + TCP_BASE_HDR, TS, 4) == 0;
}

// Whether a checksum field holds the form a cut gives it: a valid sum, and not 0xFFFF (the other
// form of 0, valid but cut again as 0). A packet the stack would drop must reach it alone.
bool cut_form_checksums(const uint8_t *ip, uint32_t total, const uint8_t *l4_csum) {
    if (is_v6(ip)) return transport_checksum6(ip) == 0 && load_be16(l4_csum) != 0xFFFF;
    return checksum_add(ip, IPV4_BASE_HDR, 0) == 0xFFFF && transport_checksum(ip, total) == 0 &&
           load_be16(ip + IP_OFF_CSUM) != 0xFFFF && load_be16(l4_csum) != 0xFFFF;
}

// Whether the frame is a TCP segment that may be coalesced: see the header.
bool coalescable_tcp(const uint8_t *ip, uint32_t total, segment_view &s) {
    const uint32_t iphl = ip_hdr_of(ip);
    if (total < iphl + TCP_BASE_HDR) return false;
    const uint8_t *th = ip + iphl;
    const uint32_t thl = uint32_t(th[TCP_OFF_FLAGS] >> 4) * 4;
    if (thl < TCP_BASE_HDR || iphl + thl >= total || !plain_options(th, thl)) return false;
    if ((th[TCP_OFF_FLAGS + 1] & ~TCP_PSH) != TCP_ACK || (th[TCP_OFF_FLAGS] & 0x0F) != 0)
        return false;
    if (!cut_form_checksums(ip, total, th + TCP_OFF_CSUM)) return false;
    s = {ip, thl, total - iphl - thl, iphl};
    return true;
}

// Whether the frame is a UDP datagram that may be coalesced: see the header.
bool coalescable_udp(const uint8_t *ip, uint32_t total, segment_view &s) {
    if (total <= IPV4_BASE_HDR + UDP_HDR) return false;
    const uint8_t *uh = ip + IPV4_BASE_HDR;
    if (load_be16(uh + UDP_OFF_LEN) != total - IPV4_BASE_HDR || load_be16(uh + UDP_OFF_CSUM) == 0 ||
        !cut_form_checksums(ip, total, uh + UDP_OFF_CSUM))
        return false;
    s = {ip, UDP_HDR, total - IPV4_BASE_HDR - UDP_HDR, IPV4_BASE_HDR};
    return true;
}

bool coalescable(const uint8_t *frame, size_t len, bool udp, segment_view &s) {
    if (const uint8_t *ip6 = ipv6_of(frame, len)) {
        // TCP right after the fixed header; UDP runs are IPv4's alone.
        const uint32_t total = IPV6_HDR + load_be16(ip6 + IPV6_OFF_PAYLOAD_LEN);
        return total == len - ETH_HLEN && ip6[IPV6_OFF_NEXT_HDR] == IPPROTO_TCP_NUM &&
               coalescable_tcp(ip6, total, s);
    }
    const uint8_t *ip = ipv4_of(frame, len);
    if (ip == nullptr || ip_header_len(ip) != IPV4_BASE_HDR) return false;
    const uint32_t total = load_be16(ip + IP_OFF_TOTLEN);
    if (total != len - ETH_HLEN || (load_be16(ip + IP_OFF_FRAG) & 0xBFFF) != 0) return false;
    if (ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM) return coalescable_tcp(ip, total, s);
    return udp && ip[IP_OFF_PROTO] == IPPROTO_UDP_NUM && coalescable_udp(ip, total, s);
}

// Whether two IP packets are of one version and pair of addresses, and with any_protocol
// false of one protocol.
bool same_pair(const uint8_t *a, const uint8_t *b, bool any_protocol = false) {
    return is_v6(a) == is_v6(b) && (any_protocol || proto_of(a) == proto_of(b)) &&
           std::memcmp(addresses_of(a), addresses_of(b), addresses_len(a)) == 0;
}

bool same_stream(const uint8_t *a, const uint8_t *b) {
    // The pair, then the ports (right after a header without options).
    return same_pair(a, b) && std::memcmp(a + ip_hdr_of(a), b + ip_hdr_of(b), 4) == 0;
}

}  // namespace

tap_coalescer::tap_coalescer(write_fn write, void *user, link_counts &figures, bool coalesce_udp)
    : write_(write), user_(user), figures_(figures), coalesce_udp_(coalesce_udp) {}

void tap_coalescer::write_single(const uint8_t *frame, size_t len) {
    iovec iov[2] = {{&zero_, sizeof zero_}, {const_cast<uint8_t *>(frame), len}};
    if (write_(user_, iov, 2))
        figures_.packets_received++;
    else
        figures_.drop_tap_write++;
}

void tap_coalescer::write_run(run &r) {
    r.open = false;
    if (r.segments == 1) {
        write_single(r.first, r.first_len);
        return;
    }
    const bool udp = r.proto == IPPROTO_UDP_NUM;
    if (write_super(r)) {
        figures_.packets_received += r.segments;
        figures_.super_packets_written++;
        figures_.segments_coalesced += r.segments;
        udp_taken_ = udp_taken_ || udp;
    } else if (udp && !udp_taken_ && errno == EINVAL) {
        // A kernel without UDP segmentation on its taps: the datagrams go alone from now on.
        coalesce_udp_ = false;
        write_segments_alone(r);
    } else {
        figures_.drop_tap_write += r.segments;
    }
}

bool tap_coalescer::write_super(run &r) {
    const bool udp = r.proto == IPPROTO_UDP_NUM;
    uint8_t *ip = r.head + ETH_HLEN;
    const bool v6 = is_v6(ip);
    const uint32_t iphl = ip_hdr_of(ip);
    const uint32_t l4 = r.head_len - ETH_HLEN - iphl + r.payload;
    if (v6) {
        store_be16(ip + IPV6_OFF_PAYLOAD_LEN, uint16_t(l4));
    } else {
        store_be16(ip + IP_OFF_TOTLEN, uint16_t(IPV4_BASE_HDR + l4));
        set_ip_checksum(ip);
    }
    uint8_t *l4h = ip + iphl;
    if (udp)
        store_be16(l4h + UDP_OFF_LEN, uint16_t(l4));
    else
        l4h[TCP_OFF_FLAGS + 1] = uint8_t(l4h[TCP_OFF_FLAGS + 1] | (r.last_flags & TCP_PSH));
    // The pseudo-header's sum, left for the stack to finish, as its own TSO leaves it: the
    // addresses, then the length and the protocol as words.
    uint8_t words[4];
    store_be16(words, uint16_t(l4));
    store_be16(words + 2, r.proto);
    const uint32_t sum = checksum_add(addresses_of(ip), addresses_len(ip), 0);
    const uint32_t csum_offset = udp ? UDP_OFF_CSUM : TCP_OFF_CSUM;
    store_be16(l4h + csum_offset, uint16_t(checksum_add(words, sizeof words, sum)));

    virtio_net_hdr h{};
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = udp ? VIRTIO_NET_HDR_GSO_UDP_L4
                     : (v6 ? VIRTIO_NET_HDR_GSO_TCPV6 : VIRTIO_NET_HDR_GSO_TCPV4);
    h.hdr_len = uint16_t(r.head_len);
    h.gso_size = uint16_t(r.mss);
    h.csum_start = uint16_t(ETH_HLEN + iphl);
    h.csum_offset = uint16_t(csum_offset);
    r.iov[0] = {&h, sizeof h};
    r.iov[1] = {r.head, r.head_len};
    return write_(user_, r.iov, int(2 + r.segments));
}

void tap_coalescer::write_segments_alone(run &r) {
    // Each segment's frame lies whole in front of its payload, headers as long as the first's.
    for (unsigned i = 0; i < r.segments; ++i) {
        const auto *payload = static_cast<const uint8_t *>(r.iov[2 + i].iov_base);
        write_single(payload - r.head_len, r.head_len + r.iov[2 + i].iov_len);
    }
}

void tap_coalescer::flush() {
    for (;;) {
        run *oldest = nullptr;
        for (run &r : runs_)
            if (r.open && (oldest == nullptr || r.opened < oldest->opened)) oldest = &r;
        if (oldest == nullptr) return;
        write_run(*oldest);
    }
}

void tap_coalescer::flush_pair(const uint8_t *ip, bool any_protocol) {
    // Oldest first, so the runs of the pair keep their order too.
    for (;;) {
        run *oldest = nullptr;
        for (run &r : runs_)
            if (r.open && same_pair(r.head + ETH_HLEN, ip, any_protocol) &&
                (oldest == nullptr || r.opened < oldest->opened))
                oldest = &r;
        if (oldest == nullptr) return;
        write_run(*oldest);
    }
}

void tap_coalescer::start_run(run &r, const uint8_t *frame, size_t len, uint32_t headers,
                              uint32_t payload) {
    const uint8_t *ip = frame + ETH_HLEN;
    const uint8_t *th = ip + ip_hdr_of(ip);
    r.open = true;
    r.proto = proto_of(ip);
    r.opened = opened_++;
    std::memcpy(r.head, frame, headers);
    r.head_len = headers;
    r.mss = payload;
    r.next_seq = r.proto == IPPROTO_TCP_NUM ? load_be32(th + TCP_OFF_SEQ) + payload : 0;
    r.last_id = is_v6(ip) ? 0 : load_be16(ip + IP_OFF_ID);
    r.payload = payload;
    r.last_flags = r.proto == IPPROTO_TCP_NUM ? th[TCP_OFF_FLAGS + 1] : 0;
    r.closed = (r.last_flags & TCP_PSH) != 0;
    r.segments = 1;
    r.first = frame;
    r.first_len = len;
    r.iov[2] = {const_cast<uint8_t *>(frame + headers), payload};
}

bool tap_coalescer::joins(const run &r, const uint8_t *frame, const uint8_t *ip, uint32_t headers,
                          uint32_t payload) const {
    const uint8_t *hip = r.head + ETH_HLEN;
    const uint32_t iphl = ip_hdr_of(hip);
    bool common = !r.closed && r.segments < MAX_SEGMENTS && headers == r.head_len &&
                  // The Ethernet header, as GRO compares it: the super-packet carries the first's.
                  std::memcmp(frame, r.head, ETH_HLEN) == 0 && payload <= r.mss &&
                  r.head_len - ETH_HLEN - iphl + r.payload + payload <=
                      IP_MAX_TOTAL - (is_v6(hip) ? 0 : iphl);
    if (is_v6(hip)) {
        // Version, traffic class and flow label, then the hop limit.
        common = common && std::memcmp(ip, hip, 4) == 0 &&
                 ip[IPV6_OFF_HOP_LIMIT] == hip[IPV6_OFF_HOP_LIMIT];
    } else {
        common = common &&
                 // TOS, then TTL, then the flags and fragment word.
                 ip[1] == hip[1] && ip[IP_OFF_TTL] == hip[IP_OFF_TTL] &&
                 load_be16(ip + IP_OFF_FRAG) == load_be16(hip + IP_OFF_FRAG) &&
                 // Counting up only: a virtio_net_hdr cannot mark a super-packet's
                 // identification as fixed, so a host that forwards it would cut it with
                 // identifications counting up, and a fixed one would not come back as it was
                 // sent.
                 load_be16(ip + IP_OFF_ID) == uint16_t(r.last_id + 1);
    }
    if (!common || r.proto == IPPROTO_UDP_NUM) return common;
    const uint8_t *th = ip + iphl;
    const uint8_t *hth = hip + iphl;
    const uint32_t thl = headers - ETH_HLEN - iphl;
    return load_be32(th + TCP_OFF_SEQ) == r.next_seq &&
           // The acknowledgement, then the data offset, the flags but PSH, and the window.
           std::memcmp(th + TCP_OFF_ACK, hth + TCP_OFF_ACK, 4) == 0 &&
           th[TCP_OFF_FLAGS] == hth[TCP_OFF_FLAGS] &&
           std::memcmp(th + TCP_OFF_WINDOW, hth + TCP_OFF_WINDOW, 2) == 0 &&
           // The urgent pointer without URG means nothing, but is cut again as the first's.
           std::memcmp(th + TCP_OFF_URG, hth + TCP_OFF_URG, 2) == 0 &&
           std::memcmp(th + TCP_BASE_HDR, hth + TCP_BASE_HDR, thl - TCP_BASE_HDR) == 0;
}

void tap_coalescer::add(const uint8_t *frame, size_t len) {
    segment_view s;
    if (!coalescable(frame, len, coalesce_udp_, s)) {
        const uint8_t *ip = ipv4_of(frame, len);
        if (ip == nullptr) ip = ipv6_of(frame, len);
        // An IPv6 packet led by an extension header may be any stream's of its addresses.
        const bool any = ip != nullptr && is_v6(ip) && is_ipv6_extension(proto_of(ip));
        if (ip != nullptr &&
            (any || proto_of(ip) == IPPROTO_TCP_NUM || proto_of(ip) == IPPROTO_UDP_NUM))
            flush_pair(ip, any);
        write_single(frame, len);
        return;
    }
    const uint32_t headers = ETH_HLEN + s.iphl + s.thl;
    const uint8_t *l4 = s.ip + s.iphl;
    run *mine = nullptr;
    for (run &r : runs_)
        if (r.open && same_stream(r.head + ETH_HLEN, s.ip)) mine = &r;
    if (mine != nullptr) {
        if (joins(*mine, frame, s.ip, headers, s.payload)) {
            mine->iov[2 + mine->segments] = {const_cast<uint8_t *>(frame + headers), s.payload};
            mine->segments++;
            mine->payload += s.payload;
            mine->last_id = is_v6(s.ip) ? 0 : load_be16(s.ip + IP_OFF_ID);
            if (mine->proto == IPPROTO_TCP_NUM) {
                mine->next_seq += s.payload;
                mine->last_flags = l4[TCP_OFF_FLAGS + 1];
            }
            mine->closed = s.payload < mine->mss || (mine->last_flags & TCP_PSH) != 0;
            return;
        }
        write_run(*mine);
    } else {
        // No run of the stream: a free one, or the oldest written to make room.
        for (run &r : runs_)
            if (!r.open && (mine == nullptr || mine->open)) mine = &r;
        if (mine == nullptr) {
            mine = &runs_[0];
            for (run &r : runs_)
                if (r.opened < mine->opened) mine = &r;
            write_run(*mine);
        }
    }
    start_run(*mine, frame, len, headers, s.payload);
}
