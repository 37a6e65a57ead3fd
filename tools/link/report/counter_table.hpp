// SPDX-License-Identifier: BSD-3-Clause
// A set of counters as a table, counted per thread.
//
// A counter set is a struct of tallies (link_counts, peer_counts) and a table with one row per
// tally: its group and name, its kind and help text, and how the threads' counts combine. The
// report walks the table, so every view of the figures (status, the Prometheus file, the log
// lines) shows each row, and a tally without a row does not compile (the sets' static_asserts).
//
// Each thread that counts has a slot of its own, a whole number of cache lines, and writes only
// there: a tally is one load and one store (receive/count_word.hpp), never a locked instruction
// nor a cache line another thread writes. A read takes every slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "receive/count_word.hpp"

enum class figure_kind { counter, gauge };

// How the slots' values make the figure: their sum (counts, and levels each thread keeps of
// its own, as the bytes in its socket's queue), or the largest (a level every thread sees
// alike, as a time or the tap's own drop count).
enum class combine { sum, largest };

// One counter of one thread's slot. Written by that thread alone.
struct tally {
    thread_count word;

    void operator++(int) { count_add(word, 1); }
    void operator++() { count_add(word, 1); }
    void operator+=(uint64_t n) { count_add(word, n); }
    // For a level: stores it whole. On a split count (MIPS32) a reader may see the old value or
    // the new one, never a mix of their halves.
    void operator=(uint64_t n) {
        const uint64_t was = count_read(word);
        count_add(word, n - was);  // wraps to n
    }
    operator uint64_t() const { return count_read(word); }
};

// One row of a counter set's table.
template <class Counts>
struct counter_row {
    tally Counts::*member;
    const char *group;  // "sent", "drops", ...; "" for the top level
    const char *name;
    figure_kind kind;
    const char *help;
    combine how = combine::sum;
};

inline constexpr size_t CACHE_LINE_BYTES = 64;

// A counter set with a slot for each of a fixed number of threads, numbered from 0.
template <class Counts>
class counter_slots {
  public:
    explicit counter_slots(unsigned threads)
        : count_(threads == 0 ? 1 : threads), slots_(std::make_unique<slot[]>(count_)) {}

    // Thread number thread's own counts. Throws std::out_of_range past the last slot.
    Counts &at(unsigned thread) {
        if (thread >= count_) throw std::out_of_range("no figures slot for that thread");
        return slots_[thread].counts;
    }
    unsigned threads() const { return count_; }

    uint64_t read(tally Counts::*member, combine how = combine::sum) const {
        uint64_t out = 0;
        for (unsigned i = 0; i < count_; ++i) {
            const uint64_t v = slots_[i].counts.*member;
            out = how == combine::sum ? out + v : (v > out ? v : out);
        }
        return out;
    }
    uint64_t read(const counter_row<Counts> &row) const { return read(row.member, row.how); }
    // The sum of one tally of an array member (a histogram's bucket).
    template <size_t N>
    uint64_t read(tally (Counts::*array)[N], size_t i) const {
        uint64_t out = 0;
        for (unsigned s = 0; s < count_; ++s) out += (slots_[s].counts.*array)[i];
        return out;
    }

  private:
    struct alignas(CACHE_LINE_BYTES) slot {
        Counts counts;
    };
    unsigned count_;
    std::unique_ptr<slot[]> slots_;
};
