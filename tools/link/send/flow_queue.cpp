// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/send/flow_queue.hpp"

#include <algorithm>
#include <cmath>

namespace {

// The most packets one overflow drops from the fattest flow.
constexpr uint32_t OVERFLOW_BATCH = 64;

// When CoDel drops next, count drops into a dropping spell: interval / sqrt(count) on.
uint64_t control_law(uint64_t t, uint64_t interval_ns, uint32_t count) {
    return t + uint64_t(double(interval_ns) / std::sqrt(double(std::max(count, 1u))));
}

}  // namespace

unsigned sojourn_bucket(uint64_t us) {
    // Below 4 us one bucket a microsecond; above, four to each doubling.
    if (us < 4) return unsigned(us);
    unsigned octave = 63 - unsigned(__builtin_clzll(us));  // us in [2^octave, 2^(octave+1))
    unsigned quarter = unsigned((us >> (octave - 2)) & 3);
    unsigned b = 4 * (octave - 1) + quarter;
    return std::min(b, SOJOURN_BUCKETS - 1);
}

uint64_t sojourn_bucket_top_us(unsigned bucket) {
    if (bucket < 4) return bucket;
    const unsigned octave = bucket / 4 + 1, quarter = bucket % 4;
    if (octave >= 62) return UINT64_MAX;
    return (uint64_t(4 + quarter + 1) << (octave - 2)) - 1;
}

uint64_t sojourn_percentile_us(const uint64_t counts[SOJOURN_BUCKETS], double p) {
    uint64_t total = 0;
    for (unsigned b = 0; b < SOJOURN_BUCKETS; ++b) total += counts[b];
    if (total == 0) return 0;
    const double want = p * double(total);
    uint64_t seen = 0;
    for (unsigned b = 0; b < SOJOURN_BUCKETS; ++b) {
        seen += counts[b];
        if (double(seen) >= want) return sojourn_bucket_top_us(b);
    }
    return sojourn_bucket_top_us(SOJOURN_BUCKETS - 1);
}

flow_queue::flow_queue(const flow_queue_config &config, size_t buffer_size)
    : config_(config), buffer_size_(buffer_size), flows_(std::max(1u, config.flows)) {
    config_.flows = uint32_t(flows_.size());
    config_.limit = std::max(1u, config_.limit);
}

int32_t flow_queue::take_entry() {
    if (free_ >= 0) {
        int32_t e = free_;
        free_ = entries_[size_t(e)].next;
        entries_[size_t(e)].next = -1;
        return e;
    }
    // One for each packet queued, the one being read and the one leaving.
    if (entries_.size() >= size_t(config_.limit) + 2) return -1;
    entries_.emplace_back();
    // Not zeroed: a buffer's pages are touched only as far as packets fill it.
    entries_.back().bytes = std::make_unique_for_overwrite<uint8_t[]>(buffer_size_);
    return int32_t(entries_.size() - 1);
}

void flow_queue::free_entry(int32_t e) {
    entries_[size_t(e)].next = free_;
    free_ = e;
}

uint8_t *flow_queue::buffer() {
    if (reading_ < 0) {
        // Every entry queued: make room as an overflow would, so that the tap is still read.
        if (free_ < 0 && entries_.size() >= size_t(config_.limit) + 2) drop_from_fattest();
        reading_ = take_entry();
        if (reading_ < 0) return nullptr;
    }
    return entries_[size_t(reading_)].bytes.get();
}

void flow_queue::push(size_t len, unsigned flow_index, uint64_t now_ns, bool mark,
                      bool responsive) {
    if (reading_ < 0) return;
    const int32_t e = reading_;
    reading_ = -1;
    entry &en = entries_[size_t(e)];
    en.len = len;
    en.mark = mark;
    en.responsive = responsive;
    en.queued_ns = now_ns;
    en.next = -1;
    flow &f = flows_[flow_index % flows_.size()];
    if (f.tail >= 0)
        entries_[size_t(f.tail)].next = e;
    else
        f.head = e;
    f.tail = e;
    if (f.packets++ == 0) active_++;
    f.bytes += len;
    packets_++;
    bytes_ += len;
    if (f.list == NOT_LISTED) {
        f.deficit = config_.quantum;
        list_flow(f, IN_NEW);
    } else if (f.list == IN_OLD && f.packets == 1 && f.deficit > 0) {
        // Empty until now and within its quantum: sparse again.
        list_flow(f, IN_NEW);
    }
    if (packets_ > config_.limit || bytes_ > config_.memory) {
        // Under a flood this runs for nearly every packet read: the flow that just grew drops
        // its oldest when it holds at least its share, without a look at every flow.
        if (uint64_t(f.packets) * active_ >= packets_)
            drop(pop_head(f), stats_.dropped_overflow);
        else
            drop_from_fattest();
    }
}

void flow_queue::list_flow(flow &f, uint8_t which) {
    f.list = which;
    (which == IN_NEW ? new_ : old_).push_back({uint32_t(&f - flows_.data()), ++f.ticket});
}

int32_t flow_queue::pop_head(flow &f) {
    const int32_t e = f.head;
    if (e < 0) return -1;
    entry &en = entries_[size_t(e)];
    f.head = en.next;
    if (f.head < 0) f.tail = -1;
    en.next = -1;
    if (--f.packets == 0) active_--;
    f.bytes -= en.len;
    packets_--;
    bytes_ -= en.len;
    return e;
}

void flow_queue::drop(int32_t e, uint64_t &counter) {
    counter++;
    free_entry(e);
}

void flow_queue::drop_from_fattest() {
    flow *fattest = nullptr;
    for (flow &f : flows_)
        if (f.packets > 0 && (fattest == nullptr || f.bytes > fattest->bytes)) fattest = &f;
    if (fattest == nullptr) return;
    const uint32_t n = std::min(OVERFLOW_BATCH, std::max(1u, fattest->packets / 2));
    for (uint32_t i = 0; i < n; ++i) drop(pop_head(*fattest), stats_.dropped_overflow);
}

bool flow_queue::codel_ok_to_drop(flow &f, int32_t e, uint64_t now_ns) {
    const entry &en = entries_[size_t(e)];
    const uint64_t sojourn = now_ns - en.queued_ns;
    // A flow down to a packet's worth is not standing in anyone's way.
    if (sojourn < config_.target_ns || f.bytes + en.len <= config_.quantum) {
        f.first_above_ns = 0;
        return false;
    }
    if (f.first_above_ns == 0) {
        f.first_above_ns = now_ns + config_.interval_ns;
        return false;
    }
    return now_ns >= f.first_above_ns;
}

int32_t flow_queue::codel_dequeue(flow &f, uint64_t now_ns, bool by_time) {
    int32_t e = pop_head(f);
    if (e < 0 || !by_time) {
        f.dropping = false;
        f.first_above_ns = 0;
        return e;
    }
    // Past the hard bound a packet is dropped whatever CoDel's state: a flood that does not
    // back off would otherwise keep every one of its packets waiting up to the limit.
    while (e >= 0 && !entries_[size_t(e)].responsive &&
           now_ns - entries_[size_t(e)].queued_ns > config_.max_sojourn_ns) {
        drop(e, stats_.dropped_sojourn);
        e = pop_head(f);
    }
    if (e < 0) {
        f.dropping = false;
        return -1;
    }
    if (entries_[size_t(e)].responsive) {
        f.dropping = false;
        f.first_above_ns = 0;
        return e;
    }
    bool drop_now = codel_ok_to_drop(f, e, now_ns);
    if (f.dropping) {
        if (!drop_now) {
            f.dropping = false;
        } else {
            while (now_ns >= f.drop_next_ns && f.dropping) {
                drop(e, stats_.dropped_sojourn);
                f.count++;
                e = pop_head(f);
                if (e < 0 || !codel_ok_to_drop(f, e, now_ns)) {
                    f.dropping = false;
                } else {
                    f.drop_next_ns = control_law(f.drop_next_ns, config_.interval_ns, f.count);
                }
            }
        }
    } else if (drop_now) {
        drop(e, stats_.dropped_sojourn);
        e = pop_head(f);
        f.dropping = true;
        // Back into dropping soon after the last spell: start near the rate it ended at.
        const uint32_t delta = f.count - f.last_count;
        f.count = delta > 1 && now_ns - f.drop_next_ns < 16 * config_.interval_ns ? delta : 1;
        f.last_count = f.count;
        f.drop_next_ns = control_law(now_ns, config_.interval_ns, f.count);
    }
    return e;
}

uint8_t *flow_queue::pop(uint64_t now_ns, size_t &len, bool &mark, bool by_time) {
    if (leaving_ >= 0) {
        free_entry(leaving_);
        leaving_ = -1;
    }
    for (;;) {
        const bool from_new = !new_.empty();
        std::deque<listed> &list = from_new ? new_ : old_;
        if (list.empty()) return nullptr;
        const listed front = list.front();
        flow &f = flows_[front.flow];
        // An entry left behind when its flow moved to the other list.
        if (front.ticket != f.ticket) {
            list.pop_front();
            continue;
        }
        if (f.deficit <= 0) {
            f.deficit += config_.quantum;
            list.pop_front();
            list_flow(f, IN_OLD);
            continue;
        }
        const int32_t e = codel_dequeue(f, now_ns, by_time);
        if (e < 0) {
            list.pop_front();
            // A new flow that emptied goes behind the old ones once, so that a flow cannot stay
            // new by emptying its queue at every turn.
            if (from_new && !old_.empty())
                list_flow(f, IN_OLD);
            else
                f.list = NOT_LISTED;
            continue;
        }
        entry &en = entries_[size_t(e)];
        f.deficit -= int64_t(en.len);
        const uint64_t waited = now_ns - en.queued_ns;
        stats_.left++;
        stats_.sojourn_ns += waited;
        stats_.sojourn[sojourn_bucket(waited / 1000)]++;
        leaving_ = e;
        // New and now empty: a flow of a packet now and then (a new flow with more queued is a
        // flood's first turn).
        popped_sparse_ = from_new && f.packets == 0;
        len = en.len;
        mark = en.mark;
        return en.bytes.get();
    }
}
