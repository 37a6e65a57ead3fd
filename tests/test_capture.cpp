// SPDX-License-Identifier: BSD-3-Clause
// Capture files: which records hold an IPv4 packet to aggregate, and reading back what the
// writer wrote (timestamp precision, atomic replacement, captures cut short).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tools/capture.hpp"

namespace {

using bytes = std::vector<uint8_t>;

bytes ipv4(uint16_t total, uint8_t version_ihl = 0x45) {
    bytes p(total < 20 ? 20 : total, 0);
    p[0] = version_ihl;
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[8] = 64;
    p[9] = 17;
    return p;
}

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes first_bytes(bytes a, size_t n) {
    a.resize(n);
    return a;
}

const bytes ETH_UNICAST = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
const bytes ETH_MULTICAST = {1, 0, 0x5e, 0, 0, 1, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
const bytes ETH_VLAN = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x81, 0x00, 0, 5, 0x08, 0x00};
const bytes SLL_IPV4 = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00};
const bytes SLL2_IPV4 = {0x08, 0x00, 0, 0, 0, 0, 0, 1, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};

struct location_case {
    const char *name;
    link_type link;
    bytes record;
    std::optional<uint32_t> offset;
};

TEST(LocateIpv4, CandidatesByLinkAndHeader) {
    const location_case cases[] = {
        {"ethernet unicast", link_type::ethernet, cat(ETH_UNICAST, ipv4(60)), 14},
        {"ethernet with padding after the packet", link_type::ethernet,
         cat(cat(ETH_UNICAST, ipv4(28)), bytes(18, 0)), 14},
        {"ethernet multicast", link_type::ethernet, cat(ETH_MULTICAST, ipv4(60)), std::nullopt},
        {"vlan tagged", link_type::ethernet, cat(ETH_VLAN, ipv4(60)), std::nullopt},
        {"short ethernet header", link_type::ethernet, bytes(13, 0), std::nullopt},
        {"version 6", link_type::ethernet, cat(ETH_UNICAST, ipv4(60, 0x65)), std::nullopt},
        {"total length 19", link_type::ethernet, cat(ETH_UNICAST, ipv4(19)), std::nullopt},
        {"total length 1500", link_type::raw_ipv4, ipv4(1500), 0},
        {"total length 1501", link_type::raw_ipv4, ipv4(1501), std::nullopt},
        {"packet cut by the snap length", link_type::raw_ipv4, first_bytes(ipv4(100), 99),
         std::nullopt},
        {"cooked v1", link_type::cooked_v1, cat(SLL_IPV4, ipv4(40)), 16},
        {"cooked v2", link_type::cooked_v2, cat(SLL2_IPV4, ipv4(40)), 20},
        {"cooked v1 of another protocol", link_type::cooked_v1,
         cat(bytes(SLL_IPV4.begin(), SLL_IPV4.end() - 1), cat({0xdd}, ipv4(40))), std::nullopt},
    };
    for (const auto &c : cases) {
        auto where = locate_ipv4(c.link, c.record);
        EXPECT_EQ(where ? std::optional<uint32_t>(where->offset) : std::nullopt, c.offset)
            << c.name;
    }
}

TEST(ParseMac, AcceptsSixHexBytesOnly) {
    EXPECT_EQ(parse_mac("02:00:0a:FF:00:01"), (mac_address{2, 0, 0x0a, 0xff, 0, 1}));
    for (const char *bad : {"", "02:00:00:00:00", "02:00:00:00:00:01:03", "02-00-00-00-00-01",
                            "02:00:00:00:00:0g", "02:00:00:00:00:1"})
        EXPECT_FALSE(parse_mac(bad)) << bad;
}

class CaptureFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("aggr_test_capture_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string file(const char *name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(CaptureFiles, NanosecondTimestampsSurviveAWriteAndARead) {
    const bytes frame = cat(ETH_UNICAST, ipv4(40));
    const int64_t ts = 1'700'000'000'123'456'789;
    {
        capture_writer w(file("nano.pcap"), ts_precision::nano);
        w.write(ts, frame, 1000);
        w.commit();
    }
    capture_reader r(file("nano.pcap"));
    EXPECT_EQ(r.precision(), ts_precision::nano);
    EXPECT_EQ(r.link(), link_type::ethernet);
    capture_record rec;
    ASSERT_TRUE(r.next(rec));
    EXPECT_EQ(rec.ts, ts);
    EXPECT_EQ(rec.orig_len, 1000u);
    EXPECT_EQ(bytes(rec.bytes.begin(), rec.bytes.end()), frame);
    EXPECT_FALSE(r.next(rec));
    EXPECT_FALSE(r.cut_short());
}

TEST_F(CaptureFiles, OutputWithoutCommitLeavesTheOldFileAndNoTemporary) {
    { std::ofstream(file("out.pcap")) << "old"; }
    {
        capture_writer w(file("out.pcap"), ts_precision::micro);
        w.write(0, cat(ETH_UNICAST, ipv4(40)));
    }
    std::ifstream in(file("out.pcap"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(CaptureFiles, ACaptureCutShortGivesItsCompleteRecordsAndTheBytesDropped) {
    const bytes frame = cat(ETH_UNICAST, ipv4(100));
    {
        capture_writer w(file("cut.pcap"), ts_precision::micro);
        for (int64_t t = 0; t < 3; ++t) w.write(t, frame);
        w.commit();
    }
    // Cut the third record 10 bytes into its data: it and its 16-byte header are dropped.
    auto full = std::filesystem::file_size(file("cut.pcap"));
    std::filesystem::resize_file(file("cut.pcap"), full - frame.size() + 10);

    capture_reader r(file("cut.pcap"));
    capture_record rec;
    int records = 0;
    while (r.next(rec)) ++records;
    EXPECT_EQ(records, 2);
    ASSERT_TRUE(r.cut_short());
    EXPECT_EQ(r.cut_short()->bytes_dropped, 16u + 10u);
}

TEST_F(CaptureFiles, ErrorsNameTheFile) {
    { std::ofstream(file("text.pcap")) << "this is not a capture file at all\n"; }
    for (const std::string &path : {file("missing.pcap"), file("text.pcap")}) {
        try {
            capture_reader r(path);
            ADD_FAILURE() << path << " opened";
        } catch (const capture_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
        }
    }
}

TEST_F(CaptureFiles, SameFileSeesThroughOtherSpellings) {
    { std::ofstream(file("a.pcap")) << "x"; }
    EXPECT_TRUE(same_file(file("a.pcap"), (dir_ / "." / "a.pcap").string()));
    EXPECT_FALSE(same_file(file("a.pcap"), file("b.pcap")));
    EXPECT_FALSE(same_file("-", "-"));
}

}  // namespace
