// SPDX-License-Identifier: BSD-3-Clause
// pcapng blocks read from bytes the caller holds, every read bounds-checked.
//
// A pcapng file is a run of blocks: type (4 bytes), total length (4), body, the total length
// again. A section header block (type 0x0A0D0D0A) starts each section and gives its byte order
// by the magic 0x1A2B3C4D; interface description blocks (1) give each interface's link type
// and, in options, its name (2), timestamp resolution (9) and offset (14); packets come in
// enhanced (6), simple (3) and obsolete (2) packet blocks, each naming its interface. Options
// are code (2 bytes), length (2), value padded to 4 bytes, ended by code 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pcapng {

constexpr uint32_t SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t INTERFACE_DESCRIPTION = 1;
constexpr uint32_t OBSOLETE_PACKET = 2;
constexpr uint32_t SIMPLE_PACKET = 3;
constexpr uint32_t ENHANCED_PACKET = 6;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr uint32_t BLOCK_MIN = 12;
// Larger blocks are taken as damage: no capture tool writes them, and a reader must bound the
// memory a block may ask for.
constexpr uint32_t BLOCK_MAX = 16u << 20;

// Inline: the capture reader takes four of them for every record.
inline uint32_t load32(const uint8_t *p, bool big_endian) {
    return big_endian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                      : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

inline uint16_t load16(const uint8_t *p, bool big_endian) {
    return big_endian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

// The byte order of a section from the first 12 bytes of its header block; nullopt when the
// magic is neither way round.
std::optional<bool> section_big_endian(std::span<const uint8_t> head);

bool is_packet_block(uint32_t type);

struct interface_desc {
    uint16_t link_type = 0;
    uint32_t snaplen = 0;
    std::string name;                    // if_name, empty when not given
    uint64_t units_per_sec = 1'000'000;  // from if_tsresol
    int64_t offset_sec = 0;              // if_tsoffset
};

// An interface description block (the whole block, REQUIRES its length checked); nullopt when
// it is malformed or its timestamp resolution has no 64-bit unit.
std::optional<interface_desc> parse_interface(std::span<const uint8_t> block, bool big_endian);

struct packet_block {
    uint32_t interface;
    std::optional<uint64_t> ts;  // in the interface's units; simple packet blocks have none
    uint32_t orig_len;
    std::span<const uint8_t> data;  // the captured bytes, inside the block
};

// A packet block of any of the three types (the whole block, REQUIRES its length checked);
// nullopt when its captured length does not fit the block. A simple packet block holds
// min(original length, interface 0's snap length, the block's room) bytes.
std::optional<packet_block> parse_packet(uint32_t type, std::span<const uint8_t> block,
                                         bool big_endian, uint32_t first_snaplen);

// A timestamp in the interface's units as ticks of `per_sec` (10^6 or 10^9) since the epoch;
// nullopt when the seconds fall outside 0 to 2^32 - 1, what a pcap record can hold.
std::optional<int64_t> to_ticks(uint64_t ts, const interface_desc &iface, int64_t per_sec);

}  // namespace pcapng
