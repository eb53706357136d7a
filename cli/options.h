#pragma once

// The command line of orvenna-discover: what it accepts and what it answers without scanning
// (help, version, usage errors). Pure; any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"

namespace cli {

// The program's exit codes.
enum ExitCode : int {
    exit_ok = 0,            // the scan ran, whether or not devices were found
    exit_failure = 1,       // a runtime failure, such as an output file that cannot be written
    exit_usage = 2,         // a usage error or an invalid target
    exit_interrupted = 130  // Ctrl-C (SIGINT)
};

enum class Format { table, jsonl, csv };

struct Options {
    std::vector<std::string> targets;                // as typed, in order (see cli/targets.h)
    bool local = false;                              // add this computer's networks to the targets
    std::uint64_t max_addresses = 65536;             // the most addresses one run may scan
    std::optional<std::chrono::milliseconds> watch;  // scan again and again, this far apart
    bool list = false;                               // print the scan list and probe nothing
    Format format = Format::table;
    bool csv_bom = false;      // start the CSV with a UTF-8 byte order mark (for Excel)
    std::string output;        // a file to write to; empty for standard output
    bool quiet = false;        // no progress, no summary
    std::string compare;       // an earlier scan's file to mark the devices against; empty: none
    bool summary = false;      // after the rows, each product's versions, newest first
    probe::Settings settings;  // port, timeout and max_in_flight from the command line
};

// What parsing the command line came to: options to run with, or an exit code with the text to
// print on standard output (help, version) and standard error (usage errors).
struct CommandLine {
    std::optional<Options> options;
    int exit_code = exit_ok;
    std::string out;
    std::string err;
};

CommandLine parse_command_line(int argc, const char* const* argv);

// The values of --port, --timeout (seconds, fractions allowed) and --max-in-flight, or nothing
// when the text is not a valid one.
std::optional<std::uint16_t> parse_port(std::string_view text);
std::optional<std::chrono::milliseconds> parse_timeout(std::string_view text);
std::optional<std::size_t> parse_max_in_flight(std::string_view text);

// The text of --version.
std::string version_text();

}  // namespace cli
