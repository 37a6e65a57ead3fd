// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/receive/link_receiver.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "codec/ip_frame.hpp"
#include "platform/printk.hpp"
#include "receive/counters.hpp"
#include "tools/common/module_log.hpp"
#include "tools/link/link_clock.hpp"
#include "tools/link/report/link_log.hpp"
#include "tools/link/send/flow_class.hpp"
#include "tools/link/tap/virtio_net_hdr.hpp"

using namespace aggr::platform;

namespace {

// Frames read from one socket in one batch (one recvmmsg).
constexpr size_t FRAMES_PER_BATCH = 64;
// A worker is worth waking for this many frames; smaller batches are decoded by the reader.
constexpr size_t FRAMES_PER_WORKER = 4;
// How often the transport's drop count is read.
constexpr uint64_t DROP_COUNT_NS = 100'000'000;

}  // namespace

thread_local link_receiver::thread_part *link_receiver::decoding_into_ = nullptr;
thread_local link_receiver::frame_job *link_receiver::decoding_job_ = nullptr;

link_receiver::link_receiver(const link_device &link, frame_transport &transport,
                             peer_snapshots &peers, int tap_fd, bool offload, bool coalesce_udp,
                             unsigned int threads, link_figures &figures, unsigned first_slot,
                             wake_window &reader_window, std::vector<wake_window *> sender_windows,
                             bool ipv4_only)
    : link_(link),
      transport_(transport),
      peers_(peers),
      frame_room_(link.mtu + ETH_HLEN),
      tap_fd_(tap_fd),
      offload_(offload),
      coalesce_udp_(coalesce_udp),
      ipv4_only_(ipv4_only),
      figures_(figures),
      reader_slot_(first_slot),
      reader_window_(reader_window),
      sender_windows_(std::move(sender_windows)) {
    stop_event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event_) throw_errno("eventfd");
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) throw_errno("epoll");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the stop event
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_event_.get(), &ev) < 0) throw_errno("epoll");
    ev.data.ptr = &reader_window_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, reader_window_.fd(), &ev) < 0)
        throw_errno("epoll");
    // The reader decodes and writes too: threads - 1 workers beside it.
    for (unsigned int i = 1; i < threads; ++i)
        workers_.push_back(std::make_unique<decode_worker>());
    for (unsigned int i = 0; i < std::max(1u, threads); ++i)
        parts_.push_back(std::make_unique<thread_part>(*this, first_slot + i));
    jobs_.resize(FRAMES_PER_BATCH);
}

link_receiver::~link_receiver() {
    stop();
    for (frame_job &job : jobs_) kfree_skb(job.skb);
    if (installed_) {
        dev_pack_set_observer(nullptr);
        netif_rx_set_sink(nullptr, nullptr);
        printk_set_sink(module_log_sink, nullptr);
    }
}

void link_receiver::install() {
    pack_observer observer{&link_receiver::on_added, &link_receiver::on_removed, this};
    dev_pack_set_observer(&observer);
    netif_rx_set_sink(&link_receiver::on_delivered, this);
    printk_set_sink(&link_receiver::on_log, this);
    installed_ = true;
}

void link_receiver::start() {
    for (auto &w : workers_) w->thread = std::thread([this, &w = *w] { run_worker(w); });
    reader_ = std::thread([this] { run_reader(); });
}

void link_receiver::stop() {
    uint64_t one = 1;
    if (::write(stop_event_.get(), &one, sizeof one) < 0) {
        // The counter is already set (a second stop): the reader is waking anyway.
    }
    if (reader_.joinable()) reader_.join();
    // The reader is gone, so no batch is handed out any more.
    stopping_.store(true);
    for (auto &w : workers_) {
        w->round.fetch_add(1);
        w->round.notify_one();
        if (w->thread.joinable()) w->thread.join();
    }
}

void link_receiver::on_added(packet_type *pt, void *user) {
    auto *self = static_cast<link_receiver *>(user);
    try {
        self->add_type(pt);
    } catch (const std::exception &e) {
        char type[8];
        std::snprintf(type, sizeof type, "%04x", be16_to_host(pt->type));
        std::lock_guard g(self->failure_lock_);
        if (self->failure_.empty())
            self->failure_ = std::string("no receive socket for type 0x") + type + ": " + e.what();
    }
}

std::string link_receiver::failure() {
    std::lock_guard g(failure_lock_);
    return failure_;
}

void link_receiver::refresh_peers() {
    std::lock_guard g(types_lock_);
    if (transport_.receive_fd() >= 0) apply_types();
}

void link_receiver::on_removed(packet_type *pt, void *user) {
    static_cast<link_receiver *>(user)->remove_type(pt);
}

void link_receiver::add_type(packet_type *pt) {
    // A peer that takes IPv4 alone sends none; any that come are some other experiment's.
    if (ipv4_only_ && be16_to_host(pt->type) == ETH_P_AGGREGATE_EXT) return;
    std::lock_guard g(types_lock_);
    types_[pt] = be16_to_host(pt->type);
    try {
        apply_types();
    } catch (...) {
        // The socket is left as it was, for the types it had.
        types_.erase(pt);
        throw;
    }
}

void link_receiver::remove_type(packet_type *pt) {
    std::lock_guard g(types_lock_);
    if (types_.erase(pt) == 0) return;
    try {
        apply_types();
    } catch (const std::exception &e) {
        // Frames of the removed type still come; with no handler they go no further.
        log_text(log_priority::warning,
                 std::string("aggr link: the receive socket keeps its types: ") + e.what());
    }
}

void link_receiver::apply_types() {
    std::vector<uint16_t> types;
    for (const auto &[pt, type] : types_)
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    const int before = transport_.receive_fd();
    if (types.empty()) {
        if (before >= 0) (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, before, nullptr);
        transport_.receive({}, {});
        return;
    }
    transport_.receive(types, peers_.addresses());
    const int now = transport_.receive_fd();
    if (now == before) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &transport_;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, now, &ev) < 0) {
        const int error = errno;
        // Closed again, as frames it would queue could never be read.
        transport_.receive({}, {});
        errno = error;
        throw_errno("epoll");
    }
}

void link_receiver::pace_with(pace_mailbox &box) {
    if (!ipv4_only_)
        pressure_ = std::make_unique<link_backpressure>(transport_, link_.dev.dev_addr, box,
                                                        parts_[0]->counts);
}

void link_receiver::run_reader() {
    epoll_event events[8];
    uint64_t counted_ns = monotonic_ns();
    for (;;) {
        bool poll_only = reader_window_.poll_only(monotonic_ns());
        int n =
            ::epoll_wait(epoll_.get(), events, 8, poll_only ? 0 : int(DROP_COUNT_NS / 1'000'000));
        if (!poll_only) reader_window_.woken();
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("aggr link: epoll_wait");
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                count_transport_drops();
                return;
            }
            if (events[i].data.ptr == &reader_window_) continue;
            // A full batch means more may wait: the transport is read again before sleeping.
            size_t got;
            do {
                got = read_batch();
                if (got > 0) reader_window_.found_work();
                process_batch(got);
            } while (got == FRAMES_PER_BATCH);
        }
        uint64_t now = monotonic_ns();
        if (now - counted_ns >= DROP_COUNT_NS) {
            counted_ns = now;
            count_transport_drops();
        }
    }
}

size_t link_receiver::read_batch() {
    iovec iov[FRAMES_PER_BATCH];
    received_frame got[FRAMES_PER_BATCH];
    unsigned char discard;
    for (size_t i = 0; i < FRAMES_PER_BATCH; ++i) {
        frame_job &job = jobs_[i];
        job.decode = false;
        job.peer = nullptr;
        if (job.skb == nullptr) job.skb = alloc_skb(frame_room_, GFP_ATOMIC);
        // Without a buffer the frame is still read (into one byte), to be dropped.
        iov[i] = job.skb ? iovec{job.skb->data, frame_room_} : iovec{&discard, 1};
    }
    const size_t n = transport_.receive_batch(iov, got, FRAMES_PER_BATCH);
    if (n == 0) return 0;
    const std::vector<peer_ref> &peers = peers_.hold();
    const uint64_t now = monotonic_ns();
    link_counts &counts = parts_[0]->counts;
    // A full batch: the reader is behind the frames coming in.
    // Every receive thread's writes count, the rate being what the half delivers.
    if (n == FRAMES_PER_BATCH && pressure_)
        pressure_->behind(figures_.read(&link_counts::packets_received), now, peers);
    for (size_t i = 0; i < n; ++i) {
        frame_job &job = jobs_[i];
        if (job.skb == nullptr) {
            counts.drop_no_buffer++;
            continue;
        }
        job.decode = check_frame(job.skb, got[i].len, got[i].pkt_type, peers, job.peer);
        if (!job.decode) continue;
        peer_counts &from = job.peer->at(reader_slot_);
        from.frames_received++;
        from.last_frame_ns = now;
        if (pressure_) pressure_->take(job.skb->data, got[i].len);
        skb_put(job.skb, unsigned(got[i].len));
        job.skb->protocol = eth_type_trans(job.skb, &link_.dev);
        // The kernel has classed the frame already (it knows the device's other addresses and
        // its promiscuity); its verdict is the one the handlers see.
        job.skb->pkt_type = got[i].pkt_type;
        counts.frames_received++;
    }
    return n;
}

bool link_receiver::check_frame(sk_buff *skb, size_t n, unsigned char pkt_type,
                                const std::vector<peer_ref> &peers, peer_figures *&peer) {
    if (pkt_type == PACKET_OUTGOING) return false;
    if (n > frame_room_) {
        parts_[0]->counts.drop_frame_oversize++;
        return false;
    }
    // The kernel hands a packet socket on an Ethernet device whole headers; anything shorter is
    // no frame to classify.
    if (n < ETH_HLEN) return false;
    // The link joins named hosts: aggregate frames from any other host on the segment would
    // put packets of its choosing into this host's stack, so they go no further. The socket's
    // filter drops them already; this check holds without it.
    const int from = find_peer(peers, skb->data + ETH_ALEN);
    if (from < 0) {
        parts_[0]->counts.drop_not_from_peer++;
        return false;
    }
    peer = peers[size_t(from)].figures;
    return true;
}

void link_receiver::decode_range(size_t begin, size_t end, thread_part &into) {
    decoding_into_ = &into;
    for (size_t i = begin; i < end; ++i) {
        frame_job &job = jobs_[i];
        if (!job.decode) continue;
        decoding_job_ = &job;
        const uint64_t refused = deagr_thread_refusals();
        netif_receive_skb(std::exchange(job.skb, nullptr));
        if (job.delivered == 0) into.counts.frames_without_packet++;
        job.refused = deagr_thread_refusals() != refused;
    }
    decoding_into_ = nullptr;
    decoding_job_ = nullptr;
}

size_t link_receiver::helpers_for(size_t n) const {
    return mode_.alone() ? 0 : std::min(workers_.size(), n / FRAMES_PER_WORKER);
}

void link_receiver::count_flows(bool alone, uint64_t decode_ns, uint64_t write_ns) {
    uint32_t total = 0, largest = 0;
    for (unsigned p = 0; p < batch_parts_; ++p) {
        total += parts_[p]->total_written;
        largest = std::max(largest, parts_[p]->largest_written);
    }
    mode_.batch_done(alone, largest, total, decode_ns, write_ns);
}

void link_receiver::process_batch(size_t n) {
    const size_t helpers = helpers_for(n);
    const bool alone = helpers == 0 && mode_.alone();
    batch_parts_ = unsigned(helpers + 1);
    // Buckets whenever there are workers, so that a batch read alone still shows its flows.
    batch_buckets_ = workers_.empty() ? 1 : WRITE_BUCKETS;
    next_bucket_.store(0, std::memory_order_relaxed);
    uint64_t decode_ns = 0, write_ns = 0;
    if (helpers == 0) {
        const uint64_t start = alone ? monotonic_ns() : 0;
        decode_range(0, n, *parts_[0]);
        const uint64_t decoded = alone ? monotonic_ns() : 0;
        if (batch_has_fragment())
            write_in_arrival_order();
        else
            write_buckets(*parts_[0]);
        if (alone) {
            decode_ns = decoded - start;
            write_ns = monotonic_ns() - decoded;
        }
    } else {
        // Contiguous shares, the reader taking the first: a bucket's packets in part 0, then
        // part 1 and so on are in arrival order.
        size_t share = (n + helpers) / (helpers + 1);
        decoding_.store(uint32_t(helpers + 1));
        busy_workers_.store(uint32_t(helpers));
        for (size_t k = 0; k < helpers; ++k) {
            decode_worker &w = *workers_[k];
            w.begin = std::min(n, share * (k + 1));
            w.end = k + 1 == helpers ? n : std::min(n, share * (k + 2));
            w.part = unsigned(k + 1);
            w.round.fetch_add(1, std::memory_order_release);
            w.round.notify_one();
        }
        decode_range(0, std::min(n, share), *parts_[0]);
        finish_decoding();
        if (batch_has_fragment())
            write_in_arrival_order();
        else
            write_buckets(*parts_[0]);
        // Every bucket is written before the next batch's: a flow's packets may change thread
        // from one batch to the next, never pass each other.
        for (uint32_t left; (left = busy_workers_.load(std::memory_order_acquire)) != 0;)
            busy_workers_.wait(left);
    }
    // Only now, with every worker done, may the parts be reset.
    for (unsigned p = 0; p < batch_parts_; ++p) {
        parts_[p]->arrived.clear();
        parts_[p]->saw_fragment = false;
    }
    // A small batch (no helpers for want of frames) tells nothing about the flows.
    if (alone || helpers > 0) count_flows(alone, decode_ns, write_ns);
    bool wrote = false;
    for (size_t i = 0; i < n; ++i) {
        frame_job &job = jobs_[i];
        wrote = wrote || job.delivered > 0;
        // Counted here, by the reader alone, rather than where the frames were decoded, so
        // that the decode threads share no peer's counters.
        if (job.peer != nullptr) {
            peer_counts &from = job.peer->at(reader_slot_);
            if (job.refused) from.frames_rejected++;
            from.packets_received += job.delivered;
            job.peer = nullptr;
        }
        job.refused = false;
        job.delivered = 0;
    }
    // The host may answer what it was just given.
    if (wrote)
        for (wake_window *w : sender_windows_) w->open(monotonic_ns());
}

void link_receiver::finish_decoding() {
    if (decoding_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        decoding_.notify_all();
        return;
    }
    for (uint32_t left; (left = decoding_.load(std::memory_order_acquire)) != 0;)
        decoding_.wait(left);
}

void link_receiver::run_worker(decode_worker &w) {
    uint32_t seen = 0;
    for (;;) {
        w.round.wait(seen);
        seen = w.round.load(std::memory_order_acquire);
        if (stopping_.load()) return;
        decode_range(w.begin, w.end, *parts_[w.part]);
        finish_decoding();
        if (!batch_has_fragment()) write_buckets(*parts_[w.part]);
        if (busy_workers_.fetch_sub(1, std::memory_order_acq_rel) == 1) busy_workers_.notify_one();
    }
}

void link_receiver::write_buckets(thread_part &mine) {
    mine.largest_written = mine.total_written = 0;
    for (unsigned b; (b = next_bucket_.fetch_add(1, std::memory_order_relaxed)) < batch_buckets_;) {
        uint32_t in_bucket = 0;
        for (unsigned p = 0; p < batch_parts_; ++p) {
            std::vector<sk_buff *> &bucket = parts_[p]->buckets[b];
            in_bucket += uint32_t(bucket.size());
            for (sk_buff *skb : bucket) mine.writer.write(skb);
            bucket.clear();
        }
        mine.largest_written = std::max(mine.largest_written, in_bucket);
        mine.total_written += in_bucket;
    }
    mine.writer.flush();
}

bool link_receiver::batch_has_fragment() const {
    for (unsigned p = 0; p < batch_parts_; ++p)
        if (parts_[p]->saw_fragment) return true;
    return false;
}

void link_receiver::write_in_arrival_order() {
    thread_part &mine = *parts_[0];
    // The buckets still tell mode_ how the flows spread.
    uint32_t largest = 0, total = 0;
    for (unsigned b = 0; b < batch_buckets_; ++b) {
        uint32_t in_bucket = 0;
        for (unsigned p = 0; p < batch_parts_; ++p) {
            in_bucket += uint32_t(parts_[p]->buckets[b].size());
            parts_[p]->buckets[b].clear();
        }
        largest = std::max(largest, in_bucket);
        total += in_bucket;
    }
    for (unsigned p = 0; p < batch_parts_; ++p) {
        for (sk_buff *skb : parts_[p]->arrived) mine.writer.write(skb);
        parts_[p]->largest_written = parts_[p]->total_written = 0;
    }
    mine.largest_written = largest;
    mine.total_written = total;
    mine.writer.flush();
}

void link_receiver::count_transport_drops() {
    link_counts &reader = parts_[0]->counts;
    const uint64_t dropped = transport_.receive_drops(reader.frames_received);
    reader.drop_rx_socket += dropped;
    if (dropped > 0 && pressure_) pressure_->dropped(monotonic_ns(), peers_.hold());
}

void link_receiver::on_delivered(sk_buff *skb, void *user) {
    auto *self = static_cast<link_receiver *>(user);
    if (decoding_into_ != nullptr) {
        size_t len;
        const unsigned char *frame = frame_of(skb, len);
        thread_part &into = *decoding_into_;
        into.buckets[flow_class(frame, len, self->batch_buckets_)].push_back(skb);
        if (self->batch_buckets_ > 1) {
            into.arrived.push_back(skb);
            into.saw_fragment =
                into.saw_fragment || ipv4_fragment(frame, len) || ipv6_extension_first(frame, len);
        }
        decoding_job_->delivered++;
    } else {
        self->parts_[0]->writer.write_single(skb);
    }
}

void link_receiver::on_log(const char *line, void * /*user*/) {
    // Shown as the other commands show them (-v), each at the priority of what it says.
    if (module_log_shown()) log_text(module_line_priority(line), line);
}
