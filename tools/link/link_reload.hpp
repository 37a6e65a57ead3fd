// SPDX-License-Identifier: BSD-3-Clause
// A reload of the running link (SIGHUP): its configuration read again, the difference from the
// running one found, and what may change while the link runs applied; nothing at all when any
// part is refused.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/link/link.hpp"
#include "tools/link/link_setup.hpp"
#include "tools/link/transport/link_device.hpp"

// What differs between the running configuration and one read again.
struct link_changes {
    address_changes addresses;       // the tap's addresses and routes
    bool peers_changed = false;      // the list of peers, its order included
    std::vector<std::string> fixed;  // options (by their long names) that differ but are fixed
                                     // while the link runs
};

// The difference from old to now. An address or route in both lists is unchanged wherever it
// stands in them; the added are listed in now's order, the removed in old's. IPv6 routes go
// through the first peer's link-local address: when that peer changes (without ipv4_only), every
// IPv6 route is removed and added again. Every option but peer, address and route is fixed
// while the link runs (the tap, the sockets, the threads and the codec context are made from
// them at start).
link_changes diff_link_configs(const link_config &old, const link_config &now);

// "1 address added, 2 routes removed", or "nothing changed".
std::string describe_changes(const link_changes &changes);

// What a reload calls on the running link; each reports a refusal by its text or by throwing.
struct reload_steps {
    // The configuration read again, as at start; throws with the reason (the file's line).
    std::function<link_config()> reread;
    // Why the peers cannot be next's, or an empty text once they are (peer_book::apply_peers);
    // next is the configuration they come with, its routes and all.
    std::function<std::string(const link_config &next)> apply_peers;
    // Applies address and route changes, or throws having undone its part (change_addresses);
    // removed routes go through the old configuration's first peer, added ones through the new
    // one's.
    std::function<void(const address_changes &, const link_config &old, const link_config &now)>
        change_addresses;
};

struct reload_outcome {
    bool applied = false;
    std::string text;  // the log line, without the program's name
};

// Reads the configuration again through steps.reread and applies its difference from running:
// the peers, then the addresses and routes. Refuses the whole of it, and running stays as it
// was, when it cannot be read, when a fixed option differs, or when a step refuses its part (the
// peers set back when the addresses cannot follow). Once applied, running is the new one.
reload_outcome reload_link(link_config &running, const reload_steps &steps);
