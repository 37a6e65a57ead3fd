// SPDX-License-Identifier: BSD-3-Clause
#include "tools/common/frame_mode.hpp"

#include "codec/codec.hpp"

namespace {

constexpr int COMPR_HDR_ONLY = 2;

}  // namespace

int codec_mode(frame_mode mode) {
    switch (mode) {
        case frame_mode::plain:
            return COMPR_NONE;
        case frame_mode::header:
            return COMPR_HDR_ONLY;
        case frame_mode::header_data:
            return COMPR_HDR_DATA;
    }
    return COMPR_HDR_DATA;
}

const char *mode_name(frame_mode mode) {
    switch (mode) {
        case frame_mode::plain:
            return "plain";
        case frame_mode::header:
            return "header";
        case frame_mode::header_data:
            return "header-data";
    }
    return "?";
}
