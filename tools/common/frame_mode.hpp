// SPDX-License-Identifier: BSD-3-Clause
// The frame formats the tools write, by the names every command gives them: the codec's
// compression modes and their names (codec/record.hpp).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "codec/record.hpp"

// The compression mode of a frame type the commands can write, by init_compress's value.
enum class frame_mode : int {
    plain = COMPR_NONE,
    header = COMPR_HDR,
    header_data = COMPR_HDR_DATA
};

// The codec's name of the mode: "plain", "header" or "header-data".
inline const char *mode_name(frame_mode mode) {
    return compr_mode_name(int(mode));
}
// Every mode by its name, as the command line takes them; the names in the codec's order.
std::map<std::string, frame_mode> frame_modes_by_name();
std::vector<std::string> mode_names();

// init_compress's mode value: COMPR_NONE, COMPR_HDR or COMPR_HDR_DATA.
inline int codec_mode(frame_mode mode) {
    return int(mode);
}
