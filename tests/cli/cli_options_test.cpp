#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

cli::CommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "orvenna-discover");
    return cli::parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(cli_options, defaults_are_the_windows_constants) {
    const auto result = parse({"192.168.1.1-254"});
    ASSERT_TRUE(result.options);
    const cli::Options& o = *result.options;
    EXPECT_EQ(o.targets, std::vector<std::string>{"192.168.1.1-254"});
    EXPECT_FALSE(o.local);
    EXPECT_FALSE(o.watch);
    EXPECT_EQ(o.max_addresses, 65536u);
    EXPECT_FALSE(o.list);
    EXPECT_FALSE(o.quiet);
    EXPECT_EQ(o.format, cli::Format::table);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.settings.port, 443);
    EXPECT_EQ(o.settings.timeout, std::chrono::milliseconds(5000));
    EXPECT_EQ(o.settings.max_in_flight, 500u);
    EXPECT_EQ(o.settings.body_limit, probe::Settings{}.body_limit);
}

TEST(cli_options, reads_every_option) {
    const auto result = parse({"--format", "jsonl", "-o", "out.jsonl", "--port=8443", "--timeout",
                               "0.25", "--max-in-flight", "300", "-q", "--list", "10.0.0.1"});
    ASSERT_TRUE(result.options) << result.err;
    const cli::Options& o = *result.options;
    EXPECT_EQ(o.format, cli::Format::jsonl);
    EXPECT_EQ(o.output, "out.jsonl");
    EXPECT_EQ(o.settings.port, 8443);
    EXPECT_EQ(o.settings.timeout, std::chrono::milliseconds(250));
    EXPECT_EQ(o.settings.max_in_flight, 300u);
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.list);
    EXPECT_EQ(parse({"--format", "csv", "1.2.3.4"}).options->format, cli::Format::csv);
    EXPECT_FALSE(parse({"--format", "csv", "1.2.3.4"}).options->csv_bom);
    EXPECT_TRUE(parse({"--format", "csv", "--csv-bom", "1.2.3.4"}).options->csv_bom);
    const auto second_visit = parse({"--compare", "old.csv", "--summary", "1.2.3.4"});
    ASSERT_TRUE(second_visit.options) << second_visit.err;
    EXPECT_EQ(second_visit.options->compare, "old.csv");
    EXPECT_TRUE(second_visit.options->summary);

    const auto more = parse(
        {"--local", "--watch", "2.5", "--max-addresses", "70000", "1.2.3.4", "10.0.0.0/24", "@-"});
    ASSERT_TRUE(more.options) << more.err;
    EXPECT_TRUE(more.options->local);
    EXPECT_EQ(more.options->watch, std::chrono::milliseconds(2500));
    EXPECT_EQ(more.options->max_addresses, 70000u);
    EXPECT_EQ(more.options->targets, (std::vector<std::string>{"1.2.3.4", "10.0.0.0/24", "@-"}));
    EXPECT_TRUE(parse({"--local"}).options);
}

TEST(cli_options, usage_errors_exit_2) {
    const std::vector<std::vector<const char*>> cases = {
        {},
        {"-q"},
        {"--watch", "0", "1.2.3.4"},
        {"--watch", "x", "1.2.3.4"},
        {"--watch", "5", "--format", "csv", "1.2.3.4"},
        {"--watch", "5", "--list", "1.2.3.4"},
        {"--csv-bom", "1.2.3.4"},
        {"--csv-bom", "--format", "jsonl", "1.2.3.4"},
        {"--compare", "old.csv", "--watch", "5", "1.2.3.4"},
        {"--compare", "old.csv", "--list", "1.2.3.4"},
        {"--compare", "old.csv", "--explain", "1.2.3.4"},
        {"--compare", "1.2.3.4"},
        {"--summary", "--watch", "5", "1.2.3.4"},
        {"--summary", "--list", "1.2.3.4"},
        {"--summary", "--explain", "1.2.3.4"},
        {"--max-addresses", "0", "1.2.3.4"},
        {"--max-addresses", "16777217", "1.2.3.4"},
        {"--bogus", "1.2.3.4"},
        {"--format", "xml", "1.2.3.4"},
        {"--port", "0", "1.2.3.4"},
        {"--port", "65536", "1.2.3.4"},
        {"--port", "-1", "1.2.3.4"},
        {"--port", "44x", "1.2.3.4"},
        {"--timeout", "0", "1.2.3.4"},
        {"--timeout", "-5", "1.2.3.4"},
        {"--timeout", "nan", "1.2.3.4"},
        {"--timeout", "1e3", "1.2.3.4"},
        {"--timeout", "86401", "1.2.3.4"},
        {"--max-in-flight", "0", "1.2.3.4"},
        {"--max-in-flight", "65537", "1.2.3.4"},
        {"--max-in-flight", "5.5", "1.2.3.4"},
        {"-o", "1.2.3.4"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const char* a : args) joined += std::string(a) + ' ';
        SCOPED_TRACE(joined);
        const auto result = parse(args);
        EXPECT_FALSE(result.options);
        EXPECT_EQ(result.exit_code, cli::exit_usage);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err, "");
    }
    EXPECT_NE(parse({"--port", "0", "1.2.3.4"}).err.find("--port"), std::string::npos);
}

// Each numeric option names its range in its help and in its error message alike.
TEST(cli_options, ranges_read_the_same_in_help_and_errors) {
    const std::string help = parse({"--help"}).out;
    const struct {
        const char* option;
        const char* over;  // just past the range
        const char* help;  // "" when the help names no range
        const char* error;
    } cases[] = {
        {"--port", "65536", "Probe this HTTPS port (1-65535).",
         "must be a whole number from 1 to 65535"},
        {"--max-in-flight", "65537", "Run at most N probes at once (1-65536).",
         "must be a whole number from 1 to 65536"},
        {"--max-addresses", "16777217", "Allow up to N addresses (1-16777216).",
         "must be a whole number from 1 to 16777216"},
        {"--timeout", "86401", "", "must be a number of seconds above 0, at most 86400"},
        {"--watch", "86401", "", "must be a number of seconds above 0, at most 86400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_NE(help.find(c.help), std::string::npos);
        const std::string err = parse({c.option, c.over, "1.2.3.4"}).err;
        EXPECT_NE(err.find(c.option), std::string::npos) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

TEST(cli_options, version_and_help) {
    const auto version = parse({"--version"});
    EXPECT_FALSE(version.options);
    EXPECT_EQ(version.exit_code, cli::exit_ok);
    EXPECT_EQ(version.out, "orvenna-discover 1.0.0.0\n");
    EXPECT_EQ(version.err, "");

    const auto help = parse({"--help"});
    EXPECT_FALSE(help.options);
    EXPECT_EQ(help.exit_code, cli::exit_ok);
    for (const char* part :
         {"TARGET",    "--local",         "--watch",  "--max-addresses", "CIDR",
          "@FILE",     "--list",          "--format", "--output",        "--port",
          "--timeout", "--max-in-flight", "--quiet",  "--compare",       "--summary",
          "Examples:", "Exit status:",    "  130  ",  "  141  ",         "  2    a usage error"}) {
        SCOPED_TRACE(part);
        EXPECT_NE(help.out.find(part), std::string::npos);
    }
    // Every option's help is a whole sentence: it starts with a capital and ends with a period.
    std::istringstream lines(help.out);
    std::size_t described = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("  -")) continue;
        SCOPED_TRACE(line);
        std::string description;
        if (const auto gap = line.find("  ", 2); gap != std::string::npos) {
            description = line.substr(line.find_first_not_of(' ', gap));
        } else if (std::getline(lines, description)) {  // a long name puts it on the next line
            description = description.substr(description.find_first_not_of(' '));
        }
        ASSERT_FALSE(description.empty());
        EXPECT_TRUE(std::isupper(static_cast<unsigned char>(description.front())));
        EXPECT_EQ(description.back(), '.');
        ++described;
    }
    EXPECT_GE(described, 12u);
}

TEST(cli_options, parses_numbers_exactly) {
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(cli::parse_timeout("5"), ms(5000));
    EXPECT_EQ(cli::parse_timeout("0.5"), ms(500));
    EXPECT_EQ(cli::parse_timeout(".5"), ms(500));
    EXPECT_EQ(cli::parse_timeout("2."), ms(2000));
    EXPECT_EQ(cli::parse_timeout("0.001"), ms(1));
    EXPECT_EQ(cli::parse_timeout("86400"), ms(86400000));
    for (const char* bad : {"", ".", "0.0004", "1.2.3", " 1", "1 ", "+1", "inf", "0x10"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cli::parse_timeout(bad));
    }
    EXPECT_EQ(cli::parse_port("00443"), 443);
    EXPECT_EQ(cli::parse_port("65535"), 65535);
    EXPECT_FALSE(cli::parse_port("99999999999999999999"));
    EXPECT_EQ(cli::parse_max_in_flight("65536"), 65536u);
    EXPECT_FALSE(cli::parse_max_in_flight(""));
}

}  // namespace
