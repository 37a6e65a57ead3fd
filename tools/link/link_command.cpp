// SPDX-License-Identifier: BSD-3-Clause
#include "tools/link/link_command.hpp"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/codec_builder.hpp"
#include "tools/link/link.hpp"
#include "tools/link/link_device.hpp"

namespace {

// The frame formats by the names the capture tools use for them too.
std::map<std::string, frame_mode> frame_modes() {
    std::map<std::string, frame_mode> modes;
    for (frame_mode m : {frame_mode::plain, frame_mode::header, frame_mode::header_data})
        modes[mode_name(m)] = m;
    return modes;
}

}  // namespace

void add_link_command(CLI::App &app) {
    auto config = std::make_shared<link_config>();
    auto peer = std::make_shared<std::string>();
    // The same default as compress: the most compact frames.
    auto mode = std::make_shared<std::string>("header-data");

    CLI::App *link = app.add_subcommand(
        "link",
        "run a live aggregating link: IPv4 routed into a tap goes to the peer in "
        "aggregate frames, and frames from the peer reach this host's stack");
    link->add_option("--dev", config->dev, "Ethernet device joining the two hosts")->required();
    link->add_option("--peer", *peer, "the other host's hardware address on the device")
        ->required()
        ->check(CLI::Validator(
            [](std::string &text) {
                unsigned char mac[ETH_ALEN];
                return parse_mac(text, mac) ? std::string() : "not a hardware address: " + text;
            },
            "MAC"));
    link->add_option("--tap", config->tap, "tap device to create")->capture_default_str();
    link->add_option("--mode", *mode,
                     "plain: packets unchanged (0x9000); header: compressed headers; "
                     "header-data: compressed headers and predictor-coded payloads (0x9001)")
        ->check(CLI::IsMember(frame_modes()))
        ->capture_default_str();
    // A frame must hold at least one minimal IPv4 packet, and the tap's MTU (min(1500, N))
    // may not go below IPv4's least, 68.
    link->add_option("--max-size", config->max_size,
                     "record bytes per frame (at most the "
                     "device's MTU)")
        ->check(CLI::Range(68u, 65535u))
        ->capture_default_str();
    link->add_option("--hold-us", config->hold_us,
                     "wait up to this long after a frame's first packet for more (0: never wait)")
        ->check(CLI::Range(0u, 1'000'000u))
        ->capture_default_str();
    link->add_option("--threads", config->threads, "receive threads")
        ->check(CLI::Range(1u, 64u))
        ->capture_default_str();

    link->callback([config, peer, mode] {
        parse_mac(*peer, config->peer);
        config->mode = codec_mode(frame_modes().at(*mode));
        try {
            run_link(*config);
        } catch (const std::exception &e) {
            throw std::runtime_error(std::string("link: ") + e.what());
        }
    });
}
