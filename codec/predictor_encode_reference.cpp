// SPDX-License-Identifier: BSD-3-Clause
// The encoder's reference way: one byte at a time, every test made as it comes, in portable
// code for any byte order. The fast paths are held to its output.
#include "codec/predictor_encode_paths.hpp"

namespace {

bool code_reference(predictor_state *ps, const uint8_t *in, uint32_t n, uint8_t *out,
                    uint32_t limit, uint32_t *written) {
    predictor_coder c = predictor_coder_of(ps);
    for (uint32_t i = 0; i < n; ++i)
        if (!predictor_code_byte(&c, in[i], out, limit)) return false;
    predictor_coder_finish(c, written);
    return true;
}

}  // namespace

const predictor_path PREDICTOR_PATH_REFERENCE = {
    predictor_sample::looks_random<predictor_sample::looks_random_portable>, code_reference};
