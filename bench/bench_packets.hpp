// SPDX-License-Identifier: BSD-3-Clause
// Packet sets shared by the benchmarks. Three that stand for real traffic: a small-packet mix
// (TCP ACKs, interactive SSH, DNS, RTP voice), full-size TCP segments of random bytes (encrypted
// or already compressed data) and full-size TCP segments of English prose; and two older simple
// sets.
#pragma once

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "support/packet_builder.hpp"

constexpr uint32_t BENCH_FRAME_MAX = 1500;
constexpr int BENCH_COMPR_HDR = 2;

namespace bench_detail {

// Prose written for these benchmarks, so that text payloads have the statistics of real
// English (a repeating pattern would flatter every coder).
constexpr std::string_view ENGLISH_PROSE =
    "The harbour town woke slowly in the grey hour before the ferries ran. Fishermen who had "
    "been out since midnight tied their boats along the stone quay and carried crates of "
    "mackerel up to the market hall, where the auctioneer was already arguing with the man "
    "who sold ice. Behind the hall the bakery had its doors propped open, and the smell of "
    "bread drifted down the lane towards the chapel, whose bell had not rung on time for as "
    "long as anyone could remember.\n"
    "Margaret kept the chandlery at the corner of the square. She had taken it over from her "
    "uncle thirty years before, when the shop still sold oil lamps and tarred rope by the "
    "fathom, and she had never quite decided whether to modernise it. The shelves held a "
    "little of everything: brass shackles, tins of varnish, oilskins in three sizes, charts "
    "of the coast that were out of date but cheaper than the new ones, and a drawer of "
    "fishing flies that her uncle had tied himself and which she refused to sell. Visitors in"
    " summer asked about the drawer, and she told them it was not for sale, and they usually "
    "bought something else out of politeness.\n"
    "On the morning the story begins, a young woman came in before the shop was properly open"
    " and asked whether anyone in town still repaired old clocks. She had a carriage clock "
    "wrapped in a scarf, its glass cracked and its hands stopped at twenty past four. "
    "Margaret looked at it for a long time without saying anything. Then she said that there "
    "had been a clockmaker on the hill road, a Mr Pennock, but he had died the winter before "
    "last, and his son had gone to work on the oil platforms and let the house.\n"
    "The young woman thanked her and did not leave. She said that the clock had belonged to "
    "her grandmother, who had grown up in the town and left it during the war, and that she "
    "had come to find out what had happened to the family. She had a name, Elsie Tregarthen, "
    "and an address on Chapel Row that no longer seemed to exist, because the row had been "
    "rebuilt in the sixties and the numbers changed.\n"
    "Margaret knew the name. Everyone over a certain age knew it, though few would have said "
    "so to a stranger. The Tregarthens had owned the boatyard at the far end of the harbour, "
    "and in the spring of nineteen forty-one the yard had burned one night while the family "
    "were away at a wedding inland. Nobody had been hurt, but the fire had taken two boats "
    "that were nearly finished, and the insurance had not paid, and by the autumn the family "
    "had sold what was left and gone. There had been talk, as there always is, about how the "
    "fire started. Some said a lamp had been left burning in the loft. Others said things "
    "that Margaret did not intend to repeat.\n"
    "She made tea on the little stove in the back room and told the young woman what she "
    "could. It was not much, and most of it was the kind of thing that is remembered because "
    "it was said often rather than because it was true. But she also said that the parish "
    "records were kept at the library in the county town, and that the old harbour master, "
    "who was ninety-three and sharper than most people half his age, lived in the almshouses "
    "behind the church and liked visitors, provided they brought biscuits and did not stay "
    "past four.\n"
    "The young woman wrote all of this down in a notebook with a green cover. Her name, she "
    "said, was Clare. She was a surveyor and had driven down from the north the day before, "
    "and she was staying at the guest house by the lifeboat station, which Margaret said was "
    "the best of the three, though the breakfast was nothing to write home about.\n"
    "When Clare had gone, Margaret stood for a while at the window and watched the first "
    "ferry pull away from the pier, its wake spreading across the flat water of the harbour. "
    "She thought about the boatyard and the fire, and about her own father, who had worked "
    "there as a boy and who had never once, in all the years she had known him, spoken about "
    "that night. She thought that perhaps it was time somebody did.\n"
    "The library in the county town occupied the ground floor of what had once been a corn "
    "exchange. Its reading room was cold in every season, and the archivist, a patient man "
    "named Howells, kept a heater under his desk that he switched off whenever anyone from "
    "the council came to visit. He found the parish registers for Clare within the hour, "
    "along with a box of letters that had been given to the library by a solicitor's office "
    "when it closed, and which nobody had yet found the time to catalogue.\n"
    "Among the letters was one addressed to Elsie Tregarthen, care of a house in Bristol, "
    "dated the March after the fire. It was from a man who signed himself only as W, and it "
    "said that he was sorry, that he had not meant for anything to happen, that he would make"
    " it right if he could, and that she should not believe what people were saying about her"
    " brother. Clare read it three times and then asked Howells whether she could have a "
    "copy. He said that she could, if she filled in a form, and that the form would take a "
    "week.\n"
    "She drove back to the harbour in the late afternoon, with the sun low over the fields "
    "and the sea appearing and disappearing between the hills like something that could not "
    "make up its mind. At the almshouses she found the old harbour master sitting on a bench "
    "outside his door, wrapped in a blanket, watching the gulls. She had brought biscuits. He"
    " looked at the packet, approved of it, and asked her what she wanted to know.\n";

inline bytes random_payload(std::mt19937 &rng, size_t n) {
    bytes b(n);
    for (auto &x : b) x = uint8_t(rng());
    return b;
}

// TCP timestamps option: NOP, NOP, kind 8 length 10, two 32-bit values.
inline bytes tcp_timestamps(uint32_t tsval, uint32_t tsecr) {
    bytes o = {1, 1, 8, 10};
    for (uint32_t v : {tsval, tsecr})
        for (int s = 24; s >= 0; s -= 8) o.push_back(uint8_t(v >> s));
    return o;
}

// One direction of a TCP connection.
struct tcp_flow {
    ip_fields ip;
    tcp_fields tcp;

    bytes next(const bytes &payload, uint32_t ts) {
        ip.id = uint16_t(ip.id + 1);
        tcp.options = tcp_timestamps(ts, ts - 40);
        bytes p = make_tcp_packet(ip, tcp, payload);
        tcp.seq += uint32_t(payload.size());
        return p;
    }
};

inline tcp_flow make_tcp_flow(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport) {
    tcp_flow f;
    f.ip.saddr = saddr;
    f.ip.daddr = daddr;
    f.ip.frag = 0x4000;  // DF, as TCP stacks send
    f.tcp.sport = sport;
    f.tcp.dport = dport;
    f.tcp.seq = 0x3A000000u + sport;
    f.tcp.ack = 0x51000000u + dport;
    f.tcp.flags = TCP_FLAG_ACK;
    f.tcp.window = 501;
    return f;
}

// A DNS query (or its answer) for a name of the zone, as a UDP payload.
inline bytes dns_message(uint16_t id, std::string_view label, bool answer) {
    bytes m = {uint8_t(id >> 8),
               uint8_t(id),
               uint8_t(answer ? 0x81 : 0x01),
               uint8_t(answer ? 0x80 : 0),
               0,
               1,
               0,
               uint8_t(answer ? 2 : 0),
               0,
               0,
               0,
               0};
    for (std::string_view part : {label, std::string_view("example"), std::string_view("net")}) {
        m.push_back(uint8_t(part.size()));
        m.insert(m.end(), part.begin(), part.end());
    }
    m.insert(m.end(), {0, 0, 1, 0, 1});
    if (answer) {
        for (uint8_t last : {uint8_t(10), uint8_t(11)}) {
            // Name pointer, type A, class IN, TTL 300, 4 address bytes.
            m.insert(m.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4, 198, 51, 100, last});
        }
    }
    return m;
}

}  // namespace bench_detail

// The small-packet mix: per round, two bulk-transfer ACKs, two RTP voice packets (12-byte RTP
// header and 160 bytes of audio), an SSH keystroke and its echo (encrypted: random bytes), and
// a DNS query and its answer; each flow with its own addresses, ports and counters. About 110
// bytes a packet, 13 to a plain frame.
inline std::vector<bytes> small_mix_packets() {
    using namespace bench_detail;
    std::mt19937 rng(2024);
    tcp_flow bulk_ack = make_tcp_flow(TEST_ADDR_A, TEST_ADDR_B, 52110, 443);
    tcp_flow ssh_out = make_tcp_flow(TEST_ADDR_A + 1, TEST_ADDR_B + 1, 50022, 22);
    tcp_flow ssh_back = make_tcp_flow(TEST_ADDR_B + 1, TEST_ADDR_A + 1, 22, 50022);
    ssh_out.tcp.flags = ssh_back.tcp.flags = TCP_FLAG_ACK | 0x08;  // PSH
    ip_fields rtp_ip;
    rtp_ip.saddr = TEST_ADDR_A + 2;
    rtp_ip.daddr = TEST_ADDR_B + 2;
    rtp_ip.tos = 0xB8;  // expedited forwarding
    ip_fields dns_ip;
    dns_ip.saddr = TEST_ADDR_A + 3;
    dns_ip.daddr = TEST_ADDR_B + 3;
    ip_fields dns_back = dns_ip;
    std::swap(dns_back.saddr, dns_back.daddr);
    const std::string_view names[] = {"www", "mail", "api", "cdn", "static", "login", "ntp", "git"};
    std::vector<bytes> out;
    uint16_t rtp_seq = 4000;
    uint32_t rtp_ts = 160000, ts = 900000;
    for (int round = 0; round < 32; ++round) {
        ts += 3;
        for (int k = 0; k < 2; ++k) {
            bulk_ack.tcp.ack += 2896;
            out.push_back(bulk_ack.next({}, ts));
            bytes rtp = {0x80,
                         0x00,
                         uint8_t(rtp_seq >> 8),
                         uint8_t(rtp_seq),
                         uint8_t(rtp_ts >> 24),
                         uint8_t(rtp_ts >> 16),
                         uint8_t(rtp_ts >> 8),
                         uint8_t(rtp_ts),
                         0x1B,
                         0x2C,
                         0x3D,
                         0x4E};
            const bytes audio = random_payload(rng, 160);
            rtp.insert(rtp.end(), audio.begin(), audio.end());
            rtp_ip.id = uint16_t(rtp_ip.id + 1);
            out.push_back(make_udp_packet(rtp_ip, 16384, 16386, rtp));
            rtp_seq = uint16_t(rtp_seq + 1);
            rtp_ts += 160;
        }
        const size_t keystroke = 36 + 16 * size_t(rng() % 3);
        out.push_back(ssh_out.next(random_payload(rng, keystroke), ts));
        ssh_back.tcp.ack = ssh_out.tcp.seq;
        out.push_back(ssh_back.next(random_payload(rng, keystroke), ts));
        ssh_out.tcp.ack = ssh_back.tcp.seq;
        const uint16_t qid = uint16_t(rng());
        const std::string_view name = names[size_t(round) % 8];
        dns_ip.id = uint16_t(dns_ip.id + 1);
        out.push_back(
            make_udp_packet(dns_ip, uint16_t(30000 + round), 53, dns_message(qid, name, false)));
        dns_back.id = uint16_t(dns_back.id + 1);
        out.push_back(
            make_udp_packet(dns_back, 53, uint16_t(30000 + round), dns_message(qid, name, true)));
    }
    return out;
}

namespace bench_detail {

// Full-size segments of one TCP connection, 1500 bytes each, carrying `stream` in order.
inline std::vector<bytes> mtu_segments(const bytes &stream, size_t count) {
    tcp_flow f = make_tcp_flow(TEST_ADDR_A, TEST_ADDR_B, 443, 52110);
    f.tcp.options.clear();
    std::vector<bytes> out;
    const size_t mss = 1460;
    for (size_t i = 0; i < count; ++i) {
        const size_t from = (i * mss) % (stream.size() - mss);
        bytes payload(stream.begin() + long(from), stream.begin() + long(from + mss));
        f.ip.id = uint16_t(f.ip.id + 1);
        out.push_back(make_tcp_packet(f.ip, f.tcp, payload));
        f.tcp.seq += uint32_t(mss);
    }
    return out;
}

}  // namespace bench_detail

// Full-size TCP segments of random bytes: what TLS or compressed files look like on the wire.
inline std::vector<bytes> mtu_tcp_random_packets() {
    std::mt19937 rng(7);
    return bench_detail::mtu_segments(bench_detail::random_payload(rng, 64 * 1460 + 1460), 64);
}

// Full-size TCP segments of English prose, cut from the text in order (and round again).
inline std::vector<bytes> mtu_tcp_text_packets() {
    const std::string_view text = bench_detail::ENGLISH_PROSE;
    return bench_detail::mtu_segments(bytes(text.begin(), text.end()), 64);
}

// Small UDP packets of four flows, with payloads that repeat now and then as request traffic
// does; 64 bytes each.
inline std::vector<bytes> small_udp_packets() {
    std::vector<bytes> out;
    for (int i = 0; i < 64; ++i) {
        ip_fields f;
        f.id = uint16_t(0x100 + i);
        f.saddr = TEST_ADDR_A + uint32_t(i % 4);
        bytes payload = counting_bytes(36, uint8_t(i % 3));
        out.push_back(make_udp_packet(f, uint16_t(5000 + i % 4), 53, payload));
    }
    return out;
}

// Full-size segments of one TCP flow whose payload repeats every 8 bytes.
inline std::vector<bytes> full_tcp_packets() {
    std::vector<bytes> out;
    for (int i = 0; i < 16; ++i) {
        ip_fields f;
        f.id = uint16_t(0x200 + i);
        tcp_fields t;
        t.seq = 1000 + uint32_t(i) * 1460;
        t.ack = 77;
        t.flags = TCP_FLAG_ACK;
        bytes payload(1460);
        for (size_t k = 0; k < payload.size(); ++k) payload[k] = uint8_t("abcdefgh"[k % 8] + i);
        out.push_back(make_tcp_packet(f, t, payload));
    }
    return out;
}
