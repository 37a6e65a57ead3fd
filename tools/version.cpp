// SPDX-License-Identifier: BSD-3-Clause
#include "tools/version.hpp"

#include "aggr_version_info.hpp"

// Builds the version text anew on each call and returns it by value.
std::string aggr_version_string() {
    std::string v = AGGR_VERSION;
    // An empty revision adds nothing, so the text never ends in "(git )".
    if (*AGGR_GIT_REVISION != '\0') v += std::string(" (git ") + AGGR_GIT_REVISION + ")";
    return v;
}
