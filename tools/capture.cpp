// SPDX-License-Identifier: BSD-3-Clause
#include "tools/capture.hpp"

#include <fcntl.h>
#if AGGR_HAVE_LIBPCAP
#include <pcap/pcap.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace {

constexpr uint32_t SLL_HEADER = 16;   // Linux cooked v1: protocol in bytes 14-15
constexpr uint32_t SLL2_HEADER = 20;  // Linux cooked v2: protocol in bytes 0-1
constexpr uint32_t IPV4_MIN = 20;
constexpr uint32_t IPV4_MAX = 1500;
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
constexpr int MAX_SYMLINKS = 40;

uint16_t load_be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

std::string errno_text() {
    return std::strerror(errno);
}

bool is_tpid(uint16_t type) {
    return type == TPID_8021Q || type == TPID_8021AD || type == TPID_QINQ_OLD;
}

bool ipv4_fits(std::span<const uint8_t> bytes, uint32_t offset) {
    if (bytes.size() < offset || bytes.size() - offset < IPV4_MIN) return false;
    const uint8_t *ip = bytes.data() + offset;
    if ((ip[0] >> 4) != 4) return false;
    uint32_t total = load_be16(ip + 2);
    return total >= IPV4_MIN && total <= IPV4_MAX && total <= bytes.size() - offset;
}

mac_address mac_at(const uint8_t *p) {
    mac_address m;
    std::memcpy(m.data(), p, m.size());
    return m;
}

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

std::string unsupported_link_text(uint32_t linktype) {
#if AGGR_HAVE_LIBPCAP
    const char *name = pcap_datalink_val_to_name(int(linktype));
#else
    // A build without libpcap (a cross build): the names of the link types met most often, as
    // libpcap spells them; others by their number only.
    static constexpr std::pair<uint32_t, const char *> NAMES[] = {
        {0, "NULL"},
        {6, "IEEE802"},
        {9, "PPP"},
        {10, "FDDI"},
        {50, "PPP_HDLC"},
        {104, "C_HDLC"},
        {105, "IEEE802_11"},
        {108, "LOOP"},
        {127, "IEEE802_11_RADIO"},
        {192, "PPI"},
        {195, "IEEE802_15_4_WITHFCS"},
        {229, "IPV6"},
        {253, "NETLINK"},
    };
    const char *name = nullptr;
    for (const auto &[value, text] : NAMES)
        if (value == linktype) name = text;
#endif
    return "unsupported link type " + std::string(name ? name : "?") + " (" +
           std::to_string(linktype) + "); Ethernet, raw IP and Linux cooked captures are supported";
}

}  // namespace

std::optional<mac_address> parse_mac(const std::string &text) {
    // Exactly "xx:xx:xx:xx:xx:xx": no sign, space or 0x that a scanf conversion would let in.
    constexpr size_t TEXT_LEN = 17;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() != TEXT_LEN) return std::nullopt;
    mac_address mac{};
    for (size_t i = 0; i < mac.size(); ++i) {
        const char *p = text.data() + 3 * i;
        int hi = hex(p[0]), lo = hex(p[1]);
        if (hi < 0 || lo < 0 || (i + 1 < mac.size() && p[2] != ':')) return std::nullopt;
        mac[i] = uint8_t(hi << 4 | lo);
    }
    return mac;
}

std::optional<ethernet_layout> ethernet_tags(std::span<const uint8_t> frame) {
    if (frame.size() < ETHERNET_HEADER) return std::nullopt;
    ethernet_layout l{{}, 12};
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
            v.candidate = v.ethertype == ETH_TYPE_IPV4 && (v.dst[0] & 0x01) == 0 &&
                          ipv4_fits(bytes, v.payload);
            return v;
        }
        case link_type::raw_ipv4:
            v.ethertype = !bytes.empty() && bytes[0] >> 4 == 6 ? ETH_TYPE_IPV6 : ETH_TYPE_IPV4;
            v.candidate = ipv4_fits(bytes, 0);
            return v;
        case link_type::cooked_v1:
        case link_type::cooked_v2: {
            const bool v1 = link == link_type::cooked_v1;
            const uint32_t header = v1 ? SLL_HEADER : SLL2_HEADER;
            if (bytes.size() < header) return v;  // too short to say: carried whole, type 0
            v.ethertype = load_be16(bytes.data() + (v1 ? 14 : 0));
            v.payload = header;
            v.candidate = v.ethertype == ETH_TYPE_IPV4 && ipv4_fits(bytes, header);
            return v;
        }
    }
    return v;
}

// --- Reading -------------------------------------------------------------------------------

// The file read in large blocks; a record is handed out where it lies in the buffer.
struct capture_reader::input {
    FILE *file = nullptr;
    bool owns_file = false;
    std::vector<uint8_t> buf;
    size_t pos = 0, end = 0;  // unread bytes: buf[pos, end)
    uint64_t base = 0;        // stream offset of buf[0]

    ~input() {
        if (owns_file && file != nullptr) std::fclose(file);
    }

    // At least n bytes from the current position, or null when the stream ends first.
    const uint8_t *peek(size_t n) {
        if (end - pos >= n) return buf.data() + pos;
        if (pos > 0) {
            std::memmove(buf.data(), buf.data() + pos, end - pos);
            end -= pos;
            base += pos;
            pos = 0;
        }
        if (buf.size() < std::max(n, READ_CHUNK)) buf.resize(std::max(n, READ_CHUNK));
        while (end < n) {
            size_t got = std::fread(buf.data() + end, 1, buf.size() - end, file);
            if (got == 0) break;
            end += got;
        }
        return end >= n ? buf.data() : nullptr;
    }
    void consume(size_t n) { pos += n; }
    uint64_t offset() const { return base + pos; }
    uint64_t count() const { return base + end; }
    bool at_end() { return peek(1) == nullptr; }

    // Reads the rest of the stream, counting it.
    void drain() {
        base += end;
        pos = end = 0;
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
        if (S_ISREG(st.st_mode)) file_size_ = uint64_t(st.st_size);
    }
    // Reads go straight into our buffer.
    std::setvbuf(in_->file, nullptr, _IONBF, 0);
    open();
}

capture_reader::capture_reader(FILE *stream, const std::string &name)
    : path_(name), in_(new input) {
    in_->file = stream;
    open();
}

capture_reader::~capture_reader() = default;

uint64_t capture_reader::bytes_read() const {
    return in_->count();
}

void capture_reader::open() {
    const uint8_t *h = in_->peek(4);
    if (std::ferror(in_->file)) throw capture_error(path_ + ": read error: " + errno_text());
    if (h == nullptr) throw capture_error(path_ + ": not a capture file (shorter than a header)");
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
    if (cut_short_) return false;
    return pcapng_ ? next_pcapng(record) : next_pcap(record);
}

bool capture_reader::next_pcap(capture_record &record) {
    const uint32_t hlen = pcap_record_header_;
    const uint8_t *h = in_->peek(hlen);
    if (h == nullptr) {
        if (std::ferror(in_->file)) throw capture_error(path_ + ": read error: " + errno_text());
        if (in_->count() != in_->offset()) note_cut_short("file ends inside a record header");
        return false;
    }
    const uint32_t sec = pcapng::load32(h, big_endian_), frac = pcapng::load32(h + 4, big_endian_);
    const uint32_t caplen = pcapng::load32(h + 8, big_endian_);
    const uint32_t len = pcapng::load32(h + 12, big_endian_);
    if (caplen > MAX_CAPLEN) {
        note_cut_short("record " + std::to_string(records_ + 1) + " claims " +
                       std::to_string(caplen) + " bytes");
        return false;
    }
    const uint8_t *r = in_->peek(hlen + caplen);
    if (r == nullptr) {
        if (std::ferror(in_->file)) throw capture_error(path_ + ": read error: " + errno_text());
        note_cut_short("file ends inside record " + std::to_string(records_ + 1));
        return false;
    }
    ++records_;
    const int64_t per_sec = ticks_per_sec(precision_);
    const int64_t ts = int64_t(sec) * per_sec + int64_t(frac);
    if (ts / per_sec > int64_t(UINT32_MAX)) fail_record("timestamp out of range");
    record = capture_record{ts, len, {r + hlen, caplen}, link_};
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
        if (pcapng::load32(b + len - 4, big_endian_) != len) {
            note_cut_short("block lengths disagree");
            return false;
        }
        if (pcapng::is_packet_block(type)) return true;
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
                            (desc->name.empty() ? "" : " (" + desc->name + ")") + ": " +
                            unsupported_link_text(desc->link_type));
    interfaces_.push_back({*link, *desc});
}

bool capture_reader::next_pcapng(capture_record &record) {
    if (!pcapng_head_is_packet()) return false;
    const uint8_t *h = in_->peek(8);
    const uint32_t type = pcapng::load32(h, big_endian_);
    const uint32_t len = pcapng::load32(h + 4, big_endian_);
    const uint32_t first_snaplen = interfaces_.empty() ? 0 : interfaces_.front().desc.snaplen;
    auto p = pcapng::parse_packet(type, {h, len}, big_endian_, first_snaplen);
    if (!p) {
        note_cut_short("packet block " + std::to_string(records_ + 1) +
                       " holds less than it claims");
        return false;
    }
    ++records_;
    if (p->interface >= interfaces_.size())
        fail_record("interface " + std::to_string(p->interface) + " is not described");
    const interface &iface = interfaces_[p->interface];
    int64_t ts = last_ts_;
    if (p->ts) {
        auto ticks = pcapng::to_ticks(*p->ts, iface.desc, ticks_per_sec(precision_));
        if (!ticks) fail_record("timestamp out of range");
        ts = *ticks;
    }
    last_ts_ = ts;
    link_ = iface.link;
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
    cut_short_ = damage{reason, total > good_end ? total - good_end : 0};
}

// --- Writing -------------------------------------------------------------------------------

namespace {

// The file a path names once symbolic links in its last component are followed; the path
// itself when it names no link.
std::string follow_links(const std::string &path) {
    std::filesystem::path p = path;
    for (int i = 0; i < MAX_SYMLINKS; ++i) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
        std::error_code ec;
        std::filesystem::path target = std::filesystem::read_symlink(p, ec);
        if (ec) throw capture_error(path + ": " + ec.message());
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    throw capture_error(path + ": too many levels of symbolic links");
}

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
        target_ = follow_links(path);
        struct stat st;
        if (stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            // A device or FIFO is no file to replace: it is written as it is.
            if (S_ISDIR(st.st_mode)) throw capture_error(path + ": is a directory");
            int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
            out_ = fd < 0 ? nullptr : fdopen(fd, "wb");
            if (out_ == nullptr) throw capture_error(path + ": cannot open: " + errno_text());
            target_.clear();
        } else {
            temp_path_ = target_ + ".tmp-XXXXXX";
            int fd = mkstemp(temp_path_.data());
            if (fd < 0) throw capture_error(path + ": cannot create: " + errno_text());
            // mkstemp makes the file private; give it the mode a plain create would.
            mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask);
            out_ = fdopen(fd, "wb");
            if (out_ == nullptr) {
                ::close(fd);
                unlink(temp_path_.c_str());
                throw capture_error(path + ": " + errno_text());
            }
        }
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

capture_writer::~capture_writer() {
    if (out_ != nullptr) {
        flush();
        std::fclose(out_);
        if (!temp_path_.empty()) unlink(temp_path_.c_str());
    }
}

void capture_writer::write(int64_t ts, std::span<const uint8_t> head, std::span<const uint8_t> body,
                           uint32_t orig_len) {
    int64_t sec = ts / per_sec_, frac = ts % per_sec_;
    if (frac < 0) {
        frac += per_sec_;
        --sec;
    }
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
        if (n > buffer_.size()) {
            std::fwrite(data, 1, n, out_);
            return;
        }
    }
    if (n > 0) std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
}

// A failed write leaves the stream's error flag set, which commit() reports.
void capture_writer::flush() {
    if (used_ > 0) std::fwrite(buffer_.data(), 1, used_, out_);
    used_ = 0;
}

void capture_writer::commit() {
    const bool to_file = !temp_path_.empty();
    flush();
    bool ok = std::fflush(out_) == 0 && !std::ferror(out_);
    ok = ok && (!to_file || fsync(fileno(out_)) == 0);
    int saved = errno;
    ok = std::fclose(out_) == 0 && ok;
    out_ = nullptr;
    const std::string where = path_ == "-" ? "standard output" : path_;
    if (!ok) {
        if (to_file) unlink(temp_path_.c_str());
        errno = saved;
        throw capture_error(where + ": write error: " + errno_text());
    }
    if (!to_file) return;
    if (std::rename(temp_path_.c_str(), target_.c_str()) != 0) {
        saved = errno;
        unlink(temp_path_.c_str());
        errno = saved;
        throw capture_error(path_ + ": cannot replace: " + errno_text());
    }
    temp_path_.clear();
}

bool same_file(const std::string &a, const std::string &b) {
    if (a == "-" || b == "-") return false;
    if (a == b) return true;
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
