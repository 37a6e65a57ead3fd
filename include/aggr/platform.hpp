// SPDX-License-Identifier: BSD-3-Clause
// The platform layer the receive module runs on, as a consumer includes it:
// <aggr/platform.hpp>. Everything in it is in namespace aggr::platform (sk_buff, alloc_skb,
// netif_receive_skb, the netif_rx sink, printk and its sink), so none of its kernel-style names
// meets a name of the consumer's own.
#pragma once

#include "platform/ethernet.hpp"
#include "platform/kmem.hpp"
#include "platform/netdevice.hpp"
#include "platform/printk.hpp"
#include "platform/skbuff.hpp"
