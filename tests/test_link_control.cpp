// SPDX-License-Identifier: BSD-3-Clause
// The link's status socket and metrics file, served from a temporary folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "tools/link/report/link_control.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes a socket at path that nobody listens on, as a link that was killed leaves it.
void leave_stale_socket(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    ::close(fd);
}

class LinkControl : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/aggr_link_control_XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        // A folder the control makes itself, as /run/aggr on a fresh boot.
        socket_ = dir_ + "/run/aggr0.sock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A report whose packet count says how many reports were made before it.
    link_control::report_fn counting_report(std::string tap = "aggr0", std::string peer = "") {
        return [this, tap, peer](bool up) {
            link_report r{tap, "eth1", 1, {}, {}};
            if (!peer.empty()) r.peers.push_back({peer, std::nullopt, {}});
            r.figures.push_back({"", "up", figure_kind::gauge, "up", uint64_t(up)});
            r.figures.push_back(
                {"sent", "packets", figure_kind::counter, "sent", uint64_t(reports_++)});
            return r;
        };
    }

    std::string dir_, socket_;
    std::atomic<uint64_t> reports_{0};
};

TEST_F(LinkControl, AnswersWithTheReportThenRemovesItsSocket) {
    {
        link_control control(socket_, "", counting_report());
        struct stat st;
        ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        control.start();
        EXPECT_EQ(
            fetch_status(socket_),
            R"({"tap":"aggr0","device":"eth1","pid":1,"up":1,"sent":{"packets":0},"peers":[]})");
        EXPECT_EQ(
            fetch_status(socket_),
            R"({"tap":"aggr0","device":"eth1","pid":1,"up":1,"sent":{"packets":1},"peers":[]})");
    }
    EXPECT_FALSE(fs::exists(socket_));
    EXPECT_FALSE(fs::exists(dir_ + "/run")) << "the folder of no link stayed";
    try {
        fetch_status(socket_);
        FAIL() << "a link that has gone answered";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("no link has a status socket"), std::string::npos);
    }
}

TEST_F(LinkControl, ReplacesAStaleSocketButNotALiveOneNorAnotherFile) {
    fs::create_directories(dir_ + "/run");
    leave_stale_socket(socket_);
    link_control control(socket_, "", counting_report());
    control.start();
    EXPECT_NO_THROW(fetch_status(socket_));
    EXPECT_THROW(link_control(socket_, "", counting_report()), std::runtime_error);
    EXPECT_NO_THROW(fetch_status(socket_)) << "the second link took the first one's socket";

    const std::string other = dir_ + "/run/not_a_socket";
    std::ofstream(other) << "data";
    EXPECT_THROW(link_control(other, "", counting_report()), std::runtime_error);
    EXPECT_EQ(read_text(other), "data");
}

TEST_F(LinkControl, ListsTheLinksThatAnswerAndPassesOverTheRest) {
    const std::string run = dir_ + "/run";
    EXPECT_TRUE(list_status_taps(run).empty()) << "a folder not made yet";
    EXPECT_TRUE(fetch_all_status(run).empty());
    auto first = std::make_unique<link_control>(status_socket_path(run, "aggr1"), "",
                                                counting_report("aggr1", "02:00:00:00:00:01"));
    link_control second(status_socket_path(run, "aggr0"), "",
                        counting_report("aggr0", "02:00:00:00:00:02"));
    first->start();
    second.start();
    leave_stale_socket(status_socket_path(run, "gone"));
    std::ofstream(run + "/notes.sock") << "a file, not a socket";
    fs::create_directory(run + "/folder.sock");
    leave_stale_socket(run + "/.sock");
    leave_stale_socket(run + "/aggr2.sock.tmp");

    EXPECT_EQ(list_status_taps(run), (std::vector<std::string>{"aggr0", "aggr1", "gone"}));
    auto answers = fetch_all_status(run);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].first, "aggr0");
    EXPECT_NE(answers[0].second.find(R"("peers":[{"address":"02:00:00:00:00:02")"),
              std::string::npos);
    EXPECT_EQ(answers[1].first, "aggr1");
    EXPECT_NE(answers[1].second.find(R"("peers":[{"address":"02:00:00:00:00:01")"),
              std::string::npos);

    // One link stops: its socket goes, the folder stays for the other.
    first.reset();
    EXPECT_TRUE(fs::is_directory(run));
    answers = fetch_all_status(run);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, "aggr0");
}

TEST_F(LinkControl, AStoppingLinkLeavesTheFolderToALinkStartingInIt) {
    const std::string run = dir_ + "/run";
    {
        status_folder_lock starting(run);
        ASSERT_TRUE(fs::is_directory(run)) << "the lock did not make the folder";
        { link_control other(status_socket_path(run, "aggr1"), "", counting_report()); }
        EXPECT_TRUE(fs::is_directory(run)) << "removed under a starting link's lock";
    }
    { link_control last(status_socket_path(run, "aggr1"), "", counting_report()); }
    EXPECT_FALSE(fs::exists(run)) << "the folder of no link stayed";
}

TEST_F(LinkControl, MetricsFileAtStartAndALastOneOnStop) {
    const std::string metrics = dir_ + "/aggr0.prom";
    // An interval longer than the test: only the writes at start and stop happen.
    link_control control(socket_, metrics, counting_report(), 3600);
    std::string first = read_text(metrics);
    EXPECT_NE(first.find("# TYPE aggr_link_sent_packets_total counter\n"), std::string::npos);
    EXPECT_NE(first.find("aggr_link_up{tap=\"aggr0\"} 1\n"), std::string::npos) << first;
    control.start();
    control.stop();
    std::string last = read_text(metrics);
    EXPECT_NE(last.find("aggr_link_up{tap=\"aggr0\"} 0\n"), std::string::npos) << last;
    EXPECT_NE(last.find("aggr_link_sent_packets_total{tap=\"aggr0\"} 1\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(metrics + ".tmp"));
    control.stop();
    EXPECT_EQ(reports_, 2u) << "a second stop wrote again";
}

TEST_F(LinkControl, MetricsFileIsWrittenThroughNoPlantedLink) {
    // Whoever may write the metrics folder can plant links there; the link runs as root.
    const std::string metrics = dir_ + "/aggr0.prom", victim = dir_ + "/victim";
    std::ofstream(victim) << "precious";
    for (const char *planted : {".tmp", ".tmp-000000"})
        fs::create_symlink(victim, metrics + planted);
    {
        link_control control(socket_, metrics, counting_report(), 3600);
        control.start();
    }
    EXPECT_EQ(read_text(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(metrics));
    EXPECT_NE(read_text(metrics).find("aggr_link_up{tap=\"aggr0\"} 0\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat(metrics.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the exporter, another user, reads it";
    // Beside the victim, the planted links, the file and the socket's folder: no temporary.
    for (const auto &entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "victim" || name == "aggr0.prom" || name == "aggr0.prom.tmp" ||
                    name == "aggr0.prom.tmp-000000" || name == "run")
            << name << " left behind";
    }
}

TEST_F(LinkControl, MetricsFileThatCannotBeWrittenFailsTheStart) {
    EXPECT_THROW(link_control(socket_, dir_ + "/no/such/folder/aggr0.prom", counting_report()),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(LinkControl, OtherUsersAreRefusedEvenPastTheFileMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    link_control control(socket_, "", counting_report());
    control.start();
    // Past the first gate (the mode), to reach the second: the peer's credentials.
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
    ASSERT_EQ(::chmod((dir_ + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        try {
            fetch_status(socket_);
            ::_exit(1);
        } catch (const std::runtime_error &e) {
            ::_exit(std::string(e.what()).find("refused: uid 65534") != std::string::npos ? 0 : 2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 2: failed otherwise; 3: no setuid";
    EXPECT_EQ(reports_, 0u) << "a report was made for a refused client";
}

// In a child of its own, whose descriptor limit it lowers: no descriptor left for the
// connection it accepts. Exit status: 0 as wanted, else which check failed.
int accept_with_no_descriptor_left(const std::string &socket) {
    link_control control(socket, "", [](bool) { return link_report{"aggr0", "eth1", 1, {}, {}}; });
    control.start();
    // Answered once first: the thread runs, and what it set up on the way needed descriptors.
    try {
        fetch_status(socket);
    } catch (const std::exception &) {
        return 16;
    }
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return 10;
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = rlim_t(client + 1);
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 11;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", socket.c_str());
    if (::connect(client, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) return 12;
    // Long enough for thousands of failed accepts from a thread that tries again at once.
    ::usleep(300'000);
    const unsigned failures = control.accept_failures();
    if (failures == 0) return 13;
    if (failures > 2) return 14;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    try {
        fetch_status(socket);
    } catch (const std::exception &) {
        return 15;
    }
    return 0;
}

TEST_F(LinkControl, AnAcceptWithNoDescriptorLeftWaitsAndLogsOnce) {
    const std::string log = dir_ + "/log";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!std::freopen(log.c_str(), "w", stderr)) ::_exit(9);
        ::_exit(accept_with_no_descriptor_left(socket_));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "13: accept never failed; 14: it was tried again at once; 15: no answer after; 16: no "
           "answer before";
    const std::string text = read_text(log);
    size_t lines = 0;
    for (size_t at = text.find("accept"); at != std::string::npos; at = text.find("accept", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("Too many open files"), std::string::npos) << text;
}

TEST(LinkControlPaths, EachNetworkNamespaceHasAFolderOfItsOwn) {
    EXPECT_EQ(namespace_socket_directory("/run/aggr", 4026531840u), "/run/aggr/netns-4026531840");
    struct stat st;
    ASSERT_EQ(::stat("/proc/self/ns/net", &st), 0);
    const std::string here = namespace_socket_directory("/run/aggr");
    EXPECT_EQ(here, namespace_socket_directory("/run/aggr", st.st_ino));
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    // A child in a new namespace, as `ip netns exec` runs a link, writes back its folder.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
        std::string there = namespace_socket_directory("/run/aggr");
        ::_exit(::write(pipe_fds[1], there.data(), there.size()) == ssize_t(there.size()) ? 0 : 4);
    }
    ::close(pipe_fds[1]);
    char buf[128];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no network namespaces here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(n, 0);
    const std::string there(buf, size_t(n));
    EXPECT_EQ(there.rfind("/run/aggr/netns-", 0), 0u) << there;
    EXPECT_NE(there, here) << "two namespaces share the folder of their taps' sockets";
}

TEST(LinkControlPaths, RuntimeDirectoryIsTheFirstOfSystemdsOrRunAggr) {
    const char *saved = std::getenv("RUNTIME_DIRECTORY");
    std::string keep = saved ? saved : "";
    ::setenv("RUNTIME_DIRECTORY", "/run/aggr-one:/run/other", 1);
    EXPECT_EQ(runtime_directory(), "/run/aggr-one");
    ::unsetenv("RUNTIME_DIRECTORY");
    EXPECT_EQ(runtime_directory(), "/run/aggr");
    ::setenv("RUNTIME_DIRECTORY", "", 1);
    EXPECT_EQ(runtime_directory(), "/run/aggr");
    if (saved)
        ::setenv("RUNTIME_DIRECTORY", keep.c_str(), 1);
    else
        ::unsetenv("RUNTIME_DIRECTORY");
    EXPECT_EQ(status_socket_path("/run/aggr", "wan0"), "/run/aggr/wan0.sock");
}

}  // namespace
