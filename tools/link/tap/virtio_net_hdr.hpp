// SPDX-License-Identifier: BSD-3-Clause
// struct virtio_net_hdr and its constants, from <linux/virtio_net.h>. That header is C: a member
// of its control-queue structures is named `class`, so the name is moved aside while it is read.
#pragma once

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define class virtio_class
#include <linux/virtio_net.h>
#undef class
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// UDP segmentation (USO), from Linux 6.2; older headers lack the names, the values are fixed.
#ifndef VIRTIO_NET_HDR_GSO_UDP_L4
#define VIRTIO_NET_HDR_GSO_UDP_L4 5
#endif
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
