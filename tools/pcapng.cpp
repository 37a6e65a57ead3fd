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

namespace {

// floor(a * b / d) for a < d: the 128-bit product in two 64-bit halves (32-bit targets have no
// wider integer), then divided a bit at a time. The quotient is below b, so it fits.
uint64_t mul_div_below(uint64_t a, uint64_t b, uint64_t d) {
    if (b == 0 || a <= UINT64_MAX / b) return a * b / d;
    const uint64_t a_lo = a & 0xFFFFFFFF, a_hi = a >> 32, b_lo = b & 0xFFFFFFFF, b_hi = b >> 32;
    const uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFF) + (hl & 0xFFFFFFFF);
    const uint64_t lo = mid << 32 | (ll & 0xFFFFFFFF);
    uint64_t rem = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);  // below d, as a < d
    uint64_t q = 0;
    for (int i = 63; i >= 0; --i) {
        const bool carry = rem >> 63;
        rem = rem << 1 | (lo >> i & 1);
        q <<= 1;
        if (carry || rem >= d) {
            rem -= d;
            q |= 1;
        }
    }
    return q;
}

}  // namespace

std::optional<int64_t> to_ticks(uint64_t ts, const interface_desc &iface, int64_t per_sec) {
    const uint64_t units = iface.units_per_sec;
    // The seconds, ts / units + offset, kept in range without a wider integer.
    const uint64_t whole = ts / units;
    uint64_t sec;
    if (iface.offset_sec >= 0) {
        const uint64_t ahead = uint64_t(iface.offset_sec);
        if (whole > UINT32_MAX || ahead > UINT32_MAX - whole) return std::nullopt;
        sec = whole + ahead;
    } else {
        const uint64_t back = uint64_t(-(iface.offset_sec + 1)) + 1;
        if (whole < back || whole - back > UINT32_MAX) return std::nullopt;
        sec = whole - back;
    }
    const uint64_t frac = mul_div_below(ts % units, uint64_t(per_sec), units);
    return int64_t(sec) * per_sec + int64_t(frac);
}

}  // namespace pcapng
