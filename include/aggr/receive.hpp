// SPDX-License-Identifier: BSD-3-Clause
// The receive module as a consumer includes it: <aggr/receive.hpp>. Its load and unload, the
// three handlers, and its counters per outcome.
#pragma once

#include "receive/counters.hpp"
#include "receive/module.hpp"
