// SPDX-License-Identifier: BSD-3-Clause
// Big-endian loads and stores, and the bounded reader through which every frame byte is read.
#pragma once

#include <cstdint>
#include <cstring>

constexpr uint16_t load_be16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}
constexpr uint32_t load_be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void store_be16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A read position over len bytes of untrusted data. pos never exceeds len.
struct byte_reader {
    const uint8_t *data;
    uint32_t len;
    uint32_t pos;
};

inline uint32_t reader_remaining(const byte_reader *r) {
    return r->len - r->pos;
}

// Takes n bytes into dst: copies data[pos .. pos+n-1] and moves pos on by n. Fails (false,
// nothing read or moved) when fewer than n bytes remain. The test is written as a subtraction
// so that it cannot overflow.
inline bool take_bytes(byte_reader *r, uint8_t *dst, uint32_t n) {
    if (r->len - r->pos < n) return false;
    std::memcpy(dst, r->data + r->pos, n);
    r->pos += n;
    return true;
}

// Takes n bytes in place: returns where they lie and moves pos on by n, or null (nothing moved)
// when fewer than n bytes remain. A part of known length is so bounds-tested once, and its
// fields are then read from the span by fixed-size loads.
inline const uint8_t *take_span(byte_reader *r, uint32_t n) {
    if (r->len - r->pos < n) return nullptr;
    const uint8_t *span = r->data + r->pos;
    r->pos += n;
    return span;
}

inline bool take_byte(byte_reader *r, uint8_t *dst) {
    if (r->pos >= r->len) return false;
    *dst = r->data[r->pos++];
    return true;
}
