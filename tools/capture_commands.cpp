// SPDX-License-Identifier: BSD-3-Clause
#include "tools/capture_commands.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/capture.hpp"
#include "tools/codec_builder.hpp"
#include "tools/framer.hpp"
#include "tools/progress.hpp"
#include "tools/receive_session.hpp"
#include "tools/stats.hpp"

namespace {

const std::map<std::string, frame_mode> MODES{{"plain", frame_mode::plain},
                                              {"header", frame_mode::header},
                                              {"header-data", frame_mode::header_data}};

struct compress_args {
    frame_settings settings;
    std::string mode = "header-data";
    std::string src = "02:00:00:00:00:01";
    std::string dst = "02:00:00:00:00:02";
    std::string in, out;
};

struct decompress_args {
    std::optional<std::string> host;
    std::string in, out;
};

struct stats_args {
    std::string mode = "all";
    frame_settings settings;
    bool json = false;
    std::string in;
};

// A MAC address option: six hex bytes, colon separated.
CLI::Validator mac_validator() {
    return CLI::Validator(
        [](std::string &text) {
            return parse_mac(text) ? std::string()
                                   : "not a MAC address (xx:xx:xx:xx:xx:xx): " + text;
        },
        "MAC");
}

void add_framing_options(CLI::App &cmd, frame_settings &s) {
    cmd.add_option("--max-size", s.max_size, "record bytes a frame may hold")
        ->check(CLI::Range(64u, 9000u))
        ->capture_default_str();
    cmd.add_option("--max-packets", s.max_packets, "packets a frame may hold (0: no limit)")
        ->capture_default_str();
    cmd.add_option("--window-us", s.window_us,
                   "close a frame this many microseconds after its first packet")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
}

void check_distinct(const std::string &in, const std::string &out) {
    if (same_file(in, out)) throw CLI::ValidationError("IN and OUT", "are the same file: " + in);
}

void warn_if_cut_short(const capture_reader &reader) {
    if (const auto &d = reader.cut_short())
        std::fprintf(stderr, "aggr: warning: %s: capture cut short (%s); %llu bytes dropped\n",
                     reader.path().c_str(), d->reason.c_str(),
                     (unsigned long long)d->bytes_dropped);
}

// `compress` writes what the framer decides: frames, and the other records as they were read
// (Ethernet input) or skipped and counted (links without Ethernet headers).
class compress_output final : public framer_output {
  public:
    compress_output(capture_writer &writer, link_type link) : writer_(writer), link_(link) {}

    void frame(int64_t ts, std::span<const uint8_t> frame, uint32_t packets) override {
        writer_.write(ts, frame);
        ++frames;
        aggregated += packets;
    }
    void pass_through(const framer_record &r) override {
        if (link_ != link_type::ethernet) {
            ++skipped;
            return;
        }
        writer_.write(r.record.ts, r.record.bytes, r.record.orig_len);
        ++passed;
    }

    uint64_t frames = 0, aggregated = 0, passed = 0, skipped = 0;

  private:
    capture_writer &writer_;
    link_type link_;
};

void run_compress(compress_args &a) {
    check_distinct(a.in, a.out);
    a.settings.mode = MODES.at(a.mode);
    a.settings.unaddressed = {*parse_mac(a.dst), *parse_mac(a.src)};
    capture_reader reader(a.in);
    capture_writer writer(a.out, reader.precision());
    compress_output out(writer, reader.link());
    frame_mode mode = a.settings.mode;
    uint32_t max_size = a.settings.max_size;
    framer f(
        make_framer_config(a.settings, reader.precision()),
        [mode, max_size] { return make_codec_builder(mode, max_size); }, out);
    {
        progress shown(reader);
        capture_record rec;
        while (reader.next(rec)) {
            f.push(make_framer_record(reader.link(), rec, a.settings.unaddressed));
            shown.tick();
        }
    }
    f.finish();
    writer.commit();
    warn_if_cut_short(reader);
    std::fprintf(stderr,
                 "aggr: compress: %llu packets in %llu frames, %llu records passed through, "
                 "%llu skipped\n",
                 (unsigned long long)out.aggregated, (unsigned long long)out.frames,
                 (unsigned long long)out.passed, (unsigned long long)out.skipped);
}

void run_decompress(decompress_args &a) {
    check_distinct(a.in, a.out);
    capture_reader reader(a.in);
    if (reader.link() != link_type::ethernet)
        throw capture_error(a.in + ": not an Ethernet capture; decompress reads aggregate frames");
    capture_writer writer(a.out, reader.precision());
    receive_session receiver(a.host ? parse_mac(*a.host) : std::nullopt);
    uint64_t frames = 0, delivered = 0, early = 0;
    {
        progress shown(reader);
        capture_record rec;
        while (reader.next(rec)) {
            if (!is_aggregate_frame(rec.bytes)) {
                writer.write(rec.ts, rec.bytes, rec.orig_len);
            } else {
                int64_t ts = rec.ts;
                auto got = receiver.receive(
                    rec.bytes, [&](std::span<const uint8_t> packet) { writer.write(ts, packet); });
                ++frames;
                delivered += got.delivered;
                early += got.ended_early ? 1 : 0;
            }
            shown.tick();
        }
    }
    writer.commit();
    warn_if_cut_short(reader);
    std::fprintf(
        stderr, "aggr: decompress: %llu frames, %llu packets delivered, %llu frames ended early\n",
        (unsigned long long)frames, (unsigned long long)delivered, (unsigned long long)early);
}

void run_stats(stats_args &a) {
    std::vector<frame_mode> modes;
    if (a.mode == "all")
        modes = {frame_mode::plain, frame_mode::header, frame_mode::header_data};
    else
        modes = {MODES.at(a.mode)};
    capture_reader reader(a.in);
    stats_report report = collect_stats(reader, modes, a.settings);
    if (a.json)
        print_stats_json(report, stdout);
    else
        print_stats_table(report, stdout);
    std::fflush(stdout);
    warn_if_cut_short(reader);
}

void add_compress(CLI::App &app) {
    auto args = std::make_shared<compress_args>();
    auto *cmd =
        app.add_subcommand("compress", "pack the IPv4 packets of a capture into aggregate frames");
    cmd->add_option("--mode", args->mode, "plain (0x9000), header or header-data (0x9001)")
        ->check(CLI::IsMember({"plain", "header", "header-data"}))
        ->capture_default_str();
    add_framing_options(*cmd, args->settings);
    cmd->add_option("--src", args->src, "source address for input without addresses")
        ->check(mac_validator())
        ->capture_default_str();
    cmd->add_option("--dst", args->dst, "destination address for input without addresses")
        ->check(mac_validator())
        ->capture_default_str();
    cmd->add_option("IN", args->in, "capture to read (pcap or pcapng; - for standard input)")
        ->required();
    cmd->add_option("OUT", args->out, "pcap to write (- for standard output)")->required();
    cmd->callback([args] { run_compress(*args); });
}

void add_decompress(CLI::App &app) {
    auto args = std::make_shared<decompress_args>();
    auto *cmd =
        app.add_subcommand("decompress", "split the aggregate frames of a capture into packets");
    cmd->add_option("--host", args->host,
                    "this host's address: frames to other unicast addresses are not for us")
        ->check(mac_validator());
    cmd->add_option("IN", args->in, "Ethernet capture to read (- for standard input)")->required();
    cmd->add_option("OUT", args->out, "pcap to write (- for standard output)")->required();
    cmd->callback([args] { run_decompress(*args); });
}

void add_stats(CLI::App &app) {
    auto args = std::make_shared<stats_args>();
    auto *cmd = app.add_subcommand("stats", "what aggregation would save on a capture, per mode");
    cmd->add_option("--mode", args->mode, "plain, header, header-data or all")
        ->check(CLI::IsMember({"plain", "header", "header-data", "all"}))
        ->capture_default_str();
    add_framing_options(*cmd, args->settings);
    cmd->add_flag("--json", args->json, "one JSON object instead of the table");
    cmd->add_option("IN", args->in, "capture to read (- for standard input)")->required();
    cmd->callback([args] { run_stats(*args); });
}

}  // namespace

void add_capture_commands(CLI::App &app) {
    add_compress(app);
    add_decompress(app);
    add_stats(app);
}
