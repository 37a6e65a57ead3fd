// SPDX-License-Identifier: BSD-3-Clause
#include "tools/common/frame_mode.hpp"

std::map<std::string, frame_mode> frame_modes_by_name() {
    std::map<std::string, frame_mode> modes;
    for (const compr_mode_info &m : COMPR_MODES) modes[m.name] = frame_mode(m.mode);
    return modes;
}

std::vector<std::string> mode_names() {
    std::vector<std::string> names;
    for (const compr_mode_info &m : COMPR_MODES) names.push_back(m.name);
    return names;
}
