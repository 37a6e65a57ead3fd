// SPDX-License-Identifier: BSD-3-Clause
// The frame formats the tools write, by the names every command gives them.
#pragma once

// The compression mode of a frame type the commands can write.
enum class frame_mode { plain, header, header_data };

const char *mode_name(frame_mode mode);

// init_compress's mode value: COMPR_NONE, header compression alone (2), COMPR_HDR_DATA.
int codec_mode(frame_mode mode);
