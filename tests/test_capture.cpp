// SPDX-License-Identifier: BSD-3-Clause
// Capture files: which records hold an IPv4 packet to aggregate, and reading back what the
// writer wrote (timestamp precision, atomic replacement, captures cut short).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

const bytes ETH_QINQ = {2, 0,    0,    0, 0, 2,    2, 0, 0, 0,    0,
                        1, 0x88, 0xa8, 0, 7, 0x81, 0, 0, 5, 0x08, 0x00};
const bytes ETH_THREE_TAGS = {2,    0, 0, 0,    0, 2, 2, 0,    0, 0, 0, 1,    0x88,
                              0xa8, 0, 7, 0x81, 0, 0, 5, 0x81, 0, 0, 6, 0x08, 0x00};

struct view_case {
    const char *name;
    link_type link;
    bytes record;
    uint32_t payload;
    uint16_t ethertype;
    bool candidate;
    uint8_t tag_bytes = 0;
};

TEST(ViewRecord, CandidatesByLinkTagsAndHeader) {
    const view_case cases[] = {
        {"ethernet unicast", link_type::ethernet, cat(ETH_UNICAST, ipv4(60)), 14, 0x0800, true},
        {"ethernet with padding after the packet", link_type::ethernet,
         cat(cat(ETH_UNICAST, ipv4(28)), bytes(18, 0)), 14, 0x0800, true},
        {"ethernet multicast", link_type::ethernet, cat(ETH_MULTICAST, ipv4(60)), 14, 0x0800,
         false},
        {"802.1Q tagged", link_type::ethernet, cat(ETH_VLAN, ipv4(60)), 18, 0x0800, true, 4},
        {"802.1ad and 802.1Q tagged", link_type::ethernet, cat(ETH_QINQ, ipv4(60)), 22, 0x0800,
         true, 8},
        {"three tags: more than are kept", link_type::ethernet, cat(ETH_THREE_TAGS, ipv4(60)), 22,
         0x8100, false, 8},
        {"tag cut short", link_type::ethernet, first_bytes(ETH_VLAN, 16), 14, 0x8100, false},
        {"short ethernet header", link_type::ethernet, bytes(13, 0), 0, 0, false},
        {"version 6", link_type::ethernet, cat(ETH_UNICAST, ipv4(60, 0x65)), 14, 0x0800, false},
        {"total length 19", link_type::ethernet, cat(ETH_UNICAST, ipv4(19)), 14, 0x0800, false},
        {"total length 1500", link_type::raw_ipv4, ipv4(1500), 0, 0x0800, true},
        {"total length 1501", link_type::raw_ipv4, ipv4(1501), 0, 0x0800, false},
        {"packet cut by the snap length", link_type::raw_ipv4, first_bytes(ipv4(100), 99), 0,
         0x0800, false},
        {"raw IPv6", link_type::raw_ipv4, ipv4(60, 0x60), 0, 0x86dd, false},
        {"cooked v1", link_type::cooked_v1, cat(SLL_IPV4, ipv4(40)), 16, 0x0800, true},
        {"cooked v2", link_type::cooked_v2, cat(SLL2_IPV4, ipv4(40)), 20, 0x0800, true},
        {"cooked v1 of another protocol", link_type::cooked_v1,
         cat(bytes(SLL_IPV4.begin(), SLL_IPV4.end() - 1), cat({0xdd}, ipv4(40))), 16, 0x08dd,
         false},
        {"cooked v2 shorter than its header", link_type::cooked_v2, bytes(19, 8), 0, 0, false},
    };
    for (const auto &c : cases) {
        link_view v = view_record(c.link, c.record);
        EXPECT_EQ(v.payload, c.payload) << c.name;
        EXPECT_EQ(v.ethertype, c.ethertype) << c.name;
        EXPECT_EQ(v.candidate, c.candidate) << c.name;
        EXPECT_EQ(v.tags.size, c.tag_bytes) << c.name;
        EXPECT_EQ(bytes(v.tags.view().begin(), v.tags.view().end()),
                  bytes(c.record.begin() + 12, c.record.begin() + 12 + c.tag_bytes))
            << c.name;
    }
}

TEST(ParseMac, AcceptsSixHexBytesOnly) {
    EXPECT_EQ(parse_mac("02:00:0a:FF:00:01"), (mac_address{2, 0, 0x0a, 0xff, 0, 1}));
    for (const char *bad : {"", "02:00:00:00:00", "02:00:00:00:00:01:03", "02-00-00-00-00-01",
                            "02:00:00:00:00:0g", "02:00:00:00:00:1"})
        EXPECT_FALSE(parse_mac(bad)) << bad;
}

// Every option that takes an address (compress --src/--dst, decompress --host, link --peer)
// goes through parse_mac, so this table is what each of them accepts.
TEST(ParseMac, SpellingsTable) {
    struct spelling {
        const char *text;
        std::optional<mac_address> mac;
    };
    const spelling cases[] = {
        {"02:00:00:00:00:01", mac_address{2, 0, 0, 0, 0, 1}},
        {"ff:ff:ff:ff:ff:ff", mac_address{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"0A:bC:De:f0:12:9F", mac_address{0x0a, 0xbc, 0xde, 0xf0, 0x12, 0x9f}},
        {"2:0:0:0:0:1", std::nullopt},          // one-digit bytes
        {"+2:00:00:00:00:01", std::nullopt},    // a sign, taken by scanf's %x
        {"-1:00:00:00:00:01", std::nullopt},    // which would read ff
        {" 2:00:00:00:00:01", std::nullopt},    // leading space
        {"02:00:00:00:00:01 ", std::nullopt},   // trailing space
        {"0x2:0:00:00:00:01", std::nullopt},    // a 0x prefix
        {"02:00:00:00:00:01\n", std::nullopt},  // a line end
        {"02:00:00:00:0001", std::nullopt},     // a separator missing
        {"02:00:00:00:00:01:", std::nullopt},   // a separator too many
        {"02.00.00.00.00.01", std::nullopt},    // other separators
        {"0200.0000.0001", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_mac(c.text), c.mac) << '"' << c.text << '"';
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

// A pcapng file written block by block, in either byte order.
class pcapng_builder {
  public:
    explicit pcapng_builder(bool big_endian) : big_(big_endian) { section(); }

    void section() {
        bytes body;
        put32(body, 0x1A2B3C4D);
        put16(body, 1);
        put16(body, 0);
        put32(body, 0xffffffff);
        put32(body, 0xffffffff);
        block(0x0A0D0D0A, body);
    }
    // An interface with link type, timestamp resolution (if_tsresol) and name.
    void interface(uint16_t link, uint8_t tsresol, const std::string &name = "",
                   int64_t offset_sec = 0) {
        bytes body;
        put16(body, link);
        put16(body, 0);
        put32(body, 0);
        option(body, 9, {tsresol});
        if (!name.empty()) option(body, 2, bytes(name.begin(), name.end()));
        if (offset_sec != 0) {
            bytes v;
            put32(v, uint32_t(uint64_t(offset_sec) >> (big_ ? 32 : 0)));
            put32(v, uint32_t(uint64_t(offset_sec) >> (big_ ? 0 : 32)));
            option(body, 14, v);
        }
        put32(body, 0);  // end of options
        block(1, body);
    }
    void packet(uint32_t iface, uint64_t ts, const bytes &data, uint32_t orig_len = 0) {
        bytes body;
        put32(body, iface);
        put32(body, uint32_t(ts >> 32));
        put32(body, uint32_t(ts));
        put32(body, uint32_t(data.size()));
        put32(body, orig_len ? orig_len : uint32_t(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        block(6, body);
    }
    void simple_packet(const bytes &data) {
        bytes body;
        put32(body, uint32_t(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        block(3, body);
    }
    void other_block() { block(5, bytes(8, 0)); }  // an interface statistics block

    const bytes &data() const { return out_; }

  private:
    void put16(bytes &b, uint16_t v) {
        uint8_t x[2] = {uint8_t(v >> 8), uint8_t(v)};
        if (!big_) std::swap(x[0], x[1]);
        b.insert(b.end(), x, x + 2);
    }
    void put32(bytes &b, uint32_t v) {
        uint8_t x[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        if (!big_) std::reverse(x, x + 4);
        b.insert(b.end(), x, x + 4);
    }
    void option(bytes &b, uint16_t code, const bytes &value) {
        put16(b, code);
        put16(b, uint16_t(value.size()));
        b.insert(b.end(), value.begin(), value.end());
        b.resize((b.size() + 3) & ~size_t(3), 0);
    }
    void block(uint32_t type, bytes body) {
        body.resize((body.size() + 3) & ~size_t(3), 0);
        put32(out_, type);
        put32(out_, uint32_t(body.size() + 12));
        out_.insert(out_.end(), body.begin(), body.end());
        put32(out_, uint32_t(body.size() + 12));
    }

    bool big_;
    bytes out_;
};

constexpr uint16_t LINKTYPE_ETHERNET = 1, LINKTYPE_RAW = 101, LINKTYPE_SLL2 = 276,
                   LINKTYPE_IEEE802_11 = 105;

struct read_record {
    int64_t ts;
    link_type link;
    bytes data;
    bool operator==(const read_record &) const = default;
};

class CaptureReading : public CaptureFiles {
  protected:
    std::string write(const char *name, const bytes &content) {
        std::ofstream(file(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
        return file(name);
    }
    std::vector<read_record> read_all(const std::string &path, ts_precision want) {
        capture_reader r(path);
        EXPECT_EQ(r.precision(), want);
        std::vector<read_record> out;
        capture_record rec;
        while (r.next(rec))
            out.push_back({rec.ts, rec.link, bytes(rec.bytes.begin(), rec.bytes.end())});
        EXPECT_FALSE(r.cut_short()) << r.cut_short()->reason;
        return out;
    }
    std::string error_of(const std::string &path) {
        try {
            capture_reader r(path);
            capture_record rec;
            while (r.next(rec)) {
            }
        } catch (const capture_error &e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(CaptureReading, PcapngInterfacesOfDifferentLinkTypesInBothByteOrders) {
    const bytes eth = cat(ETH_UNICAST, ipv4(40)), raw = ipv4(30), sll2 = cat(SLL2_IPV4, ipv4(28));
    for (bool big : {false, true}) {
        pcapng_builder b(big);
        b.interface(LINKTYPE_ETHERNET, 6, "eth0");
        b.interface(LINKTYPE_SLL2, 9, "any");
        b.packet(0, 1'700'000'000'000'001, eth);
        b.other_block();
        b.packet(1, 1'700'000'000'000'000'002, sll2);
        b.section();                           // a new section describes its interfaces afresh
        b.interface(LINKTYPE_RAW, 0x80 | 20);  // 2^-20 s
        b.packet(0, (uint64_t(1'700'000'000) << 20) | (1 << 19), raw);
        b.simple_packet(raw);  // no timestamp: the previous record's
        const auto got = read_all(write("multi.pcapng", b.data()), ts_precision::nano);
        const std::vector<read_record> want = {
            {1'700'000'000'000'001'000, link_type::ethernet, eth},
            {1'700'000'000'000'000'002, link_type::cooked_v2, sll2},
            {1'700'000'000'500'000'000, link_type::raw_ipv4, raw},
            {1'700'000'000'500'000'000, link_type::raw_ipv4, raw},
        };
        EXPECT_EQ(got, want) << (big ? "big endian" : "little endian");
    }
}

TEST_F(CaptureReading, PcapBigEndianNanosecond) {
    const bytes frame = cat(ETH_UNICAST, ipv4(40));
    bytes f = {0xa1, 0xb2, 0x3c, 0x4d, 0, 2, 0,    4,    0, 0, 0, 0,
               0,    0,    0,    0,    0, 0, 0xff, 0xff, 0, 0, 0, 1};
    bytes rec = {0x65, 0x53, 0xf1, 0x00,
                 0,    0,    0,    7,
                 0,    0,    0,    uint8_t(frame.size()),
                 0,    0,    0,    uint8_t(frame.size())};
    const auto got = read_all(write("be.pcap", cat(cat(f, rec), frame)), ts_precision::nano);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (read_record{0x6553f100LL * 1'000'000'000 + 7, link_type::ethernet, frame}));
}

TEST_F(CaptureReading, RecordsThatCannotBeCarriedAreErrorsNamingThem) {
    struct error_case {
        const char *name;
        std::function<void(pcapng_builder &)> build;
        const char *message;
    };
    const bytes eth = cat(ETH_UNICAST, ipv4(40));
    const error_case cases[] = {
        {"unsupported interface before any packet",
         [&](pcapng_builder &b) {
             b.interface(LINKTYPE_ETHERNET, 6);
             b.interface(LINKTYPE_IEEE802_11, 6, "wlan0");
             b.packet(0, 1, eth);
         },
         ": interface 1 (wlan0): unsupported link type IEEE802_11 (105)"},
        {"interface name that would work the terminal",
         [&](pcapng_builder &b) { b.interface(LINKTYPE_IEEE802_11, 6, "wl\x1b[2J\nan0"); },
         ": interface 0 (wl\\x1b[2J\\x0aan0): unsupported link type"},
        {"unsupported interface after packets",
         [&](pcapng_builder &b) {
             b.interface(LINKTYPE_ETHERNET, 6);
             b.packet(0, 1, eth);
             b.interface(LINKTYPE_IEEE802_11, 6);
         },
         ": interface 1: unsupported link type"},
        {"packet of an interface not described",
         [&](pcapng_builder &b) {
             b.interface(LINKTYPE_ETHERNET, 6);
             b.packet(0, 1, eth);
             b.packet(3, 1, eth);
         },
         ": record 2: interface 3 is not described"},
        {"timestamp past what pcap holds",
         [&](pcapng_builder &b) {
             b.interface(LINKTYPE_ETHERNET, 0);  // seconds
             b.packet(0, uint64_t(1) << 32, eth);
         },
         ": record 1: timestamp out of range"},
        {"timestamp before 1970 by its offset",
         [&](pcapng_builder &b) {
             b.interface(LINKTYPE_ETHERNET, 6, "", -10);
             b.packet(0, 5'000'000, eth);
         },
         ": record 1: timestamp out of range"},
        {"largest timestamp in nanoseconds",
         [&](pcapng_builder &b) {
             b.interface(LINKTYPE_ETHERNET, 9);
             b.packet(0, ~uint64_t(0), eth);
         },
         ": record 1: timestamp out of range"},
        {"resolution finer than 64 bits can count",
         [&](pcapng_builder &b) { b.interface(LINKTYPE_ETHERNET, 20); },
         ": interface 0: description damaged"},
    };
    for (const auto &c : cases) {
        pcapng_builder b(false);
        c.build(b);
        const std::string path = write("bad.pcapng", b.data());
        const std::string got = error_of(path);
        EXPECT_EQ(got.substr(0, path.size() + std::strlen(c.message)), path + c.message) << c.name;
        EXPECT_EQ(got.find('\n'), std::string::npos) << c.name;
    }
}

TEST_F(CaptureReading, DamagedPcapngStopsAsCutShort) {
    pcapng_builder b(false);
    b.interface(LINKTYPE_ETHERNET, 6);
    b.packet(0, 1, cat(ETH_UNICAST, ipv4(40)));
    bytes data = b.data();
    const size_t good = data.size();
    b.packet(0, 2, cat(ETH_UNICAST, ipv4(40)));
    bytes damaged = b.data();
    damaged[damaged.size() - 1] ^= 1;  // trailing length disagrees
    capture_reader r(write("damaged.pcapng", damaged));
    capture_record rec;
    EXPECT_TRUE(r.next(rec));
    EXPECT_FALSE(r.next(rec));
    ASSERT_TRUE(r.cut_short());
    EXPECT_EQ(r.cut_short()->bytes_dropped, damaged.size() - good);
}

TEST_F(CaptureFiles, OutputThatIsNoRegularFileIsWrittenInPlace) {
    const std::string fifo = file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const bytes frame = cat(ETH_UNICAST, ipv4(40));
    {
        capture_writer w(fifo, ts_precision::micro);
        w.write(0, frame);
        w.commit();
    }
    uint8_t got[256];
    EXPECT_EQ(read(reader, got, sizeof got), ssize_t(24 + 16 + frame.size()));
    close(reader);
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(CaptureFiles, ASymlinkHasItsTargetReplaced) {
    std::filesystem::create_directories(dir_ / "real");
    { std::ofstream(file("real/out.pcap")) << "old"; }
    std::filesystem::create_symlink("real/out.pcap", dir_ / "link.pcap");
    {
        capture_writer w(file("link.pcap"), ts_precision::micro);
        w.write(0, cat(ETH_UNICAST, ipv4(40)));
        w.commit();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.pcap"));
    EXPECT_EQ(std::filesystem::file_size(file("real/out.pcap")), 24u + 16u + 54u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "real"), {}), 1);
}

}  // namespace

namespace {

size_t entries(const std::filesystem::path &dir) {
    return size_t(std::distance(std::filesystem::directory_iterator(dir), {}));
}

std::string text_of(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CaptureFiles, AReplacedFileKeepsItsModeAndOwner) {
    // As root, an output of another user's stays theirs; otherwise only the mode can be seen.
    const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
    const gid_t group = geteuid() == 0 ? 65534 : getegid();
    std::filesystem::create_directories(dir_ / "real");
    std::filesystem::create_symlink("real/out.pcap", dir_ / "link.pcap");
    for (const char *name : {"real/out.pcap", "link.pcap"}) {
        { std::ofstream(file("real/out.pcap")) << "old"; }
        ASSERT_EQ(chmod(file("real/out.pcap").c_str(), 0640), 0);
        ASSERT_EQ(chown(file("real/out.pcap").c_str(), owner, group), 0);
        {
            capture_writer w(file(name), ts_precision::micro);
            w.write(0, cat(ETH_UNICAST, ipv4(40)));
            w.commit();
        }
        struct stat st;
        ASSERT_EQ(stat(file("real/out.pcap").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 24 + 16 + 54) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(st.st_uid, owner) << name;
        EXPECT_EQ(st.st_gid, group) << name;
    }
}

TEST_F(CaptureFiles, AFolderMovedWhileWritingKeepsNoTemporary) {
    for (bool commit : {true, false}) {
        std::filesystem::create_directories(dir_ / "out");
        { std::ofstream(file("out/old.pcap")) << "old"; }
        {
            capture_writer w(file("out/old.pcap"), ts_precision::micro);
            w.write(0, cat(ETH_UNICAST, ipv4(40)));
            std::filesystem::rename(dir_ / "out", dir_ / "moved");
            if (commit) {
                EXPECT_THROW(w.commit(), capture_error);
            }
        }
        EXPECT_EQ(entries(dir_ / "moved"), 1u) << "commit " << commit;
        EXPECT_EQ(text_of(file("moved/old.pcap")), "old") << "commit " << commit;
        std::filesystem::remove_all(dir_ / "moved");
    }
}

TEST_F(CaptureFiles, ALinkToAMissingFileIsRefusedAndLeftAlone) {
    std::filesystem::create_symlink("missing.pcap", dir_ / "link.pcap");
    EXPECT_THROW(capture_writer(file("link.pcap"), ts_precision::micro), capture_error);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.pcap"));
    EXPECT_EQ(entries(dir_), 1u);
}

TEST_F(CaptureFiles, ALinkInAStickyFolderIsFollowedOnlyAsTheKernelAllows) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
    if (text_of("/proc/sys/fs/protected_symlinks") != "1\n")
        GTEST_SKIP() << "fs.protected_symlinks is off on this machine";
    // Another user's link in a folder every user may write, as /tmp: the kernel follows it
    // for nobody but its owner.
    std::filesystem::create_directories(dir_ / "shared");
    ASSERT_EQ(chmod((dir_ / "shared").c_str(), 01777), 0);
    { std::ofstream(file("victim")) << "precious"; }
    std::filesystem::create_symlink(file("victim"), dir_ / "shared/out.pcap");
    ASSERT_EQ(lchown(file("shared/out.pcap").c_str(), 65534, 65534), 0);
    try {
        capture_writer w(file("shared/out.pcap"), ts_precision::micro);
        w.write(0, cat(ETH_UNICAST, ipv4(40)));
        w.commit();
        ADD_FAILURE() << "another user's link was followed";
    } catch (const capture_error &e) {
        EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
    }
    EXPECT_EQ(text_of(file("victim")), "precious");
}

}  // namespace

// pcapng timestamps in any resolution and offset, to microseconds and nanoseconds: the extreme
// resolutions need the product of the fraction and the ticks beyond 64 bits, and the offset may
// take the seconds out of what a pcap record holds in either direction.
TEST(PcapngTimestamps, ToTicksAtExtremeResolutionsAndOffsets) {
    constexpr uint64_t P63 = uint64_t(1) << 63, P62 = uint64_t(1) << 62;
    constexpr uint64_t E19 = 10'000'000'000'000'000'000u;
    constexpr int64_t US = 1'000'000, NS = 1'000'000'000;
    struct row {
        uint64_t ts, units;
        int64_t offset_sec, per_sec;
        std::optional<int64_t> want;
    };
    const row rows[] = {
        {1'500'000, 1'000'000, 0, NS, 1'500'000'000},
        {1'500'000'123, NS, 0, US, 1'500'000},   // finer than the output: truncated
        {P63 + P62, P63, 0, NS, 1'500'000'000},  // 2^-63 s: the fraction times 10^9 > 2^64
        {P63 - 1, P63, 0, NS, 999'999'999},
        {UINT64_MAX, E19, 0, NS, 1'844'674'407},  // 10^-19 s
        {UINT64_MAX, E19, 0, US, 1'844'674},
        {7'000'000, US, -5, US, 2'000'000},
        {3'000'000, US, -5, US, std::nullopt},  // before the epoch
        {3'000'000, US, INT64_MIN, US, std::nullopt},
        {3'000'000, US, INT64_MAX, US, std::nullopt},
        {0, 1, int64_t(UINT32_MAX), NS, int64_t(UINT32_MAX) * NS},
        {1, 1, int64_t(UINT32_MAX), NS, std::nullopt},  // past 2^32 - 1 s
        {UINT64_MAX, 1, INT64_MIN, US, std::nullopt},
        {uint64_t(UINT32_MAX) + 5, 1, -5, US, int64_t(UINT32_MAX) * US},  // brought back in
    };
    for (const row &r : rows) {
        pcapng::interface_desc iface{};
        iface.units_per_sec = r.units;
        iface.offset_sec = r.offset_sec;
        EXPECT_EQ(pcapng::to_ticks(r.ts, iface, r.per_sec), r.want)
            << r.ts << " units " << r.units << " offset " << r.offset_sec << " per " << r.per_sec;
    }
}
