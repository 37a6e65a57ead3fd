// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <ostream>

#include "codec/ip_frame.hpp"
#include "receive/counters.hpp"
#include "receive/module.hpp"
#include "support/handler_run.hpp"
#include "support/record_builder.hpp"

using namespace aggr::platform;

namespace {

const bytes V4A = make_valid_packet(IPPROTO_UDP_NUM, 40, 5, 1);
const bytes V4B = make_valid_packet(IPPROTO_TCP_NUM, 60, 5, 2);
const bytes V6A = make_ipv6_packet(IPPROTO_UDP_NUM, counting_bytes(16, 1));
const bytes V6B = make_ipv6_packet(59, counting_bytes(1, 7), 0x12345);
// Hop-by-hop options, then a fragment header, then UDP: an IPv6 packet's length is its payload
// length whatever its extension headers say.
const bytes V6_EXT = make_ipv6_packet(
    0, concat({{44, 0, 1, 4, 0, 0, 0, 0}, {17, 0, 0, 1, 0xAB, 0xCD, 0xEF, 0x01}, bytes(12, 3)}));
const bytes ARP = counting_bytes(28, 0x10);

bytes kind1(const std::vector<bytes> &packets) {
    return concat({{EXT_KIND_IP, 0}, concat(packets)});
}
bytes kind2(uint16_t type, const bytes &payload) {
    return concat({{EXT_KIND_FRAME, 0, uint8_t(type >> 8), uint8_t(type)}, payload});
}
bytes v6_with_payload_len(uint16_t payload_len, size_t size) {
    bytes p(size, 0);
    p[0] = 0x60;
    store_be16(p.data() + IPV6_OFF_PAYLOAD_LEN, payload_len);
    return p;
}
bytes v4_with(uint8_t ver_ihl, uint16_t total, size_t size) {
    bytes p(size, 0);
    p[0] = ver_ihl;
    store_be16(p.data() + IP_OFF_TOTLEN, total);
    return p;
}

typed_packet ip4(const bytes &p) {
    return {ETH_P_IPV4_TYPE, p};
}
typed_packet ip6(const bytes &p) {
    return {ETH_P_IPV6_TYPE, p};
}

// The counters a 0x88B5 frame moves.
struct ext_counts {
    uint64_t delivered = 0, ipv6 = 0, other = 0;
    uint64_t too_short = 0, unknown_kind = 0, reserved_set = 0, forbidden_type = 0;
    uint64_t bad_version = 0, short_length = 0, jumbogram = 0, past_end = 0;
    uint64_t not_for_host = 0, alloc_failures = 0;
    uint64_t pace = 0;
    bool operator==(const ext_counts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const ext_counts &c) {
    return os << "{delivered " << c.delivered << ", ipv6 " << c.ipv6 << ", other " << c.other
              << ", too_short " << c.too_short << ", unknown_kind " << c.unknown_kind
              << ", reserved_set " << c.reserved_set << ", forbidden_type " << c.forbidden_type
              << ", bad_version " << c.bad_version << ", short_length " << c.short_length
              << ", jumbogram " << c.jumbogram << ", past_end " << c.past_end << ", not_for_host "
              << c.not_for_host << ", alloc " << c.alloc_failures << ", pace " << c.pace << "}";
}

ext_counts moved(const deagr_counters &a, const deagr_counters &b) {
    ext_counts c;
    c.delivered = b.packets_delivered - a.packets_delivered;
    c.ipv6 = b.ipv6_delivered - a.ipv6_delivered;
    c.other = b.other_frames_delivered - a.other_frames_delivered;
    c.too_short = b.ext_too_short - a.ext_too_short;
    c.unknown_kind = b.ext_unknown_kind - a.ext_unknown_kind;
    c.reserved_set = b.ext_reserved_set - a.ext_reserved_set;
    c.forbidden_type = b.ext_forbidden_type - a.ext_forbidden_type;
    c.bad_version = b.ext_bad_version - a.ext_bad_version;
    c.short_length = b.ext_short_length - a.ext_short_length;
    c.jumbogram = b.ext_jumbogram - a.ext_jumbogram;
    c.past_end = b.ext_past_end - a.ext_past_end;
    c.not_for_host = b.not_for_host - a.not_for_host;
    c.alloc_failures = b.alloc_failures - a.alloc_failures;
    c.pace = b.ext_pace_requests - a.ext_pace_requests;
    return c;
}

struct ext_case {
    const char *name;
    handler_input in;
    std::vector<typed_packet> delivered;
    std::vector<std::string> log;
    ext_counts counts;
};

ext_counts delivering(uint64_t n, uint64_t ipv6 = 0, uint64_t other = 0) {
    ext_counts c;
    c.delivered = n;
    c.ipv6 = ipv6;
    c.other = other;
    return c;
}
template <typename F>
ext_counts with(ext_counts c, F f) {
    f(c);
    return c;
}

TEST(ExtReceive, FramesOfEachKind) {
    const uint16_t T = ETH_P_AGGREGATE_EXT;
    const ext_case cases[] = {
        {"one IPv4 packet", {T, kind1({V4A})}, {ip4(V4A)}, {}, delivering(1)},
        {"one IPv6 packet", {T, kind1({V6A})}, {ip6(V6A)}, {}, delivering(1, 1)},
        {"IPv6 packets in frame order",
         {T, kind1({V6A, V6B, V6_EXT})},
         {ip6(V6A), ip6(V6B), ip6(V6_EXT)},
         {},
         delivering(3, 3)},
        {"IPv4 packets in frame order",
         {T, kind1({V4A, V4B})},
         {ip4(V4A), ip4(V4B)},
         {},
         delivering(2)},
        {"versions mixed, each with its type",
         {T, kind1({V4A, V6A, V4B, V6B})},
         {ip4(V4A), ip6(V6A), ip4(V4B), ip6(V6B)},
         {},
         delivering(4, 2)},
        {"zero padding to the Ethernet minimum",
         {T, concat({kind1({V6B}), bytes(5, 0)})},
         {ip6(V6B)},
         {},
         delivering(1, 1)},
        {"zero padding after a short IPv4 packet",
         {T, concat({kind1({make_valid_packet(1, 20)}), bytes(24, 0)})},
         {ip4(make_valid_packet(1, 20))},
         {},
         delivering(1)},
        {"kind 1 without a packet", {T, kind1({})}, {}, {}, {}},
        {"bad version stops the walk",
         {T, kind1({V6A, bytes(40, 0x50), V6B})},
         {ip6(V6A)},
         {"deagr: bogus IP version 5\n"},
         with(delivering(1, 1), [](ext_counts &c) { c.bad_version = 1; })},
        {"zero bytes followed by more are not padding",
         {T, kind1({V6A, bytes(8, 0), V6B})},
         {ip6(V6A)},
         {"deagr: bogus IP version 0\n"},
         with(delivering(1, 1), [](ext_counts &c) { c.bad_version = 1; })},
        {"IPv4 total length 19",
         {T, kind1({V6A, v4_with(0x45, 19, 20)})},
         {ip6(V6A)},
         {"deagr: bogus IP packet, len 19\n"},
         with(delivering(1, 1), [](ext_counts &c) { c.short_length = 1; })},
        {"IPv4 total length below 4 x IHL",
         {T, kind1({v4_with(0x46, 20, 24), V4A})},
         {},
         {"deagr: bogus IP packet, len 20\n"},
         with({}, [](ext_counts &c) { c.short_length = 1; })},
        {"IPv6 jumbogram",
         {T, kind1({V4A, v6_with_payload_len(0, 48)})},
         {ip4(V4A)},
         {"deagr: IPv6 jumbogram not carried\n"},
         with(delivering(1), [](ext_counts &c) { c.jumbogram = 1; })},
        {"IPv6 packet one byte past the end",
         {T, kind1({V4A, bytes(V6A.begin(), V6A.end() - 1)})},
         {ip4(V4A)},
         {},
         with(delivering(1), [](ext_counts &c) { c.past_end = 1; })},
        {"IPv4 packet past the end",
         {T, kind1({V6A, v4_with(0x45, 200, 40)})},
         {ip6(V6A)},
         {},
         with(delivering(1, 1), [](ext_counts &c) { c.past_end = 1; })},
        {"one stray byte after the last packet",
         {T, kind1({V6A, {0x60}})},
         {ip6(V6A)},
         {},
         with(delivering(1, 1), [](ext_counts &c) { c.past_end = 1; })},
        {"ARP frame with its padding",
         {T, kind2(0x0806, concat({ARP, bytes(14, 0)}))},
         {{0x0806, concat({ARP, bytes(14, 0)})}},
         {},
         delivering(1, 0, 1)},
        {"LLDP frame", {T, kind2(0x88CC, ARP)}, {{0x88CC, ARP}}, {}, delivering(1, 0, 1)},
        {"kind 2 with an empty payload",
         {T, kind2(0x0806, {})},
         {{0x0806, {}}},
         {},
         delivering(1, 0, 1)},
        {"kind 2 of IPv6",
         {T, kind2(0x86DD, V6A)},
         {},
         {"deagr: type 0x86dd not carried alone\n"},
         with({}, [](ext_counts &c) { c.forbidden_type = 1; })},
        {"kind 2 of 0x88B5",
         {T, kind2(0x88B5, kind1({V6A}))},
         {},
         {"deagr: type 0x88b5 not carried alone\n"},
         with({}, [](ext_counts &c) { c.forbidden_type = 1; })},
        {"kind 2 cut before its type",
         {T, {EXT_KIND_FRAME, 0, 0x08}},
         {},
         {"deagr: frame too short, len 3\n"},
         with({}, [](ext_counts &c) { c.too_short = 1; })},
        {"empty",
         {T, {}},
         {},
         {"deagr: frame too short, len 0\n"},
         with({}, [](ext_counts &c) { c.too_short = 1; })},
        {"unknown kind",
         {T, concat({{4, 0}, V6A})},
         {},
         {"deagr: unknown frame kind 4\n"},
         with({}, [](ext_counts &c) { c.unknown_kind = 1; })},
        {"request to slow down: counted, no packet, no refusal",
         {T, concat({{EXT_KIND_PACE, 0, 0, 1, 0, 0, 0, 10, 0, 0}, bytes(36, 0)})},
         {},
         {},
         with({}, [](ext_counts &c) { c.pace = 1; })},
        {"request to slow down cut short",
         {T, {EXT_KIND_PACE, 0, 0, 1, 0, 0}},
         {},
         {"deagr: frame too short, len 6\n"},
         with({}, [](ext_counts &c) { c.too_short = 1; })},
        {"kind 0",
         {T, concat({{0, 0}, V6A})},
         {},
         {"deagr: unknown frame kind 0\n"},
         with({}, [](ext_counts &c) { c.unknown_kind = 1; })},
        {"reserved byte set",
         {T, concat({{EXT_KIND_IP, 0x01}, V6A})},
         {},
         {"deagr: reserved byte 1 set\n"},
         with({}, [](ext_counts &c) { c.reserved_set = 1; })},
        {"not for this host",
         {T, kind1({V6A}), PACKET_OTHERHOST},
         {},
         {"deagr: packet type 3 (not PACKET_HOST)\n"},
         with({}, [](ext_counts &c) { c.not_for_host = 1; })},
        {"multicast",
         {T, kind2(0x0806, ARP), PACKET_MULTICAST},
         {},
         {"deagr: packet type 2 (not PACKET_HOST)\n"},
         with({}, [](ext_counts &c) { c.not_for_host = 1; })},
        {"not an Ethernet device",
         {T, kind1({V6A}), -1, 772},
         {},
         {"deagr: packet not from ETHER device\n"},
         {}},
        {"second buffer not had",
         {T, kind1({V6A, V4A, V6B}), -1, ARPHRD_ETHER, 2},
         {ip6(V6A)},
         {"deagr: failed to allocate packet\n"},
         with(delivering(1, 1), [](ext_counts &c) { c.alloc_failures = 1; })},
        {"no buffer for an ARP frame",
         {T, kind2(0x0806, ARP), -1, ARPHRD_ETHER, 1},
         {},
         {"deagr: failed to allocate packet\n"},
         with({}, [](ext_counts &c) { c.alloc_failures = 1; })},
    };
    for (const ext_case &c : cases) {
        SCOPED_TRACE(c.name);
        const deagr_counters before = deagr_get_counters();
        const typed_outcome out = run_handler_typed(deagr_rcv_ext, c.in);
        const deagr_counters after = deagr_get_counters();
        EXPECT_EQ(out.packets, c.delivered);
        EXPECT_EQ(out.log, c.log);
        EXPECT_EQ(moved(before, after), c.counts);
        EXPECT_EQ(after.ext_frames - before.ext_frames, 1u);
        EXPECT_EQ(after.plain_frames, before.plain_frames);
        EXPECT_EQ(after.trailing_bytes, before.trailing_bytes);
    }
}

// Any host on the link can send frame after frame of these: each kind of line goes through
// the rate limiter, the burst shared with the other handlers' lines.
TEST(ExtReceive, RefusalLinesAreRateLimited) {
    platform_recorder rec;
    net_ratelimit_set_clock([]() -> uint64_t { return 1; });  // one interval for the whole test
    net_device dev = make_ether_device();
    const bytes refused[] = {concat({{4, 0}, V6A}),
                             concat({{EXT_KIND_IP, 1}, V6A}),
                             kind2(0x0800, V4A),
                             kind1({bytes(40, 0x50)}),
                             kind1({v6_with_payload_len(0, 40)}),
                             kind1({v4_with(0x45, 19, 20)}),
                             {}};
    for (int i = 0; i < NET_RATELIMIT_BURST; ++i)
        for (const bytes &body : refused)
            deagr_rcv_ext(make_received_frame(&dev, ETH_P_AGGREGATE_EXT, body), &dev, nullptr,
                          nullptr);
    net_ratelimit_set_clock(nullptr);
    EXPECT_EQ(rec.log().size(), size_t(NET_RATELIMIT_BURST));
}

// What a sender builds is what the handler delivers.
TEST(ExtReceive, DeliversWhatTheBuilderPacked) {
    const uint32_t max_size = 1500;
    bytes frame(ETH_HLEN + max_size);
    ip_frame_builder b;
    ASSERT_EQ(start_ip_frame(&b, frame.data(), max_size), 1);
    std::vector<typed_packet> expected;
    for (const bytes &p : {V6A, V4A, V6_EXT, V6B, V4B}) {
        ASSERT_EQ(append_ip_packet(&b, p.data(), uint32_t(p.size())), ip_append::added);
        expected.push_back({ip_packet_ethertype(p.data()), p});
    }
    frame.resize(get_ip_frame_len(&b));
    const bytes body(frame.begin() + ETH_HLEN, frame.end());
    EXPECT_EQ(run_handler_typed(deagr_rcv_ext, {ETH_P_AGGREGATE_EXT, body}).packets, expected);
}

}  // namespace
