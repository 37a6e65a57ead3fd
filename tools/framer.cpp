// SPDX-License-Identifier: BSD-3-Clause
#include "tools/framer.hpp"

#include <stdexcept>

framer::framer(const framer_config &config, builder_factory factory, framer_output &out)
    : config_(config), factory_(std::move(factory)), out_(out) {}

void framer::push(const framer_record &record) {
    const int64_t t = record.record.ts;
    expire(t);
    if (!record.pair) {
        out_.pass_through(record);
        return;
    }
    auto f = find_or_open(*record.pair);
    if (offer(f, record)) return;
    if (f->builder->packets() > 0) {
        close(f, t);
        f = open(*record.pair);
        if (offer(f, record)) return;
    }
    drop(f);
    out_.pass_through(record);
}

void framer::finish() {
    for (auto f = open_.begin(); f != open_.end();) f = close(f, f->first + config_.window);
}

void framer::expire(int64_t now) {
    for (auto f = open_.begin(); f != open_.end();) {
        if (now - f->first > config_.window)
            f = close(f, f->first + config_.window);
        else
            ++f;
    }
}

framer::frame_list::iterator framer::find_or_open(const address_pair &pair) {
    for (auto f = open_.begin(); f != open_.end(); ++f)
        if (f->pair == pair) return f;
    return open(pair);
}

framer::frame_list::iterator framer::open(const address_pair &pair) {
    if (spare_.empty()) spare_.push_back(open_frame{pair, 0, factory_()});
    open_.splice(open_.end(), spare_, spare_.begin());
    auto f = std::prev(open_.end());
    f->pair = pair;
    if (!f->builder->reset()) throw std::runtime_error("out of memory for a new frame");
    return f;
}

// Offers the candidate to frame f; true when taken (closing the frame if now full).
bool framer::offer(frame_list::iterator f, const framer_record &record) {
    if (!f->builder->append(record.packet)) return false;
    if (f->builder->packets() == 1) f->first = record.record.ts;
    out_.accepted(f->pair, record.packet);
    if (config_.max_packets != 0 && f->builder->packets() >= config_.max_packets)
        close(f, record.record.ts);
    return true;
}

framer::frame_list::iterator framer::close(frame_list::iterator f, int64_t ts) {
    uint32_t packets = f->builder->packets();
    if (packets > 0) {
        std::span<uint8_t> frame = f->builder->finish();
        std::copy(f->pair.dst.begin(), f->pair.dst.end(), frame.begin());
        std::copy(f->pair.src.begin(), f->pair.src.end(), frame.begin() + 6);
        frame[12] = uint8_t(config_.ethertype >> 8);
        frame[13] = uint8_t(config_.ethertype);
        out_.frame(ts, frame, packets);
    }
    return drop(f);
}

framer::frame_list::iterator framer::drop(frame_list::iterator f) {
    auto next = std::next(f);
    spare_.splice(spare_.begin(), open_, f);
    return next;
}

framer_record make_framer_record(link_type link, const capture_record &record,
                                 const address_pair &unaddressed) {
    framer_record r{record, std::nullopt, {}};
    auto where = locate_ipv4(link, record.bytes);
    if (!where) return r;
    r.pair = where->dst && where->src ? address_pair{*where->dst, *where->src} : unaddressed;
    r.packet = record.bytes.subspan(where->offset);
    return r;
}
