// SPDX-License-Identifier: BSD-3-Clause
// Basic kernel-style types shared by the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aggr::platform {

// Allocation context. Every allocation of the receive and codec paths is atomic (may not
// sleep); the stand-in allocator never sleeps, so the flag is recorded only for checks.
using gfp_t = unsigned int;
#ifndef GFP_ATOMIC
#define GFP_ATOMIC 0x20u
#endif
#ifndef GFP_KERNEL
#define GFP_KERNEL 0xd0u
#endif

}  // namespace aggr::platform
