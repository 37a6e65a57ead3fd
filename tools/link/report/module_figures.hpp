// SPDX-License-Identifier: BSD-3-Clause
// The receive module's counters (receive/counters.hpp) as a table beside the link's own:
// where each shows in the link's report.
#pragma once

#include <cstdint>
#include <iterator>

#include "receive/counters.hpp"

// Ties each 64-bit counter of deagr_counters to the group, name and help text it is reported
// under, as constant data. A row holds a pointer to member, not an address, so one table serves
// any deagr_counters object: with a row r and an object c, the count is c.*r.member. The assertion
// after the table holds its length to the size of the struct, so the two have to change together.
struct module_row {
    uint64_t deagr_counters::*member;
    const char *group;
    const char *name;
    const char *help;
};

// Rows name their member, so their order need not follow the struct's. The reported name is free
// to differ from the member's (alloc_failures shows as no_buffer), and changing it changes what
// readers of the report look for. The rejections rows count different things, frames in some,
// records or packet buffers in others, so their sum is not a number of frames.
inline constexpr module_row MODULE_COUNTERS[] = {
    {&deagr_counters::plain_frames, "received", "plain_frames",
     "Plain aggregate frames (0x9000) received"},
    {&deagr_counters::compressed_frames, "received", "compressed_frames",
     "Compressed aggregate frames (0x9001) received"},
    {&deagr_counters::ext_frames, "received", "ext_frames",
     "Frames of type 0x88B5 (IPv6 packets, frames of other types) received"},
    {&deagr_counters::packets_delivered, "received", "delivered",
     "Packets and frames of other types the receive module delivered"},
    {&deagr_counters::ipv6_delivered, "received", "ipv6_packets",
     "IPv6 packets the receive module delivered"},
    {&deagr_counters::other_frames_delivered, "received", "other_frames",
     "Frames of other types (ARP) the receive module delivered"},
    {&deagr_counters::ext_pace_requests, "received", "pace_requests",
     "Requests to slow down (0x88B5 kind 3) the receive module counted"},
    {&deagr_counters::not_ether, "rejections", "not_ethernet",
     "Frames refused: not from an Ethernet device"},
    {&deagr_counters::not_for_host, "rejections", "not_for_host",
     "Frames refused: not addressed to this host"},
    {&deagr_counters::bogus_length, "rejections", "bogus_length",
     "Plain frames whose walk stopped at a total length below 20"},
    {&deagr_counters::alloc_failures, "rejections", "no_buffer",
     "Packet buffers that could not be had"},
    {&deagr_counters::decode_failures, "rejections", "undecodable", "Records that did not decode"},
    {&deagr_counters::trailing_bytes, "rejections", "trailing_bytes",
     "Frames whose walk stopped at bytes that are not zero padding"},
    // The 0x88B5 handler's: frames refused whole, then kind-1 walks stopped early.
    {&deagr_counters::ext_too_short, "rejections", "ext_too_short",
     "0x88B5 frames too short for their kind"},
    {&deagr_counters::ext_unknown_kind, "rejections", "ext_unknown_kind",
     "0x88B5 frames of an unknown kind"},
    {&deagr_counters::ext_reserved_set, "rejections", "ext_reserved_set",
     "0x88B5 frames whose reserved byte is set"},
    {&deagr_counters::ext_forbidden_type, "rejections", "ext_type_not_carried",
     "0x88B5 frames of kind 2 of a type never carried so"},
    {&deagr_counters::ext_bad_version, "rejections", "ext_bad_version",
     "0x88B5 walks stopped at an IP version other than 4 and 6"},
    {&deagr_counters::ext_short_length, "rejections", "ext_short_length",
     "0x88B5 walks stopped at an IPv4 total length below its header"},
    {&deagr_counters::ext_jumbogram, "rejections", "ext_jumbogram",
     "0x88B5 walks stopped at an IPv6 payload length of 0"},
    {&deagr_counters::ext_past_end, "rejections", "ext_past_end",
     "0x88B5 walks stopped at a packet longer than the rest of the frame"},
};

// With 21 rows of 8 bytes the struct must take 168 bytes; a 22nd counter makes it 176 and the
// build stops until a row is added. Only the sizes are compared, not which members the rows name,
// so a new row must name a member not yet listed.
static_assert(sizeof(deagr_counters) == std::size(MODULE_COUNTERS) * sizeof(uint64_t),
              "every counter of deagr_counters needs its row in MODULE_COUNTERS");
