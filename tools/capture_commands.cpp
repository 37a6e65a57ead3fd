// SPDX-License-Identifier: BSD-3-Clause
#include "tools/capture_commands.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/capture.hpp"
#include "tools/capture_pipeline.hpp"
#include "tools/codec_builder.hpp"
#include "tools/common/cli_checks.hpp"
#include "tools/common/module_log.hpp"
#include "tools/common/plural.hpp"
#include "tools/common/printable.hpp"
#include "tools/framer.hpp"
#include "tools/progress.hpp"
#include "tools/receive_session.hpp"
#include "tools/show.hpp"
#include "tools/stats.hpp"

namespace {

// An hour: far beyond any window that helps, and small enough that no time sum overflows.
constexpr int64_t MAX_WINDOW_US = 3'600'000'000;

// run_compress and run_stats look names up with at(), which throws std::out_of_range for a name it
// does not hold, so the check on each --mode option must let through only names in this map, or
// ALL_MODES where that is handled first.
const std::map<std::string, frame_mode> MODES = frame_modes_by_name();
// What --mode defaults to: the most compact frames.
const std::string DEFAULT_MODE = mode_name(frame_mode::header_data);
// stats --mode takes this too, for every mode in turn.
const std::string ALL_MODES = "all";

// For stats alone: compress checks against mode_names(), so "all" is refused there. run_stats has
// to test for ALL_MODES before it turns to MODES.
std::vector<std::string> mode_names_and_all() {
    std::vector<std::string> names = mode_names();
    names.push_back(ALL_MODES);
    return names;
}

// The option parser fills these fields by reference. `mode`, `src` and `dst` stay text until
// run_compress converts them into `settings.mode` and `settings.unaddressed`, which are not meant
// to be read before that.
struct compress_args {
    frame_settings settings;
    std::string mode = DEFAULT_MODE;
    std::string src = "02:00:00:00:00:01";
    std::string dst = "02:00:00:00:00:02";
    std::string in, out;
};

struct decompress_args {
    // Stays nullopt when --host is not given, and decompress_run then gets nullopt instead of an
    // address.
    std::optional<std::string> host;
    std::string in, out;
};

// `settings.mode` is not filled from `mode` here: run_stats builds a list of modes from the text
// and passes it beside the settings.
struct stats_args {
    std::string mode = "all";
    frame_settings settings;
    uint32_t frame_overhead = ETHERNET_FRAME_OVERHEAD;
    bool sweep = false;
    // Comma-separated lists, each value checked, the empty ones too.
    std::vector<std::string> sweep_windows_us{"0,100,1000,10000,100000"};
    std::vector<std::string> sweep_sizes{"1500,9000"};
    bool json = false;
    std::string in;
};

// A MAC address option: six hex bytes, colon separated.
CLI::Validator mac_validator() {
    // CLI11 takes an empty string as acceptance and any other text as the error to show. The run
    // functions rely on this check when they dereference parse_mac's result without testing it.
    return CLI::Validator(
        [](std::string &text) {
            return parse_mac(text) ? std::string()
                                   : "not a MAC address (xx:xx:xx:xx:xx:xx): " + text;
        },
        "MAC");
}

// Binds the options to `s` by reference, so `s` must outlive the parsing, not just this call. Its
// values at this point become the defaults shown in the help, so any change to a default has to be
// made before the call.
void add_framing_options(CLI::App &cmd, frame_settings &s) {
    cmd.add_option("--max-size", s.max_size, "record bytes a frame may hold")
        ->check(number_in(64u, 9000u))
        ->capture_default_str();
    cmd.add_option("--max-packets", s.max_packets, "packets a frame may hold (0: no limit)")
        ->check(number_in(0u, UINT32_MAX))
        ->capture_default_str();
    // Up to an hour: a window any longer only holds packets back.
    cmd.add_option("--window-us", s.window_us,
                   "close a frame this many microseconds after its first packet")
        ->check(number_in(int64_t(0), MAX_WINDOW_US))
        ->capture_default_str();
}

// Called before the writer is opened, since commit() would otherwise replace the very capture
// being read. "-" for both passes, because same_file never matches it, so the commands work in a
// pipe.
void check_distinct(const std::string &in, const std::string &out) {
    if (same_file(in, out)) throw CLI::ValidationError("IN and OUT are the same file: " + in);
}

// Has an answer only once the read loop has ended, as next() sets the damage when it stops early.
// It only warns: the records before the cut have been processed and the command still succeeds.
void warn_if_cut_short(const capture_reader &reader) {
    if (const auto &d = reader.cut_short())
        std::fprintf(stderr, "aggr: warning: %s: capture cut short (%s); %llu bytes dropped\n",
                     printable(reader.path()).c_str(), d->reason.c_str(),
                     (unsigned long long)d->bytes_dropped);
}

// Records go from the reader through the framer to `out`, which passes frames to the writer by way
// of the sink and keeps the totals printed at the end. The reader is opened first because the
// writer needs its precision, and so that an unreadable input throws before any output is opened.
void run_compress(compress_args &a) {
    check_distinct(a.in, a.out);
    a.settings.mode = MODES.at(a.mode);
    a.settings.unaddressed = {*parse_mac(a.dst), *parse_mac(a.src), {}};
    capture_reader reader(a.in);
    capture_writer writer(a.out, reader.precision());
    writer_sink sink(writer);
    compress_output out(sink, a.settings.unaddressed);
    frame_mode mode = a.settings.mode;
    uint32_t max_size = a.settings.max_size;
    // The callback makes a codec builder for whichever version value the framer passes it. Mode
    // and size are captured by value, so the callback does not depend on `a` or on these locals.
    framer f(
        make_framer_config(a.settings, reader.precision()),
        [mode, max_size](uint8_t v) { return make_codec_builder(mode, max_size, v); }, out);
    uint64_t already_aggregate = 0;
    {
        // The inner block ends the progress display's life before the summary and warnings are
        // written to stderr.
        progress shown(reader);
        capture_record rec;
        while (reader.next(rec)) {
            // The bytes in `rec` are valid only until the next read, so the framer must have used
            // or copied what it needs of them by the time push() returns.
            framer_record r = make_framer_record(rec, a.settings.unaddressed);
            if (is_aggregate_type(r.ethertype)) ++already_aggregate;
            f.push(r);
            shown.tick();
        }
    }
    // Must come before commit(), which renames the finished file onto OUT: a frame the framer
    // still holds at the end of input has to reach the writer first. The totals in `out` are
    // complete only after this too.
    f.finish();
    writer.commit();
    warn_if_cut_short(reader);
    // Written as they are, in their place; decompress hands them to the receive module, which
    // delivers their packets (and writes as they were those that hold none).
    if (already_aggregate > 0)
        std::fprintf(stderr,
                     "aggr: warning: %s: %s already of an aggregate type (0x9000, 0x9001 or "
                     "0x88B5), passed through; decompress will take %s as aggregate frames\n",
                     printable(a.in).c_str(),
                     count_of(already_aggregate, "record is", "records are").c_str(),
                     already_aggregate == 1 ? "it" : "them");
    std::fprintf(stderr, "aggr: compress: %s in %s, %s not aggregated\n",
                 count_of(out.aggregated, "packet", "packets").c_str(),
                 count_of(out.frames, "frame", "frames").c_str(),
                 count_of(out.passed, "record", "records").c_str());
}

void run_decompress(decompress_args &a) {
    check_distinct(a.in, a.out);
    capture_reader reader(a.in);
    const std::string not_ethernet = ": not an Ethernet capture; decompress reads aggregate frames";
    // For pcapng, link() here is only the first interface's type, so this catches a wrong capture
    // early, before OUT is opened. A file whose first interface is Ethernet and second is raw IP
    // passes, and is caught by the check in the loop.
    if (reader.link() != link_type::ethernet) throw capture_error(a.in + not_ethernet);
    capture_writer writer(a.out, reader.precision());
    writer_sink sink(writer);
    decompress_run run(sink, a.host ? parse_mac(*a.host) : std::nullopt);
    // The counters belong to no particular run, so a snapshot is taken before the first push and
    // describe_rejections is given both ends to report on this run alone.
    const deagr_counters at_start = deagr_get_counters();
    {
        progress shown(reader);
        capture_record rec;
        while (reader.next(rec)) {
            // Throwing here skips commit(), so the writer's destructor removes the temporary file
            // and an existing regular OUT stays as it was. Output to a device or a pipe may
            // already have received earlier packets.
            if (rec.link != link_type::ethernet)
                throw capture_error(a.in + ": record " + std::to_string(reader.records()) +
                                    not_ethernet);
            run.push(rec);
            shown.tick();
        }
    }
    writer.commit();
    warn_if_cut_short(reader);
    if (run.cut_frames > 0)
        std::fprintf(
            stderr,
            "aggr: warning: %s: %s shorter than %s (snap length?); the packets past "
            "each cut are lost\n",
            printable(a.in).c_str(),
            count_of(run.cut_frames, "aggregate frame captured", "aggregate frames captured")
                .c_str(),
            run.cut_frames == 1 ? "it was" : "they were");
    if (run.held_no_packet > 0)
        std::fprintf(stderr,
                     "aggr: decompress: %s of an aggregate type that held no packet, "
                     "written as %s\n",
                     count_of(run.held_no_packet, "frame", "frames").c_str(),
                     run.held_no_packet == 1 ? "it was" : "they were");
    // Empty when there is nothing to report; the summary then drops the separating comma as well
    // and ends at "ended early".
    std::string rejected = describe_rejections(at_start, deagr_get_counters());
    std::fprintf(stderr, "aggr: decompress: %s, %s delivered, %s ended early%s%s\n",
                 count_of(run.frames, "frame", "frames").c_str(),
                 count_of(run.delivered, "packet", "packets").c_str(),
                 count_of(run.early, "frame", "frames").c_str(), rejected.empty() ? "" : ", ",
                 rejected.c_str());
}

void run_stats(stats_args &a) {
    std::vector<frame_mode> modes;
    if (a.mode == ALL_MODES)
        for (const compr_mode_info &m : COMPR_MODES) modes.push_back(frame_mode(m.mode));
    else
        modes = {MODES.at(a.mode)};
    capture_reader reader(a.in);
    // With --sweep the windows and sizes come from the two lists instead of --window-us and
    // --max-size. The defaults hold five windows and two sizes, ten pairs for each mode.
    auto runs = a.sweep ? sweep_runs(modes, numbers_of<int64_t>(a.sweep_windows_us),
                                     numbers_of<uint32_t>(a.sweep_sizes))
                        : runs_of(modes, a.settings);
    // The reader moves forward only and may be standard input, so all runs are handed over
    // together and served by one call.
    stats_report report = collect_stats(reader, runs, a.settings, a.frame_overhead);
    report.sweep = a.sweep;
    if (a.json)
        print_stats_json(report, stdout);
    else
        print_stats_table(report, stdout);
    // Pushes the report out before the warning goes to stderr, so the two keep their order when
    // both streams share a destination.
    std::fflush(stdout);
    warn_if_cut_short(reader);
}

void add_show(CLI::App &app) {
    // The options hold references into this pair, and the callback's copy of the shared pointer
    // keeps it alive after add_show returns. Capturing by reference would leave both dangling when
    // parsing starts. The other commands use the same pattern.
    auto args = std::make_shared<std::pair<show_options, std::string>>();
    auto *cmd = app.add_subcommand("show", "list the aggregate frames of a capture");
    cmd->add_flag("-v,--verbose", args->first.verbose, "one line per record as well");
    cmd->add_flag("--json", args->first.json, "one JSON object per frame (JSON Lines)");
    cmd->add_option("IN", args->second, "Ethernet capture to read (- for standard input)")
        ->required();
    cmd->callback([args] {
        capture_reader reader(args->second);
        if (reader.link() != link_type::ethernet)
            throw capture_error(args->second +
                                ": not an Ethernet capture; show reads aggregate frames");
        uint64_t stopped = show_capture(reader, args->first, stdout);
        std::fflush(stdout);
        warn_if_cut_short(reader);
        // Left out with --json, where the output is meant for programs; the cut-short warning
        // above is given either way.
        if (stopped > 0 && !args->first.json)
            std::fprintf(
                stderr, "aggr: show: %s\n",
                count_of(stopped, "frame stops before its end", "frames stop before their end")
                    .c_str());
    });
}

void add_compress(CLI::App &app) {
    auto args = std::make_shared<compress_args>();
    auto *cmd =
        app.add_subcommand("compress", "pack the IP packets of a capture into aggregate frames");
    cmd->add_option("--mode", args->mode,
                    "plain (0x9000), header or header-data (0x9001); IPv6 goes in 0x88B5 frames")
        ->check(CLI::IsMember(mode_names()))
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
    // CLI11 runs this during parsing, after the options have been checked and stored, so
    // run_compress can take the mode and addresses as valid.
    cmd->callback([args] { run_compress(*args); });
}

void add_decompress(CLI::App &app) {
    auto args = std::make_shared<decompress_args>();
    auto *cmd =
        app.add_subcommand("decompress", "split the aggregate frames of a capture into packets");
    // No default is shown or stored, so leaving the option out remains distinct from giving an
    // address.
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
        ->check(CLI::IsMember(mode_names_and_all()))
        ->capture_default_str();
    add_framing_options(*cmd, args->settings);
    cmd->add_option("--frame-overhead", args->frame_overhead,
                    "bytes each frame costs on the link besides its own (Ethernet: 24)")
        ->check(number_in(0u, 1000000u))
        ->capture_default_str();
    cmd->add_flag("--sweep", args->sweep, "one row per window and max size instead");
    cmd->add_option("--sweep-windows-us", args->sweep_windows_us, "windows of the sweep")
        ->type_name("LIST")
        ->check(list_of(number_in(int64_t(0), MAX_WINDOW_US)))
        ->capture_default_str();
    // Each number in the list is checked by itself: "1500,9000" passes, while "1500,9001" is
    // refused for its second value. numbers_of converts the text only later, in run_stats.
    cmd->add_option("--sweep-sizes", args->sweep_sizes, "max sizes of the sweep")
        ->type_name("LIST")
        ->check(list_of(number_in(64u, 9000u)))
        ->capture_default_str();
    cmd->add_flag("--json", args->json, "one JSON object instead of the table");
    cmd->add_option("IN", args->in, "capture to read (- for standard input)")->required();
    cmd->callback([args] { run_stats(*args); });
}

}  // namespace

// Only registers the commands; nothing is opened or read until parsing runs the callback of the
// one chosen. The order of the calls is the order in which the help lists them.
void add_capture_commands(CLI::App &app) {
    add_compress(app);
    add_decompress(app);
    add_stats(app);
    add_show(app);
}
