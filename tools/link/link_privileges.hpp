// SPDX-License-Identifier: BSD-3-Clause
// What the link keeps of its privileges once it is set up: a few capabilities, no way to gain
// more (no_new_privs), and, when told, another user's identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// An account the link runs as after set-up.
struct link_user {
    std::string name;
    uid_t uid;
    gid_t gid;
};

// Looks the account up in the user database. Throws (std::runtime_error) when there is none.
link_user find_link_user(const std::string &name);

// A set of capabilities, bit N for capability N (<linux/capability.h>).
using capability_set = uint64_t;

constexpr capability_set capability_bit(int cap) {
    return capability_set(1) << cap;
}

// The capabilities the link uses once it is set up: CAP_NET_ADMIN, for its tap's addresses and
// routes. Its tap, packet sockets and flow steering are open by then, and are not opened again.
capability_set capabilities_after_setup();

// Becomes `user` when given (its groups as well), keeps only `keep` of the capabilities it has
// (effective and permitted; none inheritable, ambient or in the bounding set beyond `keep`) and
// sets no_new_privs, so that nothing it might run could gain any. Call it before any thread is
// started: capabilities belong to a thread, and those started afterwards inherit these. Throws
// (std::runtime_error, naming the step) on failure, which leaves the process to exit.
void drop_privileges(capability_set keep, const std::optional<link_user> &user);
