// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_reload.hpp"

#include <algorithm>
#include <exception>

#include "tools/common/plural.hpp"

namespace {

bool same_prefix(const ip_prefix &a, const ip_prefix &b) {
    return a.family == b.family && a.length == b.length &&
           (a.family == AF_INET6 ? a.address6 == b.address6 : a.address == b.address);
}

// Those of from that to lacks, in from's order.
std::vector<ip_prefix> missing_from(const std::vector<ip_prefix> &from,
                                    const std::vector<ip_prefix> &to) {
    std::vector<ip_prefix> out;
    for (const ip_prefix &p : from)
        if (std::none_of(to.begin(), to.end(),
                         [&p](const ip_prefix &q) { return same_prefix(p, q); }))
            out.push_back(p);
    return out;
}

template <class T>
std::function<bool(const link_config &, const link_config &)> same(T link_config::*field) {
    return [field](const link_config &a, const link_config &b) { return a.*field == b.*field; };
}

struct fixed_option {
    const char *name;
    std::function<bool(const link_config &, const link_config &)> same;
};

const std::vector<fixed_option> &fixed_options() {
    static const std::vector<fixed_option> options = {
        {"dev", same(&link_config::dev)},
        {"tap", same(&link_config::tap)},
        {"mode", same(&link_config::mode)},
        {"max-size", same(&link_config::max_size)},
        {"hold-us", same(&link_config::hold_us)},
        {"hold-max-us", same(&link_config::hold_max_us)},
        {"threads", same(&link_config::threads)},
        {"send-threads", same(&link_config::send_threads)},
        {"tap-queue", same(&link_config::tap_queue)},
        {"spin-us", same(&link_config::spin_us)},
        {"no-offload", same(&link_config::offload)},
        {"coalesce-udp", same(&link_config::coalesce_udp)},
        {"ipv4-only", same(&link_config::ipv4_only)},
        {"metrics-file", same(&link_config::metrics_file)},
        {"user", same(&link_config::user)},
        {"syscall-filter", same(&link_config::syscall_filter)},
    };
    return options;
}

void count(std::string &text, size_t n, const char *one, const char *many, const char *done) {
    if (n == 0) return;
    if (!text.empty()) text += ", ";
    text += count_of(n, one, many) + " " + done;
}

}  // namespace

link_changes diff_link_configs(const link_config &old, const link_config &now) {
    link_changes c;
    c.addresses.added_addresses = missing_from(now.addresses, old.addresses);
    c.addresses.removed_addresses = missing_from(old.addresses, now.addresses);
    c.addresses.added_routes = missing_from(now.routes, old.routes);
    c.addresses.removed_routes = missing_from(old.routes, now.routes);
    c.peers_changed = old.peers != now.peers;
    const bool gateway_changed = !now.ipv4_only && !old.peers.empty() && !now.peers.empty() &&
                                 old.peers.front() != now.peers.front();
    if (gateway_changed) {
        auto ipv6_of = [](const std::vector<ip_prefix> &routes) {
            std::vector<ip_prefix> out;
            for (const ip_prefix &p : routes)
                if (p.family == AF_INET6) out.push_back(p);
            return out;
        };
        // Those in both lists, taken again through the new gateway.
        for (const ip_prefix &p : missing_from(ipv6_of(now.routes), c.addresses.added_routes)) {
            c.addresses.added_routes.push_back(p);
            c.addresses.removed_routes.push_back(p);
        }
    }
    for (const fixed_option &o : fixed_options())
        if (!o.same(old, now)) c.fixed.push_back(o.name);
    return c;
}

std::string describe_changes(const link_changes &c) {
    std::string text;
    if (c.peers_changed) text = "peers changed";
    count(text, c.addresses.added_addresses.size(), "address", "addresses", "added");
    count(text, c.addresses.removed_addresses.size(), "address", "addresses", "removed");
    count(text, c.addresses.added_routes.size(), "route", "routes", "added");
    count(text, c.addresses.removed_routes.size(), "route", "routes", "removed");
    return text.empty() ? "nothing changed" : text;
}

reload_outcome reload_link(link_config &running, const reload_steps &steps) {
    const std::string kept = "; the link keeps its configuration";
    link_config now;
    try {
        now = steps.reread();
    } catch (const std::exception &e) {
        return {false, std::string("reload refused: ") + e.what() + kept};
    }
    const link_changes changes = diff_link_configs(running, now);
    if (!changes.fixed.empty()) {
        std::string names;
        for (const std::string &name : changes.fixed) names += (names.empty() ? "" : ", ") + name;
        return {false, "reload refused: " + names + (changes.fixed.size() == 1 ? " is" : " are") +
                           " fixed while the link runs (restart it to change " +
                           (changes.fixed.size() == 1 ? "it" : "them") + ")" + kept};
    }
    if (changes.peers_changed) {
        std::string why = steps.apply_peers(now);
        if (!why.empty()) return {false, "reload refused: " + why + kept};
    }
    try {
        steps.change_addresses(changes.addresses, running, now);
    } catch (const std::exception &e) {
        // The peers follow the addresses back; a link that took its old peers once takes them
        // again.
        if (changes.peers_changed) (void)steps.apply_peers(running);
        return {false, std::string("reload refused: ") + e.what() + kept};
    }
    running = now;
    return {true, "reloaded: " + describe_changes(changes)};
}
