/*
 * Tests the command-line target reader, the watch loop's events and the change rule that the
 * window and the watch share, all through their public functions. Target texts go through
 * cli::expand_targets, wrapped by the local expand helper. It returns an Expansion holding the
 * addresses in order of first appearance, an error text, an invalid-target flag and notes. The
 * window's targets::expand_targets is checked to read the same texts alike, but without files. The
 * watch tests feed rows to a cli::Watch pass by pass, calling answered for each row and then
 * end_pass, and compare the events collected. The change-rule test drives probe::row_change,
 * same_mac, is_gone and a probe::Baseline directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/targets.h"
#include "cli/text.h"
#include "cli/watch.h"
#include "core/change.h"
#include "netif/netif.h"
#include "targets/targets.h"
#include "tests/support/temp_path.h"
#include "text/text.h"

namespace cli {
// Lets gtest print an Event when an EXPECT_EQ on events fails. gtest finds this overload by
// argument-dependent lookup, so it has to sit in the namespace of Event. The "t" only fills the
// time field of the JSON text.
void PrintTo(const Event& e, std::ostream* os) { *os << event_json(e, "t"); }
}  // namespace cli

namespace {

using Strings = std::vector<std::string>;

// Defaults the bound to the command line's default, so most cases state only their targets; the
// tests of the bound pass their own.
cli::Expansion expand(const Strings& targets, std::uint64_t max = cli::default_max_addresses) {
    return cli::expand_targets(targets, max);
}

TEST(cli_targets, each_form_and_the_union_in_order_of_first_appearance) {
    struct Case {
        Strings targets;
        Strings addresses;
    };
    const Case cases[] = {
        // IP-rule expressions: the order and canonical texts of iprule::scan_list.
        {{"127.0.5,2.9,1"}, {"127.0.5.9", "127.0.5.1", "127.0.2.9", "127.0.2.1"}},
        {{" 127 . 0 . 1 . 007 "}, {"127.0.1.7"}},
        // CIDR: network and broadcast left out, except in a /31 or /32; host bits ignored.
        {{"127.0.0.0/30"}, {"127.0.0.1", "127.0.0.2"}},
        {{"127.0.0.7/30"}, {"127.0.0.5", "127.0.0.6"}},
        {{"127.0.0.254/31"}, {"127.0.0.254", "127.0.0.255"}},
        {{"127.0.0.9/32"}, {"127.0.0.9"}},
        // Ranges of whole addresses cross position boundaries, whichever end comes first.
        {{"127.0.0.254-127.0.1.1"}, {"127.0.0.254", "127.0.0.255", "127.0.1.0", "127.0.1.1"}},
        {{"127.0.1.1 - 127.0.0.255"}, {"127.0.0.255", "127.0.1.0", "127.0.1.1"}},
        {{"127.0.0.3-127.0.0.3"}, {"127.0.0.3"}},
        // Every form trims the blanks of the IP rule, \v and \f as well as space, \t and \r.
        {{"\v127.0.0.254\f-\t127.0.1 .1\r"},
         {"127.0.0.254", "127.0.0.255", "127.0.1.0", "127.0.1.1"}},
        {{"\f127.0.0.0\v/ 30\n"}, {"127.0.0.1", "127.0.0.2"}},
        // The union: each address once, where it first appeared.
        {{"127.0.0.5,1", "127.0.0.0/29", "127.0.0.6-127.0.0.9", "127.0.0.1"},
         {"127.0.0.5", "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.6", "127.0.0.7",
          "127.0.0.8", "127.0.0.9"}},
        {{"127.0.0.8-127.0.0.9", "127.0.0.1-127.0.0.3", "127.0.0.0-127.0.0.10"},
         {"127.0.0.8", "127.0.0.9", "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.0", "127.0.0.4",
          "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.10"}},
        {{"255.255.255.254-255.255.255.255", "255.255.255.255/32"},
         {"255.255.255.254", "255.255.255.255"}},
        // An expression's consecutive addresses join as one range, in their order.
        {{"127.0.0.2-4,9", "127.0.0.1-127.0.0.10"},
         {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.9", "127.0.0.1", "127.0.0.5", "127.0.0.6",
          "127.0.0.7", "127.0.0.8", "127.0.0.10"}},
        {{"127.0.1,2.255", "127.0.2.0"}, {"127.0.1.255", "127.0.2.255", "127.0.2.0"}},
    };
    for (const auto& c : cases) {
        // Names the first target of the case, so a failure points at the row of the table.
        SCOPED_TRACE(c.targets.front());
        const auto e = expand(c.targets);
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(e.addresses, c.addresses);
        // A valid expression that names addresses leaves no notes; notes are kept for expressions
        // that name none.
        EXPECT_TRUE(e.notes.empty());
    }
}

// One text may hold several targets (a pasted line, one argument, a line of a file); a text that
// is one target of any form stays one target, blanks and all.
TEST(cli_targets, several_targets_in_one_text) {
    struct Case {
        std::string text;
        Strings addresses;  // empty: the error below
        std::string error;
    };
    const Case cases[] = {
        {"127.0.0.1;127.0.0.3", {"127.0.0.1", "127.0.0.3"}, ""},
        {" 127.0.0.1 127.0.0.0/31\t127.0.0.9-127.0.0.8 ",
         {"127.0.0.1", "127.0.0.0", "127.0.0.8", "127.0.0.9"},
         ""},
        {"127.0.0.1, 3 ; 127.0.0.2", {"127.0.0.1", "127.0.0.3", "127.0.0.2"}, ""},
        {";;127.0.0.4;  ;", {"127.0.0.4"}, ""},
        // One target of its own form, blanks inside: never split.
        {"127.0.0.1 - 127.0.0.2", {"127.0.0.1", "127.0.0.2"}, ""},
        {"127 . 0 . 0 . 5, 6", {"127.0.0.5", "127.0.0.6"}, ""},
        // The part that is wrong is named, not the whole text.
        {"127.0.0.1; 127.0.0.0/24 example.com", {}, "invalid target \"example.com\""},
        {"127.0.0.1-5, 127.0.0.7", {}, "invalid target \"127.0.0.1-5,\""},
        {" ; ", {}, "invalid target \" ; \""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The whole text is passed as one argument, as a pasted line would be.
        const auto e = expand({c.text});
        EXPECT_EQ(e.error, c.error);
        EXPECT_EQ(e.addresses, c.addresses);
        // The window reads the same text by the same code, without files.
        const auto window = targets::expand_targets({c.text}, targets::default_max_addresses);
        EXPECT_EQ(window.addresses, e.addresses);
        EXPECT_EQ(window.error, e.error);
    }
    // Without files, "@FILE" is no target; with them it is read.
    const auto e = targets::expand_targets({"127.0.0.1 @list.txt"}, 65536);
    EXPECT_TRUE(e.invalid_target);
    EXPECT_EQ(e.invalid, "\"@list.txt\"");
}

TEST(cli_targets, invalid_targets_are_named) {
    // Each bad text follows a valid target. The empty address list then shows that one invalid
    // target fails the whole expansion rather than being skipped.
    for (const char* bad : {"", "127.0.0", "256.0.0.1", "127.0.0.0/33", "127.0.0.0/", "127.0.0/24",
                            "127.0.0.0/2x", "127.0.0.1-127.0.0", "127.0.0.1-127.0.0.2-127.0.0.3",
                            "example.com", "127.0.0.1,2.3.4", "1.2.3.4\x1b[2J"}) {
        SCOPED_TRACE(bad);
        const auto e = expand({"127.0.0.1", bad});
        EXPECT_TRUE(e.invalid_target);
        EXPECT_TRUE(e.addresses.empty());
        // The escape byte appears in the message as the four characters \x1b, so a terminal
        // showing the error never receives a raw control sequence.
        if (std::string(bad) == "1.2.3.4\x1b[2J") {
            EXPECT_EQ(e.error, "invalid target \"1.2.3.4\\x1b[2J\"");  // escaped, never raw
        } else {
            EXPECT_EQ(e.error, "invalid target \"" + std::string(bad) + "\"");
        }
    }
}

TEST(cli_targets, an_expression_that_names_no_address_is_noted) {
    // An expression that parses but names no address is a note, not an error, and the other
    // targets still expand.
    const auto e = expand({"127.0.0.300", "127.0.0.1"});
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(e.addresses, Strings{"127.0.0.1"});
    EXPECT_EQ(e.notes, Strings{"\"127.0.0.300\" names no address"});
}

TEST(cli_targets, the_bound_counts_before_it_expands) {
    struct Case {
        Strings targets;
        std::uint64_t max;
        std::string error;  // "" when allowed
        std::size_t addresses;
    };
    // The bound is checked against the size of the union before any address is listed. The /16
    // gives 65534 hosts, all inside the 65536 of the other expression, so the union is exactly
    // 65536. A /15 gives 131072 minus network and broadcast, which is 131070. Within the hard
    // limit, the message suggests that exact count; past it, the message states the limit instead.
    const Case cases[] = {
        {{"127.0.0-255.0-255"}, 65536, "", 65536},
        {{"127.0.0.0/16", "127.0.0-255.0-255"}, 65536, "", 65536},  // a union, not a sum
        {{"127.0.0.0/15"},
         65536,
         "the targets name 131070 addresses, more than 65536; pass --max-addresses 131070 to "
         "scan them all",
         0},
        {{"127.0.0.0/15"}, 131070, "", 131070},
        {{"127.0.0.1-127.0.0.3"},
         2,
         "the targets name 3 addresses, more than 2; pass --max-addresses 3 to scan them all",
         0},
        {{"0.0.0.0/0"},
         65536,
         "the targets name 4294967294 addresses, more than 65536; one run scans at most "
         "16777216 addresses",
         0},
        {{"0.0.0.0-255.255.255.255", "127.0.0.1"},
         cli::max_addresses_limit,
         "the targets name 4294967296 addresses, more than 16777216; one run scans at most "
         "16777216 addresses",
         0},
    };
    // Every bound error leaves the address list empty and is not flagged as an invalid target.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets.front() + " max " + std::to_string(c.max));
        const auto e = expand(c.targets, c.max);
        EXPECT_EQ(e.error, c.error);
        EXPECT_FALSE(e.invalid_target);
        EXPECT_EQ(e.addresses.size(), c.addresses);
    }
    // The hard limit itself is accepted as a value for the bound.
    EXPECT_EQ(cli::parse_max_addresses("16777216"), 16777216u);
    // Rejected: empty, zero, one past the limit, exponent and sign forms, and a number too large
    // for 64 bits.
    for (const char* bad : {"", "0", "16777217", "1e6", "-1", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cli::parse_max_addresses(bad));
    }
}

TEST(cli_targets, files_of_targets) {
    // The missing file's path is built from the test directory, so the expected system message
    // names a path known to the test.
    const std::string dir = testing::TempDir();
    using test_support::TempFile, test_support::temp_path;
    const TempFile list_file(temp_path("cli_targets_list.txt"));
    const std::string& path = list_file.path();
    // The file mixes CRLF and LF endings, a whole-line comment, a trailing comment, blank and
    // indented lines, and a last line with no newline. All of these must still read as targets.
    std::ofstream(path) << "# the lab\r\n127.0.0.3  # router\r\n\n  127.0.0.0/30\n127.0.0.9";
    const TempFile empty_file(temp_path("cli_targets_empty.txt"));
    const std::string& empty = empty_file.path();
    std::ofstream(empty) << "# nothing yet\n\n";
    const TempFile nested_file(temp_path("cli_targets_nested.txt"));
    const std::string& nested = nested_file.path();
    std::ofstream(nested) << "127.0.0.1\n@" << path << "\n";
    const TempFile bad_file(temp_path("cli_targets_bad.txt"));
    const std::string& bad = bad_file.path();
    std::ofstream(bad) << "127.0.0.1\n\n127.0.0.0/40\n";
    const TempFile long_file(temp_path("cli_targets_long.txt"));
    const std::string& long_line = long_file.path();
    std::ofstream(long_line) << std::string(cli::max_target_line + 1, ' ') << "127.0.0.1\n";

    // The file's targets are spliced in at the place of its "@" argument. The file gives .3, then
    // the /30 gives .1 and .2. Only .1 is new there, .9 follows, and the final .1 adds nothing.
    auto e = expand({"127.0.0.2", "@" + path, "127.0.0.1"});
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(e.addresses, (Strings{"127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.9"}));

    // A file with only comments and blanks is a note naming the file, not an error.
    e = expand({"@" + empty, "127.0.0.1"});
    EXPECT_EQ(e.addresses, Strings{"127.0.0.1"});
    EXPECT_EQ(e.notes, Strings{empty + " names no target"});

    struct Case {
        std::string target;
        std::string error;
    };
    const Case errors[] = {
        {"@" + nested, nested + ":2: a target file cannot name another (\"@" + path + "\")"},
        {"@" + bad, bad + ":3: invalid target \"127.0.0.0/40\""},
        {"@" + long_line, long_line + ":1: a line longer than 65536 bytes"},
        {"@" + dir + "no-such-file", "cannot read \"" + dir +
                                         "no-such-file\": No such file or "
                                         "directory"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.target);
        e = expand({"127.0.0.1", c.target});
        EXPECT_EQ(e.error, c.error);
        EXPECT_TRUE(e.addresses.empty());
    }

    // Reads the same line format from a stream. The label stands where a file path would appear in
    // messages.
    std::istringstream in("127.0.0.7\n127.0.0.0/31\n");
    e = cli::expand_target_stream(in, "standard input", 65536);
    EXPECT_EQ(e.addresses, (Strings{"127.0.0.7", "127.0.0.0", "127.0.0.1"}));
}

TEST(cli_targets, reads_a_test_interface_file) {
    // Each line holds a name, an address with its prefix, and optional down and loopback flags;
    // '#' lines are comments.
    const auto interfaces = cli::parse_interfaces(
        "# name address/prefix [down] [loopback]\n"
        "lo 127.0.0.1/8 loopback\n"
        "wlan0 192.168.1.7/24\n"
        "eth1 10.20.3.4/8 down\n");
    ASSERT_TRUE(interfaces);
    ASSERT_EQ(interfaces->size(), 3u);
    EXPECT_TRUE((*interfaces)[0].loopback);
    EXPECT_EQ((*interfaces)[1].address, 0xC0A80107u);
    EXPECT_EQ((*interfaces)[1].prefix, 24);
    EXPECT_FALSE((*interfaces)[2].up);
    // Only wlan0 yields a network here, because lo is marked loopback and eth1 down. Its /24
    // becomes the host range without network and broadcast.
    EXPECT_EQ(netif::networks(*interfaces),
              (std::vector<netif::Network>{{"wlan0", "192.168.1.1-254"}}));
    // Rejected: no address, no prefix, a prefix over 32, a short address and an unknown flag.
    for (const char* bad : {"wlan0", "wlan0 192.168.1.7", "wlan0 192.168.1.7/33",
                            "wlan0 192.168.1/24", "wlan0 192.168.1.7/24 sideways"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cli::parse_interfaces(bad));
    }
}

TEST(cli_watch, found_changed_and_gone_after_two_silent_passes) {
    using cli::EventKind;
    // a2 differs from a only in version. b_mac differs from b only in its last field, which
    // decides whether the MAC is written out (see the null in the JSON below).
    const probe::DeviceRow a{"127.0.0.10", "WA", "1", "aa"};
    const probe::DeviceRow a2{"127.0.0.10", "WA", "2", "aa"};
    const probe::DeviceRow b{"127.0.0.9", "WB", "1", "None", false};
    const probe::DeviceRow b_mac{"127.0.0.9", "WB", "1", "None", true};  // now it names one
    cli::Watch watch;
    // answered may return one event for the row. end_pass returns the events for devices that
    // stayed silent, so it must come after every row of the pass.
    auto pass = [&](const std::vector<probe::DeviceRow>& rows) {
        std::vector<cli::Event> events;
        for (const auto& row : rows) {
            if (auto e = watch.answered(row)) events.push_back(*e);
        }
        for (auto& e : watch.end_pass()) events.push_back(e);
        return events;
    };
    using Events = std::vector<cli::Event>;
    EXPECT_EQ(pass({a, b}), (Events{{EventKind::found, a}, {EventKind::found, b}}));
    EXPECT_EQ(pass({a, b}), Events{});
    // One silent pass gives no event.
    EXPECT_EQ(pass({b}), Events{});  // a missed once
    // a answered in this pass, so its count of misses starts afresh.
    EXPECT_EQ(pass({a2, b_mac}), (Events{{EventKind::changed, a2}, {EventKind::changed, b_mac}}));
    // This is the first silent pass for both devices.
    EXPECT_EQ(pass({}), Events{});
    EXPECT_EQ(pass({}), (Events{{EventKind::gone, b_mac}, {EventKind::gone, a2}}));  // by address
    EXPECT_EQ(watch.known(), 0u);
    EXPECT_EQ(pass({a}), (Events{{EventKind::found, a}}));  // back again

    const std::string time = "2026-12-16T23:10:05Z";
    // Because the last field of b is false, its MAC is written as JSON null rather than its text.
    EXPECT_EQ(cli::event_json({EventKind::gone, b}, time),
              "{\"event\":\"gone\",\"ip\":\"127.0.0.9\",\"product\":\"WB\",\"version\":\"1\","
              "\"mac\":null,\"time\":\"2026-12-16T23:10:05Z\"}\n");
    // Widths follow the table columns: the escaped product, five characters, is padded to 24 and
    // the version to 12, with two blanks between cells.
    EXPECT_EQ(cli::event_line({EventKind::found, {"127.0.0.9", "W\x1b", "1", "m"}}, time),
              "2026-12-16T23:10:05Z  found    127.0.0.9        W\\x1b" + std::string(19, ' ') +
                  "  1" + std::string(11, ' ') + "  m\n");
    // One second before the end of the first day after the epoch, written in UTC with a trailing
    // Z.
    EXPECT_EQ(cli::utc_text(std::chrono::system_clock::time_point{} + std::chrono::seconds(86399)),
              "1970-01-01T23:59:59Z");
}

// A device silent for one pass and then answering again starts its count of misses afresh,
// whether it answers as before or changed: one more silent pass does not make it gone.
TEST(cli_watch, an_answer_starts_the_count_of_misses_afresh) {
    using cli::EventKind;
    using Events = std::vector<cli::Event>;
    const probe::DeviceRow a{"127.0.0.10", "WA", "1", "aa"};
    const probe::DeviceRow a2{"127.0.0.10", "WA", "2", "aa"};
    // The device returns either as it was or with a new version; both cases must reset the count
    // of misses.
    for (const auto& back : {a, a2}) {
        SCOPED_TRACE(back.version);
        cli::Watch watch;
        auto pass = [&](const std::vector<probe::DeviceRow>& rows) {
            Events events;
            for (const auto& row : rows)
                if (auto e = watch.answered(row)) events.push_back(*e);
            for (auto& e : watch.end_pass()) events.push_back(e);
            return events;
        };
        EXPECT_EQ(pass({a}), (Events{{EventKind::found, a}}));
        EXPECT_EQ(pass({}), Events{});  // silent once
        // A changed event comes only when the returning row differs.
        EXPECT_EQ(pass({back}), (back == a ? Events{} : Events{{EventKind::changed, back}}));
        EXPECT_EQ(pass({}), Events{});                           // silent once more: not gone
        EXPECT_EQ(pass({}), (Events{{EventKind::gone, back}}));  // twice in a row: gone
    }
}

// The window's rule and the watch's, one piece of code: a MAC in other letter case is the
// same MAC; an address never asked to its end is not compared.
TEST(change_rule, marks_by_what_the_address_last_taught) {
    using probe::Learned;
    using probe::RowChange;
    const probe::DeviceRow before{"10.0.0.1", "W", "1", "AA:BB:0C"};
    struct Case {
        const char* name;
        Learned learned;
        probe::DeviceRow now;
        RowChange change;
    };
    // Each case gives what was last learned for the address, the row seen now, and the expected
    // verdict.
    const Case cases[] = {
        {"never asked",
         Learned::nothing,
         {"10.0.0.1", "W", "1", "aa:bb:0c"},
         RowChange::not_compared},
        {"asked, no device", Learned::no_device, {"10.0.0.1", "W", "1", "x"}, RowChange::found},
        {"MAC in small letters",
         Learned::device,
         {"10.0.0.1", "W", "1", "aa:bb:0c"},
         RowChange::same},
        {"another MAC", Learned::device, {"10.0.0.1", "W", "1", "aa:bb:0d"}, RowChange::changed},
        {"a MAC no longer named",
         Learned::device,
         {"10.0.0.1", "W", "1", "AA:BB:0C", false},
         RowChange::changed},
        {"another version",
         Learned::device,
         {"10.0.0.1", "W", "2", "AA:BB:0C"},
         RowChange::changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A previous row exists only when a device was learned; otherwise nullptr is passed.
        EXPECT_EQ(
            probe::row_change(c.learned, c.learned == Learned::device ? &before : nullptr, c.now),
            c.change);
    }
    EXPECT_FALSE(probe::same_mac("aa:bb", "aa:bc"));
    EXPECT_FALSE(probe::same_mac("aa:bb", "aa:bb:"));
    // The two byte sequences differ only in a non-ASCII letter's case, which is not folded.
    EXPECT_FALSE(probe::same_mac("\xc3\xa4", "\xc3\x84"));  // only ASCII letters fold
    // The second flag is whether the address was asked to its end; a device answering (third flag
    // true) is never gone.
    EXPECT_TRUE(probe::is_gone(Learned::device, true, false));
    EXPECT_FALSE(probe::is_gone(Learned::device, false, false));  // not asked to its end
    EXPECT_FALSE(probe::is_gone(Learned::no_device, true, false));
    EXPECT_FALSE(probe::is_gone(Learned::device, true, true));

    // Learning no device for an address drops its stored row, and learning a device again restores
    // the device state.
    probe::Baseline known;
    EXPECT_EQ(known.learned("10.0.0.1"), Learned::nothing);
    known.learn_device(before);
    EXPECT_EQ(known.compare({"10.0.0.1", "W", "1", "aa:bb:0c"}), RowChange::same);
    known.learn_no_device("10.0.0.1");
    EXPECT_EQ(known.learned("10.0.0.1"), Learned::no_device);
    EXPECT_EQ(known.device("10.0.0.1"), nullptr);
    known.learn_device(before);
    EXPECT_EQ(known.learned("10.0.0.1"), Learned::device);
}

TEST(cli_watch, table_lines_keep_their_columns_from_event_to_event) {
    using cli::EventKind;
    // Written one at a time, the lines of a watch still line up: every cell but a too long one
    // starts in the same terminal column on every line, wide characters counted twice.
    const std::vector<cli::Event> events = {
        {EventKind::found, {"127.0.0.1", "WB-1", "1", "02:00:7f:00:00:01"}},
        {EventKind::changed, {"127.0.0.200", "WB-3000 Outdoor", "146.85.0.100", "aa:bb"}},
        {EventKind::gone, {"10.255.255.254", "\xe6\x9d\xb1\xe4\xba\xac", "2.0", "None", false}},
        {EventKind::found, {"1.2.3.4", "Gera\xcc\x88t", "\xef\xbc\x91", "m"}},
    };
    // Values alternate per line, version column first and MAC column second.
    std::vector<std::size_t> columns;  // where the version, then the MAC, starts on each line
    for (const auto& event : events) {
        const std::string line = cli::event_line(event, "2026-12-16T23:10:05Z");
        SCOPED_TRACE(line);
        // The MAC is taken as starting after the last double blank. The version is then searched
        // for backwards from before that gap, using its escaped table text.
        const std::size_t mac = line.rfind("  ") + 2;
        const std::size_t version = line.rfind(cli::table_cell(event.row.version), mac - 2);
        for (std::size_t at : {version, mac})
            columns.push_back(text::column_count(std::string_view(line).substr(0, at)));
    }
    // Each later line's even entries must equal the first version column, and its odd entries the
    // first MAC column.
    for (std::size_t i = 2; i < columns.size(); ++i) EXPECT_EQ(columns[i], columns[i % 2]) << i;
    // The columns are a 20-character time, 7 for the kind, 15 for the address and 24 for the
    // product, each followed by two blanks.
    EXPECT_EQ(columns[0], 20 + 2 + 7 + 2 + 15 + 2 + 24 + 2u);

    // A product longer than its column pushes only its own line's later cells, by the excess.
    const std::string long_name(40, 'W');
    const std::string line =
        cli::event_line({EventKind::found, {"127.0.0.1", long_name, "1", "m"}}, "t");
    // A 40-wide product overflows its 24 by 16. The version and MAC cells follow it directly, with
    // their own widths unchanged.
    EXPECT_NE(line.find(long_name + "  1" + std::string(11, ' ') + "  m\n"), std::string::npos);
}

}  // namespace
