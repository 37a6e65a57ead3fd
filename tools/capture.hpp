// SPDX-License-Identifier: BSD-3-Clause
// Capture files: reading pcap and pcapng record by record, what a record's link layer holds,
// and writing pcap in place or by an atomic replacement.
//
// Timestamps are counted in ticks of the capture's own precision (microseconds or nanoseconds)
// and written back in the same precision, so a capture keeps the resolution it came with.
// Errors are thrown as capture_error, whose text already names the file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/mac_address.hpp"
#include "tools/common/printable.hpp"
#include "tools/pcapng.hpp"

// Its text is printable as it is: file names and names read from the file are escaped.
struct capture_error : std::runtime_error {
    explicit capture_error(const std::string &what) : std::runtime_error(printable(what)) {}
};

enum class ts_precision { micro, nano };

// Ticks per microsecond: how a window given in microseconds is compared in this precision.
constexpr int64_t ticks_per_us(ts_precision p) {
    return p == ts_precision::nano ? 1000 : 1;
}
constexpr int64_t ticks_per_sec(ts_precision p) {
    return p == ts_precision::nano ? 1'000'000'000 : 1'000'000;
}

// The link layers a capture may be in. raw_ip: the record is an IP packet (IPv4 or IPv6);
// cooked: Linux "any" device headers, v1 with the protocol in bytes 14-15, v2 in bytes 0-1.
enum class link_type { ethernet, raw_ipv4, cooked_v1, cooked_v2 };

constexpr uint16_t ETH_TYPE_IPV4 = 0x0800;
constexpr uint16_t ETH_TYPE_IPV6 = 0x86DD;
constexpr uint32_t ETHERNET_HEADER = 14;

// The 802.1Q / 802.1ad tags of an Ethernet frame, between its source address and its type:
// each tag a 2-byte tag protocol (0x8100, 0x88A8 or 0x9100) and 2 bytes of VLAN.
struct vlan_tags {
    static constexpr size_t MAX = 2;  // QinQ
    std::array<uint8_t, 4 * MAX> bytes{};
    uint8_t size = 0;  // bytes used, 4 per tag
    std::span<const uint8_t> view() const { return {bytes.data(), size}; }
    bool operator==(const vlan_tags &) const = default;
};

// What a record's link layer holds. For Ethernet the addresses and tags; for the other links
// none. `payload` is where the network-layer packet starts and `ethertype` its type: for raw
// IP 0x0800 or 0x86DD by the version, for cooked the header's protocol.
struct link_view {
    uint32_t payload = 0;
    uint16_t ethertype = 0;
    bool has_addresses = false;
    mac_address dst{}, src{};
    vlan_tags tags;
    // Set when the payload is an IP packet that can be aggregated, for Ethernet to a unicast
    // destination: IPv4 with a total length of 20 to 1500 that the captured bytes hold, or
    // IPv6 (not a jumbogram) whose length the captured bytes hold.
    bool candidate = false;
};

link_view view_record(link_type link, std::span<const uint8_t> bytes);

// An Ethernet frame's tags and the offset of its Ethernet type; nullopt when the frame is too
// short or has more tags than vlan_tags holds.
struct ethernet_layout {
    vlan_tags tags;
    uint32_t type_at;  // 12 untagged
};
std::optional<ethernet_layout> ethernet_tags(std::span<const uint8_t> frame);
// The frame as the receive module takes it: without its tags (the addresses, then the Ethernet
// type and what follows), copied into scratch when it has tags, else the frame itself.
std::span<const uint8_t> without_tags(std::span<const uint8_t> frame, const ethernet_layout &layout,
                                      std::vector<uint8_t> &scratch);

struct capture_record {
    int64_t ts;  // ticks since the epoch, in the capture's precision
    uint32_t orig_len;
    std::span<const uint8_t> bytes;  // the captured bytes; valid until the next read
    link_type link = link_type::ethernet;
};

// Reads a pcap or pcapng capture ("-" for standard input) record by record; memory does not
// grow with the capture. Every interface of a pcapng file is read, each record by its own
// interface's link type. A capture cut short (or damaged past its header) is not an error:
// next() returns false there and cut_short() tells how much was dropped. A record that cannot
// be carried (an interface of a link type not supported, a timestamp out of range) is one,
// thrown as capture_error naming it.
class capture_reader {
  public:
    explicit capture_reader(const std::string &path);
    // Reads from an open stream (not closed here); `name` stands for the file in messages.
    capture_reader(FILE *stream, const std::string &name);
    ~capture_reader();
    capture_reader(const capture_reader &) = delete;
    capture_reader &operator=(const capture_reader &) = delete;

    // The next record, or false at the end of the capture.
    bool next(capture_record &record);

    const std::string &path() const { return path_; }
    // The link type of the record read last (before the first, of the first interface).
    link_type link() const { return link_; }
    ts_precision precision() const { return precision_; }
    uint64_t bytes_read() const;
    std::optional<uint64_t> file_size() const { return file_size_; }
    uint64_t records() const { return records_; }

    // Set once next() stopped before the end: what was wrong and how many bytes were left.
    struct damage {
        std::string reason;
        uint64_t bytes_dropped;
    };
    const std::optional<damage> &cut_short() const { return cut_short_; }

    struct input;  // the file, read in large blocks

  private:
    struct interface {
        link_type link;
        pcapng::interface_desc desc;
    };
    void open();
    void open_pcap();
    void open_pcapng();
    bool next_pcap(capture_record &record);
    bool next_pcapng(capture_record &record);
    bool pcapng_head_is_packet();
    void add_interface(std::span<const uint8_t> block);
    void note_cut_short(const std::string &reason);
    [[noreturn]] void fail_record(const std::string &what) const;

    std::string path_;
    std::unique_ptr<input> in_;
    bool pcapng_ = false;
    bool big_endian_ = false;
    uint32_t pcap_record_header_ = 16;
    link_type link_ = link_type::ethernet;
    ts_precision precision_ = ts_precision::micro;
    std::optional<uint64_t> file_size_;
    uint64_t records_ = 0;
    std::optional<damage> cut_short_;
    std::vector<interface> interfaces_;  // pcapng: those of the current section
    int64_t last_ts_ = 0;                // for simple packet blocks, which have no timestamp
};

// Writes a pcap capture of link type Ethernet ("-" for standard output). A regular file is
// written as a temporary file beside it (unnamed where the file system allows) and renamed
// over it by commit(), with the old file's owner, group and mode; without commit() (an error
// on the way), or when the folder has moved meanwhile, the temporary file is removed and an
// existing file of that name is left untouched. A symbolic link's target, as the kernel
// follows the link, is replaced the same way (a link to no file is refused); a device or FIFO
// is written in place. Timestamps before 1970 or past what pcap holds (2^32 s) are written as its
// bounds.
class capture_writer {
  public:
    capture_writer(const std::string &path, ts_precision precision);
    ~capture_writer();
    capture_writer(const capture_writer &) = delete;
    capture_writer &operator=(const capture_writer &) = delete;

    // Writes one frame: `head` then `body` as captured bytes, original length orig_len.
    void write(int64_t ts, std::span<const uint8_t> head, std::span<const uint8_t> body,
               uint32_t orig_len);
    void write(int64_t ts, std::span<const uint8_t> frame, uint32_t orig_len) {
        write(ts, frame, {}, orig_len);
    }
    void write(int64_t ts, std::span<const uint8_t> frame) {
        write(ts, frame, {}, uint32_t(frame.size()));
    }
    void commit();

  private:
    std::string path_;       // as given, for messages
    std::string folder_;     // where the file renamed onto lies, as named when the run began
    std::string name_;       // its name there
    int folder_fd_ = -1;     // that folder; -1 when written in place
    std::string temp_name_;  // the temporary file's name in it, while it has one
    int64_t per_sec_;
    FILE *out_ = nullptr;
    std::vector<uint8_t> buffer_;  // bytes not yet handed to out_: buffer_[0, used_)
    size_t used_ = 0;

    void open_output();
    bool name_temporary();
    bool folder_in_place() const;
    // Closes the output and removes the temporary file.
    void discard();
    void append(const void *data, size_t n);
    void flush();
};

// True when the two paths name the same file (both exist and are one inode, or are spelt the
// same); "-" is never the same as anything.
bool same_file(const std::string &a, const std::string &b);
