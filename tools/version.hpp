// SPDX-License-Identifier: BSD-3-Clause
// The program's version: the project's release number and, when built from a git checkout, the
// revision it was configured from.
#pragma once

#include <string>

// "0.2.0", or "0.2.0 (git 68b8f8d-dirty)" in a build from a checkout.
std::string aggr_version_string();
