// SPDX-License-Identifier: BSD-3-Clause
#include "tools/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint32_t ETH_HEADER = 14;
constexpr uint32_t SLL_HEADER = 16;   // Linux cooked v1: protocol in bytes 14-15
constexpr uint32_t SLL2_HEADER = 20;  // Linux cooked v2: protocol in bytes 0-1
constexpr uint32_t IPV4_MIN = 20;
constexpr uint32_t IPV4_MAX = 1500;
constexpr int OUTPUT_SNAPLEN = 262144;

// libpcap hides the file's own timestamp precision: it converts to whatever is asked for. The
// file header says it (pcap magic, or the first interface's if_tsresol in pcapng), so the
// reader peeks at it before libpcap starts.
constexpr uint32_t PCAP_MAGIC_NANO = 0xa1b23c4d;  // 0xa1b2c3d4: microseconds
constexpr uint32_t PCAPNG_SHB = 0x0a0d0d0a;
constexpr uint32_t PCAPNG_BYTE_ORDER = 0x1a2b3c4d;
constexpr uint32_t PCAPNG_IDB = 1;
constexpr uint16_t PCAPNG_OPT_TSRESOL = 9;
constexpr size_t PEEK_LIMIT = 1 << 16;

uint16_t load_be16(const uint8_t *p) {
    return uint16_t(p[0] << 8 | p[1]);
}

std::string errno_text() {
    return std::strerror(errno);
}

}  // namespace

std::optional<mac_address> parse_mac(const std::string &text) {
    mac_address mac{};
    unsigned v[6];
    char tail;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &tail) != 6 ||
        text.size() != 17)
        return std::nullopt;
    for (size_t i = 0; i < mac.size(); ++i) mac[i] = uint8_t(v[i]);
    return mac;
}

namespace {

std::optional<uint32_t> ipv4_at(std::span<const uint8_t> bytes, uint32_t offset) {
    if (bytes.size() < offset + IPV4_MIN) return std::nullopt;
    const uint8_t *ip = bytes.data() + offset;
    if ((ip[0] >> 4) != 4) return std::nullopt;
    uint32_t total = load_be16(ip + 2);
    if (total < IPV4_MIN || total > IPV4_MAX || total > bytes.size() - offset) return std::nullopt;
    return offset;
}

mac_address mac_at(const uint8_t *p) {
    mac_address m;
    std::memcpy(m.data(), p, m.size());
    return m;
}

}  // namespace

std::optional<ipv4_location> locate_ipv4(link_type link, std::span<const uint8_t> bytes) {
    switch (link) {
        case link_type::ethernet:
            if (bytes.size() < ETH_HEADER || load_be16(bytes.data() + 12) != ETHERTYPE_IPV4 ||
                (bytes[0] & 0x01) != 0)
                return std::nullopt;
            if (auto off = ipv4_at(bytes, ETH_HEADER))
                return ipv4_location{*off, mac_at(bytes.data()), mac_at(bytes.data() + 6)};
            return std::nullopt;
        case link_type::raw_ipv4:
            if (auto off = ipv4_at(bytes, 0)) return ipv4_location{*off, {}, {}};
            return std::nullopt;
        case link_type::cooked_v1:
            if (bytes.size() < SLL_HEADER || load_be16(bytes.data() + 14) != ETHERTYPE_IPV4)
                return std::nullopt;
            if (auto off = ipv4_at(bytes, SLL_HEADER)) return ipv4_location{*off, {}, {}};
            return std::nullopt;
        case link_type::cooked_v2:
            if (bytes.size() < SLL2_HEADER || load_be16(bytes.data()) != ETHERTYPE_IPV4)
                return std::nullopt;
            if (auto off = ipv4_at(bytes, SLL2_HEADER)) return ipv4_location{*off, {}, {}};
            return std::nullopt;
    }
    return std::nullopt;
}

// --- Reading -------------------------------------------------------------------------------

// The stream libpcap reads: first the bytes peeked at, then the rest of the file, every byte
// counted (for progress and for what a damaged capture dropped).
struct capture_reader::input {
    FILE *file = nullptr;
    bool owns_file = false;
    std::vector<uint8_t> peeked;
    size_t replayed = 0;
    uint64_t count = 0;  // bytes handed to libpcap

    ~input() {
        if (owns_file && file != nullptr) std::fclose(file);
    }

    // Makes at least n bytes available to peek at, fewer only at the end of the file.
    const std::vector<uint8_t> &peek(size_t n) {
        while (peeked.size() < n) {
            uint8_t chunk[4096];
            size_t want = std::min(sizeof chunk, n - peeked.size());
            size_t got = std::fread(chunk, 1, want, file);
            if (got == 0) break;
            peeked.insert(peeked.end(), chunk, chunk + got);
        }
        return peeked;
    }

    static ssize_t read(void *cookie, char *buf, size_t size) {
        auto *self = static_cast<input *>(cookie);
        size_t n;
        if (self->replayed < self->peeked.size()) {
            n = std::min(size, self->peeked.size() - self->replayed);
            std::memcpy(buf, self->peeked.data() + self->replayed, n);
            self->replayed += n;
            if (self->replayed == self->peeked.size()) {
                self->peeked.clear();
                self->peeked.shrink_to_fit();
                self->replayed = 0;
            }
        } else {
            n = std::fread(buf, 1, size, self->file);
            if (n == 0 && std::ferror(self->file)) return -1;
        }
        self->count += n;
        return ssize_t(n);
    }

    // Only tells the position (ftell); the stream cannot move.
    static int seek(void *cookie, off64_t *offset, int whence) {
        auto *self = static_cast<input *>(cookie);
        if (whence != SEEK_CUR || *offset != 0) return -1;
        *offset = off64_t(self->count);
        return 0;
    }
};

namespace {

uint32_t load32(const uint8_t *p, bool big_endian) {
    return big_endian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                      : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
uint16_t load16(const uint8_t *p, bool big_endian) {
    return big_endian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

// if_tsresol: 10^-v, or 2^-v with the top bit set; anything finer than a microsecond is kept
// as nanoseconds.
ts_precision precision_of_tsresol(uint8_t v) {
    if (v & 0x80) return (v & 0x7f) > 19 ? ts_precision::nano : ts_precision::micro;
    return v > 6 ? ts_precision::nano : ts_precision::micro;
}

// The first interface description's if_tsresol, microseconds when there is none.
ts_precision pcapng_precision(capture_reader::input &in) {
    const auto &head = in.peek(12);
    if (head.size() < 12) return ts_precision::micro;
    bool big = load32(head.data() + 8, true) == PCAPNG_BYTE_ORDER;
    size_t block = 0;
    while (block + 8 <= PEEK_LIMIT) {
        const auto &b = in.peek(block + 8);
        if (b.size() < block + 8) break;
        uint32_t type = load32(b.data() + block, big);
        uint32_t len = load32(b.data() + block + 4, big);
        if (len < 12 || block + len > PEEK_LIMIT) break;
        if (type == PCAPNG_IDB) {
            const auto &idb = in.peek(block + len);
            if (idb.size() < block + len) break;
            size_t opt = block + 16, end = block + len - 4;
            while (opt + 4 <= end) {
                uint16_t code = load16(idb.data() + opt, big);
                uint16_t olen = load16(idb.data() + opt + 2, big);
                if (code == 0 || opt + 4 + olen > end) break;
                if (code == PCAPNG_OPT_TSRESOL && olen >= 1)
                    return precision_of_tsresol(idb[opt + 4]);
                opt += 4 + ((olen + 3u) & ~3u);
            }
            break;
        }
        block += len;
    }
    return ts_precision::micro;
}

ts_precision file_precision(capture_reader::input &in) {
    const auto &head = in.peek(4);
    if (head.size() < 4) return ts_precision::micro;
    uint32_t be = load32(head.data(), true), le = load32(head.data(), false);
    if (be == PCAP_MAGIC_NANO || le == PCAP_MAGIC_NANO) return ts_precision::nano;
    if (be == PCAPNG_SHB) return pcapng_precision(in);
    return ts_precision::micro;
}

// libpcap's own text for a file it cannot take, made into something a user can act on.
std::string open_failure_text(const char *errbuf) {
    std::string why = errbuf;
    if (why.find("unknown file format") != std::string::npos ||
        why.find("truncated dump file") != std::string::npos ||
        why.find("truncated pcapng") != std::string::npos ||
        why.find("bad dump file") != std::string::npos)
        return "not a capture file (" + why + ")";
    return why;
}

std::optional<link_type> link_type_of(int dlt) {
    switch (dlt) {
        case DLT_EN10MB:
            return link_type::ethernet;
        case DLT_RAW:
        case DLT_IPV4:
            return link_type::raw_ipv4;
        case DLT_LINUX_SLL:
            return link_type::cooked_v1;
        case DLT_LINUX_SLL2:
            return link_type::cooked_v2;
        default:
            return std::nullopt;
    }
}

}  // namespace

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
    precision_ = file_precision(*in_);

    cookie_io_functions_t io{};
    io.read = &input::read;
    io.seek = &input::seek;
    FILE *stream = fopencookie(in_.get(), "rb", io);
    if (stream == nullptr) throw capture_error(path + ": " + errno_text());

    char errbuf[PCAP_ERRBUF_SIZE] = "";
    auto want =
        precision_ == ts_precision::nano ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO;
    pcap_ = pcap_fopen_offline_with_tstamp_precision(stream, want, errbuf);
    if (pcap_ == nullptr) {
        std::fclose(stream);
        if (std::ferror(in_->file)) throw capture_error(path + ": read error: " + errno_text());
        throw capture_error(path + ": " + open_failure_text(errbuf));
    }
    auto link = link_type_of(pcap_datalink(pcap_));
    if (!link) {
        int dlt = pcap_datalink(pcap_);
        const char *name = pcap_datalink_val_to_name(dlt);
        pcap_close(pcap_);
        pcap_ = nullptr;
        throw capture_error(path + ": unsupported link type " + (name ? name : "?") + " (" +
                            std::to_string(dlt) +
                            "); Ethernet, raw IPv4 and Linux cooked captures are supported");
    }
    link_ = *link;
    good_end_ = uint64_t(std::ftell(pcap_file(pcap_)));
}

capture_reader::~capture_reader() {
    if (pcap_ != nullptr) pcap_close(pcap_);  // closes the cookie stream, not in_->file
}

uint64_t capture_reader::bytes_read() const {
    return in_->count;
}

bool capture_reader::next(capture_record &record) {
    if (cut_short_) return false;
    pcap_pkthdr *hdr;
    const u_char *data;
    int rc = pcap_next_ex(pcap_, &hdr, &data);
    if (rc == PCAP_ERROR_BREAK) return false;
    if (rc != 1) {
        if (std::ferror(in_->file)) throw capture_error(path_ + ": read error: " + errno_text());
        note_cut_short(pcap_geterr(pcap_));
        return false;
    }
    good_end_ = uint64_t(std::ftell(pcap_file(pcap_)));
    int64_t per_sec = precision_ == ts_precision::nano ? 1'000'000'000 : 1'000'000;
    record.ts = int64_t(hdr->ts.tv_sec) * per_sec + int64_t(hdr->ts.tv_usec);
    record.orig_len = hdr->len;
    record.bytes = std::span<const uint8_t>(data, hdr->caplen);
    return true;
}

void capture_reader::note_cut_short(const char *reason) {
    // What follows the damage is not read as records; count it to say how much was dropped.
    uint64_t total;
    if (file_size_) {
        total = *file_size_;
    } else {
        uint8_t sink[4096];
        while (size_t n = std::fread(sink, 1, sizeof sink, in_->file)) in_->count += n;
        total = in_->count;
    }
    cut_short_ = damage{reason, total > good_end_ ? total - good_end_ : 0};
}

// --- Writing -------------------------------------------------------------------------------

capture_writer::capture_writer(const std::string &path, ts_precision precision)
    : path_(path), precision_(precision) {
    FILE *out;
    if (path == "-") {
        // A stream of its own on standard output, so that closing it leaves stdout alone.
        int fd = dup(STDOUT_FILENO);
        out = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (out == nullptr) throw capture_error("standard output: " + errno_text());
    } else {
        temp_path_ = path + ".tmp-XXXXXX";
        int fd = mkstemp(temp_path_.data());
        if (fd < 0) throw capture_error(path + ": cannot create: " + errno_text());
        // mkstemp makes the file private; give it the mode a plain create would.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        out = fdopen(fd, "wb");
        if (out == nullptr) {
            ::close(fd);
            unlink(temp_path_.c_str());
            throw capture_error(path + ": " + errno_text());
        }
    }
    dead_ = pcap_open_dead_with_tstamp_precision(
        DLT_EN10MB, OUTPUT_SNAPLEN,
        precision == ts_precision::nano ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO);
    dumper_ = dead_ ? pcap_dump_fopen(dead_, out) : nullptr;
    if (dumper_ == nullptr) {
        std::string why = dead_ ? pcap_geterr(dead_) : "out of memory";
        std::fclose(out);
        if (!temp_path_.empty()) unlink(temp_path_.c_str());
        if (dead_) pcap_close(dead_);
        throw capture_error(path + ": " + why);
    }
}

capture_writer::~capture_writer() {
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);
        if (!temp_path_.empty()) unlink(temp_path_.c_str());
    }
    if (dead_ != nullptr) pcap_close(dead_);
}

void capture_writer::write(int64_t ts, std::span<const uint8_t> frame, uint32_t orig_len) {
    int64_t per_sec = precision_ == ts_precision::nano ? 1'000'000'000 : 1'000'000;
    int64_t sec = ts / per_sec, frac = ts % per_sec;
    if (frac < 0) {
        frac += per_sec;
        --sec;
    }
    pcap_pkthdr hdr{};
    hdr.ts.tv_sec = time_t(sec);
    hdr.ts.tv_usec = suseconds_t(frac);
    hdr.caplen = uint32_t(frame.size());
    hdr.len = orig_len;
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &hdr, frame.data());
}

void capture_writer::commit() {
    FILE *out = pcap_dump_file(dumper_);
    bool ok = pcap_dump_flush(dumper_) == 0 && !std::ferror(out);
    bool to_stdout = temp_path_.empty();
    ok = ok && (to_stdout || fsync(fileno(out)) == 0);
    int saved = errno;
    pcap_dump_close(dumper_);  // closes the file
    dumper_ = nullptr;
    if (!ok) {
        if (!to_stdout) unlink(temp_path_.c_str());
        errno = saved;
        throw capture_error((to_stdout ? "standard output" : path_) +
                            ": write error: " + errno_text());
    }
    if (to_stdout) return;
    if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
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
