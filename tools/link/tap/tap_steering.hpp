// SPDX-License-Identifier: BSD-3-Clause
// Which queue of a multi-queue tap the host's packets go to, so that several sender threads
// can each read a queue and no flow's packets are read by two of them.
//
// The tap's own choice follows the queue the reverse direction was last written on and forgets
// it after a few idle seconds, so a flow could move between queues with packets still waiting
// in the old one and leave the link out of order. The link therefore installs a steering
// program (TUNSETSTEERINGEBPF) that places each packet by its IPv4 addresses and protocol, with
// the ports for TCP and UDP when it is no fragment, or by its IPv6 addresses and next header,
// with the ports for TCP and UDP: a flow always lands on the same queue. Anything else (ARP)
// goes to the first queue.
#pragma once

#include "tools/link/fd.hpp"

// Loads the steering program (a socket filter whose result, modulo the number of queues, is the
// queue; it reads the packet from its Ethernet header on). Throws when the kernel refuses it.
unique_fd load_flow_steering();
// Installs the steering program on the tap; throws when the kernel refuses it.
void steer_tap_by_flow(int tap_fd);
