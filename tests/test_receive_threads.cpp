// SPDX-License-Identifier: BSD-3-Clause
// Several threads run the 0x9001 handler at once on predictor-coded frames. Each frame's decode
// must have its decoder state to itself: a shared one would mix tables between frames and
// corrupt payloads. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "receive/module.hpp"
#include "support/platform_fixture.hpp"
#include "support/record_builder.hpp"

using namespace aggr::platform;

namespace {

constexpr int THREADS = 4;
constexpr int FRAMES_PER_THREAD = 150;
constexpr int RECORDS_PER_FRAME = 10;

// Thread t's frame: TCP packets whose identification is t * 1000 + record, with payloads that
// differ between threads so that a decoder table shared between them would show.
struct thread_frame {
    std::vector<bytes> packets;
    bytes body;
};

thread_frame make_thread_frame(int t) {
    thread_frame f;
    predictor_oracle coder;
    for (int r = 0; r < RECORDS_PER_FRAME; ++r) {
        bytes p = make_packet(IPPROTO_TCP_NUM, 60u + 37u * uint32_t(r), 5, uint16_t(t + 1));
        store_be16(p.data() + IP_OFF_ID, uint16_t(t * 1000 + r));
        for (size_t i = 40; i < p.size(); ++i) p[i] = uint8_t("abcdefgh"[(i * (t + 1)) % 8] + t);
        finish_checksums(p);
        uint32_t flags = r == 0 ? 0 : HC_SADDR | HC_DADDR | HC_SPORT | HC_DPORT | HC_NOCSUM;
        append_record(f.body, p, flags, 0, &coder);
        f.packets.push_back(p);
    }
    return f;
}

TEST(ReceiveThreads, ConcurrentCodedFramesAllRebuiltExactly) {
    platform_recorder rec;
    net_device dev = make_ether_device();
    std::vector<thread_frame> frames;
    for (int t = 0; t < THREADS; ++t) frames.push_back(make_thread_frame(t));

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < FRAMES_PER_THREAD; ++i) {
                sk_buff *skb =
                    make_received_frame(&dev, ETH_P_AGGREGATE_COMPRESSED, frames[t].body);
                deagr_rcv_compressed(skb, &dev, nullptr, nullptr);
            }
        });
    for (std::thread &th : threads) th.join();

    // Per thread, the packets arrive in record order, frame after frame.
    std::map<int, std::vector<bytes>> by_thread;
    for (const delivered_packet &p : rec.packets())
        by_thread[load_be16(p.packet.data() + IP_OFF_ID) / 1000].push_back(p.packet);
    ASSERT_EQ(by_thread.size(), size_t(THREADS));
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE(t);
        const std::vector<bytes> &got = by_thread[t];
        ASSERT_EQ(got.size(), size_t(FRAMES_PER_THREAD * RECORDS_PER_FRAME));
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], frames[t].packets[i % RECORDS_PER_FRAME]) << "packet " << i;
    }
    EXPECT_TRUE(rec.log().empty());
}

}  // namespace
