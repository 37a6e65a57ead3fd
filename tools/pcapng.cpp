// SPDX-License-Identifier: BSD-3-Clause
#include "tools/pcapng.hpp"

#include <algorithm>

namespace pcapng {

namespace {

constexpr uint16_t OPT_END = 0;
constexpr uint16_t OPT_IF_NAME = 2;
constexpr uint16_t OPT_IF_TSRESOL = 9;
constexpr uint16_t OPT_IF_TSOFFSET = 14;
constexpr size_t IDB_FIXED = 16;  // type, length, link type, reserved, snaplen
constexpr size_t EPB_FIXED = 28;  // type, length, interface, ts high, ts low, caplen, len
constexpr size_t OPB_FIXED = 28;  // type, length, interface and drops, ts high, ts low, caplen, len
constexpr size_t SPB_FIXED = 12;  // type, length, len
constexpr size_t TRAILER = 4;
constexpr uint8_t TSRESOL_BINARY = 0x80;

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

uint64_t load64(const uint8_t *p, bool big_endian) {
    uint64_t a = load32(p, big_endian), b = load32(p + 4, big_endian);
    return big_endian ? a << 32 | b : b << 32 | a;
}

std::optional<uint64_t> units_of_tsresol(uint8_t v) {
    if (v & TSRESOL_BINARY) {
        unsigned bits = v & 0x7f;
        if (bits > 63) return std::nullopt;
        return uint64_t(1) << bits;
    }
    if (v > 19) return std::nullopt;
    uint64_t units = 1;
    for (uint8_t i = 0; i < v; ++i) units *= 10;
    return units;
}

}  // namespace

std::optional<bool> section_big_endian(std::span<const uint8_t> head) {
    if (head.size() < 12) return std::nullopt;
    if (load32(head.data() + 8, true) == BYTE_ORDER_MAGIC) return true;
    if (load32(head.data() + 8, false) == BYTE_ORDER_MAGIC) return false;
    return std::nullopt;
}

bool is_packet_block(uint32_t type) {
    return type == ENHANCED_PACKET || type == SIMPLE_PACKET || type == OBSOLETE_PACKET;
}

std::optional<interface_desc> parse_interface(std::span<const uint8_t> block, bool big_endian) {
    if (block.size() < IDB_FIXED + TRAILER) return std::nullopt;
    const uint8_t *b = block.data();
    interface_desc d;
    d.link_type = load16(b + 8, big_endian);
    d.snaplen = load32(b + 12, big_endian);
    size_t opt = IDB_FIXED;
    const size_t end = block.size() - TRAILER;
    while (end - opt >= 4) {
        uint16_t code = load16(b + opt, big_endian);
        size_t len = load16(b + opt + 2, big_endian);
        if (code == OPT_END) break;
        if (len > end - opt - 4) return std::nullopt;
        const uint8_t *value = b + opt + 4;
        if (code == OPT_IF_NAME) {
            d.name.assign(reinterpret_cast<const char *>(value), len);
            while (!d.name.empty() && d.name.back() == '\0') d.name.pop_back();
        } else if (code == OPT_IF_TSRESOL && len >= 1) {
            auto units = units_of_tsresol(value[0]);
            if (!units) return std::nullopt;
            d.units_per_sec = *units;
        } else if (code == OPT_IF_TSOFFSET && len >= 8) {
            d.offset_sec = int64_t(load64(value, big_endian));
        }
        size_t padded = (len + 3) & ~size_t(3);
        if (padded > end - opt - 4) break;  // the last option's padding may be missing
        opt += 4 + padded;
    }
    return d;
}

std::optional<packet_block> parse_packet(uint32_t type, std::span<const uint8_t> block,
                                         bool big_endian, uint32_t first_snaplen) {
    const uint8_t *b = block.data();
    const size_t size = block.size();
    packet_block p{};
    size_t data_at, caplen;
    if (type == SIMPLE_PACKET) {
        if (size < SPB_FIXED + TRAILER) return std::nullopt;
        p.interface = 0;
        p.orig_len = load32(b + 8, big_endian);
        data_at = SPB_FIXED;
        caplen = std::min<size_t>(p.orig_len, size - SPB_FIXED - TRAILER);
        if (first_snaplen != 0) caplen = std::min<size_t>(caplen, first_snaplen);
    } else {
        static_assert(EPB_FIXED == OPB_FIXED);
        if (size < EPB_FIXED + TRAILER) return std::nullopt;
        p.interface =
            type == ENHANCED_PACKET ? load32(b + 8, big_endian) : load16(b + 8, big_endian);
        p.ts = uint64_t(load32(b + 12, big_endian)) << 32 | load32(b + 16, big_endian);
        caplen = load32(b + 20, big_endian);
        p.orig_len = load32(b + 24, big_endian);
        data_at = EPB_FIXED;
        if (caplen > size - EPB_FIXED - TRAILER) return std::nullopt;
    }
    p.data = block.subspan(data_at, caplen);
    return p;
}

std::optional<int64_t> to_ticks(uint64_t ts, const interface_desc &iface, int64_t per_sec) {
    const uint64_t units = iface.units_per_sec;
    const i128 sec = i128(ts / units) + iface.offset_sec;
    if (sec < 0 || sec > i128(UINT32_MAX)) return std::nullopt;
    const u128 frac = u128(ts % units) * u128(per_sec) / units;
    return int64_t(sec) * per_sec + int64_t(frac);
}

}  // namespace pcapng
