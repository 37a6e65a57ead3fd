// SPDX-License-Identifier: BSD-3-Clause
// The receive entry's epochs (platform/netdevice.cpp): a counter that only removers advance,
// which receiving threads copy into their slot, 0 meaning "not receiving". Its width is what
// the target can load and store without a lock: 64 bits where std::atomic<uint64_t> is lock-free
// (x86-64, aarch64, i686 through cmpxchg8b), 32 bits where it is not (MIPS32, whose 8-byte
// atomics are libatomic calls that take a lock). 64 bits never wrap; 32 bits wrap after 2^32
// removals, so epochs are compared as serial numbers (RFC 1982) and 0 is skipped: a remover
// waits for every slot older than its epoch, so no slot it reads lags by more than one.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace aggr::platform {

using epoch_word =
    std::conditional_t<std::atomic<uint64_t>::is_always_lock_free, uint64_t, uint32_t>;
static_assert(std::atomic<epoch_word>::is_always_lock_free);

// The epoch after e, never 0.
template <class T>
constexpr T epoch_after(T e) {
    static_assert(std::is_unsigned_v<T>);
    const T n = T(e + 1);
    return n == 0 ? T(1) : n;
}

// Whether epoch `seen` came before `now`, across a wrap as well.
template <class T>
constexpr bool epoch_before(T seen, T now) {
    static_assert(std::is_unsigned_v<T>);
    return std::make_signed_t<T>(T(seen - now)) < 0;
}

}  // namespace aggr::platform
