// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/checksum.hpp"
#include "codec/wire.hpp"

namespace {

struct sum_case {
    const char *name;
    std::vector<uint8_t> bytes;
    uint32_t start;
    uint32_t expected;
};

TEST(ChecksumAdd, GoldenSums) {
    const sum_case cases[] = {
        {"empty keeps the start", {}, 0x1234, 0x1234},
        {"odd byte is the high byte", {0xAB}, 0, 0xAB00},
        {"all ones stays 0xFFFF", {0xFF, 0xFF}, 0, 0xFFFF},
        {"carry folds to 1", {0xFF, 0xFF, 0x00, 0x01}, 0, 0x0001},
        {"ipv4 header, checksum zeroed",
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7},
         0,
         0x479E},
        {"ipv4 header with its checksum",
         {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7},
         0,
         0xFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checksum_add(c.bytes.data(), uint32_t(c.bytes.size()), c.start), c.expected)
            << c.name;
}

// The sum by definition: big-endian byte pairs, an odd last byte high, carries folded back
// after every addition.
uint32_t reference_sum(const uint8_t *data, uint32_t length, uint32_t sum) {
    for (uint32_t i = 0; i < length; i += 2) {
        sum += uint32_t(data[i]) << 8 | (i + 1 < length ? data[i + 1] : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

// The fold of a wide sum: its value modulo 0xFFFF, 0 only for 0 and 0xFFFF for every other
// multiple of 0xFFFF, at the edges of each half where the carries go round.
TEST(ChecksumFold, EndAroundCarriesAtEveryEdge) {
    const struct {
        uint64_t sum;
        uint32_t folded;
    } cases[] = {
        {0, 0},
        {1, 1},
        {0xFFFF, 0xFFFF},
        {0x10000, 1},
        {0x1FFFE, 0xFFFF},
        {0xFFFFFFFF, 0xFFFF},
        {0x100000000, 1},
        {0xFFFFFFFF00000000, 0xFFFF},
        {0x8000000080000000, 1},
        {0xFFFFFFFFFFFFFFFF, 0xFFFF},
        {0xFFFEFFFFFFFFFFFF, 0xFFFE},
        {0x0123456789ABCDEF, 0x9E25},
    };
    for (const auto &c : cases) EXPECT_EQ(checksum_fold(c.sum), c.folded) << std::hex << c.sum;
}

// Random lengths (odd, even, around the widths of the word and vector loops and the length
// from which vectors are used), start offsets that leave the data unaligned, start values, and
// bytes that are random, all ones (every addition carries) or zero.
TEST(ChecksumAdd, MatchesTheDefinitionAtAnyLengthAndAlignment) {
    std::mt19937 rng(1071);
    std::vector<uint8_t> buffer(1600 + 8);
    for (int round = 0; round < 3000; ++round) {
        const int fill = round % 3;
        for (uint8_t &b : buffer) b = fill == 0 ? uint8_t(rng()) : fill == 1 ? 0xFF : 0x00;
        const uint32_t offset = uint32_t(rng() % 8);
        const uint32_t length = round < 200 ? uint32_t(round) : uint32_t(rng() % 1601);
        const uint32_t start = round % 5 == 0 ? 0 : uint32_t(rng() % 0x10000);
        const uint8_t *p = buffer.data() + offset;
        ASSERT_EQ(checksum_add(p, length, start), reference_sum(p, length, start))
            << "length " << length << " offset " << offset << " start " << start << " fill "
            << fill;
    }
}

// Ranges longer than the vector loops sum in one go without a carry out of their lanes: all
// ones is the largest sum, at lengths around the chunk of 2^15 32-byte vectors (1 MiB) and its
// multiples.
TEST(ChecksumAdd, LongRangesOfAllOnes) {
    std::vector<uint8_t> ones((3u << 20) + 64, 0xFF);
    for (uint32_t length :
         {(1u << 20) - 2, 1u << 20, (1u << 20) + 31, (1u << 20) + 48, (3u << 20) + 63}) {
        EXPECT_EQ(checksum_add(ones.data(), length, 0), reference_sum(ones.data(), length, 0))
            << length;
        EXPECT_EQ(checksum_add(ones.data() + 1, length, 0x1234),
                  reference_sum(ones.data() + 1, length, 0x1234))
            << length;
    }
}

TEST(ChecksumAdd, SumsInPieces) {
    uint8_t bytes[21];
    for (int i = 0; i < 21; ++i) bytes[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(checksum_add(bytes, 21, 0), checksum_add(bytes + 20, 1, checksum_add(bytes, 20, 0)));
}

TEST(IpChecksum, HeaderWithOptionsVerifies) {
    uint8_t ip[60] = {0x4F};
    for (int i = 1; i < 60; ++i) ip[i] = uint8_t(i * 13);
    set_ip_checksum(ip);
    EXPECT_EQ(checksum_add(ip, 60, 0), 0xFFFFu);
}

TEST(TransportChecksum, UdpWithOddPayload) {
    uint8_t pkt[31] = {0x45, 0x00, 0x00, 31, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    store_be16(pkt + 20, 1234);
    store_be16(pkt + 22, 5678);
    store_be16(pkt + 24, 11);
    pkt[28] = 0x61;
    pkt[29] = 0x62;
    pkt[30] = 0x63;
    EXPECT_EQ(transport_checksum(pkt, 31), 0x0C73);
    store_be16(pkt + 26, 0x0C73);
    EXPECT_EQ(transport_checksum(pkt, 31), 0);
}

// 2001:db8::1 -> 2001:db8::2, UDP 1234 -> 5678, "abc": the sum worked out by hand over the
// IPv6 pseudo-header (addresses, 32-bit length, next header), then verified with it in place.
TEST(TransportChecksum, Ipv6UdpWithOddPayload) {
    uint8_t pkt[51] = {0x60, 0, 0, 0, 0, 11, 17, 64};
    pkt[8] = pkt[24] = 0x20;
    pkt[9] = pkt[25] = 0x01;
    pkt[10] = pkt[26] = 0x0d;
    pkt[11] = pkt[27] = 0xb8;
    pkt[23] = 1;
    pkt[39] = 2;
    store_be16(pkt + 40, 1234);
    store_be16(pkt + 42, 5678);
    store_be16(pkt + 44, 11);
    pkt[48] = 0x61;
    pkt[49] = 0x62;
    pkt[50] = 0x63;
    EXPECT_EQ(transport_checksum6(pkt), 0xC500);
    store_be16(pkt + 46, 0xC500);
    EXPECT_EQ(transport_checksum6(pkt), 0);
    // Bytes past the payload length are not summed.
    uint8_t longer[60] = {};
    std::copy(pkt, pkt + 51, longer);
    longer[55] = 0x77;
    EXPECT_EQ(transport_checksum6(longer), 0);
}

}  // namespace
