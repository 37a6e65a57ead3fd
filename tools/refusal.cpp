// SPDX-License-Identifier: BSD-3-Clause
#include "tools/refusal.hpp"

#include <cstring>
#include <iterator>

#include "codec/checksum.hpp"
#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
#include "codec/ipv4.hpp"
#include "codec/record.hpp"
#include "codec/wire.hpp"

namespace {

bool is_tcp_or_udp(uint8_t proto) {
    return proto == IPPROTO_TCP_NUM || proto == IPPROTO_UDP_NUM;
}

}  // namespace

const char *refusal_text(refusal why) {
    switch (why) {
        case refusal::not_ip:
            return "not IP (ARP, LLDP, other Ethernet types)";
        case refusal::multicast:
            return "to a broadcast or multicast address: aggregate frames go to one host";
        case refusal::cut_short:
            return "cut by the capture's snap length: capture whole packets (tcpdump -s 0)";
        case refusal::too_long:
            return "longer than 1500 bytes: a TSO/GRO segment? capture with segmentation "
                   "offload off (ethtool -K IFACE tso off gso off gro off)";
        case refusal::bad_length:
            return "IPv4 header length or total length not valid";
        case refusal::fragment:
            return "IP fragment: the header modes carry only whole TCP/UDP datagrams (plain "
                   "mode aggregates it)";
        case refusal::ip_checksum:
            return "IPv4 header checksum not valid in the capture: damaged, or captured "
                   "before the card filled it in (plain mode aggregates it)";
        case refusal::udp_length:
            return "UDP length field does not match the IPv4 total length (plain mode "
                   "aggregates it)";
        case refusal::ack_without_ack:
            return "TCP acknowledgement number set without the ACK flag (plain mode "
                   "aggregates it)";
        case refusal::urgent_without_urg:
            return "TCP urgent pointer set without the URG flag (plain mode aggregates it)";
        case refusal::no_room:
            return "record larger than --max-size";
        case refusal::jumbogram:
            return "IPv6 jumbogram (payload length 0): no frame carries one";
        case refusal::unknown:
            break;
    }
    return "refused by the compressor";
}

const char *refusal_key(refusal why) {
    static constexpr const char *keys[] = {
        "not_ip",   "multicast",   "cut_short",  "too_long",        "bad_length",
        "fragment", "ip_checksum", "udp_length", "ack_without_ack", "urgent_without_urg",
        "no_room",  "jumbogram",   "unknown"};
    static_assert(std::size(keys) == REFUSAL_KINDS, "a key for every refusal, in order");
    return keys[size_t(why)];
}

refusal why_not_candidate(link_type link, std::span<const uint8_t> bytes, uint32_t orig_len) {
    // The link layer as the framer reads it: VLAN tags skipped, cooked headers understood.
    const link_view v = view_record(link, bytes);
    if (link == link_type::ethernet && !v.has_addresses)
        return orig_len > bytes.size() ? refusal::cut_short : refusal::not_ip;
    if (v.ethertype != ETH_TYPE_IPV4 && v.ethertype != ETH_TYPE_IPV6) return refusal::not_ip;
    if (v.has_addresses && (v.dst[0] & 0x01)) return refusal::multicast;
    const size_t offset = v.payload;
    const bool cut = orig_len > bytes.size();
    auto ip = bytes.subspan(offset);
    if (v.ethertype == ETH_TYPE_IPV6) {
        if (ip.empty()) return cut ? refusal::cut_short : refusal::bad_length;
        if (ip_version(ip.data()) != 6) return refusal::not_ip;
        uint32_t len = 0;
        switch (get_ip_packet_len(ip.data(), uint32_t(ip.size()), &len)) {
            case ip_len_status::jumbogram:
                return refusal::jumbogram;
            case ip_len_status::ok:
                return refusal::unknown;
            default:
                return cut ? refusal::cut_short : refusal::bad_length;
        }
    }
    if (ip.size() < IP_MIN_LEN) return cut ? refusal::cut_short : refusal::bad_length;
    if (ip_version(ip.data()) != 4) return refusal::not_ip;
    const uint32_t total = load_be16(ip.data() + IP_OFF_TOTLEN);
    if (total < IP_MIN_LEN) return refusal::bad_length;
    if (total > IP_MAX_LEN) return refusal::too_long;
    if (total > ip.size()) return cut ? refusal::cut_short : refusal::bad_length;
    return refusal::unknown;
}

namespace {

// The codec's reason in the words the user is shown; a packet the capture cut is told apart
// from one whose length is wrong.
refusal from_codec(compress_refusal why, bool cut) {
    switch (why) {
        case compress_refusal::not_held:
            return cut ? refusal::cut_short : refusal::bad_length;
        case compress_refusal::too_long:
            return refusal::too_long;
        case compress_refusal::bad_length:
            return refusal::bad_length;
        case compress_refusal::fragment:
            return refusal::fragment;
        case compress_refusal::ip_checksum:
            return refusal::ip_checksum;
        case compress_refusal::udp_length:
            return refusal::udp_length;
        case compress_refusal::ack_without_ack:
            return refusal::ack_without_ack;
        case compress_refusal::urgent_without_urg:
            return refusal::urgent_without_urg;
        case compress_refusal::no_room:
            return refusal::no_room;
        case compress_refusal::no_frame:
            break;
    }
    return refusal::unknown;
}

// What compress_packet says of the packet offered to an empty frame of this mode and size.
refusal ask_compressor(std::span<const uint8_t> packet, bool cut, frame_mode mode,
                       uint32_t max_size) {
    compress_ctx ctx;
    refusal why = refusal::unknown;
    if (init_compress(&ctx, codec_mode(mode), max_size) == 1 && reset_compress(&ctx) == 1 &&
        compress_packet(&ctx, packet.data(), uint32_t(packet.size())) == 0)
        why = from_codec(ctx.refused, cut);
    uninit_compress(&ctx);
    return why;
}

}  // namespace

refusal why_refused(std::span<const uint8_t> packet, uint32_t orig_packet_len, frame_mode mode,
                    uint32_t max_size) {
    if (!packet.empty() && ip_version(packet.data()) == 6) {
        uint32_t len = 0;
        if (get_ip_packet_len(packet.data(), uint32_t(packet.size()), &len) != ip_len_status::ok)
            return refusal::bad_length;
        return len + EXT_HDR_LEN > max_size ? refusal::no_room : refusal::unknown;
    }
    return ask_compressor(packet, orig_packet_len > packet.size(), mode, max_size);
}

const char *carried_checksum_text(carried_checksum why) {
    switch (why) {
        case carried_checksum::not_valid:
            return "TCP/UDP checksum not valid in the capture: checksum offload on the "
                   "capturing host? (ethtool -K IFACE tx off, or capture on the receiver)";
        case carried_checksum::udp_zero:
            return "UDP without a checksum (0), carried as it is";
        case carried_checksum::tcp_all_ones:
            return "TCP checksum 0xFFFF where 0 is computed, carried as it is";
        case carried_checksum::none:
            break;
    }
    return "";
}

const char *carried_checksum_key(carried_checksum why) {
    static constexpr const char *keys[] = {"none", "not_valid", "udp_zero", "tcp_all_ones"};
    static_assert(std::size(keys) == CARRIED_CHECKSUM_KINDS, "a key for each, in order");
    return keys[size_t(why)];
}

carried_checksum why_checksum_carried(std::span<const uint8_t> packet) {
    const uint8_t *ip = packet.data();
    // No longer than a record carries: a longer packet is never compressed.
    const uint32_t total = whole_ipv4_len(ip, packet.size());
    if (total == 0 || total > IP_MAX_LEN) return carried_checksum::none;
    const uint8_t proto = ip[IP_OFF_PROTO];
    const uint32_t h = ip_header_len(ip);
    if (!is_tcp_or_udp(proto) || total < header_length(ip) || is_ipv4_fragment(ip))
        return carried_checksum::none;
    const uint32_t field_at = h + (proto == IPPROTO_TCP_NUM ? TCP_OFF_CSUM : UDP_OFF_CSUM);
    const uint16_t field = load_be16(ip + field_at);
    if (proto == IPPROTO_UDP_NUM && field == 0) return carried_checksum::udp_zero;
    // The checksum the receiver would write, as the packet would hold it.
    const uint16_t rebuilt = proto == IPPROTO_TCP_NUM
                                 ? rebuilt_transport_checksum<IPPROTO_TCP_NUM>(ip, total)
                                 : rebuilt_transport_checksum<IPPROTO_UDP_NUM>(ip, total);
    uint8_t rebuilt_bytes[2];
    std::memcpy(rebuilt_bytes, &rebuilt, 2);
    const uint16_t want = load_be16(rebuilt_bytes);
    if (field == want) return carried_checksum::none;
    if (proto == IPPROTO_TCP_NUM && field == 0xFFFF && want == 0)
        return carried_checksum::tcp_all_ones;
    return carried_checksum::not_valid;
}
