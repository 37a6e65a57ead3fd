// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/peers.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tools/link/report/link_control.hpp"
#include "tools/link/report/link_log.hpp"
#include "tools/link/report/link_report.hpp"

namespace {

// Packs the six octets into the low 48 bits, first octet highest, so 02:00:0a:ff:00:01 becomes
// 0x02000aff0001. Two addresses have equal keys exactly when they are equal, so a lookup compares
// one number in place of six bytes.
uint64_t key_of(const unsigned char mac[ETH_ALEN]) {
    uint64_t key = 0;
    for (size_t i = 0; i < ETH_ALEN; ++i) key = key << 8 | mac[i];
    return key;
}

// The lowest bit of the first octet marks a group address: 0xff (broadcast) and 0x33 (IPv6
// multicast) have it set, 0x02 does not.
bool is_group(const unsigned char mac[ETH_ALEN]) {
    return (mac[0] & 1) != 0;
}

}  // namespace

std::string mac_text(const mac_address &mac) {
    // Six pairs of digits and five colons make 17 characters, plus the terminating null.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

mac_address mac_of(const unsigned char bytes[ETH_ALEN]) {
    mac_address mac;
    std::memcpy(mac.data(), bytes, ETH_ALEN);
    return mac;
}

std::string peer_list_problem(const std::vector<mac_address> &peers, const mac_address &own,
                              const std::string &device) {
    // The checks that need no device come first, so a list wrong in itself gets the same text here
    // as on the command line.
    std::string problem = peer_list_problem(peers);
    if (!problem.empty()) return problem;
    for (const mac_address &p : peers)
        if (p == own)
            return "--peer " + mac_text(p) + " is the address of " + device +
                   " itself: give the other host's address on it";
    return {};
}

std::string peer_list_problem(const std::vector<mac_address> &peers) {
    if (peers.empty()) return "no peer: give the other hosts' addresses with --peer";
    // Tested before the loop, which also bounds the search for duplicates below, whose cost grows
    // with the square of the count.
    if (peers.size() > MAX_PEERS)
        return std::to_string(peers.size()) + " peers, more than a link takes (" +
               std::to_string(MAX_PEERS) + ")";
    for (size_t i = 0; i < peers.size(); ++i) {
        const mac_address &p = peers[i];
        const std::string shown = "--peer " + mac_text(p);
        if (is_group(p.data()))
            return shown + " is a group (broadcast or multicast) address, not a host's";
        if (key_of(p.data()) == 0) return shown + " is the all-zero address, not a host's";
        // Only the entries before i are searched, so an entry does not match itself: in {A, B, A}
        // the second A, at i = 2, is the one reported.
        if (std::find(peers.begin(), peers.begin() + long(i), p) != peers.begin() + long(i))
            return shown + " is given twice";
    }
    return {};
}

std::string peer_setup_problem(size_t peers, size_t routes, bool ipv4_only) {
    // Routes and IPv4-only are both allowed with one peer, as there is no choice of peer to make.
    if (peers <= 1) return {};
    if (routes > 0)
        return "--route with " + std::to_string(peers) +
               " peers: a route through the tap would name none of them; route through the "
               "peer's address instead (ip route add PREFIX via ADDR dev TAP), or let a routing "
               "daemon do it";
    if (ipv4_only)
        return "--ipv4-only with " + std::to_string(peers) +
               " peers: without ARP the host's frames name no peer; an IPv4-only link has one";
    return {};
}

int find_peer(const std::vector<peer_ref> &peers, const unsigned char mac[ETH_ALEN]) {
    for (size_t i = 0; i < peers.size(); ++i)
        if (std::memcmp(peers[i].mac.data(), mac, ETH_ALEN) == 0) return int(i);
    return -1;
}

peer_senders::peer_senders(make_sender make, const std::vector<peer_ref> &peers,
                           link_counts &figures, bool without_arp)
    : make_(std::move(make)), figures_(figures), without_arp_(without_arp) {
    // The table is still empty, so every peer counts as new here and gets its sender from make_,
    // which must be set by now.
    set_peers(peers);
}

int peer_senders::lookup(const uint8_t *destination) const {
    // With a single peer and no ARP the destination says nothing, so it is not compared. Otherwise
    // an address that matches no slot gives -1.
    if (without_arp_ && slots_.size() == 1) return 0;
    const uint64_t key = key_of(destination);
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].key == key) return int(i);
    return -1;
}

// Must follow every use of a sender, since waiting(), queued() and the others answer from these
// totals and masks without asking the senders.
void peer_senders::note(size_t i) {
    slot &s = slots_[i];
    const link_sender &sender = *s.sender;
    const uint64_t bit = uint64_t(1) << i;
    auto mark = [bit](uint64_t &mask, bool set) { mask = set ? mask | bit : mask & ~bit; };
    const uint32_t pending = sender.pending();
    const size_t queued = sender.queued();
    const uint64_t closed = sender.closed();
    // Replaces this slot's old share by its new one: with a total of 10, 4 noted before and 1 now,
    // the total becomes 7. The slot must hold what was last added, or the total drifts.
    pending_total_ = pending_total_ - s.pending + pending;
    queued_total_ = queued_total_ - s.queued + queued;
    closed_total_ += closed - s.closed;
    s.pending = pending;
    s.queued = queued;
    s.closed = closed;
    mark(pending_mask_, pending > 0);
    mark(queued_mask_, queued > 0);
    mark(waiting_mask_, sender.waiting());
    mark(slow_mask_, sender.device_slow());
}

bool peer_senders::add_frame(const uint8_t *frame, size_t len) {
    // True means the frame is done with, not that it was sent: false would have the caller offer
    // it again. The test also ensures that the destination bytes read below exist.
    if (len < ETH_HLEN) {
        figures_.drop_malformed++;
        return true;
    }
    if (!is_group(frame)) {
        const int i = lookup(frame);
        if (i < 0) {
            figures_.drop_no_such_peer++;
            return true;
        }
        const bool taken = slots_[size_t(i)].sender->add_frame(frame, len);
        note(size_t(i));
        return taken;
    }
    // Resumes at group_next_, so peers that already took this frame do not get it twice. With
    // three peers and a refusal by slot 1, the next call offers it to slots 1 and 2 only. The
    // caller must therefore offer the same frame again before another group frame.
    for (; group_next_ < slots_.size(); ++group_next_) {
        const bool taken = slots_[group_next_].sender->add_frame(frame, len);
        note(group_next_);
        if (!taken) return false;
    }
    // Zero marks that no group frame is half handed out, which apply_posted waits for.
    group_next_ = 0;
    return true;
}

void peer_senders::flush() {
    // Walks a copy, because note() rewrites the masks. m &= m - 1 clears the lowest set bit:
    // 0b0110 gives slot 1, then 0b0100 gives slot 2.
    for (uint64_t m = pending_mask_ | queued_mask_; m != 0; m &= m - 1) {
        const size_t i = size_t(std::countr_zero(m));
        slots_[i].sender->flush();
        note(i);
    }
}

bool peer_senders::push() {
    // The peers with frames queued, from first_ on and then from 0 up to it.
    const uint64_t from_first = ~uint64_t(0) << first_;
    // Both halves are computed before the first push, so changes by note() do not disturb the
    // walk. With first_ = 2 and slots 0, 1 and 3 queued, the order is 3, 0, 1.
    for (uint64_t m : {queued_mask_ & from_first, queued_mask_ & ~from_first}) {
        for (; m != 0; m &= m - 1) {
            const size_t i = size_t(std::countr_zero(m));
            const bool all = slots_[i].sender->push();
            note(i);
            // Frames left: the device is busy. This peer goes first once it has room.
            if (!all) {
                // The peers after this one are not tried in this call; their bits stay set, and
                // the next push reaches them after slot i.
                first_ = i;
                return false;
            }
        }
    }
    // Moves the start on by one slot after a full pass, whether or not the slot at first_ had
    // frames. The modulo keeps first_ below the slot count, and so the shift above below 64.
    if (!slots_.empty()) first_ = (first_ + 1) % slots_.size();
    return true;
}

void peer_senders::discard_waiting() {
    for (uint64_t m = queued_mask_; m != 0; m &= m - 1) {
        const size_t i = size_t(std::countr_zero(m));
        slots_[i].sender->discard_waiting();
        note(i);
    }
}

// Rebuilds the table in the order of now, moving the senders of kept peers across. The addresses
// must be distinct, as peer_list_problem checks, since each sender can be moved only once.
void peer_senders::set_peers(const std::vector<peer_ref> &now) {
    auto find = [this](const mac_address &mac) {
        return std::find_if(slots_.begin(), slots_.end(),
                            [&mac](const slot &s) { return s.peer.mac == mac; });
    };
    // The new peers' senders first: when one cannot be made, nothing has changed.
    std::vector<std::unique_ptr<link_sender>> made(now.size());
    // make_ may throw, so it runs while slots_ is still whole. made[i] stays null for a kept peer.
    for (size_t i = 0; i < now.size(); ++i)
        if (find(now[i].mac) == slots_.end()) made[i] = make_(now[i]);
    std::vector<slot> next;
    // Room is reserved before any sender is moved out of slots_, so the push_backs below need not
    // allocate.
    next.reserve(now.size());
    for (size_t i = 0; i < now.size(); ++i) {
        auto kept = find(now[i].mac);
        if (kept != slots_.end())
            next.push_back({now[i], kept->key, std::move(kept->sender)});
        else
            next.push_back({now[i], key_of(now[i].mac.data()), std::move(made[i])});
    }
    // What the peers removed still hold goes to the device, as far as it takes it now.
    for (slot &s : slots_) {
        // A null sender was moved into next, so its peer is kept; those left belong to removed
        // peers.
        if (!s.sender) continue;
        s.sender->flush();
        s.sender->push();
        s.sender->discard_waiting();
        // Read after flush(), so that frames closed just now are counted too and closed() does not
        // fall when a peer goes.
        closed_by_removed_ += s.sender->closed();
    }
    slots_ = std::move(next);
    // Slot numbers may have changed, so the start of the turn and the bits of the masks no longer
    // fit.
    first_ = 0;
    pending_mask_ = queued_mask_ = waiting_mask_ = slow_mask_ = 0;
    pending_total_ = 0;
    queued_total_ = 0;
    // The new slots start with zero noted figures, so note() adds each sender's whole count to
    // this base.
    closed_total_ = closed_by_removed_;
    for (size_t i = 0; i < slots_.size(); ++i) note(i);
}

uint64_t peer_senders::post(const std::vector<peer_ref> &now) {
    std::lock_guard g(posted_lock_);
    posted_ = now;
    // The number is raised after the list is stored, and the first post returns 1. Posts made
    // before the lane looks are merged: only the last list is applied, and applied() then reaches
    // the numbers of all of them.
    return posted_number_.fetch_add(1, std::memory_order_release) + 1;
}

void peer_senders::apply_posted() {
    // Stored on each call, even with nothing posted, so that applies_on_this_thread() holds from
    // the thread's first turn.
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    const uint64_t number = posted_number_.load(std::memory_order_acquire);
    // A group frame half handed out resumes by slot number, so the table must not change under it;
    // the change stays posted for a later call.
    if (number == applied_.load(std::memory_order_relaxed) || group_next_ != 0) return;
    std::vector<peer_ref> now;
    {
        std::lock_guard g(posted_lock_);
        // A post that lands after the number was read gives a newer list under the older number.
        // The next call then applies that list again, which keeps every sender.
        now = posted_;
    }
    std::string failed;
    try {
        set_peers(now);
    } catch (const std::exception &e) {
        failed = e.what();
    }
    {
        std::lock_guard g(posted_lock_);
        failed_ = failed;
    }
    // Set after failed_, so a thread that sees the number reads the matching result. It advances
    // on failure too: a failed change is not tried again.
    applied_.store(number, std::memory_order_release);
}

std::string peer_senders::failure() {
    std::lock_guard g(posted_lock_);
    return failed_;
}

std::vector<mac_address> peer_senders::peers() const {
    std::vector<mac_address> out;
    for (const slot &s : slots_) out.push_back(s.peer.mac);
    return out;
}

peer_snapshots::peer_snapshots(std::vector<peer_ref> first) {
    // Numbers start at 1, above the initial held_ of 0, so nothing is freed before the reader's
    // first hold().
    versions_.push_back(std::make_unique<version>(version{1, std::move(first)}));
    current_.store(versions_.back().get());
}

void peer_snapshots::publish(std::vector<peer_ref> next) {
    std::lock_guard g(publish_lock_);
    versions_.push_back(
        std::make_unique<version>(version{versions_.back()->number + 1, std::move(next)}));
    current_.store(versions_.back().get(), std::memory_order_seq_cst);
    // A version older than the one the reader holds was replaced before the reader took the
    // one it holds: the reader never reads it again.
    const uint64_t held = held_.load(std::memory_order_seq_cst);
    // With versions 3, 4 and 5 and the reader holding 4, only 3 is freed. The range stops before
    // the last entry, the current one.
    versions_.erase(
        std::remove_if(versions_.begin(), versions_.end() - 1,
                       [held](const std::unique_ptr<version> &v) { return v->number < held; }),
        versions_.end() - 1);
}

const std::vector<peer_ref> &peer_snapshots::hold() {
    const version *v = current_.load(std::memory_order_seq_cst);
    // A publisher that runs between the load and this store still sees the older number, so it
    // keeps more versions than needed and v among them.
    held_.store(v->number, std::memory_order_seq_cst);
    return v->peers;
}

std::vector<peer_ref> peer_snapshots::current() {
    std::lock_guard g(publish_lock_);
    return versions_.back()->peers;
}

std::vector<mac_address> peer_snapshots::addresses() {
    std::lock_guard g(publish_lock_);
    std::vector<mac_address> out;
    for (const peer_ref &p : versions_.back()->peers) out.push_back(p.mac);
    return out;
}

peer_book::peer_book(const std::vector<mac_address> &peers, const mac_address &own,
                     std::string device, std::string tap, std::string socket_dir, size_t routes,
                     bool ipv4_only)
    : own_(own),
      device_(std::move(device)),
      tap_(std::move(tap)),
      socket_dir_(std::move(socket_dir)),
      routes_(routes),
      ipv4_only_(ipv4_only),
      snapshots_(refs_for(peers)) {
    // refs_for, run while snapshots_ was initialised, uses list_ and kept_figures_, so both must
    // stay declared before snapshots_. Filling list_ here lets later changes find the figures of
    // these peers.
    list_ = snapshots_.current();
}

std::vector<peer_ref> peer_book::list() const {
    std::lock_guard g(lock_);
    return list_;
}

std::vector<std::pair<std::string, const peer_figures *>> peer_book::figures() const {
    std::lock_guard g(lock_);
    std::vector<std::pair<std::string, const peer_figures *>> out;
    // The pointers stay good after the lock is released, as kept_figures_ owns the figures and
    // drops none while the book lives.
    for (const peer_ref &p : list_) out.emplace_back(mac_text(p.mac), p.figures);
    return out;
}

void peer_book::attach(std::vector<lane> lanes, std::function<void()> refresh_filter) {
    // Waits for a change in progress, so the lanes and the filter are not replaced while
    // apply_peers uses them.
    std::lock_guard changing(change_lock_);
    lanes_ = std::move(lanes);
    refresh_filter_ = std::move(refresh_filter);
}

std::string peer_book::apply_peers(const std::vector<mac_address> &now) {
    std::string problem = peer_list_problem(now, own_, device_);
    if (problem.empty()) problem = peer_setup_problem(now.size(), routes_, ipv4_only_);
    if (problem.empty()) problem = conflict_with_others(now);
    if (!problem.empty()) return problem;
    std::lock_guard changing(change_lock_);
    const std::vector<peer_ref> before = list();
    const std::vector<peer_ref> next = refs_for(now);
    // Frames from a new peer are known before the kernel passes them; a removed peer's that
    // pass the old filter meanwhile are dropped as from no peer.
    std::string failed = publish(next);
    if (failed.empty()) failed = apply_to_lanes(next);
    // Posts the former list to every lane, including those that had taken the new one. list_ has
    // not changed yet, and the text returned is that of the first failure.
    if (!failed.empty()) {
        publish(before);
        apply_to_lanes(before);
        return failed;
    }
    // Taken only now, since list() above locks the same mutex, and held just for the assignment so
    // that the report hardly waits.
    std::lock_guard g(lock_);
    list_ = next;
    return {};
}

std::vector<peer_ref> peer_book::refs_for(const std::vector<mac_address> &addresses) {
    std::vector<peer_ref> out;
    for (const mac_address &mac : addresses) {
        // Searches the present list only, so a peer removed and later added again starts with new
        // figures.
        auto kept = std::find_if(list_.begin(), list_.end(),
                                 [&mac](const peer_ref &p) { return p.mac == mac; });
        if (kept != list_.end()) {
            out.push_back(*kept);
            continue;
        }
        // Each set of figures is allocated by itself, so its address holds when the vector grows.
        kept_figures_.push_back(std::make_unique<peer_figures>());
        out.push_back({mac, kept_figures_.back().get()});
    }
    return out;
}

std::string peer_book::conflict_with_others(const std::vector<mac_address> &now) const {
    std::vector<std::pair<std::string, std::string>> others;
    try {
        others = fetch_all_status(socket_dir_);
    } catch (const std::exception &e) {
        // Another user's links (the link runs as --user): their peers are not known.
        log_text(log_priority::warning,
                 std::string("aggr link: the other links' peers not checked: ") + e.what());
        return {};
    }
    // This link's own entry is left out, so that the peers it already serves are not compared with
    // themselves.
    std::erase_if(others, [this](const auto &link) { return link.first == tap_; });
    std::vector<std::string> texts;
    for (const mac_address &mac : now) texts.push_back(mac_text(mac));
    return start_conflict(others, tap_, device_, texts);
}

std::string peer_book::publish(const std::vector<peer_ref> &peers) {
    // The snapshot goes first because refresh_filter_ gives the filter the published peers. If it
    // throws, the snapshot stays published until apply_peers publishes the former list.
    snapshots_.publish(peers);
    if (!refresh_filter_) return {};
    try {
        refresh_filter_();
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

std::string peer_book::apply_to_lanes(const std::vector<peer_ref> &next) {
    constexpr int WAIT_MS = 2000;
    std::string failed;
    for (const lane &l : lanes_) {
        const uint64_t number = l.senders->post(next);
        // On the lane's own thread a wait would block the very loop that has to make the change,
        // so it is made directly.
        if (l.senders->applies_on_this_thread()) {
            l.senders->apply_posted();
        } else {
            uint64_t one = 1;
            (void)!::write(l.wake_fd, &one, sizeof one);
            // Polls about once a millisecond, with the limit counted for each lane by itself.
            for (int waited = 0; l.senders->applied() < number && waited < WAIT_MS; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (l.senders->applied() < number) {
                // The loop goes on after a failure, so every lane gets the post, and the first
                // reason is kept. failure() is skipped here, as it would still tell of an earlier
                // change.
                if (failed.empty()) failed = "a send thread did not take the change in time";
                continue;
            }
        }
        if (failed.empty()) failed = l.senders->failure();
    }
    return failed;
}
