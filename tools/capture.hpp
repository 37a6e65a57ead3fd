// SPDX-License-Identifier: BSD-3-Clause
// Capture files through libpcap: reading pcap and pcapng, link types, writing pcap atomically.
//
// Timestamps are counted in ticks of the capture's own precision (microseconds or nanoseconds)
// and written back in the same precision, so a capture keeps the resolution it came with.
// Errors are thrown as capture_error, whose text already names the file.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

struct capture_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class ts_precision { micro, nano };

// Ticks per microsecond: how a window given in microseconds is compared in this precision.
constexpr int64_t ticks_per_us(ts_precision p) {
    return p == ts_precision::nano ? 1000 : 1;
}

// The link layers a capture may be in, and how each one carries an IPv4 packet.
enum class link_type { ethernet, raw_ipv4, cooked_v1, cooked_v2 };

using mac_address = std::array<uint8_t, 6>;

// Parses "02:00:00:00:00:01"; nullopt when the text is not six hex bytes.
std::optional<mac_address> parse_mac(const std::string &text);

struct capture_record {
    int64_t ts;  // ticks since the epoch, in the capture's precision
    uint32_t orig_len;
    std::span<const uint8_t> bytes;  // the captured bytes; valid until the next read
};

// Where a record's IPv4 packet lies, when it is a candidate for aggregation.
struct ipv4_location {
    uint32_t offset;                 // first byte of the IPv4 header
    std::optional<mac_address> dst;  // the link's addresses, when the link has them
    std::optional<mac_address> src;
};

// The record's IPv4 packet when it has one that can be aggregated: Ethernet type 0x0800
// untagged to a unicast destination, raw IPv4, or cooked with protocol IPv4; version 4 and a
// total length of 20 to 1500 that the captured bytes after the link header hold.
std::optional<ipv4_location> locate_ipv4(link_type link, std::span<const uint8_t> bytes);

// Reads a pcap or pcapng capture ("-" for standard input) record by record; memory does not
// grow with the capture. A capture cut short (or damaged past its header) is not an error:
// next() returns false there and cut_short() tells how much was dropped.
class capture_reader {
  public:
    explicit capture_reader(const std::string &path);
    ~capture_reader();
    capture_reader(const capture_reader &) = delete;
    capture_reader &operator=(const capture_reader &) = delete;

    // The next record, or false at the end of the capture.
    bool next(capture_record &record);

    const std::string &path() const { return path_; }
    link_type link() const { return link_; }
    ts_precision precision() const { return precision_; }
    uint64_t bytes_read() const;
    std::optional<uint64_t> file_size() const { return file_size_; }

    // Set once next() stopped before the end: what libpcap said and how many bytes were left.
    struct damage {
        std::string reason;
        uint64_t bytes_dropped;
    };
    const std::optional<damage> &cut_short() const { return cut_short_; }

    struct input;  // the byte stream libpcap reads through (counts bytes, replays a peek)

  private:
    void note_cut_short(const char *reason);

    std::string path_;
    std::unique_ptr<input> in_;
    pcap_t *pcap_ = nullptr;
    link_type link_ = link_type::ethernet;
    ts_precision precision_ = ts_precision::micro;
    std::optional<uint64_t> file_size_;
    uint64_t good_end_ = 0;  // stream offset just past the last complete record
    std::optional<damage> cut_short_;
};

// Writes a pcap capture of link type Ethernet ("-" for standard output). A file is written
// under a temporary name beside it and renamed by commit(); without commit() (an error on the
// way) the temporary file is removed and an existing file of that name is left untouched.
class capture_writer {
  public:
    capture_writer(const std::string &path, ts_precision precision);
    ~capture_writer();
    capture_writer(const capture_writer &) = delete;
    capture_writer &operator=(const capture_writer &) = delete;

    // Writes one frame: captured bytes as given, original length orig_len.
    void write(int64_t ts, std::span<const uint8_t> frame, uint32_t orig_len);
    void write(int64_t ts, std::span<const uint8_t> frame) {
        write(ts, frame, uint32_t(frame.size()));
    }
    void commit();

  private:
    std::string path_;
    std::string temp_path_;  // empty for standard output
    ts_precision precision_;
    pcap_t *dead_ = nullptr;
    pcap_dumper_t *dumper_ = nullptr;
};

// True when the two paths name the same file (both exist and are one inode, or are spelt the
// same); "-" is never the same as anything.
bool same_file(const std::string &a, const std::string &b);
