// SPDX-License-Identifier: BSD-3-Clause
#include "codec/ip_frame.hpp"

#include <cstring>

#include "codec/record.hpp"
#include "codec/wire.hpp"

// Reads, checks and writes the bodies of 0x88B5 frames. On receipt, read_ext_frame sorts a body by
// its kind byte, and a slow-down request then goes through read_pace_request for its values. To
// send packets, start_ip_frame sets up a builder and append_ip_packet extends it, with the
// builder's size serving as the next write position. The start and build functions leave the first
// 14 bytes of the buffer alone; write_eth_header can fill them at any point.
const char *ip_len_status_name(ip_len_status status) {
    switch (status) {
        case ip_len_status::ok:
            return "ok";
        case ip_len_status::bad_version:
            return "bad version";
        case ip_len_status::short_length:
            return "length below the header";
        case ip_len_status::jumbogram:
            return "jumbogram";
        case ip_len_status::past_end:
            return "length past the end";
    }
    return "unknown";
}

bool is_zero_padding(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Both read_ext_frame and build_other_frame ask this, so a type refused on receipt is never built
// for sending either.
bool is_carried_inner_type(uint16_t type) {
    switch (type) {
        case ETH_P_IPV4_TYPE:
        case ETH_P_IPV6_TYPE:
        case ETH_P_AGGREGATE:
        case ETH_P_AGGREGATE_COMPRESSED:
        case ETH_P_AGGREGATE_EXT:
            return false;
        default:
            return true;
    }
}

ext_frame_status read_ext_frame(const uint8_t *body, uint32_t len, uint16_t *inner_type) {
    if (len < EXT_HDR_LEN) return ext_frame_status::too_short;
    if (body[EXT_OFF_RESERVED] != 0) return ext_frame_status::reserved_set;
    switch (body[EXT_OFF_KIND]) {
        case EXT_KIND_IP:
            return ext_frame_status::ip_aggregate;
        case EXT_KIND_FRAME: {
            if (len - EXT_HDR_LEN < EXT_INNER_TYPE_LEN) return ext_frame_status::too_short;
            const uint16_t type = load_be16(body + EXT_HDR_LEN);
            *inner_type = type;
            return is_carried_inner_type(type) ? ext_frame_status::other_frame
                                               : ext_frame_status::forbidden_type;
        }
        case EXT_KIND_PACE:
            // Only the length is tested here. A zero rate or time still yields pace_request, and
            // read_pace_request then returns false for it.
            return len - EXT_HDR_LEN < PACE_LEN ? ext_frame_status::too_short
                                                : ext_frame_status::pace_request;
        default:
            return ext_frame_status::unknown_kind;
    }
}

bool read_pace_request(const uint8_t *body, uint32_t len, pace_request *out) {
    // The first test keeps the subtraction from wrapping: with len 1, 1 - 2 would be a huge
    // unsigned value and pass the second.
    if (len < EXT_HDR_LEN || len - EXT_HDR_LEN < PACE_LEN) return false;
    const uint8_t *p = body + EXT_HDR_LEN;
    const uint32_t rate = load_be32(p + PACE_OFF_RATE);
    const uint32_t ms = load_be16(p + PACE_OFF_MS);
    if (rate == 0 || ms == 0 || load_be16(p + PACE_OFF_RESERVED) != 0) return false;
    // A rate of 10 is raised to 1000 and a time of 5000 cut to 1000; a high rate is kept as it is.
    out->packets_per_s = rate < PACE_MIN_RATE ? PACE_MIN_RATE : rate;
    out->duration_ms = ms > PACE_MAX_MS ? PACE_MAX_MS : ms;
    return true;
}

uint32_t build_pace_frame(uint8_t *buf, const pace_request &request) {
    // Must precede the stores below: it also supplies the zeros of both reserved fields, which are
    // not written separately.
    std::memset(buf + ETH_HLEN, 0, ETH_MIN_FRAME - ETH_HLEN);
    uint8_t *body = buf + ETH_HLEN;
    body[EXT_OFF_KIND] = EXT_KIND_PACE;
    uint8_t *p = body + EXT_HDR_LEN;
    store_be32(p + PACE_OFF_RATE, request.packets_per_s);
    // The field has 16 bits: 70000 cast directly would go out as 4464, so it is capped at 65535.
    const uint32_t ms = request.duration_ms > 0xFFFF ? 0xFFFF : request.duration_ms;
    store_be16(p + PACE_OFF_MS, uint16_t(ms));
    return ETH_MIN_FRAME;
}

int start_ip_frame(ip_frame_builder *b, uint8_t *buf, uint32_t max_size) {
    // append_ip_packet relies on this minimum when it subtracts EXT_HDR_LEN from max_size.
    if (max_size < EXT_HDR_LEN) return 0;
    buf[ETH_HLEN + EXT_OFF_KIND] = EXT_KIND_IP;
    buf[ETH_HLEN + EXT_OFF_RESERVED] = 0;
    *b = {buf, max_size, EXT_HDR_LEN, 0};
    return 1;
}

ip_append append_ip_packet(ip_frame_builder *b, const uint8_t *packet, uint32_t avail,
                           ip_len_status *why) {
    uint32_t len = 0;
    const ip_len_status status = get_ip_packet_len(packet, avail, &len);
    if (why != nullptr) *why = status;
    if (status != ip_len_status::ok) return ip_append::refused;
    // Tested before full, so that full means a fresh frame would do. With max_size 1500, a
    // 1499-byte packet is too_big (1498 fit), while a 1000-byte one at size 602 is full.
    if (len > b->max_size - EXT_HDR_LEN) return ip_append::too_big;
    if (len > b->max_size - b->size) return ip_append::full;
    std::memcpy(b->frame + ETH_HLEN + b->size, packet, len);
    b->size += len;
    ++b->pcount;
    return ip_append::added;
}

uint32_t build_other_frame(uint8_t *buf, uint32_t max_size, uint16_t inner_type,
                           const uint8_t *payload, uint32_t len) {
    constexpr uint32_t head = EXT_HDR_LEN + EXT_INNER_TYPE_LEN;
    // The order matters: max_size - head is computed only once max_size is known to reach head.
    if (!is_carried_inner_type(inner_type) || max_size < head || len > max_size - head) return 0;
    uint8_t *body = buf + ETH_HLEN;
    body[EXT_OFF_KIND] = EXT_KIND_FRAME;
    body[EXT_OFF_RESERVED] = 0;
    store_be16(body + EXT_HDR_LEN, inner_type);
    if (len != 0) std::memcpy(body + head, payload, len);
    // No padding is added or counted: 28 payload bytes give 14 + 4 + 28 = 46, below ETH_MIN_FRAME.
    return ETH_HLEN + head + len;
}

void write_eth_header(uint8_t *frame, const uint8_t dst[ETH_ALEN], const uint8_t src[ETH_ALEN],
                      uint16_t type) {
    std::memcpy(frame, dst, ETH_ALEN);
    std::memcpy(frame + ETH_ALEN, src, ETH_ALEN);
    store_be16(frame + 2 * ETH_ALEN, type);
}
