// SPDX-License-Identifier: BSD-3-Clause
// The receiver's writes into a tap with offloads: consecutive segments of one TCP stream that
// the host's stack would coalesce itself (the conditions GRO uses) are written as one TCP
// super-packet, so that the stack runs once for them instead of once per segment; with
// coalesce_udp, runs of one UDP flow's datagrams too (as a NIC's UDP GRO forwarding makes them).
//
// Segments join a run of their stream when they follow it in sequence with the same Ethernet
// header, addresses, ports, TOS, TTL, don't-fragment bit, acknowledgement, window, urgent
// pointer and TCP options (none, or timestamps byte for byte), an identification counting up,
// flags ACK (PSH allowed on the last), no IP options, payload no longer than the first's and
// valid checksums in the form a cut gives them (0, not 0xFFFF); a shorter segment or PSH ends
// the run. IPv6 segments alike, TCP right after the fixed header, with the same traffic class,
// flow label and hop limit in place of the IPv4 fields. The super-packet is the first segment's
// headers with the whole payload, PSH as the last had it, and a virtio_net_hdr asking for TCPV4
// (TCPV6) segmentation at the first's payload size and for the checksum to be finished
// (VIRTIO_NET_HDR_F_NEEDS_CSUM): what a NIC's GRO
// would hand the stack. Anything else is written alone with a zero header.
//
// A UDP datagram joins its flow's run on the same terms where UDP has them (Ethernet header,
// addresses, ports, TOS, TTL, the fragment word with no fragment, identification counting up,
// no IP options, a UDP length that matches), with a payload as long as the first's (a shorter
// one ends the run) and a valid checksum that is neither 0 (none: a cut would put one in) nor
// 0xFFFF (IPv4 only). The super-packet asks for UDP_L4 segmentation: cut, every datagram comes
// out as it was sent. It is not the default, because the host's firewall then counts a run as one
// packet.
//
// Only what one batch holds is coalesced: runs are written by flush(), which the receiver calls
// at the end of each batch, so nothing waits longer than it did. A packet that cannot join its
// stream's run is written after that run, and a TCP or UDP packet that cannot be coalesced at
// all after every run of its protocol between its two addresses (a fragment shows no ports; an
// IPv6 packet led by an extension header after every run between its addresses), so no
// stream's packets change order; packets of other protocols do not wait for the runs.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "tools/link/report/link_figures.hpp"
#include "tools/link/tap/virtio_net_hdr.hpp"

class tap_coalescer {
  public:
    // Writes one tap write, the virtio_net_hdr first; true when the tap took it whole.
    using write_fn = bool (*)(void *user, const iovec *iov, int count);

    // Counts packets written (packets_received), refused (drop_tap_write) and super-packets in
    // figures.
    tap_coalescer(write_fn write, void *user, link_counts &figures, bool coalesce_udp = false);
    tap_coalescer(const tap_coalescer &) = delete;
    tap_coalescer &operator=(const tap_coalescer &) = delete;

    // Takes one delivered packet, an Ethernet frame, which must stay unchanged and readable
    // until flush() (the headers of a run's first segment are copied).
    void add(const uint8_t *frame, size_t len);
    // Writes every open run, in the order they were opened.
    void flush();
    // Writes a frame alone with a zero header; the runs are left as they are.
    void write_single(const uint8_t *frame, size_t len);

    static constexpr unsigned MAX_RUNS = 8;
    static constexpr unsigned MAX_SEGMENTS = 64;

  private:
    struct run {
        bool open = false;
        bool closed = false;         // a shorter segment or PSH came: nothing more joins
        uint64_t opened = 0;         // order among the runs
        uint8_t proto = 0;           // TCP or UDP
        uint8_t head[14 + 40 + 60];  // the first segment's headers
        uint32_t head_len = 0;
        uint32_t mss = 0;  // the first segment's payload
        uint32_t next_seq = 0;
        uint16_t last_id = 0;
        uint32_t payload = 0;  // bytes so far
        uint8_t last_flags = 0;
        unsigned segments = 0;
        const uint8_t *first = nullptr;  // the first segment, written as it is when alone
        size_t first_len = 0;
        iovec iov[2 + MAX_SEGMENTS];  // the header, head, then each segment's payload
    };

    void write_run(run &r);
    // Writes the open runs of the IP packet's version, addresses and protocol (any protocol).
    void flush_pair(const uint8_t *ip, bool any_protocol);
    void start_run(run &r, const uint8_t *frame, size_t len, uint32_t headers, uint32_t payload);
    bool joins(const run &r, const uint8_t *frame, const uint8_t *ip, uint32_t headers,
               uint32_t payload) const;
    bool write_super(run &r);
    void write_segments_alone(run &r);

    write_fn write_;
    void *user_;
    link_counts &figures_;
    run runs_[MAX_RUNS];
    uint64_t opened_ = 0;
    virtio_net_hdr zero_{};
    // Cleared when the running kernel refuses a UDP super-packet (it takes them from 6.2 on).
    bool coalesce_udp_;
    bool udp_taken_ = false;  // a UDP super-packet was taken: a refusal is then the tap's own
};
