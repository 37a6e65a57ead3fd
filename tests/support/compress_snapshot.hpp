// SPDX-License-Identifier: BSD-3-Clause
// Test support: everything of a compression context that a refused packet must leave as it was:
// the frame's counters and bytes, the header history and the predictor state (the table by its
// content, since undoing an attempt swaps the table buffers). The predictor's saved fields and
// its backup table are scratch space of the attempt and are left out. Free of any test framework.
#pragma once

#include <cstring>
#include <vector>

#include "codec/codec.hpp"

using namespace aggr::platform;

struct compress_snapshot {
    uint32_t size = 0, pcount = 0, capacity = 0;
    const uint8_t *records = nullptr;
    const sk_buff *frame = nullptr;
    std::vector<uint8_t> frame_bytes;  // Ethernet header and records
    std::vector<uint8_t> history;      // the whole block
    uint32_t reset = 0;
    std::vector<uint8_t> table;
    uint16_t hash = 0;
    int32_t count = 0;
    uint32_t mask = 0;
    uint8_t flags = 0;
    const uint8_t *flag_pos = nullptr;

    bool operator==(const compress_snapshot &) const = default;
};

inline compress_snapshot take_snapshot(const compress_ctx *ctx) {
    compress_snapshot s;
    s.size = get_size(ctx);
    s.pcount = get_pcount(ctx);
    s.capacity = ctx->capacity;
    s.records = ctx->records;
    s.frame = ctx->frame;
    if (ctx->frame != nullptr) s.frame_bytes.assign(ctx->frame->data, ctx->records + ctx->size);
    if (ctx->history != nullptr) {
        const auto *h = reinterpret_cast<const uint8_t *>(ctx->history);
        s.history.assign(h, h + sizeof(hdr_history));
    }
    if (const predictor_state *ps = ctx->predictor) {
        s.reset = ps->reset;
        s.table.assign(ps->table, ps->table + PREDICTOR_TABLE_SIZE);
        s.hash = ps->hash;
        s.count = ps->count;
        s.mask = ps->mask;
        s.flags = ps->flags;
        s.flag_pos = ps->flag_pos;
    }
    return s;
}
