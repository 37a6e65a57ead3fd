// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_seccomp.hpp"

#include <linux/seccomp.h>
#include <sys/prctl.h>

#ifdef AGGR_SECCOMP
#include <seccomp.h>

#include <cerrno>
#include <cstring>
#endif

#ifdef AGGR_SECCOMP
namespace {

// What the link calls once set up, its threads' start and end and the C and C++ runtimes' own
// calls among them; found by tracing the end-to-end tests' links. Changing addresses and routes
// (socket, bind, sendto, recvfrom on netlink) stays allowed, as a reload will do that.
// clang-format off
constexpr const char *ALLOWED[] = {
    // Frames, the tap, the status socket, the service manager's notice.
    "read", "readv", "write", "writev", "pread64", "pwrite64", "recvmmsg", "recvmsg", "recvfrom",
    "sendmmsg", "sendmsg", "sendto", "accept4", "socket", "connect", "bind", "getsockopt",
    "setsockopt", "getsockname", "getpeername", "shutdown", "ioctl", "fcntl", "close", "dup",
    // Waiting.
    "poll", "ppoll", "epoll_wait", "epoll_pwait", "epoll_pwait2", "epoll_ctl", "epoll_create1",
    "eventfd2", "futex", "futex_waitv", "nanosleep", "clock_nanosleep", "sched_yield",
    "restart_syscall",
    // Time.
    "clock_gettime", "clock_getres", "gettimeofday", "time",
    // Memory and threads.
    "brk", "mmap", "munmap", "mremap", "mprotect", "madvise", "clone", "clone3", "set_robust_list",
    "rseq", "set_tid_address", "gettid", "getpid", "getppid", "exit", "exit_group",
    "sched_getaffinity", "prctl", "getrandom", "membarrier",
    // Signals: the signal fd, and abort's.
    "rt_sigprocmask", "rt_sigaction", "rt_sigreturn", "sigaltstack", "signalfd4", "tgkill", "kill",
    // The metrics file and the figures it reads: open, write, sync, rename, remove; the status
    // folder, locked and removed at the end.
    "open", "openat", "stat", "fstat", "lstat", "newfstatat", "statx", "lseek", "fsync",
    "fdatasync", "rename", "renameat", "renameat2", "unlink", "unlinkat", "linkat", "fchmod",
    "fchown", "fchownat", "readlink", "readlinkat", "getdents64", "umask", "mkdir", "mkdirat",
    "access", "faccessat", "faccessat2", "uname", "flock", "rmdir",
    // Ids, for the status socket's check of who asks.
    "getuid", "geteuid", "getgid", "getegid", "getresuid", "getresgid", "getgroups",
};
// clang-format on

}  // namespace
#endif

bool restrict_system_calls(bool always, std::string &why) {
    why.clear();
    if (!always && ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != SECCOMP_MODE_FILTER) return false;
#ifndef AGGR_SECCOMP
    why = "built without libseccomp";
    return false;
#else
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (ctx == nullptr) {
        why = "seccomp_init failed";
        return false;
    }
    std::string failed;
    for (const char *name : ALLOWED) {
        int nr = seccomp_syscall_resolve_name(name);
        // Calls this architecture does not have (open, stat and others on aarch64).
        if (nr == __NR_SCMP_ERROR) continue;
        if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) < 0) {
            failed = std::string("allowing ") + name;
            break;
        }
    }
    // The filter as a tree of comparisons: a handful per call, not one per allowed call.
    if (failed.empty()) (void)seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    if (failed.empty()) {
        int error = seccomp_load(ctx);
        if (error < 0) failed = std::string("seccomp_load: ") + std::strerror(-error);
    }
    seccomp_release(ctx);
    why = failed;
    return failed.empty();
#endif
}
