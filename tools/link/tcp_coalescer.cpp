// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/tcp_coalescer.hpp"

#include <cstring>

#include "codec/checksum.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"
#include "platform/ethernet.hpp"

namespace {

constexpr uint8_t TCP_PSH = 0x08, TCP_ACK = 0x10;
constexpr uint32_t IP_MAX_TOTAL = 65535;
constexpr uint32_t TCP_TIMESTAMPS_HDR = TCP_BASE_HDR + 12;

// What add() needs of a TCP segment that may join a run.
struct segment_view {
    const uint8_t *ip;
    uint32_t thl;      // TCP header bytes
    uint32_t payload;  // TCP payload bytes
};

// IPv4 in the frame, its header whole: the IPv4 header, or null.
const uint8_t *ipv4_of(const uint8_t *frame, size_t len) {
    if (len < ETH_HLEN + IPV4_BASE_HDR || load_be16(frame + 12) != ETH_P_IP) return nullptr;
    const uint8_t *ip = frame + ETH_HLEN;
    if ((ip[0] >> 4) != 4 || ip_header_len(ip) < IPV4_BASE_HDR ||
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

// Whether the frame is a TCP segment that may be coalesced: see the header.
bool coalescable(const uint8_t *frame, size_t len, segment_view &s) {
    const uint8_t *ip = ipv4_of(frame, len);
    if (ip == nullptr || ip_header_len(ip) != IPV4_BASE_HDR || ip[IP_OFF_PROTO] != IPPROTO_TCP_NUM)
        return false;
    const uint32_t total = load_be16(ip + IP_OFF_TOTLEN);
    if (total != len - ETH_HLEN || (load_be16(ip + IP_OFF_FRAG) & 0xBFFF) != 0 ||
        total < IPV4_BASE_HDR + TCP_BASE_HDR)
        return false;
    const uint8_t *th = ip + IPV4_BASE_HDR;
    const uint32_t thl = uint32_t(th[TCP_OFF_FLAGS] >> 4) * 4;
    if (thl < TCP_BASE_HDR || IPV4_BASE_HDR + thl >= total || !plain_options(th, thl)) return false;
    if ((th[TCP_OFF_FLAGS + 1] & ~TCP_PSH) != TCP_ACK || (th[TCP_OFF_FLAGS] & 0x0F) != 0)
        return false;
    // A segment the stack would drop must still reach it alone, to be dropped there. A field
    // of 0xFFFF is the other form of a checksum of 0, valid but cut again as 0: alone too.
    if (checksum_add(ip, IPV4_BASE_HDR, 0) != 0xFFFF || transport_checksum(ip, total) != 0 ||
        load_be16(ip + IP_OFF_CSUM) == 0xFFFF || load_be16(th + TCP_OFF_CSUM) == 0xFFFF)
        return false;
    s = {ip, thl, total - IPV4_BASE_HDR - thl};
    return true;
}

bool same_stream(const uint8_t *a, const uint8_t *b) {
    // Addresses, then ports.
    return std::memcmp(a + IP_OFF_SADDR, b + IP_OFF_SADDR, 8) == 0 &&
           std::memcmp(a + IPV4_BASE_HDR, b + IPV4_BASE_HDR, 4) == 0;
}

}  // namespace

tcp_coalescer::tcp_coalescer(write_fn write, void *user, link_figures &figures)
    : write_(write), user_(user), figures_(figures) {}

void tcp_coalescer::write_single(const uint8_t *frame, size_t len) {
    iovec iov[2] = {{&zero_, sizeof zero_}, {const_cast<uint8_t *>(frame), len}};
    if (write_(user_, iov, 2))
        figures_.packets_received++;
    else
        figures_.drop_tap_write++;
}

void tcp_coalescer::write_run(run &r) {
    r.open = false;
    if (r.segments == 1) {
        write_single(r.first, r.first_len);
        return;
    }
    uint8_t *ip = r.head + ETH_HLEN;
    const uint32_t l4 = r.head_len - ETH_HLEN - IPV4_BASE_HDR + r.payload;
    store_be16(ip + IP_OFF_TOTLEN, uint16_t(IPV4_BASE_HDR + l4));
    set_ip_checksum(ip);
    uint8_t *th = ip + IPV4_BASE_HDR;
    th[TCP_OFF_FLAGS + 1] = uint8_t(th[TCP_OFF_FLAGS + 1] | (r.last_flags & TCP_PSH));
    // The pseudo-header's sum, left for the stack to finish, as its own TSO leaves it.
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + IP_OFF_SADDR, 8);
    pseudo[8] = 0;
    pseudo[9] = IPPROTO_TCP_NUM;
    store_be16(pseudo + 10, uint16_t(l4));
    store_be16(th + TCP_OFF_CSUM, uint16_t(checksum_add(pseudo, sizeof pseudo, 0)));

    virtio_net_hdr h{};
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
    h.hdr_len = uint16_t(r.head_len);
    h.gso_size = uint16_t(r.mss);
    h.csum_start = uint16_t(ETH_HLEN + IPV4_BASE_HDR);
    h.csum_offset = TCP_OFF_CSUM;
    r.iov[0] = {&h, sizeof h};
    r.iov[1] = {r.head, r.head_len};
    if (write_(user_, r.iov, int(2 + r.segments))) {
        figures_.packets_received += r.segments;
        figures_.super_packets_written++;
        figures_.segments_coalesced += r.segments;
    } else {
        figures_.drop_tap_write += r.segments;
    }
}

void tcp_coalescer::flush() {
    for (;;) {
        run *oldest = nullptr;
        for (run &r : runs_)
            if (r.open && (oldest == nullptr || r.opened < oldest->opened)) oldest = &r;
        if (oldest == nullptr) return;
        write_run(*oldest);
    }
}

void tcp_coalescer::flush_pair(const uint8_t *ip) {
    // Oldest first, so the runs of the pair keep their order too.
    for (;;) {
        run *oldest = nullptr;
        for (run &r : runs_)
            if (r.open &&
                std::memcmp(r.head + ETH_HLEN + IP_OFF_SADDR, ip + IP_OFF_SADDR, 8) == 0 &&
                (oldest == nullptr || r.opened < oldest->opened))
                oldest = &r;
        if (oldest == nullptr) return;
        write_run(*oldest);
    }
}

void tcp_coalescer::start_run(run &r, const uint8_t *frame, size_t len, uint32_t headers,
                              uint32_t payload) {
    const uint8_t *ip = frame + ETH_HLEN;
    const uint8_t *th = ip + IPV4_BASE_HDR;
    r.open = true;
    r.opened = opened_++;
    std::memcpy(r.head, frame, headers);
    r.head_len = headers;
    r.mss = payload;
    r.next_seq = load_be32(th + TCP_OFF_SEQ) + payload;
    r.last_id = load_be16(ip + IP_OFF_ID);
    r.payload = payload;
    r.last_flags = th[TCP_OFF_FLAGS + 1];
    r.closed = (r.last_flags & TCP_PSH) != 0;
    r.segments = 1;
    r.first = frame;
    r.first_len = len;
    r.iov[2] = {const_cast<uint8_t *>(frame + headers), payload};
}

void tcp_coalescer::add(const uint8_t *frame, size_t len) {
    segment_view s;
    if (!coalescable(frame, len, s)) {
        const uint8_t *ip = ipv4_of(frame, len);
        if (ip != nullptr && ip[IP_OFF_PROTO] == IPPROTO_TCP_NUM) flush_pair(ip);
        write_single(frame, len);
        return;
    }
    const uint32_t headers = ETH_HLEN + IPV4_BASE_HDR + s.thl;
    const uint8_t *th = s.ip + IPV4_BASE_HDR;
    run *mine = nullptr;
    for (run &r : runs_)
        if (r.open && same_stream(r.head + ETH_HLEN, s.ip)) mine = &r;
    if (mine != nullptr) {
        const uint8_t *hip = mine->head + ETH_HLEN;
        const uint8_t *hth = hip + IPV4_BASE_HDR;
        const uint16_t id = load_be16(s.ip + IP_OFF_ID);
        const bool joins =
            !mine->closed && mine->segments < MAX_SEGMENTS && headers == mine->head_len &&
            // The Ethernet header, as GRO compares it: the super-packet carries the first's.
            std::memcmp(frame, mine->head, ETH_HLEN) == 0 && s.payload <= mine->mss &&
            load_be32(th + TCP_OFF_SEQ) == mine->next_seq &&
            mine->head_len - ETH_HLEN + mine->payload + s.payload <= IP_MAX_TOTAL &&
            // TOS, then TTL, then the flags and fragment word.
            s.ip[1] == hip[1] && s.ip[IP_OFF_TTL] == hip[IP_OFF_TTL] &&
            load_be16(s.ip + IP_OFF_FRAG) == load_be16(hip + IP_OFF_FRAG) &&
            // Counting up only: a virtio_net_hdr cannot mark a super-packet's identification
            // as fixed, so a host that forwards it would cut it with identifications counting
            // up, and a fixed one would not come back as it was sent.
            id == uint16_t(mine->last_id + 1) &&
            // The acknowledgement, then the data offset, the flags but PSH, and the window.
            std::memcmp(th + TCP_OFF_ACK, hth + TCP_OFF_ACK, 4) == 0 &&
            th[TCP_OFF_FLAGS] == hth[TCP_OFF_FLAGS] &&
            std::memcmp(th + TCP_OFF_WINDOW, hth + TCP_OFF_WINDOW, 2) == 0 &&
            // The urgent pointer without URG means nothing, but is cut again as the first's.
            std::memcmp(th + TCP_OFF_URG, hth + TCP_OFF_URG, 2) == 0 &&
            std::memcmp(th + TCP_BASE_HDR, hth + TCP_BASE_HDR, s.thl - TCP_BASE_HDR) == 0;
        if (joins) {
            mine->iov[2 + mine->segments] = {const_cast<uint8_t *>(frame + headers), s.payload};
            mine->segments++;
            mine->payload += s.payload;
            mine->next_seq += s.payload;
            mine->last_id = id;
            mine->last_flags = th[TCP_OFF_FLAGS + 1];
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
