// SPDX-License-Identifier: BSD-3-Clause
// The running link's system call filter, loaded in a child process: what the link does still
// works, what it never does fails with EPERM; and it is put in place only when asked for or when
// the process has a filter already.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>

#include "tools/link/link_seccomp.hpp"

namespace {

// The child's exit status: 0 when all went as expected, else the step that did not.
enum child_status {
    AS_EXPECTED = 0,
    NO_FILTER = 77,  // the build has none
    SET_UP_FAILED = 9,
    ALLOWED_FAILED,
    THREAD_FAILED,
    EXEC_NOT_REFUSED,
    PTRACE_NOT_REFUSED,
    MOUNT_NOT_REFUSED,
    APPLIED_UNASKED,
    NOT_APPLIED,
};

// A service manager's filter, as systemd's SystemCallFilter=@system-service with
// SystemCallErrorNumber=EPERM is for this: the seccomp call refused, everything else allowed.
bool load_service_filter() {
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(offsetof(seccomp_data, nr))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(SYS_seccomp), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{uint16_t(std::size(prog)), prog};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) == 0;
}

int run_child(bool always, bool filter_before, bool expect_applied) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) return SET_UP_FAILED;
    if (filter_before && !load_service_filter()) return SET_UP_FAILED;
    std::string why;
    const bool applied = restrict_system_calls(always, why);
    if (!applied && !why.empty()) return NO_FILTER;
    if (applied != expect_applied) return applied ? APPLIED_UNASKED : NOT_APPLIED;
    if (!applied) return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 0 ? AS_EXPECTED : APPLIED_UNASKED;
    // An event counter and a local socket, as the link's stop events and status socket.
    int event = ::eventfd(0, EFD_CLOEXEC);
    uint64_t one = 1;
    if (event < 0 || ::write(event, &one, sizeof one) != sizeof one ||
        ::read(event, &one, sizeof one) != sizeof one ||
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) < 0)
        return ALLOWED_FAILED;
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    if (!ran) return THREAD_FAILED;
    // Without the filter these succeed or fail otherwise: false runs and exits 1, the mount
    // point does not exist.
    char *const argv[] = {const_cast<char *>("false"), nullptr};
    if (::execve("/bin/false", argv, nullptr) != -1 || errno != EPERM) return EXEC_NOT_REFUSED;
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != -1 || errno != EPERM)
        return PTRACE_NOT_REFUSED;
    if (::mount("none", "/nonexistent/aggr", "tmpfs", 0, nullptr) != -1 || errno != EPERM)
        return MOUNT_NOT_REFUSED;
    return AS_EXPECTED;
}

struct filter_case {
    const char *what;
    bool always, filter_before, applied;
};

TEST(LinkSeccomp, FilterWhereAskedOrAlreadyFilteredRefusesWhatTheLinkNeverCalls) {
    const filter_case cases[] = {
        {"asked for", true, false, true},
        {"under a service manager's filter", false, true, true},
        {"neither", false, false, false},
    };
    for (const filter_case &c : cases) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(run_child(c.always, c.filter_before, c.applied));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what << ": killed by signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == NO_FILTER) GTEST_SKIP() << "no system call filter in this build";
        EXPECT_EQ(WEXITSTATUS(status), AS_EXPECTED)
            << c.what << ": step " << WEXITSTATUS(status) << " (9 set-up, 10 allowed call, "
            << "11 thread, 12 exec, 13 ptrace, 14 mount, 15 applied unasked, 16 not applied)";
    }
}

}  // namespace
