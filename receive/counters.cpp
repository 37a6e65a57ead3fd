// SPDX-License-Identifier: BSD-3-Clause
#include "receive/counters.hpp"

#include <mutex>

#include "receive/count_word.hpp"

namespace {

constexpr int EVENT_COUNT = int(deagr_event::other_frame_delivered) + 1;
constexpr size_t CACHE_LINE = 64;

// Only the owning thread writes its block (load and store, no read-modify-write); readers
// load the words while it runs.
struct alignas(CACHE_LINE) thread_block {
    thread_count counts[EVENT_COUNT]{};
    thread_block *next = nullptr;
    thread_block *prev = nullptr;

    thread_block();
    ~thread_block();
};

// The list of live blocks and what ended threads counted. The lock is taken when a thread
// first counts, when it ends and on each read, never per event.
struct block_list {
    std::mutex lock;
    thread_block *head = nullptr;
    uint64_t retired[EVENT_COUNT]{};
};

block_list &blocks() {
    static block_list list;
    return list;
}

// The thread's block once made, through a plain pointer: a thread_local object with a
// destructor is reached through a guard on every access, and this is read for every packet.
thread_local thread_block *block_ptr = nullptr;

thread_block::thread_block() {
    block_list &l = blocks();
    std::lock_guard g(l.lock);
    next = l.head;
    if (next != nullptr) next->prev = this;
    l.head = this;
}

thread_block::~thread_block() {
    block_list &l = blocks();
    std::lock_guard g(l.lock);
    for (int i = 0; i < EVENT_COUNT; ++i) l.retired[i] += count_read(counts[i]);
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (l.head == this) l.head = next;
    block_ptr = nullptr;
}

[[gnu::noinline]] thread_block &make_own_block() {
    thread_local thread_block block;
    block_ptr = &block;
    return block;
}

inline thread_block &own_block() {
    thread_block *b = block_ptr;
    return b != nullptr ? *b : make_own_block();
}

}  // namespace

void deagr_count(deagr_event event, uint64_t n) {
    count_add(own_block().counts[int(event)], n);
}

uint64_t deagr_thread_refusals() {
    const thread_block *b = block_ptr;
    if (b == nullptr) return 0;
    constexpr deagr_event REFUSALS[] = {
        deagr_event::not_ether,        deagr_event::not_for_host,
        deagr_event::bogus_length,     deagr_event::alloc_failure,
        deagr_event::decode_failure,   deagr_event::trailing_bytes,
        deagr_event::ext_too_short,    deagr_event::ext_unknown_kind,
        deagr_event::ext_reserved_set, deagr_event::ext_forbidden_type,
        deagr_event::ext_bad_version,  deagr_event::ext_short_length,
        deagr_event::ext_jumbogram,    deagr_event::ext_past_end};
    uint64_t n = 0;
    for (deagr_event e : REFUSALS) n += count_read(b->counts[int(e)]);
    return n;
}

deagr_counters deagr_get_counters() {
    uint64_t sum[EVENT_COUNT];
    block_list &l = blocks();
    {
        std::lock_guard g(l.lock);
        for (int i = 0; i < EVENT_COUNT; ++i) sum[i] = l.retired[i];
        for (const thread_block *b = l.head; b != nullptr; b = b->next)
            for (int i = 0; i < EVENT_COUNT; ++i) sum[i] += count_read(b->counts[i]);
    }
    auto at = [&](deagr_event e) { return sum[int(e)]; };
    return {at(deagr_event::plain_frame),      at(deagr_event::compressed_frame),
            at(deagr_event::not_ether),        at(deagr_event::not_for_host),
            at(deagr_event::bogus_length),     at(deagr_event::alloc_failure),
            at(deagr_event::decode_failure),   at(deagr_event::packet_delivered),
            at(deagr_event::trailing_bytes),   at(deagr_event::ext_frame),
            at(deagr_event::ext_too_short),    at(deagr_event::ext_unknown_kind),
            at(deagr_event::ext_reserved_set), at(deagr_event::ext_forbidden_type),
            at(deagr_event::ext_bad_version),  at(deagr_event::ext_short_length),
            at(deagr_event::ext_jumbogram),    at(deagr_event::ext_past_end),
            at(deagr_event::ipv6_delivered),   at(deagr_event::other_frame_delivered),
            at(deagr_event::ext_pace_request)};
}
