#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <sstream>

#include "cli/targets.h"

#ifndef ODT_VERSION
#error "ODT_VERSION must name the project version"
#endif

namespace cli {

namespace {

// The bounds of the numeric options, each written once: the parse, the help text and the
// error message all take them from here.
struct Bounds {
    std::uint64_t low;
    std::uint64_t high;
};
constexpr Bounds port_bounds{1, 65535};
constexpr Bounds max_in_flight_bounds{1, 65536};  // one expression covers at most this many
constexpr Bounds max_addresses_bounds{1, max_addresses_limit};
constexpr std::uint64_t seconds_limit = 86400;  // --timeout and --watch, above 0

// " (1-65535)." after an option's help, and "must be a whole number from 1 to 65535" when the
// value is none of those.
std::string help_with(const std::string& help, Bounds bounds) {
    return help + " (" + std::to_string(bounds.low) + "-" + std::to_string(bounds.high) + ").";
}
std::string whole_number_message(Bounds bounds) {
    return "must be a whole number from " + std::to_string(bounds.low) + " to " +
           std::to_string(bounds.high);
}
std::string seconds_message() {
    return "must be a number of seconds above 0, at most " + std::to_string(seconds_limit);
}

// A non-empty run of decimal digits and nothing else, as a number (nothing on overflow).
std::optional<std::uint64_t> whole_number(std::string_view text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

template <typename Parse>
CLI::Validator checked_by(Parse parse, std::string message) {
    return CLI::Validator(
        [parse, message](std::string& text) { return parse(text) ? std::string{} : message; },
        std::string{});
}

constexpr const char* footer_text = R"(Each TARGET is one of:
  an IP-rule expression  four positions; the last two may hold comma-separated numbers
                         and ranges, as in 192.168.1,3,7,5-10.2-10,15-200
  a CIDR block           192.168.1.0/24 (network and broadcast addresses left out, except
                         in a /31 or /32)
  a range of addresses   10.0.0.250-10.0.1.5
  @FILE                  one target a line, # starts a comment; @- reads standard input
The targets' addresses are scanned once each, in the order they first appear. A scan of more
than 65536 addresses needs --max-addresses. --local adds the networks of this computer and
names them on standard error.

Examples:
  orvenna-discover 192.168.1.1-254
  orvenna-discover 192.168.1.0/24 10.0.0.250-10.0.1.5 @more-targets.txt
  orvenna-discover --local
  orvenna-discover --format jsonl -o devices.jsonl 10.0.0-255.1-254
  orvenna-discover --format csv --timeout 2 192.168.1,3.2-200 > devices.csv
  orvenna-discover --watch 10 --format jsonl 192.168.1.0/24
  orvenna-discover --list 192.168.1,3,7,5-10.2-10,15-200
  orvenna-discover --explain 192.168.1.20

Output: the table is printed when the scan ends, sorted by address; JSON Lines and CSV
stream one line per device as it is found. Each device says whether another device of its
product runs a newer version (older_firmware); JSON Lines and CSV write a device again at the
end when a newer one was found after it, so its last line is its final one. --compare FILE
marks each device new, changed (with what it was) or same against an earlier scan's file and
adds the file's devices that no longer answer (gone). With --watch, every device of the first pass
is reported as found, and later passes report only what changed: found, changed, or gone
(no answer in two passes in a row). --explain writes one outcome for every address
instead (why it is not listed: refused, timed out in connect, TLS failure, ...; the list
is in the man page), and its summary counts them. Standard output carries data only;
progress (on a terminal) and summary lines go to standard error.

Exit status:
  0    the scan ran, whether or not devices were found
  1    a runtime failure, such as an output file that cannot be written
  2    a usage error or an invalid target
  130  interrupted by Ctrl-C; what was written is complete
  141  the reader of standard output closed it early (as head does): ended by
       SIGPIPE at once, quietly, like any command in a pipe)";

std::optional<std::chrono::milliseconds> parse_watch(std::string_view text) {
    return parse_timeout(text);
}

}  // namespace

std::string version_text() { return std::string("orvenna-discover ") + ODT_VERSION; }

std::optional<std::uint16_t> parse_port(std::string_view text) {
    const auto value = whole_number(text);
    if (!value || *value < port_bounds.low || *value > port_bounds.high) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<std::chrono::milliseconds> parse_timeout(std::string_view text) {
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    for (std::string_view part : {whole, fraction}) {
        if (part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    }
    double seconds = 0;
    const std::string digits(text);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    if (!(seconds <= static_cast<double>(seconds_limit))) return std::nullopt;
    const auto ms = std::llround(seconds * 1000);
    if (ms < 1) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

std::optional<std::size_t> parse_max_in_flight(std::string_view text) {
    const auto value = whole_number(text);
    if (!value || *value < max_in_flight_bounds.low || *value > max_in_flight_bounds.high)
        return std::nullopt;
    return static_cast<std::size_t>(*value);
}

namespace {

// The options that CLI11 checks as texts, turned into Options once the whole line is read.
struct OptionTexts {
    std::string format = "table";
    std::string port = "443";
    std::string timeout = "5";
    std::string max_in_flight = "500";
    std::string max_addresses = std::to_string(default_max_addresses);
    std::string watch{};
};

void add_options(CLI::App& app, Options& options, OptionTexts& texts) {
    app.footer(footer_text);
    app.set_version_flag("--version", version_text(), "Print the version and exit.");
    app.set_help_flag("-h,--help", "Print this help and exit.");
    app.add_option("TARGET", options.targets, "What to scan, in the forms below.")->type_name("");
    app.add_flag("--local", options.local, "Scan this computer's networks as well.");
    app.add_flag("--list", options.list, "Print the addresses, one a line; probe nothing.");
    app.add_flag("--explain", options.settings.explain,
                 "Say for every address how its probe ended, not only what was found.");
    app.add_option("--format", texts.format, "Write a table, JSON Lines or CSV.")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"table", "jsonl", "csv"}))
        ->default_str("table");
    app.add_flag("--csv-bom", options.csv_bom,
                 "Start the CSV with a UTF-8 byte order mark, for Excel.");
    app.add_option("-o,--output", options.output, "Write the output to FILE.")->type_name("FILE");
    app.add_option("--watch", texts.watch, "Scan every SECONDS until stopped; print changes.")
        ->type_name("SECONDS")
        ->check(checked_by(parse_watch, seconds_message()));
    app.add_option("--max-addresses", texts.max_addresses,
                   help_with("Allow up to N addresses", max_addresses_bounds))
        ->type_name("N")
        ->check(checked_by(parse_max_addresses, whole_number_message(max_addresses_bounds)))
        ->default_str(texts.max_addresses);
    app.add_option("--port", texts.port, help_with("Probe this HTTPS port", port_bounds))
        ->type_name("PORT")
        ->check(checked_by(parse_port, whole_number_message(port_bounds)))
        ->default_str(texts.port);
    app.add_option("--timeout", texts.timeout, "Give each probe SECONDS in all; fractions work.")
        ->type_name("SECONDS")
        ->check(checked_by(parse_timeout, seconds_message()))
        ->default_str(texts.timeout);
    app.add_option("--max-in-flight", texts.max_in_flight,
                   help_with("Run at most N probes at once", max_in_flight_bounds))
        ->type_name("N")
        ->check(checked_by(parse_max_in_flight, whole_number_message(max_in_flight_bounds)))
        ->default_str(texts.max_in_flight);
    app.add_option("--compare", options.compare,
                   "Mark each device new, changed or same against an earlier scan's FILE "
                   "(CSV, JSON Lines, the window's export); list its devices gone.")
        ->type_name("FILE");
    app.add_flag("--summary", options.summary,
                 "After the devices, list each product's versions, newest first.");
    app.add_flag("-q,--quiet", options.quiet, "Print no progress and no summary lines.");
}

// What a command line must not ask for, each with its message; the first that applies is told.
struct Refusal {
    bool (*applies)(const Options&, const OptionTexts&);
    const char* message;  // after "orvenna-discover: "
};
constexpr Refusal refusals[] = {
    {[](const Options& o, const OptionTexts&) { return o.targets.empty() && !o.local; },
     "no target: name one or more, or pass --local\nRun with --help for more information."},
    {[](const Options&, const OptionTexts& t) { return !t.watch.empty() && t.format == "csv"; },
     "--watch reports events as a table or JSON Lines, not as CSV"},
    {[](const Options& o, const OptionTexts& t) { return !t.watch.empty() && o.list; },
     "--watch and --list cannot go together"},
    {[](const Options& o, const OptionTexts& t) { return o.settings.explain && t.format == "csv"; },
     "--explain writes a table or JSON Lines, not CSV"},
    {[](const Options& o, const OptionTexts& t) { return o.csv_bom && t.format != "csv"; },
     "--csv-bom goes with --format csv only"},
    {[](const Options& o, const OptionTexts&) { return o.settings.explain && o.list; },
     "--explain and --list cannot go together"},
    {[](const Options& o, const OptionTexts& t) {
         return !o.compare.empty() && (!t.watch.empty() || o.list || o.settings.explain);
     },
     "--compare goes with a single scan of devices: not with --watch, --list or --explain"},
    {[](const Options& o, const OptionTexts& t) {
         return o.summary && (!t.watch.empty() || o.list || o.settings.explain);
     },
     "--summary goes with a single scan of devices: not with --watch, --list or --explain"},
};

// The checked texts as values.
void read_texts(const OptionTexts& texts, Options& options) {
    if (!texts.watch.empty()) options.watch = *parse_watch(texts.watch);
    options.max_addresses = *parse_max_addresses(texts.max_addresses);
    options.format = texts.format == "jsonl" ? Format::jsonl
                     : texts.format == "csv" ? Format::csv
                                             : Format::table;
    options.settings.port = *parse_port(texts.port);
    options.settings.timeout = *parse_timeout(texts.timeout);
    options.settings.max_in_flight = *parse_max_in_flight(texts.max_in_flight);
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
    CLI::App app(
        "Finds Orvenna devices on a local IPv4 network. It probes every address of the\n"
        "targets over HTTPS and prints the devices that answer.",
        "orvenna-discover");
    Options options;
    OptionTexts texts;
    add_options(app, options, texts);

    CommandLine result;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = app.exit(e, out, err);
        result.exit_code = code == 0 ? exit_ok : exit_usage;
        result.out = out.str();
        result.err = err.str();
        return result;
    }
    for (const Refusal& refusal : refusals) {
        if (refusal.applies(options, texts)) {
            result.exit_code = exit_usage;
            result.err = std::string("orvenna-discover: ") + refusal.message + "\n";
            return result;
        }
    }
    read_texts(texts, options);
    result.options = std::move(options);
    return result;
}

}  // namespace cli
