// SPDX-License-Identifier: BSD-3-Clause
// A reload of the running link: the configuration file read again as at start, its difference
// from the running configuration, and a change refused whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/link/link_command.hpp"
#include "tools/link/link_reload.hpp"

namespace {

// A text that does not parse fails the running test through EXPECT_EQ, and the loop goes on.
// ASSERT_EQ cannot be used here, because it returns without a value and this function returns the
// list.
std::vector<ip_prefix> prefixes(std::initializer_list<const char *> texts) {
    std::vector<ip_prefix> out;
    for (const char *t : texts) {
        ip_prefix p;
        EXPECT_EQ(parse_ip_prefix(t, p), "") << t;
        out.push_back(p);
    }
    return out;
}

// Prefixes are compared as text, so that a failed check prints addresses a reader can recognize.
// The order of the list is kept, and so it counts in the comparisons below.
std::vector<std::string> texts(const std::vector<ip_prefix> &list) {
    std::vector<std::string> out;
    for (const ip_prefix &p : list) out.push_back(format_prefix(p));
    return out;
}

using strings = std::vector<std::string>;

// Two configurations built here differ only in what the arguments say. The last byte alone tells
// one peer from another: the default 2 is 02:00:00:00:00:02, and a case that needs another peer
// passes 3.
link_config config_with(std::initializer_list<const char *> addresses,
                        std::initializer_list<const char *> routes, unsigned char last_peer = 2) {
    link_config c;
    c.dev = "eth1";
    c.peers = {{2, 0, 0, 0, 0, last_peer}};
    c.addresses = prefixes(addresses);
    c.routes = prefixes(routes);
    return c;
}

TEST(LinkReload, DiffListsWhatWasAddedAndRemovedAndNothingElse) {
    // The four lists are compared element by element, so the order in which the difference names
    // its prefixes is part of what a case expects.
    struct diff_case {
        const char *name;
        link_config old, now;
        strings added_addresses, removed_addresses, added_routes, removed_routes;
        bool peers_changed;
    };
    const diff_case cases[] = {
        {"the same",
         config_with({"192.0.2.1/24"}, {"198.51.100.0/24"}),
         config_with({"192.0.2.1/24"}, {"198.51.100.0/24"}),
         {},
         {},
         {},
         {},
         false},
        {"reordered is unchanged",
         config_with({"192.0.2.1/24", "2001:db8::1/64"}, {}),
         config_with({"2001:db8::1/64", "192.0.2.1/24"}, {}),
         {},
         {},
         {},
         {},
         false},
        {"an address and a route added",
         config_with({"192.0.2.1/24"}, {"198.51.100.0/25"}),
         config_with({"192.0.2.1/24", "2001:db8::1/64"}, {"198.51.100.0/25", "2001:db8:1::/48"}),
         {"2001:db8::1/64"},
         {},
         {"2001:db8:1::/48"},
         {},
         false},
        {"removed",
         config_with({"192.0.2.1/24", "2001:db8::1/64"}, {"198.51.100.0/24"}),
         config_with({"192.0.2.1/24"}, {}),
         {},
         {"2001:db8::1/64"},
         {},
         {"198.51.100.0/24"},
         false},
        // The same address with another prefix length is another address, and so is a route.
        {"a new prefix length",
         config_with({"192.0.2.1/24"}, {"198.51.100.0/24"}),
         config_with({"192.0.2.1/25"}, {"198.51.100.0/25"}),
         {"192.0.2.1/25"},
         {"192.0.2.1/24"},
         {"198.51.100.0/25"},
         {"198.51.100.0/24"},
         false},
        {"another IPv6 address",
         config_with({"2001:db8::1/64"}, {}),
         config_with({"2001:db8::2/64"}, {}),
         {"2001:db8::2/64"},
         {"2001:db8::1/64"},
         {},
         {},
         false},
        {"another peer", config_with({}, {}), config_with({}, {}, 3), {}, {}, {}, {}, true},
        // IPv6 routes go through the peer's link-local address: taken again through the new
        // one's, the IPv4 routes left alone.
        {"another peer, IPv6 routes",
         config_with({}, {"198.51.100.0/24", "2001:db8:1::/48", "2001:db8:2::/48"}),
         config_with({}, {"198.51.100.0/24", "2001:db8:1::/48", "2001:db8:3::/48"}, 3),
         {},
         {},
         {"2001:db8:3::/48", "2001:db8:1::/48"},
         {"2001:db8:2::/48", "2001:db8:1::/48"},
         true},
    };
    for (const diff_case &c : cases) {
        // The running configuration comes first and the new one second; swapped, added and removed
        // would change places.
        const link_changes d = diff_link_configs(c.old, c.now);
        EXPECT_EQ(texts(d.addresses.added_addresses), c.added_addresses) << c.name;
        EXPECT_EQ(texts(d.addresses.removed_addresses), c.removed_addresses) << c.name;
        EXPECT_EQ(texts(d.addresses.added_routes), c.added_routes) << c.name;
        EXPECT_EQ(texts(d.addresses.removed_routes), c.removed_routes) << c.name;
        EXPECT_EQ(d.peers_changed, c.peers_changed) << c.name;
        // The cases vary addresses, routes and peers only, and those may change while the link
        // runs, so no option may be named as fixed.
        EXPECT_TRUE(d.fixed.empty()) << c.name;
    }
}

TEST(LinkReload, EveryOtherOptionIsFixedWhileTheLinkRuns) {
    const link_config old = config_with({}, {});
    struct fixed_case {
        const char *name;
        // The lambdas below capture nothing, which is what lets them convert to this plain
        // function pointer.
        void (*change)(link_config &);
    };
    // The name is the option as the user writes it, with dashes, not the field it sets. A change
    // has to differ from what config_with leaves in place, or there would be nothing to report;
    // threads is raised by one so that it differs whatever the default is.
    const fixed_case cases[] = {
        {"dev", [](link_config &c) { c.dev = "eth2"; }},
        {"tap", [](link_config &c) { c.tap = "aggr1"; }},
        {"mode", [](link_config &c) { c.mode = 0; }},
        {"max-size", [](link_config &c) { c.max_size = 9000; }},
        {"hold-us", [](link_config &c) { c.hold_us = 100; }},
        {"threads", [](link_config &c) { c.threads += 1; }},
        {"send-threads", [](link_config &c) { c.send_threads = 4; }},
        {"no-offload", [](link_config &c) { c.offload = false; }},
        {"ipv4-only", [](link_config &c) { c.ipv4_only = true; }},
        {"metrics-file", [](link_config &c) { c.metrics_file = "/run/aggr/a.prom"; }},
        {"user", [](link_config &c) { c.user = "nobody"; }},
    };
    for (const fixed_case &c : cases) {
        // A fresh copy for each case keeps one change from showing in the next, so exactly one
        // name is expected.
        link_config now = old;
        c.change(now);
        EXPECT_EQ(diff_link_configs(old, now).fixed, strings{c.name});
    }
}

// A configuration file in a temporary folder, removed with the object.
class config_file {
  public:
    // The file is complete once the constructor returns: the stream is a temporary, and its
    // destruction at the end of the statement flushes and closes it before a test reads the path.
    explicit config_file(const std::string &text) {
        // mkdtemp writes the folder's real name over the X's, so this must be a writable array,
        // and it is copied to dir_ only after the call.
        char dir[] = "/tmp/aggr_reload_XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/link.conf";
        std::ofstream(path_) << text;
    }
    // The file goes first, since rmdir removes only an empty folder.
    ~config_file() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }

  private:
    std::string dir_, path_;
};

// Gives the message of the exception, or an empty string when the text was read. The path goes out
// through a parameter because messages begin with it, while the file itself is deleted on return.
std::string read_error(const option_values &given, const std::string &text, std::string &path) {
    config_file file(text);
    // Set before the read, so that the caller has it when the read throws too.
    path = file.path();
    try {
        read_link_config(given, file.path());
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

TEST(LinkReload, ReadsTheFileAsAtStartAndNamesTheLineItRefuses) {
    const std::string good = "dev = eth1\npeer = 02:00:00:00:00:02\n";
    struct read_case {
        const char *text;
        const char *error;  // after the file's name; empty: read
    };
    const read_case cases[] = {
        {"# a comment\n\ndev = eth1\npeer = 02:00:00:00:00:02\naddress = 192.0.2.1/24\n", ""},
        {"dev = eth1\npeer = 02:00:00:00:00:02\nroute = 198.51.100.1/24\n",
         " line 3: --route: 198.51.100.1/24: bits set past the prefix length"},
        {"dev = eth1\n\n# x\nthreads = 0\n", " line 4: --threads: Value 0 not in range"},
        {"dev = eth1\npeer 02:00:00:00:00:02\n", " line 2: expected key = value"},
        {"dev = eth1\nde\x1bv = x\n", " line 2: unknown key 'de\\x1bv'"},
        {"dev = eth1\ndev = eth2\n", " line 2: 'dev' given twice"},
        {"peer = 02:00:00:00:00:02\n", "--dev is required"},
    };
    for (const read_case &c : cases) {
        std::string path;
        const std::string error = read_error({}, c.text, path);
        // The first character of the expected text picks the check: empty means no error, a
        // leading space means the message starts with the path followed by this text, and
        // otherwise the text may stand anywhere, as for a missing option that has no line to name.
        if (*c.error == '\0') {
            EXPECT_EQ(error, "") << c.text;
        } else if (c.error[0] == ' ') {
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for a prefix.
            EXPECT_EQ(error.rfind(path + c.error, 0), 0u) << error;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    config_file file(good + "address = 192.0.2.1/24\nroute = 198.51.100.0/24\n");
    const link_config read = read_link_config({}, file.path());
    EXPECT_EQ(read.dev, "eth1");
    EXPECT_EQ(texts(read.addresses), strings{"192.0.2.1/24"});
}

TEST(LinkReload, WhatTheCommandLineGaveWinsOverTheFile) {
    config_file file(
        "dev = eth1\npeer = 02:00:00:00:00:02\nroute = 198.51.100.0/24\nhold-us = 7\n");
    const option_values given = {{"route", {"203.0.113.0/24", "198.51.100.0/25"}},
                                 {"no-offload", {"true"}},
                                 {"dev", {"eth9"}}};
    const link_config c = read_link_config(given, file.path());
    EXPECT_EQ(c.dev, "eth9");
    EXPECT_EQ(texts(c.routes), (strings{"203.0.113.0/24", "198.51.100.0/25"}));
    EXPECT_FALSE(c.offload);
    EXPECT_EQ(c.hold_us, 7u);
}

// The running link as a reload sees it: what it was told to do.
struct fake_link {
    // One entry for each call, in order, so the last one is the set of peers the link was left
    // with.
    std::vector<std::vector<mac_address>> peers_applied;
    std::vector<address_changes> changes;
    // An empty text means that the peers are accepted; another text is the reason given for
    // refusing them.
    std::string refuse_peers;
    bool refuse_addresses = false;

    // Two of the steps keep a pointer to this object, so it must outlive them. The next
    // configuration is copied into the step that returns it.
    reload_steps steps(const link_config &next) {
        reload_steps s;
        s.reread = [next] {
            // An empty dev plays the part of a file that cannot be read. config_with sets dev, so
            // only a configuration made without it takes this path.
            if (next.dev.empty()) throw std::runtime_error("f.conf line 2: unknown key 'x'");
            return next;
        };
        s.apply_peers = [this](const link_config &now) {
            // Recorded before the answer is given, so that a refused call is counted too.
            peers_applied.push_back(now.peers);
            return refuse_peers;
        };
        s.change_addresses = [this](const address_changes &c, const link_config &,
                                    const link_config &) {
            // Thrown before anything is recorded: changes holds only what went through.
            if (refuse_addresses) throw std::runtime_error("route 198.51.100.0/24: File exists");
            changes.push_back(c);
        };
        return s;
    }
};

TEST(LinkReload, RefusedWholeTheRunningConfigurationStays) {
    const link_config old = config_with({"192.0.2.1/24"}, {});
    // Differs from the old configuration in its peer and in a route, so that a reload has to pass
    // both steps and can fail at either.
    const link_config more = config_with({"192.0.2.1/24"}, {"198.51.100.0/24"}, 3);
    struct refusal_case {
        const char *name;
        link_config next;
        std::string refuse_peers;
        bool refuse_addresses;
        const char *reason;
        size_t peers_applied;  // calls, the one that sets them back included
    };
    // The one with a fixed option also carries the new peer and route, which must not be applied
    // in part.
    link_config unreadable, fixed = more;
    fixed.mode = 0;
    // The counts show how far each reload came. The first two are refused before a step is taken,
    // hence 0. Refused peers make 1 call. A refused route comes after the peers were applied, so a
    // second call has to put the old ones back.
    const refusal_case cases[] = {
        {"unreadable", unreadable, "", false, "f.conf line 2: unknown key 'x'", 0},
        {"fixed option", fixed, "", false, "mode is fixed while the link runs", 0},
        {"peers refused", more, "changing peers needs", false, "changing peers needs", 1},
        {"route refused", more, "", true, "route 198.51.100.0/24: File exists", 2},
    };
    for (const refusal_case &c : cases) {
        fake_link link;
        link.refuse_peers = c.refuse_peers;
        link.refuse_addresses = c.refuse_addresses;
        link_config running = old;
        const reload_outcome out = reload_link(running, link.steps(c.next));
        EXPECT_FALSE(out.applied) << c.name;
        EXPECT_EQ(out.text.rfind(std::string("reload refused: ") + c.reason, 0), 0u) << out.text;
        EXPECT_NE(out.text.find("keeps its configuration"), std::string::npos) << c.name;
        // The old configuration has no routes, so an empty list shows that the new one was not
        // taken over.
        EXPECT_EQ(texts(running.routes), strings{}) << c.name;
        EXPECT_EQ(running.peers, old.peers) << c.name;
        EXPECT_TRUE(link.changes.empty()) << c.name;
        ASSERT_EQ(link.peers_applied.size(), c.peers_applied) << c.name;
        if (c.peers_applied == 2) {
            EXPECT_EQ(link.peers_applied.back(), old.peers) << c.name;
        }
    }
}

TEST(LinkReload, AppliedTheDifferenceBecomesTheRunningConfiguration) {
    // Both configurations have the same peer, so only the addresses and routes differ.
    link_config running = config_with({"192.0.2.1/24", "192.0.2.9/24"}, {});
    const link_config next = config_with({"192.0.2.1/24"}, {"198.51.100.0/24"});
    fake_link link;
    const reload_outcome out = reload_link(running, link.steps(next));
    EXPECT_TRUE(out.applied);
    EXPECT_EQ(out.text, "reloaded: 1 address removed, 1 route added");
    ASSERT_EQ(link.changes.size(), 1u);
    EXPECT_EQ(texts(link.changes[0].removed_addresses), strings{"192.0.2.9/24"});
    EXPECT_EQ(texts(link.changes[0].added_routes), strings{"198.51.100.0/24"});
    EXPECT_TRUE(link.peers_applied.empty()) << "unchanged peers are left alone";
    EXPECT_EQ(texts(running.routes), strings{"198.51.100.0/24"});
    // The same configuration again finds no difference, which holds only if the first reload
    // stored the new one in running.
    EXPECT_EQ(reload_link(running, link.steps(next)).text, "reloaded: nothing changed");
}

}  // namespace
