// SPDX-License-Identifier: BSD-3-Clause
// The payload coding rule in its plainest form, for tests to hold the encoder to: every payload
// is coded one byte at a time with no shortcut and no early give-up (a flag byte where each
// group begins, a literal for every byte the table does not hold), and the coded form is kept
// when it is shorter than the payload; otherwise the payload goes raw and the state is as it
// was. The state starts fresh with each frame and carries on from one kept payload to the next.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "codec/codec.hpp"
#include "codec/predictor.hpp"
#include "codec/record.hpp"

struct design_rule_coder {
    uint8_t table[PREDICTOR_TABLE_SIZE] = {};
    uint16_t hash = 0;
    uint32_t count = 0;
    size_t flag_pos = 0;
    bool fresh = true;         // the next payload starts from a fresh state
    std::vector<uint8_t> out;  // the coded payloads kept, back to back

    // Codes the payload as the rule does, whatever it comes to, into out.
    void code_all(std::span<const uint8_t> payload) {
        if (fresh) {
            *this = design_rule_coder{};
            fresh = false;
        }
        for (uint8_t b : payload) {
            if (count == 0) {
                flag_pos = out.size();
                out.push_back(0);
            }
            if (table[hash] == b) {
                out[flag_pos] = uint8_t(out[flag_pos] | 1u << count);
            } else {
                table[hash] = b;
                out.push_back(b);
            }
            hash = predictor_next_hash(hash, b);
            count = (count + 1) % PREDICTOR_GROUP;
        }
    }

    // The rule: the payload's coded length when coding it is shorter (the state moves on), or
    // -1 when it goes raw (the state stays). room bounds the coded form as the frame's room does.
    long code(std::span<const uint8_t> payload, size_t room = SIZE_MAX) {
        if (payload.empty()) return -1;
        design_rule_coder attempt = *this;
        attempt.code_all(payload);
        const size_t len = attempt.out.size() - (fresh ? 0 : out.size());
        if (len >= payload.size() || len > room) return -1;
        *this = std::move(attempt);
        return long(len);
    }
};

class design_rule_frame {
  public:
    explicit design_rule_frame(uint32_t max_size) : max_size_(max_size) {
        // Header mode measures each record's header part; its frame must hold every packet of
        // ours with its payload raw.
        if (init_compress(&headers_, HEADER_MODE, HEADERS_ROOM) != 1) {
            uninit_compress(&headers_);
            throw std::runtime_error("out of memory for a compression context");
        }
    }
    ~design_rule_frame() { uninit_compress(&headers_); }
    design_rule_frame(const design_rule_frame &) = delete;
    design_rule_frame &operator=(const design_rule_frame &) = delete;

    // Opens a new, empty frame.
    bool reset() {
        size_ = 0;
        packets_ = 0;
        coder_ = design_rule_coder{};
        return reset_compress(&headers_) == 1;
    }
    // Appends the IPv4 packet as compress_packet would if it coded by the rule; false when
    // refused. After a refusal only reset() follows (the header mode's frame took the packet).
    bool append(std::span<const uint8_t> packet) {
        const uint32_t before = get_size(&headers_);
        if (compress_packet(&headers_, packet.data(), uint32_t(packet.size())) != 1) return false;
        const uint32_t hl = header_length(packet.data());
        const uint32_t n = load_be16(packet.data() + IP_OFF_TOTLEN) - hl;
        // A record of a bare header part carries its TTL: header mode adds it for an empty
        // payload, the rule's record gets it when its payload codes into no byte at all.
        const uint32_t header_part = get_size(&headers_) - before - n;
        const uint32_t room = max_size_ - size_;
        if (header_part > room) return false;
        design_rule_coder attempt = coder_;
        const long coded = attempt.code(packet.subspan(hl, n), room - header_part);
        uint32_t record = header_part + (coded < 0 ? n : uint32_t(coded));
        if (record == 4) record = 5;
        if (record > room) return false;
        if (coded >= 0) coder_ = std::move(attempt);
        size_ += record;
        packets_ += 1;
        return true;
    }
    uint32_t packets() const { return packets_; }
    // Record bytes in the frame.
    uint32_t size() const { return size_; }

  private:
    static constexpr int HEADER_MODE = 2;
    static constexpr uint32_t HEADERS_ROOM = 1u << 20;
    uint32_t max_size_;
    compress_ctx headers_{};
    design_rule_coder coder_;
    uint32_t size_ = 0;
    uint32_t packets_ = 0;
};
