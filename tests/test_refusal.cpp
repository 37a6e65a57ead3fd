// SPDX-License-Identifier: BSD-3-Clause
// Why a packet was not aggregated or carries its checksum, as `stats` tells the user: each
// damage the compressor cannot carry byte for byte, named from the packet alone.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/ethernet_frame.hpp"
#include "support/packet_builder.hpp"
#include "support/record_builder.hpp"
#include "tools/refusal.hpp"

namespace {

struct refusal_case {
    const char *name;
    bytes packet;
    std::function<void(bytes &)> damage;  // applied, then the checksums left as they are
    frame_mode mode;
    refusal want;
};

bytes tcp_packet(uint8_t flags) {
    bytes p = make_packet(IPPROTO_TCP_NUM, 80);
    p[20 + TCP_OFF_FLAGS + 1] = flags;
    if (!(flags & TCP_FLAG_ACK)) store_be32(p.data() + 20 + TCP_OFF_ACK, 0);
    finish_checksums(p);
    return p;
}

void fix_ip_checksum(bytes &p) {
    set_ip_checksum(p.data());
}

TEST(WhyRefused, NamesWhatTheCompressorCannotCarry) {
    const bytes udp = make_valid_packet(IPPROTO_UDP_NUM, 100);
    const bytes tcp = make_valid_packet(IPPROTO_TCP_NUM, 100);
    const refusal_case cases[] = {
        {"a valid datagram", udp, [](bytes &) {}, frame_mode::header, refusal::unknown},
        {"IHL 4", udp,
         [](bytes &p) {
             p[0] = 0x44;
             fix_ip_checksum(p);
         },
         frame_mode::header, refusal::bad_length},
        {"total length 19", udp, [](bytes &p) { store_be16(p.data() + 2, 19); }, frame_mode::plain,
         refusal::bad_length},
        {"total length over what is held", udp, [](bytes &p) { p.resize(90); }, frame_mode::header,
         refusal::bad_length},
        {"fragment", udp,
         [](bytes &p) {
             store_be16(p.data() + IP_OFF_FRAG, 0x2000);
             fix_ip_checksum(p);
         },
         frame_mode::header, refusal::fragment},
        {"fragment, plain frames take it", udp,
         [](bytes &p) {
             store_be16(p.data() + IP_OFF_FRAG, 0x2000);
             fix_ip_checksum(p);
         },
         frame_mode::plain, refusal::unknown},
        {"IPv4 checksum", udp, [](bytes &p) { p[IP_OFF_CSUM] ^= 0x40; }, frame_mode::header_data,
         refusal::ip_checksum},
        {"UDP length short", udp, [](bytes &p) { store_be16(p.data() + 24, 70); },
         frame_mode::header, refusal::udp_length},
        {"UDP length long", udp, [](bytes &p) { store_be16(p.data() + 24, 81); },
         frame_mode::header, refusal::udp_length},
        {"ack without ACK", tcp_packet(0x02), [](bytes &p) { p[20 + TCP_OFF_ACK] = 1; },
         frame_mode::header, refusal::ack_without_ack},
        {"ack with ACK", tcp, [](bytes &p) { p[20 + TCP_OFF_ACK] = 1; }, frame_mode::header,
         refusal::unknown},
        {"urgent without URG", tcp, [](bytes &p) { p[20 + TCP_OFF_URG + 1] = 1; },
         frame_mode::header, refusal::urgent_without_urg},
        {"TCP shorter than its header", tcp,
         [](bytes &p) {
             store_be16(p.data() + 2, 30);
             p.resize(30);
             fix_ip_checksum(p);
         },
         frame_mode::header, refusal::bad_length},
        {"no room", make_valid_packet(IPPROTO_UDP_NUM, 1400), [](bytes &) {}, frame_mode::header,
         refusal::no_room},
        {"no room, plain", make_valid_packet(IPPROTO_UDP_NUM, 1400), [](bytes &) {},
         frame_mode::plain, refusal::no_room},
    };
    for (const auto &c : cases) {
        bytes p = c.packet;
        c.damage(p);
        EXPECT_EQ(why_refused(p, uint32_t(p.size()), c.mode, 1000), c.want) << c.name;
    }
}

TEST(WhyRefused, CutBySnapLength) {
    bytes p = make_valid_packet(IPPROTO_UDP_NUM, 100);
    p.resize(64);
    EXPECT_EQ(why_refused(p, 100, frame_mode::header, 1500), refusal::cut_short);
}

// IPv6 goes whole into 0x88B5 frames, in every mode: only its size can keep it out.
TEST(WhyRefused, IPv6OnlyForItsSize) {
    const bytes v6 = make_ipv6_packet(IPPROTO_UDP_NUM, bytes(1458, 1));  // 1498 bytes
    for (frame_mode mode : {frame_mode::plain, frame_mode::header, frame_mode::header_data}) {
        SCOPED_TRACE(mode_name(mode));
        EXPECT_EQ(why_refused(v6, 1498, mode, 1500), refusal::unknown) << "fits with its 2 bytes";
        EXPECT_EQ(why_refused(v6, 1498, mode, 1499), refusal::no_room);
    }
}

struct candidate_case {
    const char *name;
    link_type link;
    bytes record;
    uint32_t orig_len;  // 0: as captured
    refusal want;
};

TEST(WhyNotCandidate, NamesTheRecordsThatAreNoIPUnicast) {
    const bytes ip = make_valid_packet(IPPROTO_UDP_NUM, 100);
    bytes big = make_packet(IPPROTO_UDP_NUM, 1500);
    store_be16(big.data() + 2, 7000);
    // IPv6 is aggregated too, but for a jumbogram (payload length 0) or one the capture cut.
    bytes jumbo = make_ipv6_packet(0, {0, 0, 0xC2, 4, 0, 1, 0, 0});
    store_be16(jumbo.data() + 4, 0);
    const bytes v6 = make_ipv6_packet(IPPROTO_UDP_NUM, bytes(60, 1));
    bytes sll(16, 0);
    sll[14] = 0x86;
    sll[15] = 0xdd;
    // The rest of a tagged frame after its first Ethernet type: the tags and the inner type.
    auto tagged = [](bytes inner) {
        inner.insert(inner.begin(), {0x00, 0x05, uint8_t(inner[0] >> 4 == 6 ? 0x86 : 0x08),
                                     uint8_t(inner[0] >> 4 == 6 ? 0xdd : 0x00)});
        return inner;
    };
    auto qinq = [&](bytes inner) {
        bytes b = tagged(std::move(inner));
        b.insert(b.begin(), {0x00, 0x64, 0x81, 0x00});
        return b;
    };
    const candidate_case cases[] = {
        {"ARP", link_type::ethernet, ethernet_frame(0xff, 0x0806, bytes(28)), 0, refusal::not_ip},
        {"tagged multicast", link_type::ethernet, ethernet_frame(0x01, 0x8100, tagged(ip)), 0,
         refusal::multicast},
        {"IPv6 jumbogram in QinQ", link_type::ethernet, ethernet_frame(2, 0x88a8, qinq(jumbo)), 0,
         refusal::jumbogram},
        {"IPv6 multicast", link_type::ethernet, ethernet_frame(0x33, 0x86dd, v6), 0,
         refusal::multicast},
        {"IPv6 snap length", link_type::ethernet,
         ethernet_frame(2, 0x86dd, bytes(v6.begin(), v6.begin() + 64)), 114, refusal::cut_short},
        {"IPv6 type, version 4 inside", link_type::ethernet, ethernet_frame(2, 0x86dd, ip), 0,
         refusal::not_ip},
        {"tagged snap length", link_type::ethernet,
         ethernet_frame(2, 0x8100, tagged(bytes(ip.begin(), ip.begin() + 50))), 118,
         refusal::cut_short},
        {"multicast", link_type::ethernet, ethernet_frame(0x01, 0x0800, ip), 0, refusal::multicast},
        {"GRO segment", link_type::ethernet, ethernet_frame(2, 0x0800, big), 7014,
         refusal::too_long},
        {"snap length", link_type::ethernet,
         ethernet_frame(2, 0x0800, bytes(ip.begin(), ip.begin() + 50)), 114, refusal::cut_short},
        {"raw IPv6 jumbogram", link_type::raw_ipv4, jumbo, 0, refusal::jumbogram},
        {"cooked IPv6 without a packet", link_type::cooked_v1, sll, 0, refusal::bad_length},
        {"cooked ARP", link_type::cooked_v1, concat({bytes(14, 0), {0x08, 0x06}, bytes(28)}), 0,
         refusal::not_ip},
    };
    for (const auto &c : cases) {
        uint32_t orig = c.orig_len ? c.orig_len : uint32_t(c.record.size());
        EXPECT_EQ(why_not_candidate(c.link, c.record, orig), c.want) << c.name;
    }
}

struct checksum_case {
    const char *name;
    bytes packet;
    std::function<void(bytes &)> change;
    carried_checksum want;
};

TEST(WhyChecksumCarried, OnlyWhatTheReceiverWouldNotRebuild) {
    const bytes udp = make_valid_packet(IPPROTO_UDP_NUM, 100);
    const bytes tcp = make_valid_packet(IPPROTO_TCP_NUM, 100);
    // A TCP segment whose checksum computes to 0: the payload's last two bytes set to make the
    // sum so, then the field written as 0xFFFF, the other spelling of zero.
    bytes all_ones = tcp;
    store_be16(all_ones.data() + 98, 0);
    finish_checksums(all_ones);
    uint16_t sum = load_be16(all_ones.data() + 20 + TCP_OFF_CSUM);
    store_be16(all_ones.data() + 98, sum);
    finish_checksums(all_ones);
    ASSERT_EQ(load_be16(all_ones.data() + 20 + TCP_OFF_CSUM), 0);
    store_be16(all_ones.data() + 20 + TCP_OFF_CSUM, 0xFFFF);

    const checksum_case cases[] = {
        {"valid UDP", udp, [](bytes &) {}, carried_checksum::none},
        {"valid TCP", tcp, [](bytes &) {}, carried_checksum::none},
        {"offloaded TCP", tcp, [](bytes &p) { p[20 + TCP_OFF_CSUM] ^= 0x11; },
         carried_checksum::not_valid},
        {"damaged UDP payload", udp, [](bytes &p) { p[60] ^= 1; }, carried_checksum::not_valid},
        {"UDP without checksum", udp, [](bytes &p) { store_be16(p.data() + 26, 0); },
         carried_checksum::udp_zero},
        {"TCP 0xFFFF for 0", all_ones, [](bytes &) {}, carried_checksum::tcp_all_ones},
        {"ICMP", make_valid_packet(1, 84), [](bytes &p) { p[30] ^= 1; }, carried_checksum::none},
        {"Ethernet padding after it", udp, [](bytes &p) { p.resize(p.size() + 6, 0); },
         carried_checksum::none},
        {"longer than a record carries", make_valid_packet(IPPROTO_UDP_NUM, 1600),
         [](bytes &p) { p[20 + UDP_OFF_CSUM] ^= 1; }, carried_checksum::none},
    };
    for (const auto &c : cases) {
        bytes p = c.packet;
        c.change(p);
        EXPECT_EQ(why_checksum_carried(p), c.want) << c.name;
    }
}

}  // namespace
