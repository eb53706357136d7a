/*
 * Tests the command-line renderings of scan results: the device table, JSON Lines records, the
 * progress and summary lines, the --explain outcome views, and the comparison with an earlier
 * scan. Each test builds `DeviceRow` or `probe::Outcome` values by hand and compares the
 * formatter's output with exact strings. JSON output is also parsed back with Boost.JSON to check
 * that escaping loses nothing. `hostile_outcome` supplies one outcome whose device texts carry
 * terminal escapes and bidi controls, and several explain tests start from it. No state is shared
 * between tests.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli/devices.h"
#include "cli/explain.h"
#include "cli/progress.h"
#include "cli/text.h"
#include "probe/record.h"
#include "text/outcome.h"
#include "text/text.h"

namespace {

using probe::DeviceRow;

TEST(cli_text, sorts_by_address_value_not_by_text) {
    const std::vector<DeviceRow> rows = {
        {"10.0.0.10", "W2", "1", "b"},     {"odd", "W9", "1", "x"},
        {"10.0.1.1", "W3", "1", "c"},      {"10.0.0.9", "W1", "1", "a"},
        {"9.255.255.255", "W0", "1", "z"},
    };
    std::vector<std::string> order;
    for (const auto& row : cli::sorted_by_address(rows)) order.push_back(row.ip);
    EXPECT_EQ(order, (std::vector<std::string>{"9.255.255.255", "10.0.0.9", "10.0.0.10", "10.0.1.1",
                                               "odd"}));
}

TEST(cli_text, table_pads_escaped_cells) {
    const std::vector<DeviceRow> rows = {
        {"127.0.0.1", "WTX\x1b[31m", "2.1.0", "None"},
        {"127.0.0.10", "Wü", "1", "00:11:22:33:44:55"},
    };
    // Column widths come from the escaped cell, not the raw bytes. The ESC byte shows as the four
    // characters \x1b, so "WTX\x1b[31m" is 11 wide, which is below the 12 of "Product Name". That
    // column is therefore 12 plus two blanks, 14 in all, and "Wü" pads as 2 columns, not 3 bytes.
    EXPECT_EQ(cli::table(rows),
              "IP          Product Name  Version  MAC\n"
              "127.0.0.1   WTX\\x1b[31m   2.1.0    None\n"
              "127.0.0.10  Wü            1        00:11:22:33:44:55\n");
    // With no rows, only the header is written, and each column is as wide as its own heading plus
    // two blanks.
    EXPECT_EQ(cli::table({}), "IP  Product Name  Version  MAC\n");
}

TEST(cli_text, table_pads_by_terminal_columns) {
    // Wide characters take two columns, a combining mark none: the columns after a CJK, Hangul
    // or decomposed name stay where a terminal draws them.
    const std::vector<DeviceRow> rows = {
        {"127.0.0.1", "\xe6\x9d\xb1\xe4\xba\xac\xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9", "1",
         "m1"},                                                // 東京カメラ, 10 columns
        {"127.0.0.2", "Gera\xcc\x88t", "\xea\xb0\x80", "m2"},  // a + U+0308, 5; 가, 2
        {"127.0.0.3", "W", "1.0", "m3"},
    };
    // Tracing the Product Name column: the header is 12 wide, so the column is 14. The five wide
    // characters take 10 columns and get 4 blanks. "Gera" plus the combining mark and "t" takes 5
    // columns and gets 9. In the Version column (7 + 2 = 9), 가 takes 2 columns and gets 7 blanks.
    EXPECT_EQ(
        cli::table(rows),
        "IP         Product Name  Version  MAC\n"
        "127.0.0.1  \xe6\x9d\xb1\xe4\xba\xac\xe3\x82\xab\xe3\x83\xa1\xe3\x83\xa9    1        m1\n"
        "127.0.0.2  Gera\xcc\x88t         \xea\xb0\x80       m2\n"
        "127.0.0.3  W             1.0      m3\n");
}

// A cell of exactly w code points is kept whole. Anything longer keeps w - 1 code points plus "…",
// so the cell is w code points again.
TEST(cli_text, table_elides_long_cells_and_stays_linear_in_rows) {
    const std::size_t w = cli::table_cell_width;
    struct Case {
        std::string text;
        std::string cell;
    };
    // The 0xff case starts with "W", so only w - 2 characters of the repeated "\xff" escape fit
    // before the ellipsis. The last case is w + 1 code points because of the two ü, so it is cut
    // to w - 1 W's.
    const Case cases[] = {
        {std::string(w, 'W'), std::string(w, 'W')},
        {std::string(w + 1, 'W'), std::string(w - 1, 'W') + "\u2026"},
        {std::string(1000000, 'W'), std::string(w - 1, 'W') + "\u2026"},
        // The escaped text is what is cut: every control byte takes four cells.
        {std::string(w, '\x1b'),
         [&] {
             std::string cell;
             for (std::size_t i = 0; i < w - 1; ++i) cell += "\\x1b"[i % 4];
             return cell + "\u2026";
         }()},
        {"W" + std::string(200, '\xff'),
         [&] {
             std::string cell = "W";
             for (std::size_t i = 0; i < w - 2; ++i) cell += "\\xff"[i % 4];
             return cell + "\u2026";
         }()},
        {std::string(300, '\xe6'), ""},  // filled in below: whatever it is, the prefix agrees
        {std::string(w - 1, 'W') + "\u00fc\u00fc", std::string(w - 1, 'W') + "\u2026"},
    };
    // Three rules are checked for every case. A cell never exceeds w code points. `table_prefix`
    // returns a short prefix that renders to the same cell as the whole text. That prefix is at
    // most four bytes per code point for w + 1 code points.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // The lone 0xe6 bytes case leaves its expected cell empty, so only the three rules are
        // checked for it.
        if (!c.cell.empty()) {
            EXPECT_EQ(cli::table_cell(c.text), c.cell);
        }
        EXPECT_LE(text::code_point_count(cli::table_cell(c.text)), w);
        const std::string prefix = cli::table_prefix(c.text);
        EXPECT_EQ(cli::table_cell(prefix), cli::table_cell(c.text));
        EXPECT_LE(prefix.size(), 4 * (w + 1));
    }

    // One device with a 1 MB name among 1,001 does not widen the other lines.
    std::vector<DeviceRow> rows;
    // `i % 250` repeats each address four times, so rows with the same address are part of the
    // input.
    for (int i = 0; i < 1000; ++i)
        rows.push_back({"10.0.0." + std::to_string(i % 250), "W", "1", "m"});
    rows.push_back({"10.0.0.9", std::string(1000000, 'W'), "1", "m"});
    const std::string out = cli::table(rows);
    // Bound for one line: 15 bytes of address, three cells of w + 2 bytes each (an elided cell is
    // w - 1 ASCII bytes plus the three-byte ellipsis), a 17-byte MAC and the newline. A column
    // widened to the 1 MB name would put a megabyte of padding on every line and break this bound.
    const std::size_t line_bound = 15 + 3 * (w + 2) + 17 + 1;
    EXPECT_LE(out.size(), rows.size() * line_bound + line_bound);
    EXPECT_NE(out.find(std::string(w - 1, 'W') + "\u2026"), std::string::npos);
}

TEST(cli_text, json_lines_are_valid_json_and_terminal_safe) {
    // A record without a mac member has a null mac; one that names "None" keeps its text.
    EXPECT_EQ(cli::json_line({"127.0.0.1", "WTX", "2.1", "None", false}),
              "{\"ip\":\"127.0.0.1\",\"product\":\"WTX\",\"version\":\"2.1\",\"mac\":null}\n");
    EXPECT_EQ(cli::json_line({"127.0.0.1", "WTX", "2.1", "None", true}),
              "{\"ip\":\"127.0.0.1\",\"product\":\"WTX\",\"version\":\"2.1\",\"mac\":\"None\"}\n");

    // The product holds ESC, a quote, a backslash, a newline, DEL, and the C1, U+202E and U+2066
    // code points. The output shows each of these as a JSON escape, while ü and the mac's CJK
    // character are written as raw UTF-8.
    const DeviceRow hostile = {"127.0.0.2", "W\x1b[2J\"\\\n\x7f\xc2\x9b\xe2\x80\xae\xe2\x81\xa6ü",
                               "v\x01", "\xe6\x9d\xb1"};
    const std::string line = cli::json_line(hostile);
    EXPECT_EQ(line,
              "{\"ip\":\"127.0.0.2\",\"product\":\"W\\u001b[2J\\\"\\\\\\n\\u007f\\u009b\\u202e"
              "\\u2066ü\",\"version\":\"v\\u0001\",\"mac\":\"\xe6\x9d\xb1\"}\n");
    // Parsing the line back must give the original bytes for each field, so the escaping is
    // reversible.
    const auto parsed = boost::json::parse(line).as_object();
    EXPECT_EQ(parsed.at("product").as_string(), hostile.product);
    EXPECT_EQ(parsed.at("version").as_string(), hostile.version);
    EXPECT_EQ(parsed.at("mac").as_string(), hostile.mac);

    // Bytes that are not UTF-8 cannot be carried by JSON: they become U+FFFD.
    const std::string bad = cli::json_line({"127.0.0.3", "W\x9b\xff", "1", "m"});
    EXPECT_EQ(bad,
              "{\"ip\":\"127.0.0.3\",\"product\":\"W\\ufffd\\ufffd\",\"version\":\"1\","
              "\"mac\":\"m\"}\n");
    EXPECT_NO_THROW(boost::json::parse(bad));
}

// A device text of JSON Lines is kept whole up to text::kept_width code points; a longer one
// keeps its first kept_width - 1 and "…", cut between code points, whatever they are.
TEST(cli_text, json_lines_bound_each_device_text) {
    // The cut counts code points, not bytes. n two-byte "é" (2n bytes) are kept whole, while n + 1
    // keep n - 1 and the ellipsis.
    const std::size_t n = text::kept_width;
    const std::string e = "\u00e9";          // 2 bytes
    const std::string cjk = "\u6771";        // 3 bytes
    const std::string emoji = "\U0001F600";  // 4 bytes
    const std::string ell = "\u2026";
    auto times = [](std::size_t count, const std::string& unit) {
        std::string s;
        for (std::size_t i = 0; i < count; ++i) s += unit;
        return s;
    };
    // In the three-byte case, n - 2 x's plus two CJK characters plus "y" make n + 1 code points,
    // so n - 1 are kept: the x's and one CJK character. The ill-formed case works the same way:
    // each bad byte counts as one code point.
    const struct {
        const char* what;
        std::string text;
        std::string written;  // as the parsed JSON string holds it
    } cases[] = {
        {"N ASCII: whole", std::string(n, 'x'), std::string(n, 'x')},
        {"N+1 ASCII: cut", std::string(n + 1, 'x'), std::string(n - 1, 'x') + ell},
        {"N two-byte: whole (more bytes than N)", times(n, e), times(n, e)},
        {"N+1 two-byte: cut", times(n + 1, e), times(n - 1, e) + ell},
        {"a three-byte code point at the cut", std::string(n - 2, 'x') + cjk + cjk + "y",
         std::string(n - 2, 'x') + cjk + ell},
        {"a four-byte code point last of N", std::string(n - 1, 'x') + emoji,
         std::string(n - 1, 'x') + emoji},
        {"a four-byte code point the N+1st", std::string(n, 'x') + emoji,
         std::string(n - 1, 'x') + ell},
        {"an ill-formed byte counts one, as the U+FFFD it becomes",
         std::string(n - 2, 'x') + "\xff\xfe" + "z", std::string(n - 2, 'x') + "\ufffd" + ell},
        {"a megabyte", std::string(1 << 20, 'x'), std::string(n - 1, 'x') + ell},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same text goes into product, version and mac, and mac is marked present so it is
        // written as a string, not null.
        const std::string line = cli::json_line({"127.0.0.1", c.text, c.text, c.text, true});
        const auto parsed = boost::json::parse(line).as_object();
        for (const char* member : {"product", "version", "mac"}) {
            SCOPED_TRACE(member);
            EXPECT_EQ(std::string(parsed.at(member).as_string()), c.written);
            EXPECT_LE(text::code_point_count(std::string(parsed.at(member).as_string())), n);
        }
        // The address is not subject to the cut.
        EXPECT_EQ(parsed.at("ip"), "127.0.0.1");
    }
}

// The mac of a JSON Lines record is what the device's record said: a MAC that reads "None" is
// written as such, and only a record without a mac member gives null.
TEST(cli_text, json_lines_write_the_mac_the_record_named) {
    // `Rows` is a sink that keeps each row `probe::updateIPlist` reports and ignores the bad-JSON
    // and progress callbacks.
    struct Rows final : probe::Sink {
        std::vector<DeviceRow> rows;
        void on_row(DeviceRow row) override { rows.push_back(std::move(row)); }
        void on_bad_resp_json() override {}
        void on_progress(std::size_t, std::size_t) override {}
    };
    const struct {
        const char* record;
        const char* mac;
    } cases[] = {
        {R"({"phoneName":"WTX","StationMode":"1","firmware":"2.1","mac":"None"})", R"("None")"},
        {R"({"phoneName":"WTX","StationMode":"1","firmware":"2.1","mac":"aa:bb"})", R"("aa:bb")"},
        {R"({"phoneName":"WTX","StationMode":"1","firmware":"2.1"})", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        Rows sink;
        // The record's phoneName and firmware become the product and version in the expected line.
        // Each of these records must yield exactly one row before the mac is checked.
        probe::updateIPlist("127.0.0.1", boost::json::parse(c.record), sink);
        ASSERT_EQ(sink.rows.size(), 1u);
        EXPECT_EQ(cli::json_line(sink.rows[0]),
                  std::string(R"({"ip":"127.0.0.1","product":"WTX","version":"2.1","mac":)") +
                      c.mac + "}\n");
    }
}

TEST(cli_progress, formats_durations) {
    EXPECT_EQ(cli::duration_text(0), "0.0s");
    EXPECT_EQ(cli::duration_text(4.29), "4.2s");
    EXPECT_EQ(cli::duration_text(59.99), "59.9s");
    EXPECT_EQ(cli::duration_text(65.5), "1m05s");
    EXPECT_EQ(cli::duration_text(7380), "2h03m");
    EXPECT_EQ(cli::duration_text(-1), "0.0s");
}

TEST(cli_progress, bar_fits_the_terminal) {
    // The fields are finished, total, devices found and elapsed seconds. The text after the bar is
    // 38 columns, so at width 80 the bar has 40 cells, and half done fills 20 of them. With no
    // deadline fields set, the ETA here is 2.0 s elapsed × 780 left / 780 done = 2.0 s.
    const cli::Progress half{780, 1560, 3, 2.0};
    EXPECT_EQ(cli::progress_line(half, 80),
              "[####################....................]   780/1560  3 devices  2.0s  ETA 2.0s");
    // Narrow terminals shrink the bar, then drop it.
    EXPECT_EQ(cli::progress_line(half, 50), "[#####.....]   780/1560  3 devices  2.0s  ETA 2.0s");
    // At width 40 no bar fits and it is dropped with its separator. The finished count stays
    // right-aligned to the width of the total: " 780".
    EXPECT_EQ(cli::progress_line(half, 40), " 780/1560  3 devices  2.0s  ETA 2.0s");
    // With nothing finished, no ETA can be given ("--"). One device is written in the singular.
    EXPECT_EQ(cli::progress_line({0, 5, 0, 0.3}, 20), "0/5  0 devices  0.3s  ETA --");
    EXPECT_EQ(cli::progress_line({1, 1, 1, 0.3}, 20), "1/1  1 device  0.3s  ETA 0.0s");
    // A total of zero draws a full bar.
    EXPECT_EQ(cli::progress_line({0, 0, 0, 0}, 50),
              "[##################]  0/0  0 devices  0.0s  ETA --");
}

// With a timeout and an in-flight limit set, the ETA also waits for the deadline of the latest
// probe. In the first case the last probe started at 0 s and its deadline is 5 s, so at 0.5 s the
// ETA is 4.5 s.
TEST(cli_progress, eta_counts_probes_waiting_for_their_deadline) {
    struct Case {
        cli::Progress progress;
        const char* eta;
    };
    // `at` leaves devices at 0 and sets a 5 s timeout and 500 probes in flight.
    auto at = [](std::size_t finished, std::size_t total, double elapsed, double last_start) {
        cli::Progress p{finished, total, 0, elapsed};
        p.timeout = 5;
        p.max_in_flight = 500;
        p.last_start = last_start;
        return p;
    };
    // Worked case for 400 of 1000 done at 1 s: 1000 - 400 - 500 in flight leaves 100 to start. At
    // 1 s / 400 = 2.5 ms each that takes 0.25 s, then up to 5 s of wait, giving 5.25 s shown cut
    // to 5.2. For 500 of 1100 done at 5 s: 10 ms each × 600 left gives 6.0 s.
    const Case cases[] = {
        // Nine of ten answered at once; the tenth may take its whole 5 s.
        {at(9, 10, 0.5, 0), "ETA 4.5s"},
        {at(0, 10, 0.5, 0), "ETA 4.5s"},
        // The latest probe started 2 s in.
        {at(1500, 2000, 3, 2), "ETA 4.0s"},
        // Past its deadline (a probe ends a little after it): never negative.
        {at(9, 10, 6, 0), "ETA 0.0s"},
        // 100 have still to start, at the rate so far (0.25 s), and may then wait 5 s.
        {at(400, 1000, 1, 1), "ETA 5.2s"},
        // The rate alone, when it says more: 600 left at 10 ms each.
        {at(500, 1100, 5, 5), "ETA 6.0s"},
        {at(0, 1000, 0.5, 0), "ETA --"},
        {at(10, 10, 0.5, 0), "ETA 0.0s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eta);
        // Width 200 leaves room for the bar, so only the tail from the last "ETA" is compared.
        const std::string line = cli::progress_line(c.progress, 200);
        EXPECT_EQ(line.substr(line.rfind("ETA")), c.eta);
    }
}

// Seconds get two decimals (5.018 gives 5.02) and nouns are singular for a count of one. The flag
// set to true selects the "Stopped after N of M" wording.
TEST(cli_progress, summary_line) {
    EXPECT_EQ(cli::summary_line({1560, 1560, 3, 5.018}, false),
              "Scanned 1560 addresses, found 3 devices in 5.02 s.");
    EXPECT_EQ(cli::summary_line({1, 1, 1, 0.5}, false),
              "Scanned 1 address, found 1 device in 0.50 s.");
    EXPECT_EQ(cli::summary_line({812, 1560, 0, 2.1}, true),
              "Stopped after 812 of 1560 addresses, found 0 devices in 2.10 s.");
}

}  // namespace

namespace {

// `hostile_outcome` builds a not-a-device failure at the record stage. Its detail, certificate
// subject and issuer, and content type carry ESC, BEL and bidi controls, and every timing and TLS
// field is filled so each step has something to show.
probe::Outcome hostile_outcome() {
    probe::Outcome o;
    o.ip = "127.0.0.9";
    o.ending = probe::Ending::not_a_device;
    o.stage = probe::Stage::record;
    o.detail = "\"phoneName\" is \"X\x1b[2J\u202eevil\", which does not begin with \"W\"";
    o.connect_ms = 1.5;
    o.handshake_ms = 4;
    o.first_byte_ms = 5;
    o.last_byte_ms = 6.25;
    o.tls = probe::TlsFacts{"TLSv1.2",
                            "AES",
                            "CN=a\x07\u2066",
                            "CN=a\x07\u2066",
                            "2026-01-01T00:00:00Z",
                            "2027-01-01T00:00:00Z"};
    o.http_status = 200;
    o.content_type = "text/\u202ehtml";
    o.body_bytes = 412;
    return o;
}

}  // namespace

// Every device text of an outcome reaches the terminal and the ticket escaped.
TEST(cli_explain, device_texts_of_an_outcome_are_shown_escaped) {
    const probe::Outcome o = hostile_outcome();
    const std::string json = cli::outcome_json(o);
    const std::string line = cli::outcome_line(o);
    const std::string ticket = text::outcome_text(o);
    for (const std::string& shown : {json, line, ticket}) {
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
        EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
        EXPECT_EQ(shown.find("\u202e"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("\u2066"), std::string::npos) << shown;
    }
    EXPECT_NE(line.find(R"("X\x1b[2J\u202eevil")"), std::string::npos) << line;
    EXPECT_NE(ticket.find(R"(CN=a\x07\u2066 (self-signed))"), std::string::npos) << ticket;
    EXPECT_NE(ticket.find(R"(HTTP 200, text/\u202ehtml, 412 bytes)"), std::string::npos) << ticket;
    const boost::json::object parsed = boost::json::parse(json).as_object();
    EXPECT_EQ(parsed.at("outcome"), "not_a_device");
    EXPECT_EQ(parsed.at("last_byte_ms").as_double(), 6.25);
    EXPECT_EQ(parsed.at("tls").at("subject"), "CN=a\x07\u2066");
    EXPECT_EQ(parsed.at("http").at("body_bytes"), 412);
}

// --explain's JSON Lines bound every device text as the device records do: a megabyte of
// certificate subject, content type or name makes a line of a few kilobytes.
TEST(cli_explain, json_lines_bound_each_device_text) {
    // Every device text is set to 1 MiB. A cut text is kept_width - 1 x's plus the three-byte
    // ellipsis, so the JSON stays under eight such texts with 100 bytes of slack each.
    probe::Outcome o = hostile_outcome();
    const std::string huge(1 << 20, 'x');
    const std::string cut = std::string(text::kept_width - 1, 'x') + "\u2026";
    o.tls->subject = o.tls->issuer = o.content_type = o.detail = huge;
    o.row = DeviceRow{o.ip, huge, huge, huge, true};
    const std::string json = cli::outcome_json(o);
    // The total JSON size bound is checked before parsing.
    EXPECT_LT(json.size(), 8 * (text::kept_width + 100)) << json.size();
    const boost::json::object parsed = boost::json::parse(json).as_object();
    auto text_of = [](const boost::json::value& v) { return std::string(v.as_string()); };
    EXPECT_EQ(text_of(parsed.at("detail")), cut);
    EXPECT_EQ(text_of(parsed.at("tls").at("subject")), cut);
    EXPECT_EQ(text_of(parsed.at("tls").at("issuer")), cut);
    EXPECT_EQ(text_of(parsed.at("http").at("content_type")), cut);
    for (const char* member : {"product", "version", "mac"})
        EXPECT_EQ(text_of(parsed.at("row").at(member)), cut) << member;
}

TEST(cli_explain, steps_end_with_the_failed_one) {
    // A refused outcome has no timings, so its only step is the failed one, "refused: " plus the
    // detail.
    probe::Outcome refused;
    refused.ending = probe::Ending::refused;
    refused.detail = "connection refused";
    const auto steps = text::outcome_steps(refused);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].passed);
    EXPECT_EQ(steps[0].text, "refused: connection refused");

    // `hostile_outcome` passes connect, TLS and a third step, then fails at the record. The TLS
    // step starts with protocol and cipher and ends with the certificate's validity end.
    const auto record = text::outcome_steps(hostile_outcome());
    ASSERT_EQ(record.size(), 4u);
    EXPECT_TRUE(record[0].passed);
    EXPECT_EQ(record[0].text, "connected in 1.5 ms");
    EXPECT_TRUE(record[1].passed);
    EXPECT_EQ(record[1].text.rfind("TLSv1.2, AES, certificate", 0), 0u) << record[1].text;
    EXPECT_NE(record[1].text.find("until 2027-01-01"), std::string::npos) << record[1].text;
    EXPECT_TRUE(record[2].passed);
    EXPECT_FALSE(record[3].passed);
    EXPECT_EQ(record[3].text.rfind("record: not a device record: ", 0), 0u) << record[3].text;
}

// The line a person reads names the reply of a web server that is no device, and says each
// thing once.
TEST(cli_explain, lines_name_the_reply_and_say_each_thing_once) {
    struct Case {
        const char* what;
        probe::Outcome outcome;
        std::string line;     // the table line, without its trailing blanks
        std::string heading;  // the ticket's first line
        std::string failed;   // the last step
    };
    // `at_record` gives record-stage outcomes with 1 ms timings and a 35-byte body. Only the
    // ending, detail, status and content type vary.
    const auto at_record = [](probe::Ending ending, std::string detail, unsigned status,
                              std::string type) {
        probe::Outcome o;
        o.ip = "127.0.0.5";
        o.ending = ending;
        o.stage = probe::Stage::record;
        o.detail = std::move(detail);
        o.connect_ms = o.handshake_ms = o.first_byte_ms = o.last_byte_ms = 1;
        o.http_status = status;
        o.content_type = std::move(type);
        o.body_bytes = 35;
        return o;
    };
    probe::Outcome refused;
    refused.ip = "127.0.0.6";
    refused.ending = probe::Ending::refused;
    refused.detail = "connection refused: nothing listens on the port";
    // In the table line, the address is padded to 17 columns and the ending to 30. The reply
    // follows as "HTTP status type", or "no Content-Type" when the type is empty, then the detail.
    // For not JSON, the detail's leading "not JSON: " is dropped because the ending column already
    // says it. A refused outcome has no reply, so its detail follows the ending directly, and its
    // heading is just address and ending.
    const Case cases[] = {
        {"404 with HTML",
         at_record(probe::Ending::not_json, "not JSON: syntax error at byte 0, after \"\"", 404,
                   "text/html"),
         "127.0.0.5        not JSON                      HTTP 404 text/html: syntax error at byte "
         "0, "
         "after \"\"",
         "127.0.0.5: HTTP 404 text/html: not JSON",
         "record: not JSON: syntax error at byte 0, after \"\""},
        {"null record",
         at_record(probe::Ending::not_a_device, "\"error\" is null", 200, "application/json"),
         "127.0.0.5        not a device record           HTTP 200 application/json: \"error\" is "
         "null",
         "127.0.0.5: HTTP 200 application/json: not a device record",
         "record: not a device record: \"error\" is null"},
        {"no Content-Type",
         at_record(probe::Ending::no_record, "the JSON is not an object", 200, ""),
         "127.0.0.5        no record                     HTTP 200 no Content-Type: the JSON is not "
         "an "
         "object",
         "127.0.0.5: HTTP 200 no Content-Type: no record",
         "record: no record: the JSON is not an object"},
        {"refused: no reply to name", refused,
         "127.0.0.6        refused                       connection refused: nothing listens on "
         "the "
         "port",
         "127.0.0.6: refused", "refused: connection refused: nothing listens on the port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string line = cli::outcome_line(c.outcome);
        // Only the newline is removed before the whole line is compared.
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_EQ(line, c.line);
        const std::string ticket = text::outcome_text(c.outcome);
        EXPECT_EQ(ticket.substr(0, ticket.find('\n')), c.heading);
        // The heading function must agree with the ticket's first line.
        EXPECT_EQ(text::outcome_heading(c.outcome), c.heading);
        EXPECT_EQ(text::outcome_steps(c.outcome).back().text, c.failed);
    }
}

// Timeouts are counted separately per stage ("in connect", "in body"). TLS failures from different
// stages merge into one count, which becomes plural at 2. The total is the sum: 3 + 240 + 9 + 1 +
// 1 = 254, then 257 after three more.
TEST(cli_explain, summary_counts_each_ending) {
    text::OutcomeCounts counts;
    const auto add = [&](probe::Ending ending, probe::Stage stage, int n) {
        probe::Outcome o;
        o.ending = ending;
        o.stage = stage;
        for (int i = 0; i < n; ++i) counts.add(o);
    };
    add(probe::Ending::found, probe::Stage::record, 3);
    add(probe::Ending::refused, probe::Stage::connect, 240);
    add(probe::Ending::timed_out, probe::Stage::connect, 9);
    add(probe::Ending::tls_failure, probe::Stage::tls_handshake, 1);
    add(probe::Ending::not_a_device, probe::Stage::record, 1);
    EXPECT_EQ(text::outcome_summary(counts),
              "254 addresses: 3 found, 240 refused, 9 timed out in connect, 1 TLS failure, 1 not "
              "a device record.");
    add(probe::Ending::timed_out, probe::Stage::body, 2);
    add(probe::Ending::tls_failure, probe::Stage::body, 1);
    EXPECT_EQ(text::outcome_summary(counts),
              "257 addresses: 3 found, 240 refused, 9 timed out in connect, 2 timed out in body, "
              "2 TLS failures, 1 not a device record.");
}

// `changed` is true the first time an address is seen, and afterwards only when its ending or
// stage differs from the last call. A new detail with the same ending and stage does not count as
// a change.
TEST(cli_explain, watch_reports_an_outcome_that_changed) {
    cli::OutcomeWatch watch;
    probe::Outcome o;
    o.ip = "10.0.0.1";
    o.ending = probe::Ending::refused;
    EXPECT_TRUE(watch.changed(o));  // first pass: every address
    EXPECT_FALSE(watch.changed(o));
    o.detail = "other words, same ending";
    EXPECT_FALSE(watch.changed(o));
    o.ending = probe::Ending::timed_out;
    EXPECT_TRUE(watch.changed(o));
    o.stage = probe::Stage::tls_handshake;
    EXPECT_TRUE(watch.changed(o));
    EXPECT_FALSE(watch.changed(o));
}

TEST(cli_explain, outcomes_sorted_by_address_value) {
    std::vector<probe::Outcome> outcomes(3);
    outcomes[0].ip = "10.0.0.10";
    outcomes[1].ip = "10.0.0.9";
    outcomes[2].ip = "10.0.0.100";
    const auto sorted = cli::sorted_outcomes(outcomes);
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].ip, "10.0.0.9");
    EXPECT_EQ(sorted[1].ip, "10.0.0.10");
    EXPECT_EQ(sorted[2].ip, "10.0.0.100");
}

namespace {

// What an earlier file held is shown as device texts are: escaped wherever it is written.
TEST(cli_devices, an_earlier_files_texts_are_escaped_where_written) {
    // The earlier device has ESC, OSC and BEL bytes in its product, a version starting with "="
    // followed by U+202E, and mac "None" with no mac member. Its product and version differ from
    // `now`, so the mark is changed.
    text::EarlierScan earlier;
    earlier.format = text::EarlierFormat::jsonl;
    earlier.devices["10.0.0.1"] = {"10.0.0.1", "W\x1b]0;x\x07", "=1+2\u202e", "None", false};
    const probe::DeviceRow now{"10.0.0.1", "WB", "2.0", "m"};
    const cli::Mark mark = cli::mark_against(earlier, now);
    EXPECT_EQ(mark.change, cli::Change::changed);
    const cli::Written written{now, true, mark};
    EXPECT_EQ(cli::device_json(written),
              R"({"ip":"10.0.0.1","product":"WB","version":"2.0","mac":"m","older_firmware":true,)"
              R"("change":"changed","was":{"product":"W\u001b]0;x\u0007","version":"=1+2\u202e",)"
              R"("mac":null}})"
              "\n");
    // CSV uses the backslash escapes, writes the earlier "None" as text, puts an apostrophe before
    // the version that begins with "=", and ends each line with CRLF.
    EXPECT_EQ(cli::device_csv(written),
              "10.0.0.1,WB,2.0,m,true,changed,W\\x1b]0;x\\x07,'=1+2\\u202e,None\r\n");
    // The Change column is cut with "…" once it reaches the cell width. The second `Written` field
    // shows as "yes" under Older firmware.
    EXPECT_EQ(cli::device_table({written}, true),
              "IP        Product Name  Version  MAC  Older firmware  Change\n"
              "10.0.0.1  WB            2.0      m    yes             changed: product was "
              "W\\x1b]0;x\\x07, version was…\n");
    // A gone device writes its earlier row as the current one, marks it false, and leaves the
    // three "was" fields empty.
    const cli::Written gone{earlier.devices["10.0.0.1"], false,
                            cli::Mark{cli::Change::gone, 0, earlier.devices["10.0.0.1"]}};
    EXPECT_EQ(cli::device_csv(gone),
              "10.0.0.1,W\\x1b]0;x\\x07,'=1+2\\u202e,None,false,gone,,,\r\n");
    // The version summary writes one line per product with its version and device count, escaped
    // like the other outputs.
    EXPECT_EQ(cli::version_summary({earlier.devices["10.0.0.1"], now}),
              "W\\x1b]0;x\\x07: =1+2\\u202e on 1 device\nWB: 2.0 on 1 device\n");
}

}  // namespace
