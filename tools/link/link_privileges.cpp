// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_privileges.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tools/link/fd.hpp"

namespace {

// The kernel's two 32-bit words per set (version 3), without libcap.
struct capability_sets {
    capability_set effective = 0, permitted = 0, inheritable = 0;
};

capability_sets get_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) < 0) throw_errno("capget");
    capability_sets sets;
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        sets.effective |= capability_set(data[i].effective) << (32 * i);
        sets.permitted |= capability_set(data[i].permitted) << (32 * i);
        sets.inheritable |= capability_set(data[i].inheritable) << (32 * i);
    }
    return sets;
}

void set_capabilities(const capability_sets &sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
        data[i].effective = uint32_t(sets.effective >> (32 * i));
        data[i].permitted = uint32_t(sets.permitted >> (32 * i));
        data[i].inheritable = uint32_t(sets.inheritable >> (32 * i));
    }
    if (::syscall(SYS_capset, &header, data) < 0) throw_errno("capset");
}

// The highest capability this kernel knows.
int last_capability() {
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    int last = -1;
    if (in >> last && last >= 0 && last < 64) return last;
    return CAP_LAST_CAP;
}

}  // namespace

link_user find_link_user(const std::string &name) {
    std::vector<char> buffer(16384);
    passwd entry{}, *found = nullptr;
    int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
        if (error == 0) throw std::runtime_error("no user " + name);
        errno = error;
        throw_errno("user " + name);
    }
    return {name, entry.pw_uid, entry.pw_gid};
}

capability_set capabilities_after_setup() {
    return capability_bit(CAP_NET_ADMIN);
}

void drop_privileges(capability_set keep, const std::optional<link_user> &user) {
    const capability_sets now = get_capabilities();
    keep &= now.permitted;
    // The bounding set, while CAP_SETPCAP is there to change it (under a service manager that
    // gave the link only a few capabilities, the manager has bounded it already).
    if (now.effective & capability_bit(CAP_SETPCAP)) {
        for (int cap = 0; cap <= last_capability(); ++cap)
            if (!(keep & capability_bit(cap)) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0 &&
                errno != EINVAL)
                throw_errno("dropping a capability from the bounding set");
    }
    if (user) {
        // Kept across the change of uid, then cut down to `keep` below.
        if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0) throw_errno("keeping capabilities");
        if (::initgroups(user->name.c_str(), user->gid) < 0) throw_errno("groups of the user");
        if (::setresgid(user->gid, user->gid, user->gid) < 0) throw_errno("group id");
        if (::setresuid(user->uid, user->uid, user->uid) < 0) throw_errno("user id");
        if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) < 0) throw_errno("keeping capabilities");
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL)
        throw_errno("clearing the ambient capabilities");
    capability_sets after;
    after.effective = after.permitted = keep;
    set_capabilities(after);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) throw_errno("no_new_privs");
    // What was asked for is what the kernel now holds, or the link does not run.
    const capability_sets check = get_capabilities();
    if (check.permitted != keep || check.effective != keep || check.inheritable != 0)
        throw std::runtime_error("capabilities still held after dropping them");
    if (user && (::geteuid() != user->uid || ::getegid() != user->gid))
        throw std::runtime_error("still another user after becoming " + user->name);
}
