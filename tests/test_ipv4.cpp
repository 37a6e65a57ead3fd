// SPDX-License-Identifier: BSD-3-Clause
// "A whole IPv4 packet is here", the test the link's sender, its TSO cut and the stats tool
// share: each bound one byte inside and one byte outside.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/checksum.hpp"
#include "codec/ipv4.hpp"
#include "support/packet_builder.hpp"
#include "support/record_builder.hpp"

namespace {

bytes with_byte0(bytes p, uint8_t v) {
    p[0] = v;
    return p;
}
bytes with_total(bytes p, uint16_t total) {
    store_be16(p.data() + IP_OFF_TOTLEN, total);
    return p;
}

TEST(WholeIpv4Len, VersionHeaderAndLengthWithinWhatIsHeld) {
    const bytes p = make_ip_packet(ip_fields{}, counting_bytes(40));  // 60 bytes, IHL 5
    bytes options = make_ip_packet(ip_fields{}, counting_bytes(40));
    options[0] = 0x46;  // IHL 6: a 24-byte header in the 60 bytes
    const struct {
        const char *name;
        bytes packet;
        size_t avail;
        uint32_t want;
    } cases[] = {
        {"exactly held", p, 60, 60},
        {"padding after it", p, 64, 60},
        {"one byte short", p, 59, 0},
        {"fewer bytes than a header", with_total(p, 19), 19, 0},
        {"version 6", with_byte0(p, 0x65), 60, 0},
        {"version 0 (padding)", with_byte0(p, 0x05), 60, 0},
        {"IHL 4", with_byte0(p, 0x44), 60, 0},
        {"total length the header alone", with_total(p, 20), 60, 20},
        {"total length below the header", with_total(options, 23), 60, 0},
        {"total length the options' header", with_total(options, 24), 60, 24},
        {"total length 0", with_total(p, 0), 60, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(whole_ipv4_len(c.packet.data(), c.avail), c.want) << c.name;
}

TEST(IsIpv4Fragment, MoreFragmentsOrAnOffset) {
    const struct {
        uint16_t frag;
        bool want;
    } cases[] = {{0x0000, false}, {0x4000, false}, {0x2000, true}, {0x0001, true},
                 {0x1FFF, true},  {0x6000, true},  {0x8000, false}};
    for (const auto &c : cases) {
        ip_fields f;
        f.frag = c.frag;
        EXPECT_EQ(is_ipv4_fragment(make_ip_packet(f, {}).data()), c.want) << std::hex << c.frag;
    }
}

// The checksum the receiver writes, as the compressor predicts it (whole) and the decoder
// writes it (by_field): whatever the field held, over every header length, options included;
// stored in place, the header sums to 0xFFFF.
TEST(RebuiltIpChecksum, WhateverTheFieldHeldAtEveryHeaderLength) {
    const bytes golden = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x12, 0x34, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    const uint8_t want[2] = {0xB8, 0x61};
    for (uint16_t (*sum)(const uint8_t *) : {&rebuilt_ip_checksum<header_stores::whole>,
                                             &rebuilt_ip_checksum<header_stores::by_field>}) {
        uint16_t got = sum(golden.data());
        EXPECT_EQ(std::memcmp(&got, want, 2), 0) << std::hex << got;
        for (uint8_t ihl = 5; ihl <= 15; ++ihl) {
            bytes h = counting_bytes(4 * ihl);
            h[0] = uint8_t(0x40 | ihl);
            for (uint16_t field : {uint16_t(0x0000), uint16_t(0xFFFF), uint16_t(0xA5C3)}) {
                store_be16(h.data() + IP_OFF_CSUM, field);
                got = sum(h.data());
                std::memcpy(h.data() + IP_OFF_CSUM, &got, 2);
                EXPECT_EQ(checksum_add(h.data(), 4u * ihl, 0), 0xFFFFu)
                    << "IHL " << int(ihl) << ", field " << field;
            }
        }
    }
}

// The TCP or UDP checksum the receiver writes for a record without one: what the packet
// holds when its checksum was computed with the field 0 (a UDP 0 sent as 0xFFFF), whatever the
// field held, with options and at odd and even lengths; the UDP datagram whose sum is 0 among
// them.
uint16_t rebuilt_checksum_of(const bytes &p) {
    return p[IP_OFF_PROTO] == IPPROTO_TCP_NUM
               ? rebuilt_transport_checksum<IPPROTO_TCP_NUM>(p.data(), uint32_t(p.size()))
               : rebuilt_transport_checksum<IPPROTO_UDP_NUM>(p.data(), uint32_t(p.size()));
}

TEST(RebuiltTransportChecksum, WhatAValidPacketHoldsWhateverTheFieldHeld) {
    std::vector<bytes> packets;
    for (uint8_t proto : {IPPROTO_TCP_NUM, IPPROTO_UDP_NUM})
        for (uint8_t ihl : {uint8_t(5), uint8_t(7)})
            for (uint32_t payload : {0u, 1u, 7u, 8u, 33u})
                packets.push_back(make_valid_packet(
                    proto, 4u * ihl + (proto == IPPROTO_TCP_NUM ? 20 : 8) + payload, ihl));
    // A UDP datagram whose last two bytes make its sum 0xFFFF: its checksum comes out 0.
    bytes zero = make_packet(IPPROTO_UDP_NUM, 40);
    zero[38] = zero[39] = 0;
    const uint32_t sum = ~transport_checksum(zero.data(), 40) & 0xFFFF;
    store_be16(zero.data() + 38, uint16_t(0xFFFF - sum));
    finish_checksums(zero);
    ASSERT_EQ(load_be16(zero.data() + 20 + UDP_OFF_CSUM), 0xFFFF);
    packets.push_back(zero);
    for (const bytes &valid : packets) {
        const uint32_t field =
            ip_header_len(valid.data()) +
            (valid[IP_OFF_PROTO] == IPPROTO_TCP_NUM ? TCP_OFF_CSUM : UDP_OFF_CSUM);
        for (uint16_t held : {uint16_t(0x0000), uint16_t(0xFFFF), uint16_t(0x1234)}) {
            bytes p = valid;
            store_be16(p.data() + field, held);
            const uint16_t got = rebuilt_checksum_of(p);
            std::memcpy(p.data() + field, &got, 2);
            EXPECT_EQ(p, valid) << "proto " << int(p[IP_OFF_PROTO]) << ", " << p.size()
                                << " bytes, field " << held;
        }
    }
}

}  // namespace
