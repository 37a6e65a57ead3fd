// SPDX-License-Identifier: BSD-3-Clause
// The packet codec as a consumer includes it: <aggr/codec.hpp>. The codec's functions and
// types keep their global names; the buffers they work on are aggr::platform::sk_buff. The
// 0x88B5 frame's format and builder come with it (codec/ip_frame.hpp).
#pragma once

#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"
