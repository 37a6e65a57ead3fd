#include "codec/checksum.hpp"

#include "codec/record.hpp"
#include "codec/wire.hpp"

namespace {
inline uint32_t fold_add(uint32_t sum, uint32_t word) {
    sum += word;
    // End-around carry: drop bit 16, add 1 at the bottom.
    return sum >= 0x10000 ? sum - 0xFFFF : sum;
}
}  // namespace

uint32_t checksum_add(const uint8_t *data, uint32_t length, uint32_t sum) {
    uint32_t i = 0;
    for (; i + 1 < length; i += 2) sum = fold_add(sum, load_be16(data + i));
    if (length & 1) sum = fold_add(sum, uint32_t(data[length - 1]) << 8);
    return sum;
}

uint16_t transport_checksum(const uint8_t *ip, uint32_t total_length) {
    uint32_t h = ip_header_len(ip);
    uint32_t s = checksum_add(ip + h, total_length - h, 0);
    uint8_t pseudo[12];
    for (int i = 0; i < 8; ++i) pseudo[i] = ip[IP_OFF_SADDR + i];
    store_be16(pseudo + 8, uint16_t(total_length - h));
    pseudo[10] = 0;
    pseudo[11] = ip[IP_OFF_PROTO];
    s = checksum_add(pseudo, sizeof pseudo, s);
    return uint16_t(~s & 0xFFFF);
}

void set_ip_checksum(uint8_t *ip) {
    store_be16(ip + IP_OFF_CSUM, 0);
    uint32_t s = checksum_add(ip, ip_header_len(ip), 0);
    store_be16(ip + IP_OFF_CSUM, uint16_t(~s & 0xFFFF));
}
