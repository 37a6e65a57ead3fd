// SPDX-License-Identifier: BSD-3-Clause
// The aggr command: capture tools (compress, decompress, stats) and the live link.
//
// Exit status: 0 on success, 1 when a run fails (one line on standard error naming the file),
// 2 for a usage error (unknown command or option, missing argument, a value out of range, IN
// and OUT the same file). Asked for (aggr help, --help), the usage goes to standard output;
// after a usage error (no command, an unknown one), to standard error.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tools/capture_commands.hpp"
#include "tools/common/module_log.hpp"
#include "tools/common/printable.hpp"
#include "tools/link/link_command.hpp"
#include "tools/link/report/link_log.hpp"
#include "tools/version.hpp"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char *const HELP_COMMAND = "help";

// The first word that is not an option: the command's name, or null when there is none. The
// options before a command (-v, --help, --version) take no values.
const char *command_word(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') return argv[i];
    return nullptr;
}

const CLI::App *find_command(const CLI::App &app, const std::string &name) {
    for (const CLI::App *cmd : app.get_subcommands({}))
        if (cmd->get_name() == name) return cmd;
    return nullptr;
}

const char *const HINT = "See 'aggr help' or 'aggr help COMMAND'.";

// A usage error as the rest of the command writes errors: "aggr: " and the message, here with
// the hint, each line with the journal's priority when standard error is the journal's.
int usage_error(const std::string &what, const std::string &more = "") {
    log_text(log_priority::err, printable("aggr: " + what) + "\n" + more + HINT);
    return EXIT_USAGE;
}

int unknown_command(const CLI::App &app, const std::string &name) {
    std::string commands = "commands:\n";
    constexpr size_t NAME_COLUMN = 11;
    for (const CLI::App *cmd : app.get_subcommands({})) {
        std::string column = cmd->get_name();
        column.resize(std::max(column.size(), NAME_COLUMN), ' ');
        commands += "  " + column + " " + cmd->get_description() + "\n";
    }
    return usage_error("unknown command '" + name + "'", commands);
}

// aggr help [COMMAND]: the usage of aggr, or of one command, on standard output.
int show_help(CLI::App &app, const std::string &topic) {
    app.clear();  // or help() shows the usage of the help command itself
    if (topic.empty()) {
        std::fputs(app.help().c_str(), stdout);
        return EXIT_OK;
    }
    const CLI::App *cmd = find_command(app, topic);
    if (cmd == nullptr) return unknown_command(app, topic);
    std::fputs(cmd->help("aggr").c_str(), stdout);  // "Usage: aggr stats", as with --help
    return EXIT_OK;
}

// Output that never arrived fails the run as a file that cannot be written does: a full disk
// or a closed pipe behind standard output (`aggr stats IN >/dev/full`).
int check_stdout(int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    // The stream keeps what it could not write, so the flush above fails with the reason.
    const int error = errno;
    log_text(log_priority::err, std::string("aggr: standard output: write error: ") +
                                    (error ? std::strerror(error) : "output lost"));
    return status == EXIT_OK ? EXIT_FAILED : status;
}

// The command as parsed from argv and run; its exit status.
int run(int argc, char **argv) {
    CLI::App app{"aggr: many IP packets in one Ethernet frame", "aggr"};
    app.set_version_flag("-V,--version", "aggr " + aggr_version_string());
    // -v before or after the command's name: subcommands pass options they lack to aggr.
    app.fallthrough();
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "show the receive module's log lines as they come");
    show_module_log(false);
    app.parse_complete_callback([&verbose] { show_module_log(verbose); });

    add_capture_commands(app);
    add_link_command(app);
    std::string help_topic;
    CLI::App *help = app.add_subcommand(HELP_COMMAND, "show the usage of aggr or of one command");
    help->add_option("COMMAND", help_topic, "the command to show");

    const char *word = command_word(argc, argv);
    if (word != nullptr && find_command(app, word) == nullptr) return unknown_command(app, word);
    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::RequiredError &e) {
        if (word != nullptr) return usage_error(e.what());
        // No command: the usage, as after any other usage error, and what was wrong first.
        for (int i = 1; i < argc; ++i)
            if (app.get_option_no_throw(argv[i]) == nullptr) {
                log_text(log_priority::err,
                         printable("aggr: unknown option '" + std::string(argv[i]) + "'"));
                break;
            }
        log_text(log_priority::info, app.help());
        return EXIT_USAGE;
    } catch (const CLI::ParseError &e) {
        return usage_error(e.what());
    } catch (const std::exception &e) {
        // With the journal's priority when it is standard error (the link as a service).
        log_text(log_priority::err, printable(std::string("aggr: ") + e.what()));
        return EXIT_FAILED;
    }
    if (help->parsed()) return show_help(app, help_topic);
    return EXIT_OK;
}
}  // namespace

int main(int argc, char **argv) {
    return check_stdout(run(argc, argv));
}
