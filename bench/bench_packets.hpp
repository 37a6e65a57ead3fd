// SPDX-License-Identifier: BSD-3-Clause
// Packet sets shared by the benchmarks: small UDP packets and full-size TCP segments, and the
// three sets the receive and compress figures are given for: a small-packet mix as a link to a
// branch office carries it, MTU-size TCP segments of incompressible bytes, and MTU-size TCP
// segments of English prose. Every set is built from a fixed seed, the same in every run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/packet_builder.hpp"

constexpr uint32_t BENCH_FRAME_MAX = 1500;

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

// --- The three sets --------------------------------------------------------------------------

namespace bench_detail {

inline bytes random_bytes(std::mt19937 &rng, size_t n) {
    bytes b(n);
    for (uint8_t &x : b) x = uint8_t(rng());
    return b;
}

// A DNS query for name (RFC 1035): header, the name as labels, type A, class IN.
inline bytes dns_query(uint16_t id, const std::string &name) {
    bytes q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(uint8_t(dot - start));
        q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// The answer to it: the query with the response bits, one A record pointing at the name.
inline bytes dns_answer(uint16_t id, const std::string &name, uint32_t addr) {
    bytes a = dns_query(id, name);
    a[2] = 0x81;
    a[3] = 0x80;
    a[7] = 1;
    a.insert(a.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4});
    for (int s = 24; s >= 0; s -= 8) a.push_back(uint8_t(addr >> s));
    return a;
}

// English prose: sentences of common words drawn by their frequency in running text (a Zipf
// law), with capitals, commas and full stops, so the bytes read like text and never repeat.
class prose {
  public:
    explicit prose(uint32_t seed) : rng_(seed) {}

    std::string take(size_t n) {
        while (text_.size() < n) add_sentence();
        std::string out = text_.substr(0, n);
        text_.erase(0, n);
        return out;
    }

  private:
    void add_sentence() {
        static const char *const words[] = {
            "the",     "of",       "and",      "to",       "a",        "in",      "that",
            "it",      "was",      "he",       "for",      "is",       "with",    "as",
            "his",     "on",       "be",       "at",       "by",       "had",     "not",
            "this",    "but",      "from",     "they",     "which",    "or",      "she",
            "her",     "we",       "an",       "there",    "were",     "one",     "all",
            "would",   "their",    "been",     "have",     "when",     "who",     "will",
            "more",    "if",       "no",       "out",      "so",       "said",    "what",
            "up",      "its",      "about",    "into",     "than",     "them",    "can",
            "only",    "other",    "new",      "some",     "could",    "time",    "these",
            "two",     "may",      "then",     "do",       "first",    "any",     "my",
            "now",     "such",     "like",     "our",      "over",     "man",     "me",
            "even",    "most",     "made",     "after",    "also",     "did",     "many",
            "before",  "must",     "through",  "back",     "years",    "where",   "much",
            "your",    "way",      "well",     "down",     "should",   "because", "each",
            "just",    "those",    "people",   "how",      "too",      "little",  "state",
            "good",    "very",     "make",     "world",    "still",    "own",     "see",
            "men",     "work",     "long",     "get",      "here",     "between", "both",
            "life",    "being",    "under",    "never",    "day",      "same",    "another",
            "know",    "while",    "last",     "might",    "us",       "great",   "old",
            "year",    "off",      "come",     "since",    "against",  "go",      "came",
            "right",   "used",     "take",     "three",    "house",    "water",   "river",
            "morning", "letter",   "window",   "evening",  "question", "garden",  "country",
            "station", "mountain", "doctor",   "children", "however",  "perhaps", "nothing",
            "towards", "answered", "remember",
        };
        constexpr size_t count = sizeof words / sizeof words[0];
        // Rank r is drawn with weight 1 / (r + 1)^0.8; a word never follows itself.
        static const std::discrete_distribution<size_t> rank = [] {
            std::vector<double> w(count);
            for (size_t r = 0; r < count; ++r) w[r] = std::pow(double(r + 1), -0.8);
            return std::discrete_distribution<size_t>(w.begin(), w.end());
        }();
        std::discrete_distribution<size_t> pick = rank;
        const size_t length = 6 + rng_() % 18;
        for (size_t i = 0; i < length; ++i) {
            size_t r = pick(rng_);
            while (r == last_) r = pick(rng_);
            last_ = r;
            std::string w = words[r];
            if (i == 0) w[0] = char(w[0] - 'a' + 'A');
            text_ += w;
            if (i + 1 == length)
                text_ += rng_() % 6 == 0 ? "? " : ". ";
            else
                text_ += rng_() % 9 == 0 ? ", " : " ";
        }
        if (rng_() % 5 == 0) text_ += "\n\n";
    }

    std::mt19937 rng_;
    std::string text_;
    size_t last_ = 0;
};

// Full-size segments of one TCP flow (1500-byte packets, 1460 payload bytes) from payload(i).
template <typename Payload>
std::vector<bytes> mtu_tcp_packets(size_t n, Payload payload) {
    std::vector<bytes> out;
    for (size_t i = 0; i < n; ++i) {
        ip_fields f;
        f.id = uint16_t(0x200 + i);
        tcp_fields t;
        t.seq = 1000 + uint32_t(i) * 1460;
        t.ack = 77;
        t.flags = TCP_FLAG_ACK;
        out.push_back(make_tcp_packet(f, t, payload(i)));
    }
    return out;
}

}  // namespace bench_detail

// The small-packet mix: TCP ACKs of two bulk flows, an interactive SSH session (encrypted bytes
// of 36 to 100), DNS queries and answers, and an RTP voice call (G.711, 160 bytes every 20 ms),
// interleaved as they arrive, about 16 to a 1500-byte plain frame. 512 packets.
inline std::vector<bytes> small_mix_packets() {
    using namespace bench_detail;
    std::mt19937 rng(9);
    static const char *const names[] = {"www.example.com", "mail.example.org",
                                        "cdn.assets.example.net", "ntp.example.com"};
    std::vector<bytes> out;
    uint32_t ack_seq[2] = {5000, 90000}, ssh_seq = 300, rtp_seq = 17;
    uint16_t id = 0x4000;
    for (int i = 0; out.size() < 512; ++i) {
        ip_fields f;
        f.id = id++;
        tcp_fields t;
        t.flags = TCP_FLAG_ACK;
        switch (i % 8) {
            case 0:
            case 3:
            case 6: {  // an ACK of one of two downloads
                int flow = i % 2;
                t.sport = uint16_t(50000 + flow);
                t.dport = 443;
                t.seq = 1;
                ack_seq[flow] += 2 * 1448;
                t.ack = ack_seq[flow];
                t.window = 501;
                f.saddr = TEST_ADDR_A + 1;
                out.push_back(make_tcp_packet(f, t, {}));
                break;
            }
            case 1:
            case 5: {  // a keystroke or a screen update of the SSH session
                t.sport = 52022;
                t.dport = 22;
                t.flags = TCP_FLAG_ACK | 0x08;  // PSH
                t.seq = ssh_seq;
                t.ack = 7000 + uint32_t(i);
                bytes payload = random_bytes(rng, 36 + rng() % 65);
                ssh_seq += uint32_t(payload.size());
                out.push_back(make_tcp_packet(f, t, payload));
                break;
            }
            case 2: {  // a DNS query, and now and then its answer
                const std::string name = names[rng() % 4];
                const uint16_t qid = uint16_t(rng());
                f.ttl = 64;
                out.push_back(
                    make_udp_packet(f, uint16_t(33000 + rng() % 2000), 53, dns_query(qid, name)));
                if (rng() % 2 == 0) {
                    ip_fields r;
                    r.id = id++;
                    r.saddr = TEST_ADDR_B + 53;
                    r.daddr = TEST_ADDR_A;
                    out.push_back(
                        make_udp_packet(r, 53, 33000, dns_answer(qid, name, uint32_t(rng()))));
                }
                break;
            }
            default: {  // RTP: version 2, payload type 0, sequence, timestamp, SSRC, 160 samples
                ip_fields r = f;
                r.tos = 0xB8;  // expedited forwarding
                bytes rtp = {0x80, 0x00, uint8_t(rtp_seq >> 8), uint8_t(rtp_seq)};
                const uint32_t ts = rtp_seq * 160;
                for (int s = 24; s >= 0; s -= 8) rtp.push_back(uint8_t(ts >> s));
                rtp.insert(rtp.end(), {0x1E, 0xC0, 0xFF, 0xEE});
                bytes voice = random_bytes(rng, 160);
                rtp.insert(rtp.end(), voice.begin(), voice.end());
                ++rtp_seq;
                out.push_back(make_udp_packet(r, 16384, 16386, rtp));
                break;
            }
        }
    }
    out.resize(512);
    return out;
}

// MTU-size TCP segments whose payloads are random bytes, as encrypted or compressed transfers
// carry them. 64 packets.
inline std::vector<bytes> mtu_tcp_random_packets() {
    std::mt19937 rng(1460);
    return bench_detail::mtu_tcp_packets(
        64, [&](size_t) { return bench_detail::random_bytes(rng, 1460); });
}

// MTU-size TCP segments of English prose that runs on from one segment into the next. 64
// packets.
inline std::vector<bytes> mtu_tcp_text_packets() {
    bench_detail::prose text(1500);
    return bench_detail::mtu_tcp_packets(64, [&](size_t) {
        std::string s = text.take(1460);
        return bytes(s.begin(), s.end());
    });
}

// The three sets by number, as the benchmarks take them for an argument; each built once.
enum packet_set { SMALL_MIX, MTU_RANDOM, MTU_TEXT, SET_COUNT };

inline const std::vector<bytes> &packets_of(packet_set set) {
    static const std::vector<bytes> sets[SET_COUNT] = {
        small_mix_packets(), mtu_tcp_random_packets(), mtu_tcp_text_packets()};
    return sets[set];
}

// The packet bytes of a set, for the byte rates.
inline int64_t bytes_of(const std::vector<bytes> &packets) {
    int64_t n = 0;
    for (const bytes &p : packets) n += int64_t(p.size());
    return n;
}

// The seconds one call of f takes: each pass the benchmarks pair is timed on its own.
template <typename F>
double timed(F f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a benchmark's iterations took through the path it measures: packets and packet bytes.
struct path_totals {
    int64_t packets;
    int64_t bytes;
};

// Reports the path's packet and byte rates over the seconds its passes took in all, each
// iteration one pass over the set; returns the totals for the ratios the caller adds.
inline path_totals report_path_rates(benchmark::State &state, const std::vector<bytes> &packets,
                                     double seconds) {
    const path_totals t{int64_t(state.iterations()) * int64_t(packets.size()),
                        int64_t(state.iterations()) * bytes_of(packets)};
    state.SetItemsProcessed(t.packets);
    state.SetBytesProcessed(t.bytes);
    state.counters["packets_per_s"] = double(t.packets) / seconds;
    state.counters["bytes_per_s"] = double(t.bytes) / seconds;
    return t;
}
