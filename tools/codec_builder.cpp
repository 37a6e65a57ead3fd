// SPDX-License-Identifier: BSD-3-Clause
#include "tools/codec_builder.hpp"

#include <stdexcept>
#include <vector>

#include "codec/codec.hpp"
#include "codec/ip_frame.hpp"

using namespace aggr::platform;

namespace {

class codec_builder final : public frame_builder {
  public:
    codec_builder(int mode, uint32_t max_size) {
        if (init_compress(&ctx_, mode, max_size) != 1) {
            uninit_compress(&ctx_);
            throw std::runtime_error("out of memory for a compression context");
        }
    }
    ~codec_builder() override {
        kfree_skb(taken_);
        uninit_compress(&ctx_);
    }
    codec_builder(const codec_builder &) = delete;
    codec_builder &operator=(const codec_builder &) = delete;

    bool reset() override {
        release_taken();
        return reset_compress(&ctx_) == 1;
    }
    bool append(std::span<const uint8_t> packet) override {
        return compress_packet(&ctx_, packet.data(), uint32_t(packet.size())) == 1;
    }
    uint32_t packets() const override { return get_pcount(&ctx_); }
    std::span<uint8_t> finish() override {
        release_taken();
        taken_ = get_compressed(&ctx_);
        if (taken_ == nullptr) return {};
        return {taken_->data, taken_->len};
    }

  private:
    void release_taken() {
        kfree_skb(taken_);
        taken_ = nullptr;
    }

    compress_ctx ctx_{};
    sk_buff *taken_ = nullptr;  // the last finished frame, ours until the next reset
};

// IPv6 (and in principle IPv4) packets back to back in a kind-1 0x88B5 frame, in every mode:
// the records of 0x9001 frames carry IPv4 alone.
class ip_builder final : public frame_builder {
  public:
    explicit ip_builder(uint32_t max_size) : frame_(ETH_HLEN + size_t(max_size)), b_{} {}

    bool reset() override {
        return start_ip_frame(&b_, frame_.data(), uint32_t(frame_.size() - ETH_HLEN)) == 1;
    }
    bool append(std::span<const uint8_t> packet) override {
        return append_ip_packet(&b_, packet.data(), uint32_t(packet.size())) == ip_append::added;
    }
    uint32_t packets() const override { return b_.pcount; }
    std::span<uint8_t> finish() override { return {frame_.data(), get_ip_frame_len(&b_)}; }

  private:
    std::vector<uint8_t> frame_;
    ip_frame_builder b_;
};

}  // namespace

uint16_t frame_ethertype(frame_mode mode) {
    return mode == frame_mode::plain ? ETH_P_AGGREGATE : ETH_P_AGGREGATE_COMPRESSED;
}

std::unique_ptr<frame_builder> make_codec_builder(frame_mode mode, uint32_t max_size,
                                                  uint8_t ip_version) {
    if (ip_version == 6) return std::make_unique<ip_builder>(max_size);
    return std::make_unique<codec_builder>(codec_mode(mode), max_size);
}

framer_config make_framer_config(const frame_settings &settings, ts_precision precision) {
    return {settings.window_us * ticks_per_us(precision), settings.max_packets,
            frame_ethertype(settings.mode)};
}
