// SPDX-License-Identifier: BSD-3-Clause
// The packet codec as a consumer includes it: <aggr/codec.hpp>. The codec's functions and
// types keep their global names; the buffers they work on are aggr::platform::sk_buff.
#pragma once

#include "codec/codec.hpp"
