// SPDX-License-Identifier: BSD-3-Clause
#include "tools/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "codec/ip_frame.hpp"

namespace {

// Reads pcap and pcapng captures record by record, finds the IPv4 packet inside a link-layer
// frame, and writes Ethernet captures in pcap format. The reader's constructor picks the format
// from the first four bytes, and next() then hands out records that point into one input buffer,
// so a record holds until the following call. Damage in the file ends the reading through
// note_cut_short() and keeps the records before it, while an unusable file or record throws
// capture_error. The writer gathers output in memory and, for a regular file, writes a temporary
// one that replaces the target in commit(); without commit() the target stays as it was.
constexpr uint32_t SLL_HEADER = 16;   // Linux cooked v1: protocol in bytes 14-15
constexpr uint32_t SLL2_HEADER = 20;  // Linux cooked v2: protocol in bytes 0-1
constexpr uint32_t IPV4_MIN = 20;
constexpr uint32_t IPV4_MAX = 1500;
// The types that announce a VLAN tag: 802.1Q, 802.1ad, and the value older stacked-tag equipment
// used.
constexpr uint16_t TPID_8021Q = 0x8100, TPID_8021AD = 0x88A8, TPID_QINQ_OLD = 0x9100;

// pcap: a 24-byte file header whose magic gives byte order and precision, then records of a
// 16-byte header (seconds, fraction, captured length, original length) and the bytes. The
// "modified" format of some old Linux tools adds 8 bytes to each record header.
constexpr uint32_t PCAP_MAGIC_MICRO = 0xA1B2C3D4;
constexpr uint32_t PCAP_MAGIC_NANO = 0xA1B23C4D;
constexpr uint32_t PCAP_MAGIC_MODIFIED = 0xA1B2CD34;
constexpr size_t PCAP_FILE_HEADER = 24;
constexpr uint32_t PCAP_RECORD_HEADER = 16;
constexpr uint32_t PCAP_MODIFIED_RECORD_HEADER = 24;
constexpr uint16_t FILE_VERSION_MAJOR = 2, FILE_VERSION_MINOR = 4;
// libpcap refuses longer records, so none is written and a longer one read is taken as damage
// (pcap) or cut to this length (pcapng, where the block bounds it).
constexpr uint32_t MAX_CAPLEN = 262144;
constexpr uint32_t LINKTYPE_ETHERNET = 1;
constexpr size_t READ_CHUNK = 1 << 20;
constexpr size_t WRITE_BUFFER = 1 << 20;
constexpr int TEMP_NAME_ATTEMPTS = 100;

// Call it before anything else can change errno, cleanup calls included.
std::string errno_text() {
    return std::strerror(errno);
}

bool is_tpid(uint16_t type) {
    return type == TPID_8021Q || type == TPID_8021AD || type == TPID_QINQ_OLD;
}

// Tells whether a whole IPv4 packet of 20 to 1500 bytes starts at the offset. Bytes after the
// packet are allowed, as short Ethernet frames are padded: with 46 bytes left, a total length of
// 30 passes and 47 fails. The first size test has to come before the subtraction, which is
// unsigned and would wrap.
bool ipv4_fits(std::span<const uint8_t> bytes, uint32_t offset) {
    if (bytes.size() < offset || bytes.size() - offset < IPV4_MIN) return false;
    const uint8_t *ip = bytes.data() + offset;
    if ((ip[0] >> 4) != 4) return false;
    uint32_t total = load_be16(ip + 2);
    return total >= IPV4_MIN && total <= IPV4_MAX && total <= bytes.size() - offset;
}

// An IPv6 packet whose length the captured bytes hold (a jumbogram never is one).
bool ipv6_fits(std::span<const uint8_t> bytes, uint32_t offset) {
    if (bytes.size() <= offset || (bytes[offset] >> 4) != 6) return false;
    uint32_t len = 0;
    return get_ip_packet_len(bytes.data() + offset, uint32_t(bytes.size() - offset), &len) ==
           ip_len_status::ok;
}

bool ip_fits(uint16_t ethertype, std::span<const uint8_t> bytes, uint32_t offset) {
    return ethertype == ETH_TYPE_IPV4   ? ipv4_fits(bytes, offset)
           : ethertype == ETH_TYPE_IPV6 ? ipv6_fits(bytes, offset)
                                        : false;
}

mac_address mac_at(const uint8_t *p) {
    mac_address m;
    std::memcpy(m.data(), p, m.size());
    return m;
}

// Several numbers mean raw IP because the value differs between systems. An unknown type gives
// nullopt, which both callers turn into an error naming the type.
std::optional<link_type> link_type_of(uint32_t linktype) {
    switch (linktype) {
        case LINKTYPE_ETHERNET:
            return link_type::ethernet;
        case 101:  // LINKTYPE_RAW
        case 228:  // LINKTYPE_IPV4
        case 12:   // DLT_RAW as some systems write it
        case 14:
            return link_type::raw_ipv4;
        case 113:  // LINKTYPE_LINUX_SLL
            return link_type::cooked_v1;
        case 276:  // LINKTYPE_LINUX_SLL2
            return link_type::cooked_v2;
        default:
            return std::nullopt;
    }
}

// The names tcpdump gives the link types a capture is most likely to hold, for the line that
// refuses one; the types the reader takes are among them.
const char *link_type_name(uint32_t linktype) {
    struct named {
        uint32_t type;
        const char *name;
    };
    static constexpr named NAMES[] = {
        {0, "NULL"},
        {LINKTYPE_ETHERNET, "EN10MB"},
        {6, "IEEE802"},
        {9, "PPP"},
        {10, "FDDI"},
        {12, "RAW"},
        {14, "RAW"},
        {50, "PPP_SERIAL"},
        {51, "PPP_ETHER"},
        {101, "RAW"},
        {104, "C_HDLC"},
        {105, "IEEE802_11"},
        {108, "LOOP"},
        {113, "LINUX_SLL"},
        {119, "PRISM_HEADER"},
        {127, "IEEE802_11_RADIO"},
        {163, "IEEE802_11_RADIO_AVS"},
        {189, "USB_LINUX"},
        {192, "PPI"},
        {195, "IEEE802_15_4"},
        {220, "USB_LINUX_MMAPPED"},
        {228, "IPV4"},
        {229, "IPV6"},
        {239, "NFLOG"},
        {253, "NETLINK"},
        {276, "LINUX_SLL2"},
    };
    for (const named &n : NAMES)
        if (n.type == linktype) return n.name;
    return nullptr;
}

std::string unsupported_link_text(uint32_t linktype) {
    const char *name = link_type_name(linktype);
    return "unsupported link type " + std::string(name ? name : "?") + " (" +
           std::to_string(linktype) + "); Ethernet, raw IP and Linux cooked captures are supported";
}

}  // namespace

std::optional<ethernet_layout> ethernet_tags(std::span<const uint8_t> frame) {
    if (frame.size() < ETHERNET_HEADER) return std::nullopt;
    // The type field starts after the two 6-byte addresses; each tag found moves it on by 4.
    ethernet_layout l{{}, 12};
    // A tag is taken if the 4 bytes and the 2-byte type after them are present, so the type at
    // type_at can be read without another check. In an 18-byte frame one tag fits: 18 - 12 = 6,
    // and the type is then at 16. Tags beyond the room in the array stay in the frame, and type_at
    // points at the first of them.
    while (is_tpid(load_be16(frame.data() + l.type_at)) && l.tags.size < l.tags.bytes.size() &&
           frame.size() - l.type_at >= 4 + 2) {
        std::memcpy(l.tags.bytes.data() + l.tags.size, frame.data() + l.type_at, 4);
        l.tags.size = uint8_t(l.tags.size + 4);
        l.type_at += 4;
    }
    return l;
}

std::span<const uint8_t> without_tags(std::span<const uint8_t> frame, const ethernet_layout &layout,
                                      std::vector<uint8_t> &scratch) {
    // An untagged frame is returned as it is, without a copy. Otherwise the result lies in scratch
    // and holds until the caller changes scratch again; the frame itself must not lie in scratch.
    if (layout.tags.size == 0) return frame;
    scratch.assign(frame.begin(), frame.begin() + 12);
    scratch.insert(scratch.end(), frame.begin() + layout.type_at, frame.end());
    return scratch;
}

link_view view_record(link_type link, std::span<const uint8_t> bytes) {
    link_view v;
    switch (link) {
        case link_type::ethernet: {
            auto layout = ethernet_tags(bytes);
            if (!layout) return v;
            v.has_addresses = true;
            v.dst = mac_at(bytes.data());
            v.src = mac_at(bytes.data() + 6);
            v.tags = layout->tags;
            v.ethertype = load_be16(bytes.data() + layout->type_at);
            v.payload = layout->type_at + 2;
            v.candidate = (v.dst[0] & 0x01) == 0 && ip_fits(v.ethertype, bytes, v.payload);
            return v;
        }
        case link_type::raw_ipv4:
            v.ethertype = !bytes.empty() && bytes[0] >> 4 == 6 ? ETH_TYPE_IPV6 : ETH_TYPE_IPV4;
            v.candidate = ip_fits(v.ethertype, bytes, 0);
            return v;
        case link_type::cooked_v1:
        case link_type::cooked_v2: {
            const bool v1 = link == link_type::cooked_v1;
            const uint32_t header = v1 ? SLL_HEADER : SLL2_HEADER;
            if (bytes.size() < header) return v;  // too short to say: carried whole, type 0
            v.ethertype = load_be16(bytes.data() + (v1 ? 14 : 0));
            v.payload = header;
            v.candidate = ip_fits(v.ethertype, bytes, header);
            return v;
        }
    }
    return v;
}

// --- Reading -------------------------------------------------------------------------------

// The file read in large blocks; a record is handed out where it lies in the buffer.
struct capture_reader::input {
    FILE *file = nullptr;
    // False for standard input and for streams passed in, which stay open when the reader goes
    // away.
    bool owns_file = false;
    std::vector<uint8_t> buf;
    size_t pos = 0, end = 0;  // unread bytes: buf[pos, end)
    uint64_t base = 0;        // stream offset of buf[0]

    ~input() {
        if (owns_file && file != nullptr) std::fclose(file);
    }

    // At least n bytes from the current position, or null when the stream ends first.
    const uint8_t *peek(size_t n) {
        // The pointer returned holds until the next peek() or drain(), since both may move or
        // overwrite the buffer. consume() leaves the bytes in place.
        if (end - pos >= n) return buf.data() + pos;
        // Moves the unread bytes to the front to make room. With pos 100 and end 130, 30 bytes
        // move and base grows by 100, so offset() and count() give the same values as before.
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            end -= pos;
            base += pos;
            pos = 0;
        }
        // A record or block larger than the usual chunk makes the buffer grow, so callers check a
        // claimed length before they ask for it.
        if (buf.size() < std::max(n, READ_CHUNK)) buf.resize(std::max(n, READ_CHUNK));
        // A pipe may deliver less than asked for, hence the loop. A result of 0 means the end or
        // an error, which callers tell apart with ferror().
        while (end < n) {
            size_t got = std::fread(buf.data() + end, 1, buf.size() - end, file);
            if (got == 0) break;
            end += got;
        }
        // On null the bytes that did arrive stay unread in the buffer. count() is then greater
        // than offset(), which is how callers tell a cut header from a clean end.
        return end >= n ? buf.data() : nullptr;
    }
    // The bytes must have been peeked first; nothing here checks n against end.
    void consume(size_t n) { pos += n; }
    uint64_t offset() const { return base + pos; }
    uint64_t count() const { return base + end; }
    bool at_end() { return peek(1) == nullptr; }

    // Reads the rest of the stream, counting it.
    void drain() {
        // Everything buffered counts as read and is given up, so offset() moves to the end of the
        // stream. A caller that needs the old position has to take it first.
        base += end;
        pos = end = 0;
        // With an empty buffer fread() would be asked for 0 bytes and return 0, as if the stream
        // had ended.
        if (buf.empty()) buf.resize(READ_CHUNK);
        while (size_t got = std::fread(buf.data(), 1, buf.size(), file)) base += got;
    }
};

capture_reader::capture_reader(const std::string &path) : path_(path), in_(new input) {
    if (path == "-") {
        in_->file = stdin;
    } else {
        in_->file = std::fopen(path.c_str(), "rb");
        if (in_->file == nullptr) throw capture_error(path + ": " + errno_text());
        in_->owns_file = true;
        struct stat st;
        if (fstat(fileno(in_->file), &st) != 0) throw capture_error(path + ": " + errno_text());
        if (S_ISDIR(st.st_mode)) throw capture_error(path + ": is a directory");
        // Known for regular files alone. It lets note_cut_short() work out the dropped bytes
        // without reading the rest.
        if (S_ISREG(st.st_mode)) file_size_ = uint64_t(st.st_size);
    }
    // Reads go straight into our buffer.
    std::setvbuf(in_->file, nullptr, _IONBF, 0);
    // Comes last because setvbuf() has to precede the first read, and open() reads.
    open();
}

capture_reader::capture_reader(FILE *stream, const std::string &name)
    : path_(name), in_(new input) {
    // The caller keeps the stream and closes it. No file size is known here, so damage is measured
    // by reading to the end.
    in_->file = stream;
    open();
}

capture_reader::~capture_reader() = default;

uint64_t capture_reader::bytes_read() const {
    // Includes bytes that are buffered but not yet handed out, so it runs ahead of the records
    // returned.
    return in_->count();
}

void capture_reader::open() {
    // Nothing is consumed here, so the function for the format sees its header from the first
    // byte.
    const uint8_t *h = in_->peek(4);
    // Tested before the null check, otherwise a read error would be reported as a file that is too
    // short.
    if (std::ferror(in_->file)) throw capture_error(path_ + ": read error: " + errno_text());
    if (h == nullptr) throw capture_error(path_ + ": not a capture file (shorter than a header)");
    // The file may come from a machine of either byte order, so the pcap magics are compared both
    // ways. The pcapng block type reads the same in both, so one comparison is enough.
    const uint32_t le = pcapng::load32(h, false), be = pcapng::load32(h, true);
    if (le == pcapng::SECTION_HEADER) return open_pcapng();
    for (uint32_t magic : {PCAP_MAGIC_MICRO, PCAP_MAGIC_NANO, PCAP_MAGIC_MODIFIED})
        if (le == magic || be == magic) return open_pcap();
    throw capture_error(path_ + ": not a capture file (unknown file format)");
}

void capture_reader::open_pcap() {
    const uint8_t *h = in_->peek(PCAP_FILE_HEADER);
    if (h == nullptr) throw capture_error(path_ + ": not a capture file (truncated header)");
    const uint32_t le = pcapng::load32(h, false);
    // open() has found that one of the two orders matches, so if little-endian does not, the file
    // is big-endian.
    big_endian_ = le != PCAP_MAGIC_MICRO && le != PCAP_MAGIC_NANO && le != PCAP_MAGIC_MODIFIED;
    const uint32_t magic = pcapng::load32(h, big_endian_);
    precision_ = magic == PCAP_MAGIC_NANO ? ts_precision::nano : ts_precision::micro;
    pcap_record_header_ =
        magic == PCAP_MAGIC_MODIFIED ? PCAP_MODIFIED_RECORD_HEADER : PCAP_RECORD_HEADER;
    const uint16_t major = pcapng::load16(h + 4, big_endian_);
    if (major != FILE_VERSION_MAJOR)
        throw capture_error(path_ + ": not a capture file (pcap version " + std::to_string(major) +
                            ")");
    // The link type is the low 16 bits; higher ones may say whether frames end in an FCS.
    const uint32_t linktype = pcapng::load32(h + 20, big_endian_) & 0xFFFF;
    auto link = link_type_of(linktype);
    if (!link) throw capture_error(path_ + ": " + unsupported_link_text(linktype));
    link_ = *link;
    in_->consume(PCAP_FILE_HEADER);
}

void capture_reader::open_pcapng() {
    const uint8_t *h = in_->peek(12);
    // The byte order as a plain bool, set on every path: read out of an optional joined from
    // two branches, it is a "may be used uninitialized" to g++ -Os.
    bool big = false;
    const std::optional<bool> order = h ? pcapng::section_big_endian({h, 12}) : std::nullopt;
    if (order.has_value())
        big = *order;
    else
        throw capture_error(path_ + ": not a capture file (pcapng without a byte order)");
    uint32_t len = pcapng::load32(h + 4, big);
    if (len < 28 || len % 4 != 0 || len > pcapng::BLOCK_MAX)
        throw capture_error(path_ + ": not a capture file (pcapng section header of length " +
                            std::to_string(len) + ")");
    pcapng_ = true;
    big_endian_ = big;
    // The interfaces described before the first packet are checked here, before any output.
    pcapng_head_is_packet();
    bool finer = std::any_of(interfaces_.begin(), interfaces_.end(),
                             [](const interface &i) { return i.desc.units_per_sec > 1'000'000; });
    precision_ = finer ? ts_precision::nano : ts_precision::micro;
    if (!interfaces_.empty()) link_ = interfaces_.front().link;
}

bool capture_reader::next(capture_record &record) {
    // Once damage is noted no more records come, however often next() is called.
    if (cut_short_) return false;
    return pcapng_ ? next_pcapng(record) : next_pcap(record);
}

bool capture_reader::next_pcap(capture_record &record) {
    const uint32_t hlen = pcap_record_header_;
    const uint8_t *h = in_->peek(hlen);
    if (h == nullptr) {
        if (std::ferror(in_->file)) throw capture_error(path_ + ": read error: " + errno_text());
        // Leftover bytes mean a header was begun and cut; none mean the file ended cleanly between
        // records.
        if (in_->count() != in_->offset()) note_cut_short("file ends inside a record header");
        return false;
    }
    const uint32_t sec = pcapng::load32(h, big_endian_), frac = pcapng::load32(h + 4, big_endian_);
    const uint32_t caplen = pcapng::load32(h + 8, big_endian_);
    const uint32_t len = pcapng::load32(h + 12, big_endian_);
    // Tested before the bytes are requested, so a damaged length cannot make the buffer grow to
    // gigabytes.
    if (caplen > MAX_CAPLEN) {
        note_cut_short("record " + std::to_string(records_ + 1) + " claims " +
                       std::to_string(caplen) + " bytes");
        return false;
    }
    // Asks for header and data together, so that they lie side by side. This may move the buffer,
    // after which h must not be used; the header fields were copied out above.
    const uint8_t *r = in_->peek(hlen + caplen);
    if (r == nullptr) {
        if (std::ferror(in_->file)) throw capture_error(path_ + ": read error: " + errno_text());
        note_cut_short("file ends inside record " + std::to_string(records_ + 1));
        return false;
    }
    ++records_;
    const int64_t per_sec = ticks_per_sec(precision_);
    const int64_t ts = int64_t(sec) * per_sec + int64_t(frac);
    // The seconds fit in 32 bits by themselves, so this catches a fraction of a second or more
    // that carries the sum past the limit. Smaller excess is carried over: in microseconds, second
    // 1 with fraction 1500000 becomes 2500000.
    if (ts / per_sec > int64_t(UINT32_MAX)) fail_record("timestamp out of range");
    record = capture_record{ts, len, {r + hlen, caplen}, link_};
    // Moves the position alone, so the data in the record stays valid until the next call.
    in_->consume(hlen + caplen);
    return true;
}

// Reads the blocks up to the next packet block, which stays unread; false at the end of the
// file or where it is damaged.
bool capture_reader::pcapng_head_is_packet() {
    for (;;) {
        if (cut_short_) return false;
        const uint8_t *h = in_->peek(8);
        if (std::ferror(in_->file)) throw capture_error(path_ + ": read error: " + errno_text());
        if (h == nullptr) {
            if (in_->count() != in_->offset()) note_cut_short("file ends inside a block header");
            return false;
        }
        const uint32_t type = pcapng::load32(h, big_endian_);
        // A new section may have another byte order, which has to be known before the length below
        // is read.
        if (type == pcapng::SECTION_HEADER) {
            h = in_->peek(12);
            auto big = h ? pcapng::section_big_endian({h, 12}) : std::nullopt;
            if (!big) {
                note_cut_short("section header without a byte order");
                return false;
            }
            big_endian_ = *big;
        }
        const uint32_t len = pcapng::load32(h + 4, big_endian_);
        // Keeps the trailing length inside the block and bounds how far the next peek() can grow
        // the buffer.
        if (len < pcapng::BLOCK_MIN || len % 4 != 0 || len > pcapng::BLOCK_MAX) {
            note_cut_short("block of length " + std::to_string(len));
            return false;
        }
        const uint8_t *b = in_->peek(len);
        if (std::ferror(in_->file)) throw capture_error(path_ + ": read error: " + errno_text());
        if (b == nullptr) {
            note_cut_short("file ends inside a block");
            return false;
        }
        // A block repeats its length at the end. A mismatch means the next block could not be
        // found reliably.
        if (pcapng::load32(b + len - 4, big_endian_) != len) {
            note_cut_short("block lengths disagree");
            return false;
        }
        if (pcapng::is_packet_block(type)) return true;
        // Interface numbers start again from 0 in each section, so descriptions from the previous
        // one must not be used for its packets.
        if (type == pcapng::SECTION_HEADER) interfaces_.clear();
        if (type == pcapng::INTERFACE_DESCRIPTION) add_interface({b, len});
        in_->consume(len);
    }
}

void capture_reader::add_interface(std::span<const uint8_t> block) {
    const std::string index = "interface " + std::to_string(interfaces_.size());
    auto desc = pcapng::parse_interface(block, big_endian_);
    if (!desc) throw capture_error(path_ + ": " + index + ": description damaged");
    auto link = link_type_of(desc->link_type);
    if (!link)
        throw capture_error(path_ + ": " + index +
                            (desc->name.empty() ? "" : " (" + printable(desc->name) + ")") + ": " +
                            unsupported_link_text(desc->link_type));
    interfaces_.push_back({*link, *desc});
}

bool capture_reader::next_pcapng(capture_record &record) {
    if (!pcapng_head_is_packet()) return false;
    // The whole block was peeked and checked just before, so this returns at once and len bytes
    // are readable from h.
    const uint8_t *h = in_->peek(8);
    const uint32_t type = pcapng::load32(h, big_endian_);
    const uint32_t len = pcapng::load32(h + 4, big_endian_);
    // A simple packet block carries no captured length and belongs to interface 0, so that
    // interface's limit is needed to find where its data ends.
    const uint32_t first_snaplen = interfaces_.empty() ? 0 : interfaces_.front().desc.snaplen;
    auto p = pcapng::parse_packet(type, {h, len}, big_endian_, first_snaplen);
    if (!p) {
        note_cut_short("packet block " + std::to_string(records_ + 1) +
                       " holds less than it claims");
        return false;
    }
    ++records_;
    // Tested after the record is counted, because fail_record() names the record by that count.
    if (p->interface >= interfaces_.size())
        fail_record("interface " + std::to_string(p->interface) + " is not described");
    const interface &iface = interfaces_[p->interface];
    // A packet without a timestamp takes that of the packet before it.
    int64_t ts = last_ts_;
    if (p->ts) {
        auto ticks = pcapng::to_ticks(*p->ts, iface.desc, ticks_per_sec(precision_));
        if (!ticks) fail_record("timestamp out of range");
        ts = *ticks;
    }
    last_ts_ = ts;
    link_ = iface.link;
    // Cuts the data but not the original length, so the record still shows that bytes are missing.
    auto data = p->data.first(std::min<size_t>(p->data.size(), MAX_CAPLEN));
    record = capture_record{ts, p->orig_len, data, link_};
    in_->consume(len);
    return true;
}

void capture_reader::fail_record(const std::string &what) const {
    throw capture_error(path_ + ": record " + std::to_string(records_) + ": " + what);
}

void capture_reader::note_cut_short(const std::string &reason) {
    // What follows the damage is not read as records; count it to say how much was dropped.
    const uint64_t good_end = in_->offset();
    uint64_t total;
    if (file_size_) {
        total = *file_size_;
    } else {
        in_->drain();
        total = in_->count();
    }
    // With 1000 bytes in all and good records up to 940, 60 are reported as dropped. Zero covers a
    // file whose size, taken at opening, is below what was read. Setting this also makes next()
    // return false from now on.
    cut_short_ = damage{reason, total > good_end ? total - good_end : 0};
}

// --- Writing -------------------------------------------------------------------------------

namespace {

// The name the kernel gives an open file: the path through which it was opened with every
// symbolic link on the way followed, as the kernel follows them.
std::optional<std::string> path_of(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX, '\0');
    ssize_t n = readlink(link.c_str(), target.data(), target.size());
    if (n <= 0 || size_t(n) >= target.size()) return std::nullopt;
    target.resize(size_t(n));
    return target;
}

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The new file takes the old one's owner, group and mode, as sed -i gives them: the owner
// only root may give away, a group of the caller's own anyone may; the set-id bits are kept
// only with the owner and group. Best effort: what cannot be kept is left as created.
void keep_owner_and_mode(int fd, const struct stat &old) {
    bool owner = fchown(fd, old.st_uid, old.st_gid) == 0;
    if (!owner && fchown(fd, uid_t(-1), old.st_gid) != 0) {
        // The group is the caller's, as for any file it makes.
    }
    mode_t mode = old.st_mode & 07777;
    if (!owner) mode &= ~mode_t(S_ISUID | S_ISGID);
    if (fchmod(fd, mode) != 0) {
        // A file system without modes (vfat) keeps its own.
    }
}

// The fields add up to 24 bytes without padding, so the struct is written as it lies in memory. It
// is in the byte order of this machine, which readers recognise from the magic.
struct file_header {
    uint32_t magic;
    uint16_t major, minor;
    int32_t zone;
    uint32_t sigfigs, snaplen, linktype;
};

}  // namespace

capture_writer::capture_writer(const std::string &path, ts_precision precision)
    : path_(path), per_sec_(ticks_per_sec(precision)) {
    if (path == "-") {
        // A stream of its own on standard output, so that closing it leaves stdout alone.
        int fd = dup(STDOUT_FILENO);
        out_ = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (out_ == nullptr) throw capture_error("standard output: " + errno_text());
    } else {
        open_output();
    }
    // Records are gathered in buffer_ and handed to stdio a megabyte at a time, unbuffered:
    // one copy of each byte, and no stdio call per record.
    std::setvbuf(out_, nullptr, _IONBF, 0);
    buffer_.resize(WRITE_BUFFER);
    const file_header h{precision == ts_precision::nano ? PCAP_MAGIC_NANO : PCAP_MAGIC_MICRO,
                        FILE_VERSION_MAJOR,
                        FILE_VERSION_MINOR,
                        0,
                        0,
                        MAX_CAPLEN,
                        LINKTYPE_ETHERNET};
    append(&h, sizeof h);
}

void capture_writer::open_output() {
    // The kernel follows OUT's links, with its own checks (fs.protected_symlinks among them),
    // and names the file they lead to.
    int probe = ::open(path_.c_str(), O_PATH | O_CLOEXEC);
    std::optional<struct stat> old;
    std::string target = path_;
    if (probe >= 0) {
        struct stat st;
        std::optional<std::string> resolved;
        if (fstat(probe, &st) == 0) {
            old = st;
            resolved = path_of(probe);
        }
        ::close(probe);
        if (!old) throw capture_error(path_ + ": " + errno_text());
        if (S_ISDIR(st.st_mode)) throw capture_error(path_ + ": is a directory");
        if (!S_ISREG(st.st_mode)) {
            // A device or FIFO is no file to replace: it is written as it is.
            int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            out_ = fd < 0 ? nullptr : fdopen(fd, "wb");
            if (out_ == nullptr) throw capture_error(path_ + ": cannot open: " + errno_text());
            return;
        }
        if (resolved) {
            target = *resolved;
        } else {
            struct stat link;
            if (lstat(path_.c_str(), &link) != 0 || S_ISLNK(link.st_mode))
                throw capture_error(path_ + ": cannot tell which file the link names (no /proc)");
        }
    } else if (errno == ENOENT) {
        struct stat link;
        if (lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            throw capture_error(path_ + ": a symbolic link to a file that does not exist");
    } else {
        throw capture_error(path_ + ": " + errno_text());
    }

    folder_ = folder_of(target);
    name_ = name_of(target);
    folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) throw capture_error(path_ + ": cannot create: " + errno_text());
    // Unnamed until commit, so that nothing is left behind however the run ends (a kill, a
    // full disk, a folder moved away); named temporary files where the file system has none
    // such, or /proc is missing to name them by.
    int fd = -1;
    if (access("/proc/self/fd", X_OK) == 0)
        fd = openat(folder_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
        std::string temp = target + ".tmp-XXXXXX";
        fd = mkostemp(temp.data(), O_CLOEXEC);
        if (fd >= 0) {
            temp_name_ = name_of(temp);
            // mkstemp makes the file private; give it the mode a plain create would.
            mode_t mask = umask(0);
            umask(mask);
            if (fchmod(fd, 0666 & ~mask) != 0) {
                // Left private.
            }
        }
    }
    if (fd >= 0) {
        if (old) keep_owner_and_mode(fd, *old);
        out_ = fdopen(fd, "wb");
        if (out_ == nullptr) ::close(fd);
    }
    if (out_ == nullptr) {
        int error = errno;
        discard();
        errno = error;
        throw capture_error(path_ + ": cannot create: " + errno_text());
    }
}

void capture_writer::discard() {
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
    if (!temp_name_.empty()) unlinkat(folder_fd_, temp_name_.c_str(), 0);
    temp_name_.clear();
    if (folder_fd_ >= 0) ::close(folder_fd_);
    folder_fd_ = -1;
}

capture_writer::~capture_writer() {
    discard();
}

// Writes one record from two pieces, so a new header can go before existing packet bytes without
// joining them first. Callers must keep the sum within MAX_CAPLEN, which the file header declares
// as the limit.
void capture_writer::write(int64_t ts, std::span<const uint8_t> head, std::span<const uint8_t> body,
                           uint32_t orig_len) {
    int64_t sec = ts / per_sec_, frac = ts % per_sec_;
    // Division rounds toward zero, so a negative time leaves a negative fraction. In microseconds,
    // -1 becomes second -1 with fraction 999999.
    if (frac < 0) {
        frac += per_sec_;
        --sec;
    }
    // The format holds unsigned 32-bit seconds, so times before 1970 become 0 and later ones than
    // fit become the last moment that does.
    if (sec < 0) {
        sec = frac = 0;
    } else if (sec > int64_t(UINT32_MAX)) {
        sec = UINT32_MAX;
        frac = per_sec_ - 1;
    }
    const uint32_t h[4] = {uint32_t(sec), uint32_t(frac), uint32_t(head.size() + body.size()),
                           orig_len};
    append(h, sizeof h);
    append(head.data(), head.size());
    append(body.data(), body.size());
}

void capture_writer::append(const void *data, size_t n) {
    if (buffer_.size() - used_ < n) {
        flush();
        // More than the whole buffer is written directly. The flush just before keeps the bytes in
        // order.
        if (n > buffer_.size()) {
            std::fwrite(data, 1, n, out_);
            return;
        }
    }
    // An empty span may have a null pointer, which memcpy() must not be given even for 0 bytes.
    if (n > 0) std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
}

// A failed write leaves the stream's error flag set, which commit() reports.
void capture_writer::flush() {
    if (used_ > 0) std::fwrite(buffer_.data(), 1, used_, out_);
    used_ = 0;
}

// Links the unnamed file under a fresh temporary name beside OUT.
bool capture_writer::name_temporary() {
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(out_));
    std::random_device random;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".tmp-%06x", unsigned(random() & 0xFFFFFF));
        std::string name = name_ + suffix;
        if (linkat(AT_FDCWD, self.c_str(), folder_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_name_ = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool capture_writer::folder_in_place() const {
    struct stat now, held;
    return stat(folder_.c_str(), &now) == 0 && fstat(folder_fd_, &held) == 0 &&
           now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

void capture_writer::commit() {
    const bool to_file = folder_fd_ >= 0;
    const std::string where = path_ == "-" ? "standard output" : path_;
    flush();
    bool ok = std::fflush(out_) == 0 && !std::ferror(out_);
    ok = ok && (!to_file || fsync(fileno(out_)) == 0);
    if (!ok) {
        int saved = errno;
        discard();
        errno = saved;
        throw capture_error(where + ": write error: " + errno_text());
    }
    if (!to_file) {
        bool closed = std::fclose(out_) == 0;
        out_ = nullptr;
        if (!closed) throw capture_error(where + ": write error: " + errno_text());
        return;
    }
    // OUT names a file in the folder that was there when the run began; a folder moved or
    // removed since gets nothing.
    if (!folder_in_place()) {
        discard();
        throw capture_error(path_ + ": cannot replace: its folder " + folder_ +
                            " was moved or removed while it was written");
    }
    if (temp_name_.empty() && !name_temporary()) {
        int saved = errno;
        discard();
        errno = saved;
        throw capture_error(path_ + ": cannot replace: " + errno_text());
    }
    bool closed = std::fclose(out_) == 0;
    out_ = nullptr;
    if (!closed || renameat(folder_fd_, temp_name_.c_str(), folder_fd_, name_.c_str()) != 0) {
        int saved = errno;
        discard();
        errno = saved;
        throw capture_error(path_ + (closed ? ": cannot replace: " : ": write error: ") +
                            errno_text());
    }
    temp_name_.clear();
    discard();
}

// Compares device and inode, so two names for one file match through symbolic or hard links. A
// path that cannot be examined matches nothing but its own spelling, and standard streams match no
// file.
bool same_file(const std::string &a, const std::string &b) {
    if (a == "-" || b == "-") return false;
    if (a == b) return true;
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
