// SPDX-License-Identifier: BSD-3-Clause
#include "tools/show.hpp"

#include <arpa/inet.h>

#include <ctime>

#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
#include "codec/wire.hpp"
#include "tools/common/json_text.hpp"

using namespace aggr::platform;

namespace {

constexpr uint32_t ETH_HEADER = 14;
constexpr uint32_t RECORD_HEAD = 4;  // the record word and the total length

struct flag_name {
    uint32_t flag;
    const char *name;
};
constexpr flag_name FLAG_NAMES[] = {
    {HC_VER_TOS, "VER_TOS"},     {HC_ID, "ID"},         {HC_FRAG, "FRAG"},   {HC_TTL, "TTL"},
    {HC_PROTO, "PROTO"},         {HC_SADDR, "SADDR"},   {HC_DADDR, "DADDR"}, {HC_SPORT, "SPORT"},
    {HC_DPORT, "DPORT"},         {HC_NOCSUM, "NOCSUM"}, {HC_SEQ, "SEQ"},     {HC_WINDOW, "WINDOW"},
    {HC_DATA_PRED, "DATA_PRED"},
};

// The IPv4 header fields a record carries unless flagged, with their sizes, in record order.
constexpr std::pair<uint32_t, uint32_t> CARRIED_IP_FIELDS[] = {
    {HC_VER_TOS, 2}, {HC_ID, 2},    {HC_FRAG, 2}, {HC_TTL, 1},
    {HC_PROTO, 1},   {HC_SADDR, 4}, {HC_DADDR, 4}};
constexpr uint32_t NO_DEFAULT_FLAGS = HC_ID | HC_SADDR | HC_DADDR;
constexpr uint32_t TRANSPORT_REF_FLAGS = HC_SPORT | HC_DPORT | HC_SEQ | HC_WINDOW;

std::string quad(const uint8_t *a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

std::string ipv6_text(const uint8_t *a) {
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a, buf, sizeof buf) != nullptr ? buf : "?";
}

std::string mac_text(const uint8_t *m) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return buf;
}

const char *proto_name(uint8_t proto) {
    switch (proto) {
        case 1:
            return "ICMP";
        case IPPROTO_TCP_NUM:
            return "TCP";
        case IPPROTO_UDP_NUM:
            return "UDP";
        case 58:
            return "ICMPv6";
    }
    return nullptr;
}

const char *frame_type_name(uint16_t type) {
    switch (type) {
        case 0x0806:
            return "ARP";
        case 0x88CC:
            return "LLDP";
        case 0x8035:
            return "RARP";
    }
    return nullptr;
}

std::string number(const char *format, unsigned long long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Why a 0x9001 record that get_original_len accepted was refused by the decoder, found from
// its bytes, the decoder's history before it and what the decoder had written.
std::string why_record_refused(std::span<const uint8_t> body, const walk_step &s) {
    const decompress_ctx &ctx = *s.ctx;
    const uint16_t word = load_be16(body.data() + s.offset);
    const uint32_t flags = record_flags(word), index = record_index(word);
    const uint32_t left = uint32_t(body.size()) - s.offset;
    if (ctx.count == 0 && (flags & NO_DEFAULT_FLAGS))
        return "first record of the frame names " + flag_names(flags & NO_DEFAULT_FLAGS) +
               ", which have no default";
    if (ctx.count > 0 && index >= ctx.count)
        return number("reference %llu", index) +
               number(", but only %llu packets before it", std::min(ctx.count, HISTORY_SIZE));
    uint32_t head = RECORD_HEAD;
    for (auto [flag, size] : CARRIED_IP_FIELDS)
        if (!(flags & flag)) head += size;
    if (left < head) return number("record ends inside its IPv4 header (%llu bytes left)", left);
    const uint8_t *ip = s.packet.data();
    const uint32_t ihl = ip_header_len(ip), total = uint32_t(s.packet.size());
    if (ihl < IPV4_BASE_HDR) return "IHL below 5";
    if (total < ihl) return number("total length %llu below its header length", total);
    if (left < head + ihl - IPV4_BASE_HDR) return "record ends inside its IPv4 options";
    const uint8_t proto = ip[IP_OFF_PROTO];
    if (proto == IPPROTO_TCP_NUM || proto == IPPROTO_UDP_NUM) {
        if (total < header_length(ip))
            return number("total length %llu too short for its ", total) + proto_name(proto) +
                   " header";
        const uint32_t wanted =
            flags & (proto == IPPROTO_TCP_NUM ? TRANSPORT_REF_FLAGS : HC_SPORT | HC_DPORT);
        if (wanted != 0) {
            if (ctx.count == 0)
                return "first record of the frame names " + flag_names(wanted) +
                       ", which have no default";
            const sk_buff *ref = ctx.history[index];
            if (ref->network_header[IP_OFF_PROTO] != proto)
                return flag_names(wanted) + " from a reference that is not " + proto_name(proto);
        }
    }
    if (flags & HC_DATA_PRED)
        return number("coded payload does not decode from the %llu bytes left", left);
    return number("record ends before its last byte (%llu bytes left)", left);
}

// Why the receive module refuses a 0x88B5 frame whole, or stops in a kind-1 frame's walk.
std::string why_ext_stopped(std::span<const uint8_t> body, const frame_walk &w) {
    switch (*w.ext) {
        case ext_frame_status::too_short:
            return number("%llu bytes, too few for its kind", body.size());
        case ext_frame_status::unknown_kind:
            return number("unknown kind %llu", body[EXT_OFF_KIND]);
        case ext_frame_status::reserved_set:
            return number("reserved byte 0x%02llx set", body[EXT_OFF_RESERVED]);
        case ext_frame_status::forbidden_type:
            return number("kind 2 of type 0x%04llx, never carried alone",
                          load_be16(body.data() + EXT_HDR_LEN));
        case ext_frame_status::ip_aggregate:
        case ext_frame_status::other_frame:
        case ext_frame_status::pace_request:
            break;
    }
    const uint8_t *at = body.data() + w.end;
    const uint32_t left = uint32_t(body.size()) - w.end;
    switch (w.stop) {
        case ip_len_status::bad_version:
            return number("IP version %llu", ip_version(at));
        case ip_len_status::short_length:
            return number("IPv4 total length %llu below its header", load_be16(at + IP_OFF_TOTLEN));
        case ip_len_status::jumbogram:
            return "IPv6 payload length 0 (jumbogram), not carried";
        case ip_len_status::past_end: {
            if (ip_version(at) == 6 && left >= IPV6_OFF_PAYLOAD_LEN + 2)
                return number("packet of %llu bytes",
                              IPV6_HDR + load_be16(at + IPV6_OFF_PAYLOAD_LEN)) +
                       number(", only %llu left", left);
            if (ip_version(at) == 4 && left >= IP_OFF_TOTLEN + 2)
                return number("packet of %llu bytes", load_be16(at + IP_OFF_TOTLEN)) +
                       number(", only %llu left", left);
            return number("%llu bytes left, too few for its length field", left);
        }
        case ip_len_status::ok:
            break;
    }
    return "stopped";
}

// Why a walk that ended without a refused record stopped before the body's end.
std::string why_walk_stopped(std::span<const uint8_t> body, uint32_t end, bool plain) {
    const uint32_t left = uint32_t(body.size()) - end;
    const uint32_t need = plain ? IP_MIN_LEN : RECORD_HEAD;
    if (left < need)
        return number("%llu bytes left, too few for ", left) +
               (plain ? "an IPv4 header" : "a record");
    const uint32_t total = load_be16(body.data() + end + IP_OFF_TOTLEN);
    if (plain && total >= IP_MIN_LEN)
        return number("packet of %llu bytes", total) + number(", only %llu left", left);
    return number("total length %llu outside 20..1500", total);
}

std::string time_text(int64_t ts, ts_precision precision) {
    const int64_t per_second = precision == ts_precision::nano ? 1000000000 : 1000000;
    int64_t seconds = ts / per_second, fraction = ts % per_second;
    if (fraction < 0) {
        fraction += per_second;
        --seconds;
    }
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(
        buf, sizeof buf,
        precision == ts_precision::nano ? "%02d:%02d:%02d.%09lld" : "%02d:%02d:%02d.%06lld",
        tm.tm_hour, tm.tm_min, tm.tm_sec, (long long)fraction);
    return buf;
}

std::string json_time(int64_t ts, ts_precision precision) {
    const int64_t per_second = precision == ts_precision::nano ? 1000000000 : 1000000;
    lldiv_t d = std::lldiv(ts, per_second);
    if (d.rem < 0) {
        d.rem += per_second;
        --d.quot;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, precision == ts_precision::nano ? "%lld.%09lld" : "%lld.%06lld",
                  d.quot, d.rem);
    return buf;
}

const char *type_name(const shown_frame &f) {
    if (!f.aggregate) return "other";
    if (f.ext) {
        if (*f.ext == ext_frame_status::ip_aggregate) return "ip";
        if (*f.ext == ext_frame_status::pace_request) return "pace";
        return *f.ext == ext_frame_status::other_frame ? "frame" : "ext";
    }
    return f.ethertype == ETH_P_AGGREGATE ? "plain" : "compressed";
}

// What the frame's steps are called: records in 0x9001 frames, packets in the others.
const char *steps_name(const shown_frame &f) {
    if (f.ethertype == ETH_P_AGGREGATE_COMPRESSED) return "records";
    if (f.ext && *f.ext == ext_frame_status::other_frame) return "frame";
    return f.records.size() == 1 ? "packet" : "packets";
}

const char *end_name(frame_end e) {
    switch (e) {
        case frame_end::complete:
            return "complete";
        case frame_end::padding:
            return "padding";
        case frame_end::stopped:
            break;
    }
    return "stopped";
}

void print_text(const shown_frame &f, std::span<const uint8_t> frame, const std::string &when,
                bool verbose, FILE *out) {
    std::string addresses =
        frame.size() >= 12 ? mac_text(frame.data() + 6) + " > " + mac_text(frame.data()) : "?";
    for (uint16_t vlan : f.vlans) addresses += number(", vlan %llu", vlan);
    std::string size = f.captured < f.original
                           ? number("%llu", f.captured) + number(" of %llu bytes", f.original)
                           : number("%llu bytes", f.captured);
    if (!f.aggregate) {
        std::fprintf(out, "%s %s, ethertype 0x%04x, %s (not an aggregate frame)\n", when.c_str(),
                     addresses.c_str(), f.ethertype, size.c_str());
        return;
    }
    std::fprintf(out, "%s %s, 0x%04x %s, %s, %zu %s", when.c_str(), addresses.c_str(), f.ethertype,
                 type_name(f), size.c_str(), f.records.size(), steps_name(f));
    if (f.end == frame_end::stopped)
        std::fprintf(out, ", STOPPED at %u: %s", f.end_offset, f.reason.c_str());
    else if (f.end == frame_end::padding && !verbose)
        std::fprintf(out, ", %s", f.reason.c_str());
    std::fprintf(out, "\n");
    if (!verbose) return;
    for (size_t i = 0; i < f.records.size(); ++i) {
        const shown_record &r = f.records[i];
        std::fprintf(out, "  %3zu @%-4u %4u bytes", i, r.offset, r.length);
        if (r.word)
            std::fprintf(out, " ref %u %-7s %s:", record_index(*r.word), r.coded ? "coded" : "raw",
                         flag_names(record_flags(*r.word)).c_str());
        std::fprintf(out, " %s\n", summary_line(r.packet).c_str());
    }
    if (f.end == frame_end::padding)
        std::fprintf(out, "      @%-4u %s\n", f.end_offset, f.reason.c_str());
}

void print_json(const shown_frame &f, std::span<const uint8_t> frame, uint64_t number_in_file,
                const std::string &when, FILE *out) {
    json_object o;
    o["src"] = frame.size() >= 12 ? mac_text(frame.data() + 6) : "";
    o["dst"] = frame.size() >= 12 ? mac_text(frame.data()) : "";
    o["ethertype"] = f.ethertype;
    o["type"] = type_name(f);
    o["captured"] = f.captured;
    o["length"] = f.original;
    o["vlans"] = f.vlans;
    if (f.aggregate) {
        o["end"] = {{"status", end_name(f.end)}, {"offset", f.end_offset}, {"reason", f.reason}};
        json_object records = json_object::array();
        for (const shown_record &r : f.records) {
            json_object record;
            record["offset"] = r.offset;
            record["bytes"] = r.length;
            if (r.word) {
                json_object flags = json_object::array();
                for (const auto &n : FLAG_NAMES)
                    if (record_flags(*r.word) & n.flag) flags.push_back(n.name);
                record["flags"] = std::move(flags);
                record["ref"] = record_index(*r.word);
                record["payload"] = r.coded ? "coded" : "raw";
            }
            const packet_summary &p = r.packet;
            json_object packet;
            if (p.ethertype != ETH_P_IPV4_TYPE) packet["ethertype"] = p.ethertype;
            packet["src"] = p.src;
            packet["dst"] = p.dst;
            packet["proto"] = p.proto;
            if (p.sport) {
                packet["sport"] = *p.sport;
                packet["dport"] = *p.dport;
            }
            packet["fragment"] = p.fragment;
            packet["length"] = p.length;
            record["packet"] = std::move(packet);
            records.push_back(std::move(record));
        }
        o["records"] = std::move(records);
    }
    // The time stamp goes first, as its exact decimal (seconds and nanoseconds since 1970 need
    // 19 digits, more than a double keeps), then the rest of the object after its "{".
    std::fprintf(out, "{\"frame\":%llu,\"time\":%s,%s\n", (unsigned long long)number_in_file,
                 when.c_str(), json_text(o).c_str() + 1);
}

}  // namespace

std::string flag_names(uint32_t flags) {
    std::string out;
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "|" + std::string.
    for (const auto &n : FLAG_NAMES) {
        if (!(flags & n.flag)) continue;
        if (!out.empty()) out += '|';
        out += n.name;
    }
    return out.empty() ? "-" : out;
}

namespace {

// IPv6: the addresses, and the upper-layer header found past the hop-by-hop, routing,
// destination options and fragment headers.
packet_summary summarize_ipv6(std::span<const uint8_t> ip) {
    packet_summary p;
    p.ethertype = ETH_P_IPV6_TYPE;
    if (ip.size() < IPV6_HDR) return p;
    p.src = ipv6_text(ip.data() + IPV6_OFF_SADDR);
    p.dst = ipv6_text(ip.data() + IPV6_OFF_DADDR);
    p.length = IPV6_HDR + load_be16(ip.data() + IPV6_OFF_PAYLOAD_LEN);
    uint8_t next = ip[IPV6_OFF_NEXT_HDR];
    size_t at = IPV6_HDR;
    constexpr uint8_t HOP_BY_HOP = 0, ROUTING = 43, FRAGMENT = 44, DEST_OPTS = 60;
    for (int headers = 0; headers < 8 && ip.size() >= at + 8; ++headers) {
        if (next == FRAGMENT) {
            p.fragment = true;
            next = ip[at];
            at += 8;
        } else if (next == HOP_BY_HOP || next == ROUTING || next == DEST_OPTS) {
            next = ip[at];
            at += (size_t(ip[at + 1]) + 1) * 8;
        } else {
            break;
        }
    }
    p.proto = next;
    if (!p.fragment && (next == IPPROTO_TCP_NUM || next == IPPROTO_UDP_NUM) &&
        ip.size() >= at + 4) {
        p.sport = load_be16(ip.data() + at + L4_OFF_SPORT);
        p.dport = load_be16(ip.data() + at + L4_OFF_DPORT);
    }
    return p;
}

}  // namespace

packet_summary summarize(std::span<const uint8_t> ip, uint16_t ethertype) {
    if (ethertype == ETH_P_IPV6_TYPE) return summarize_ipv6(ip);
    packet_summary p;
    if (ethertype != ETH_P_IPV4_TYPE) {
        p.ethertype = ethertype;
        p.length = uint32_t(ip.size());
        return p;
    }
    if (ip.size() < IPV4_BASE_HDR) return p;
    p.src = quad(ip.data() + IP_OFF_SADDR);
    p.dst = quad(ip.data() + IP_OFF_DADDR);
    p.proto = ip[IP_OFF_PROTO];
    p.length = load_be16(ip.data() + IP_OFF_TOTLEN);
    p.fragment = is_ipv4_fragment(ip.data());
    const uint32_t h = ip_header_len(ip.data());
    if (!p.fragment && (p.proto == IPPROTO_TCP_NUM || p.proto == IPPROTO_UDP_NUM) &&
        h >= IPV4_BASE_HDR && ip.size() >= h + 4) {
        p.sport = load_be16(ip.data() + h + L4_OFF_SPORT);
        p.dport = load_be16(ip.data() + h + L4_OFF_DPORT);
    }
    return p;
}

std::string summary_line(const packet_summary &p) {
    if (p.ethertype != ETH_P_IPV4_TYPE && p.ethertype != ETH_P_IPV6_TYPE) {
        const char *name = frame_type_name(p.ethertype);
        return (name != nullptr ? std::string(name) : number("type 0x%04llx", p.ethertype)) +
               number(" len %llu", p.length);
    }
    std::string out = p.src + " > " + p.dst + " ";
    const char *name = proto_name(p.proto);
    out += name != nullptr ? name : number("proto %llu", p.proto);
    if (p.sport) out += number(" %llu", *p.sport) + number(" > %llu", *p.dport);
    if (p.fragment) out += " fragment";
    return out + number(" len %llu", p.length);
}

shown_frame inspect_frame(frame_walker &walker, std::span<const uint8_t> frame, uint32_t orig_len) {
    shown_frame f;
    f.captured = uint32_t(frame.size());
    f.original = orig_len;
    std::vector<uint8_t> untagged;
    if (auto layout = ethernet_tags(frame)) {
        for (uint32_t at = 0; at < layout->tags.size; at += 4)
            f.vlans.push_back(load_be16(layout->tags.bytes.data() + at + 2) & 0x0FFF);
        frame = without_tags(frame, *layout, untagged);
    }
    if (frame.size() >= ETH_HEADER) f.ethertype = load_be16(frame.data() + 12);
    f.aggregate = is_aggregate_frame(frame);
    if (!f.aggregate) return f;
    const auto body = frame.subspan(ETH_HEADER);
    const bool plain = f.ethertype == ETH_P_AGGREGATE;
    const bool compressed = f.ethertype == ETH_P_AGGREGATE_COMPRESSED;
    std::string refused;
    frame_walk w = walker.walk(frame, [&](const walk_step &s) {
        if (!s.rebuilt) {
            refused = why_record_refused(body, s);
            return;
        }
        shown_record r{s.offset, s.end - s.offset, std::nullopt, false,
                       summarize(s.packet, s.ethertype)};
        if (compressed) {
            r.word = load_be16(body.data() + s.offset);
            r.coded = (record_flags(*r.word) & HC_DATA_PRED) &&
                      s.packet.size() > header_length(s.packet.data());
        }
        f.records.push_back(std::move(r));
    });
    f.end_offset = w.end;
    f.ext = w.ext;
    if (w.complete) return f;
    if (w.padded) {
        f.end = frame_end::padding;
        f.reason = number("%llu bytes of zero padding", body.size() - w.end);
        return f;
    }
    f.end = frame_end::stopped;
    f.reason = w.refused ? refused
               : w.ext   ? why_ext_stopped(body, w)
                         : why_walk_stopped(body, w.end, plain);
    if (f.captured < f.original)
        f.reason += number("; the capture holds only %llu", f.captured) +
                    number(" of the frame's %llu bytes", f.original);
    return f;
}

uint64_t show_capture(capture_reader &reader, const show_options &options, FILE *out) {
    frame_walker walker;
    capture_record rec;
    uint64_t n = 0, stopped = 0;
    while (reader.next(rec)) {
        ++n;
        shown_frame f = inspect_frame(walker, rec.bytes, rec.orig_len);
        if (f.end == frame_end::stopped) ++stopped;
        if (options.json)
            print_json(f, rec.bytes, n, json_time(rec.ts, reader.precision()), out);
        else
            print_text(f, rec.bytes, time_text(rec.ts, reader.precision()), options.verbose, out);
    }
    return stopped;
}
