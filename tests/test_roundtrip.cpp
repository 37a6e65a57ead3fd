// SPDX-License-Identifier: BSD-3-Clause
// Round trip: packets packed into frames by the compressor and received by the receive module
// come back byte for byte, in order, in every mode: every packet, damaged ones among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "codec/codec.hpp"
#include "receive/module.hpp"
#include "support/frame_io.hpp"
#include "support/packet_builder.hpp"
#include "support/platform_fixture.hpp"

using namespace aggr::platform;

namespace {

// A conversation: packets of one flow share addresses, protocol, ports, TTL and TOS, and their
// identification and sequence numbers move on, so that later packets find references.
struct flow {
    ip_fields ip;
    uint16_t sport, dport;
    uint32_t seq;
    uint16_t window;
};

// A generated packet, and whether the modes that compress headers must refuse it because a
// record could not rebuild it byte for byte.
struct generated_packet {
    bytes data;
    bool header_modes_refuse = false;
};

class packet_generator {
  public:
    explicit packet_generator(uint32_t seed) : rng_(seed) {
        const uint8_t protos[] = {
            IPPROTO_TCP_NUM, IPPROTO_TCP_NUM, IPPROTO_UDP_NUM, IPPROTO_UDP_NUM, 1, 47};
        for (int i = 0; i < 6; ++i) {
            flow f{};
            f.ip.proto = protos[i];
            f.ip.tos = i == 3 ? 0x10 : 0;
            f.ip.ttl = pick(0, 1) ? 63 : 64;
            f.ip.frag = pick(0, 1) ? 0x4000 : 0;
            // Flows share addresses in pairs, and some share ports.
            f.ip.saddr = TEST_ADDR_A + uint32_t(i / 2);
            f.ip.daddr = TEST_ADDR_B + uint32_t(i % 2);
            f.ip.id = uint16_t(pick(0, 0xFFFF));
            f.sport = uint16_t(40000 + i % 3);
            f.dport = i % 2 ? 53 : 80;
            f.seq = uint32_t(pick(0, 1 << 30));
            f.window = 8192;
            flows_.push_back(f);
        }
    }

    // Mostly well-formed packets; one in six damaged as captures show them.
    generated_packet next() {
        flow &f = flows_[size_t(pick(0, int(flows_.size()) - 1))];
        f.ip.id = uint16_t(f.ip.id + (pick(0, 9) ? 1 : 0));
        f.ip.options = pick(0, 3) ? bytes{} : random_bytes(4 * size_t(pick(1, 10)));
        const uint32_t ihl_bytes = IPV4_BASE_HDR + uint32_t(f.ip.options.size());
        generated_packet g;
        if (f.ip.proto == IPPROTO_TCP_NUM) {
            g.data = next_tcp(f, ihl_bytes);
        } else if (f.ip.proto == IPPROTO_UDP_NUM) {
            g.data = next_udp(f, ihl_bytes);
        } else {
            g.data = make_ip_packet(f.ip, payload(total_length(ihl_bytes) - ihl_bytes));
        }
        if (pick(0, 5) == 0) damage(&g);
        return g;
    }

  private:
    // One of the faults real captures hold: bad checksums (offload, corruption), a UDP checksum
    // of 0, a UDP length that disagrees with the IPv4 total length, an acknowledgement number
    // without ACK or an urgent pointer without URG. Transport checksums travel in the record;
    // the rest a record cannot carry.
    void damage(generated_packet *g) {
        uint8_t *p = g->data.data();
        uint8_t *th = p + ip_header_len(p);
        const uint8_t proto = p[IP_OFF_PROTO];
        const int fault = pick(0, 3);
        if (fault == 0 || (proto != IPPROTO_TCP_NUM && proto != IPPROTO_UDP_NUM)) {
            p[IP_OFF_CSUM + 1] ^= uint8_t(pick(1, 255));
            g->header_modes_refuse = true;
            return;
        }
        const unsigned csum = proto == IPPROTO_TCP_NUM ? TCP_OFF_CSUM : UDP_OFF_CSUM;
        if (fault == 1) {
            th[csum] ^= uint8_t(pick(1, 255));
            return;
        }
        if (proto == IPPROTO_UDP_NUM) {
            if (fault == 2) {
                store_be16(th + csum, 0);
                return;
            }
            store_be16(th + UDP_OFF_LEN,
                       uint16_t(load_be16(th + UDP_OFF_LEN) + pick(0, 1) * 2 - 1));
        } else if (fault == 2 && !(th[TCP_OFF_FLAGS + 1] & TCP_FLAG_ACK)) {
            store_be32(th + TCP_OFF_ACK, uint32_t(pick(1, 1 << 30)));
        } else if (!(th[TCP_OFF_FLAGS + 1] & TCP_FLAG_URG)) {
            store_be16(th + TCP_OFF_URG, uint16_t(pick(1, 0xFFFF)));
        } else {
            return;  // both bits set: this packet has no such fault to take
        }
        g->header_modes_refuse = true;
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    bytes random_bytes(size_t n) {
        bytes b(n);
        for (auto &x : b) x = uint8_t(pick(0, 255));
        return b;
    }

    // Mostly small packets, so that frames hold more than eight; the rest up to 1500 bytes.
    uint32_t total_length(uint32_t minimum) {
        const int top = pick(0, 4) ? 160 : int(IP_MAX_LEN);
        return uint32_t(pick(int(minimum), top > int(minimum) ? top : int(minimum)));
    }

    // Zeros, text that repeats, or noise: payloads that code shorter and ones that do not.
    bytes payload(uint32_t n) {
        switch (pick(0, 2)) {
            case 0:
                return bytes(n, 0);
            case 1: {
                static const char text[] = "GET /index.html HTTP/1.1\r\nHost: example\r\n";
                bytes b(n);
                for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t(text[i % (sizeof text - 1)]);
                return b;
            }
            default:
                return random_bytes(n);
        }
    }

    bytes next_tcp(flow &f, uint32_t ihl_bytes) {
        tcp_fields t;
        t.sport = f.sport;
        t.dport = f.dport;
        t.options = pick(0, 2) ? bytes{} : random_bytes(4 * size_t(pick(1, 10)));
        t.flags = uint8_t(pick(0, 1) * TCP_FLAG_ACK | (pick(0, 4) ? 0 : TCP_FLAG_URG) | 0x08);
        t.ack = (t.flags & TCP_FLAG_ACK) ? uint32_t(pick(1, 1 << 30)) : 0;
        t.urg = (t.flags & TCP_FLAG_URG) ? uint16_t(pick(1, 0xFFFF)) : 0;
        if (pick(0, 3) == 0) f.window = uint16_t(pick(0, 0xFFFF));
        t.window = f.window;
        t.seq = f.seq;
        const uint32_t hl = ihl_bytes + TCP_BASE_HDR + uint32_t(t.options.size());
        const bytes data = payload(total_length(hl) - hl);
        f.seq += uint32_t(data.size());
        return make_tcp_packet(f.ip, t, data);
    }

    bytes next_udp(flow &f, uint32_t ihl_bytes) {
        const uint32_t hl = ihl_bytes + UDP_HDR;
        return make_udp_packet(f.ip, f.sport, f.dport, payload(total_length(hl) - hl));
    }

    std::mt19937 rng_;
    std::vector<flow> flows_;
};

struct send_result {
    int frames = 0;
    uint32_t most_packets = 0;
    std::vector<bytes> accepted;  // in the order sent
    std::vector<size_t> refused;  // indexes of the packets no frame took
};

// Packs the packets into frames, each filled until a packet is refused, which then starts the
// next frame (or is left out when an empty frame refuses it too), and sends every frame through
// the receive module.
send_result send_all(int mode, const std::vector<bytes> &packets, net_device *dev) {
    send_result st;
    compress_ctx ctx;
    EXPECT_EQ(init_compress(&ctx, mode, IP_MAX_LEN), 1);
    EXPECT_EQ(reset_compress(&ctx), 1);
    const auto finish_frame = [&] {
        st.frames += 1;
        st.most_packets = std::max(st.most_packets, get_pcount(&ctx));
        send_built_frame(dev, get_compressed(&ctx), frame_type_of(&ctx));
    };
    const auto add = [&](const bytes &p) {
        return compress_packet(&ctx, p.data(), uint32_t(p.size())) == 1;
    };
    for (size_t i = 0; i < packets.size(); ++i) {
        const bytes &p = packets[i];
        bool taken = add(p);
        if (!taken && get_pcount(&ctx) > 0) {
            finish_frame();
            EXPECT_EQ(reset_compress(&ctx), 1);
            taken = add(p);
        }
        if (taken) {
            st.accepted.push_back(p);
        } else {
            st.refused.push_back(i);
        }
    }
    finish_frame();
    uninit_compress(&ctx);
    return st;
}

TEST(RoundTrip, GeneratedTrafficInEveryMode) {
    for (int mode : {COMPR_NONE, COMPR_HDR, COMPR_HDR_DATA}) {
        for (uint32_t seed : {1u, 2u, 3u, 4u}) {
            platform_recorder rec;
            init_module();
            packet_generator gen(seed * 7919u);
            std::vector<bytes> packets;
            std::vector<size_t> must_refuse;
            for (size_t i = 0; i < 600; ++i) {
                generated_packet g = gen.next();
                if (g.header_modes_refuse && mode != COMPR_NONE) must_refuse.push_back(i);
                packets.push_back(std::move(g.data));
            }

            net_device dev = make_ether_device();
            const send_result st = send_all(mode, packets, &dev);
            cleanup_module();

            const std::string what =
                "mode " + std::to_string(mode) + ", seed " + std::to_string(seed);
            EXPECT_GT(st.most_packets, HISTORY_SIZE) << what;
            EXPECT_EQ(st.refused, must_refuse) << what;
            const auto delivered = rec.packets();
            ASSERT_EQ(delivered.size(), st.accepted.size())
                << what << ", " << st.frames << " frames";
            for (size_t i = 0; i < st.accepted.size(); ++i)
                ASSERT_EQ(delivered[i].packet, st.accepted[i]) << what << ", packet " << i;
        }
    }
}

// A frame that ends with a record of only its word, total length and TTL, and one whose last
// record's payload lies wholly in an open group, are read to their end.
TEST(RoundTrip, FramesEndingInShortRecords) {
    ip_fields f;
    const bytes empty_udp = make_udp_packet(f, 7, 9, {});
    f.proto = 99;
    const bytes bare_ip = make_ip_packet(f, {});
    const bytes zeros5 = make_udp_packet(ip_fields{}, 7, 9, bytes(5, 0));
    const bytes zeros3 = make_udp_packet(ip_fields{}, 7, 9, bytes(3, 0));
    const std::vector<bytes> frames[] = {
        {empty_udp, empty_udp}, {bare_ip, bare_ip}, {zeros5, zeros3}};
    for (int mode : {COMPR_HDR, COMPR_HDR_DATA}) {
        for (const auto &packets : frames) {
            platform_recorder rec;
            init_module();
            net_device dev = make_ether_device();
            send_all(mode, packets, &dev);
            cleanup_module();
            const auto delivered = rec.packets();
            ASSERT_EQ(delivered.size(), packets.size()) << "mode " << mode;
            for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(delivered[i].packet, packets[i]);
        }
    }
}

}  // namespace
