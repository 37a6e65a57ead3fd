// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "receive/count_word.hpp"
#include "receive/counters.hpp"
#include "receive/module.hpp"
#include "support/handler_run.hpp"
#include "support/platform_fixture.hpp"
#include "support/record_builder.hpp"

using namespace aggr::platform;

deagr_counters operator-(const deagr_counters &a, const deagr_counters &b) {
    return {a.plain_frames - b.plain_frames,
            a.compressed_frames - b.compressed_frames,
            a.not_ether - b.not_ether,
            a.not_for_host - b.not_for_host,
            a.bogus_length - b.bogus_length,
            a.alloc_failures - b.alloc_failures,
            a.decode_failures - b.decode_failures,
            a.packets_delivered - b.packets_delivered,
            a.trailing_bytes - b.trailing_bytes};
}

std::ostream &operator<<(std::ostream &os, const deagr_counters &c) {
    return os << "{plain " << c.plain_frames << ", compressed " << c.compressed_frames
              << ", not_ether " << c.not_ether << ", not_for_host " << c.not_for_host << ", bogus "
              << c.bogus_length << ", alloc " << c.alloc_failures << ", decode "
              << c.decode_failures << ", delivered " << c.packets_delivered << ", trailing "
              << c.trailing_bytes << "}";
}

namespace {

bytes concat(const bytes &a, const bytes &b) {
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct counted_case {
    const char *name;
    bool compressed;
    handler_input in;
    deagr_counters expected;
};

// Each outcome is counted once, where it happens, by the handler that meets it.
TEST(ReceiveCounters, EachOutcomeCountedOnce) {
    const bytes p1 = make_valid_packet(17, 40, 5, 1);
    const bytes p2 = make_valid_packet(6, 60, 5, 2);
    bytes bogus_tail(20, 0);
    bogus_tail[0] = 0x45;  // total length 0 below 20
    bytes bad_record = make_record(p1, 0);
    bad_record[0] |= 0x07;  // reference index 7 with an empty history
    const counted_case cases[] = {
        {"plain, two packets",
         false,
         {ETH_P_AGGREGATE, concat(p1, p2)},
         {1, 0, 0, 0, 0, 0, 0, 2, 0}},
        {"plain, bogus length after one",
         false,
         {ETH_P_AGGREGATE, concat(p1, bogus_tail)},
         {1, 0, 0, 0, 1, 0, 0, 1, 1}},
        {"plain, not Ethernet", false, {ETH_P_AGGREGATE, p1, -1, 512}, {1, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"plain, another host's",
         false,
         {ETH_P_AGGREGATE, p1, PACKET_OTHERHOST},
         {1, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"plain, second buffer not had",
         false,
         {ETH_P_AGGREGATE, concat(p1, p2), -1, ARPHRD_ETHER, 2},
         {1, 0, 0, 0, 0, 1, 0, 1, 0}},
        {"compressed, two records",
         true,
         {ETH_P_AGGREGATE_COMPRESSED, concat(make_record(p1, 0), make_record(p2, 0))},
         {0, 1, 0, 0, 0, 0, 0, 2, 0}},
        {"compressed, record that does not decode",
         true,
         {ETH_P_AGGREGATE_COMPRESSED, bad_record},
         {0, 1, 0, 0, 0, 0, 1, 0, 0}},
        {"plain, stray bytes after two",
         false,
         {ETH_P_AGGREGATE, concat(concat(p1, p2), bytes{0x45, 0, 0})},
         {1, 0, 0, 0, 0, 0, 0, 2, 1}},
        {"plain, zero padding after one",
         false,
         {ETH_P_AGGREGATE, concat(p1, bytes(30, 0))},
         {1, 0, 0, 0, 1, 0, 0, 1, 0}},
        {"compressed, stray bytes after one",
         true,
         {ETH_P_AGGREGATE_COMPRESSED, concat(make_record(p1, 0), bytes{1, 2})},
         {0, 1, 0, 0, 0, 0, 0, 1, 1}},
        {"compressed, zero padding after one",
         true,
         {ETH_P_AGGREGATE_COMPRESSED, concat(make_record(p1, 0), bytes(7, 0))},
         {0, 1, 0, 0, 0, 0, 0, 1, 0}},
        {"compressed, broadcast",
         true,
         {ETH_P_AGGREGATE_COMPRESSED, make_record(p1, 0), PACKET_BROADCAST},
         {0, 1, 0, 1, 0, 0, 0, 0, 0}},
    };
    for (const counted_case &c : cases) {
        SCOPED_TRACE(c.name);
        const deagr_counters before = deagr_get_counters();
        const uint64_t refused_before = deagr_thread_refusals();
        run_handler(c.compressed ? deagr_rcv_compressed : deagr_rcv_plain, c.in);
        EXPECT_EQ(deagr_get_counters() - before, c.expected);
        // The thread's refusals move by every refusal counted, and by nothing else.
        const deagr_counters &e = c.expected;
        EXPECT_EQ(deagr_thread_refusals() - refused_before,
                  e.not_ether + e.not_for_host + e.bogus_length + e.alloc_failures +
                      e.decode_failures + e.trailing_bytes);
    }
}

// Threads count apart; what a thread counted stays in the sum after it ends.
TEST(ReceiveCounters, SumsThreadsThatRanAndEnded) {
    const bytes frame = concat(make_valid_packet(17, 40), make_valid_packet(17, 44));
    platform_recorder rec;
    net_device dev = make_ether_device();
    const deagr_counters before = deagr_get_counters();
    constexpr int THREADS = 4, FRAMES = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < FRAMES; ++i)
                deagr_rcv_plain(make_received_frame(&dev, ETH_P_AGGREGATE, frame), &dev, nullptr,
                                nullptr);
        });
    for (std::thread &t : threads) t.join();
    const deagr_counters d = deagr_get_counters() - before;
    EXPECT_EQ(d.plain_frames, uint64_t(THREADS * FRAMES));
    EXPECT_EQ(d.packets_delivered, uint64_t(2 * THREADS * FRAMES));
}

// Both forms of a thread's counter add across the 32-bit boundary and with adds of 2^32 or more:
// the split form's carries into its high half.
TEST(ReceiveCounters, CountWordsAddAcrossThe32BitBoundary) {
    constexpr uint64_t P32 = uint64_t(1) << 32;
    const std::vector<std::vector<uint64_t>> sequences = {
        {P32 - 1, 1},
        {P32 - 3, 5},
        {P32 - 1, P32 - 1, 2},
        {3, P32 + 7},
        {P32 - 2, P32 + P32 - 1},
        {5, UINT64_MAX - 10, 3},
        {1, 2, 3},
    };
    for (const auto &adds : sequences) {
        wide_count wide;
        split_count split;
        uint64_t want = 0;
        for (uint64_t n : adds) {
            want += n;
            count_add(wide, n);
            count_add(split, n);
            EXPECT_EQ(count_read(wide), want);
            EXPECT_EQ(count_read(split), want);
        }
    }
}

// A reader never sees the split counter of a running thread torn: a low half of one side of a
// carry with a high half of the other would read as a count gone back, or ahead by 2^32.
TEST(ReceiveCounters, SplitCountReadWhileItsThreadCarries) {
    constexpr uint64_t STEP = (uint64_t(1) << 32) - 3;  // nearly every add carries
    constexpr int ADDS = 20000;
    split_count c;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < ADDS; ++i) {
            count_add(c, STEP);
            count_add(c, 1);
        }
        done.store(true, std::memory_order_release);
    });
    uint64_t last = 0;
    bool torn = false;
    while (!done.load(std::memory_order_acquire)) {
        const uint64_t v = count_read(c);
        // Every count the writer leaves is k steps and k or k - 1 ones.
        const uint64_t k = v / (STEP + 1), rest = v % (STEP + 1);
        torn = torn || v < last || !(rest == 0 || rest == STEP) || k > uint64_t(ADDS);
        last = v;
    }
    writer.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(count_read(c), uint64_t(ADDS) * (STEP + 1));
}

}  // namespace
