// SPDX-License-Identifier: BSD-3-Clause
#include "tools/framer.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "codec/ip_frame.hpp"

namespace {

// now - first > window, without overflow for any two timestamps.
bool expired(int64_t now, int64_t first, int64_t window) {
    return now > first && uint64_t(now) - uint64_t(first) > uint64_t(window);
}

int64_t saturating_add(int64_t a, int64_t b) {
    return a > INT64_MAX - b ? INT64_MAX : a + b;
}

}  // namespace

// Looked up for every record: the addresses and tags as three words, mixed by multiplying
// (unused tag bytes are zero, so equal pairs hash alike).
size_t address_pair_hash::operator()(const address_pair &p) const {
    static_assert(sizeof p.tags.bytes == 8);
    uint64_t dst = 0, src = 0, tags = 0;
    std::memcpy(&dst, p.dst.data(), 6);
    std::memcpy(&src, p.src.data(), 6);
    std::memcpy(&tags, p.tags.bytes.data(), 8);
    constexpr uint64_t K = 0x9E3779B97F4A7C15;
    uint64_t h = (dst ^ uint64_t(p.tags.size) << 48 ^ uint64_t(p.ip_version) << 56) * K;
    h = (h ^ (h >> 29) ^ src) * K;
    h = (h ^ (h >> 29) ^ tags) * K;
    return size_t(h ^ (h >> 32));
}

framer::framer(const framer_config &config, builder_factory factory, framer_output &out)
    : config_(config), factory_(std::move(factory)), out_(out) {}

framer::~framer() = default;

void framer::push(const framer_record &record) {
    const int64_t t = record.record.ts;
    expire(t);
    if (!record.pair) {
        if (record.ip_pair) {
            auto it = by_pair_.find(*record.ip_pair);
            if (it != by_pair_.end()) close(it->second, t);
        }
        out_.pass_through(record);
        return;
    }
    auto it = by_pair_.find(*record.pair);
    if (it != by_pair_.end()) {
        if (offer(it->second, record, false)) return;
        close(it->second, t);
    }
    open_frame *f = take_spare(*record.pair);
    if (offer(f, record, true)) return;
    spares(f->pair.ip_version).push_back(f);  // refused by an empty frame: nothing to write
    out_.pass_through(record);
}

void framer::finish() {
    std::vector<open_frame *> all;
    all.reserve(by_expiry_.size());
    for (const auto &[key, f] : by_expiry_) all.push_back(f);
    close_in_opening_order(all);
}

void framer::expire(int64_t now) {
    if (by_expiry_.empty() || !expired(now, by_expiry_.begin()->first.first, config_.window))
        return;
    due_.clear();
    for (auto it = by_expiry_.begin();
         it != by_expiry_.end() && expired(now, it->first.first, config_.window); ++it)
        due_.push_back(it->second);
    close_in_opening_order(due_);
}

void framer::close_in_opening_order(std::vector<open_frame *> &frames) {
    std::sort(frames.begin(), frames.end(),
              [](const open_frame *a, const open_frame *b) { return a->seq < b->seq; });
    for (open_frame *f : frames) close(f, saturating_add(f->first, config_.window));
}

framer::open_frame *framer::take_spare(const address_pair &pair) {
    std::vector<open_frame *> &spare = spares(pair.ip_version);
    if (spare.empty()) {
        owned_.push_back(
            std::make_unique<open_frame>(open_frame{pair, 0, 0, factory_(pair.ip_version)}));
        spare.push_back(owned_.back().get());
    }
    open_frame *f = spare.back();
    spare.pop_back();
    f->pair = pair;
    if (!f->builder->reset()) {
        spare.push_back(f);
        throw std::runtime_error("out of memory for a new frame");
    }
    return f;
}

// Offers the candidate to frame f; true when taken (closing the frame if now full). A fresh
// frame becomes open with the packet it takes first.
bool framer::offer(open_frame *f, const framer_record &record, bool fresh) {
    if (!f->builder->append(record.packet)) return false;
    if (fresh) {
        f->first = record.record.ts;
        f->seq = next_seq_++;
        by_pair_.emplace(f->pair, f);
        by_expiry_.emplace(expiry_key{f->first, f->seq}, f);
    }
    out_.accepted(f->pair, record.packet);
    if (config_.max_packets != 0 && f->builder->packets() >= config_.max_packets)
        close(f, record.record.ts);
    return true;
}

void framer::close(open_frame *f, int64_t ts) {
    const uint32_t packets = f->builder->packets();
    std::span<uint8_t> frame = f->builder->finish();
    std::copy(f->pair.dst.begin(), f->pair.dst.end(), frame.begin());
    std::copy(f->pair.src.begin(), f->pair.src.end(), frame.begin() + 6);
    const uint16_t type = f->pair.ip_version == 6 ? ETH_P_AGGREGATE_EXT : config_.ethertype;
    frame[12] = uint8_t(type >> 8);
    frame[13] = uint8_t(type);
    if (f->pair.tags.size == 0) {
        out_.frame(ts, frame, packets);
    } else {
        auto tags = f->pair.tags.view();
        tagged_.assign(frame.begin(), frame.begin() + 12);
        tagged_.insert(tagged_.end(), tags.begin(), tags.end());
        tagged_.insert(tagged_.end(), frame.begin() + 12, frame.end());
        out_.frame(ts, tagged_, packets);
    }
    retire(f);
}

void framer::retire(open_frame *f) {
    by_pair_.erase(f->pair);
    by_expiry_.erase(expiry_key{f->first, f->seq});
    spares(f->pair.ip_version).push_back(f);
}

framer_record make_framer_record(link_type link, const capture_record &record,
                                 const address_pair &unaddressed) {
    framer_record r{record, std::nullopt, {}, std::nullopt, 0, 0};
    const link_view v = view_record(link, record.bytes);
    r.payload = v.payload;
    r.ethertype = v.ethertype;
    if (v.ethertype != ETH_TYPE_IPV4 && v.ethertype != ETH_TYPE_IPV6) return r;
    r.ip_pair = v.has_addresses ? address_pair{v.dst, v.src, v.tags} : unaddressed;
    r.ip_pair->ip_version = v.ethertype == ETH_TYPE_IPV6 ? 6 : 4;
    if (v.candidate) {
        r.pair = r.ip_pair;
        r.packet = record.bytes.subspan(v.payload);
    }
    return r;
}
