#include "cli/text.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/progress.h"

namespace {

using probe::DeviceRow;

TEST(cli_text, reads_address_values) {
    EXPECT_EQ(cli::ip_value("0.0.0.0"), 0u);
    EXPECT_EQ(cli::ip_value("10.0.1.2"), 0x0A000102u);
    EXPECT_EQ(cli::ip_value("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.-4", "1..3.4", "a.b.c.d",
                            "1.2.3.4 ", " 1.2.3.4"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cli::ip_value(bad).has_value());
    }
}

TEST(cli_text, sorts_by_address_value_not_by_text) {
    const std::vector<DeviceRow> rows = {
        {"10.0.0.10", "W2", "1", "b"}, {"odd", "W9", "1", "x"}, {"10.0.1.1", "W3", "1", "c"},
        {"10.0.0.9", "W1", "1", "a"},  {"9.255.255.255", "W0", "1", "z"},
    };
    std::vector<std::string> order;
    for (const auto& row : cli::sorted_by_address(rows)) order.push_back(row.ip);
    EXPECT_EQ(order, (std::vector<std::string>{"9.255.255.255", "10.0.0.9", "10.0.0.10",
                                               "10.0.1.1", "odd"}));
}

TEST(cli_text, table_pads_escaped_cells) {
    const std::vector<DeviceRow> rows = {
        {"127.0.0.1", "WTX\x1b[31m", "2.1.0", "None"},
        {"127.0.0.10", "Wü", "1", "00:11:22:33:44:55"},
    };
    EXPECT_EQ(cli::table(rows),
              "IP          Product Name  Version  MAC\n"
              "127.0.0.1   WTX\\x1b[31m   2.1.0    None\n"
              "127.0.0.10  Wü            1        00:11:22:33:44:55\n");
    EXPECT_EQ(cli::table({}), "IP  Product Name  Version  MAC\n");
}

TEST(cli_text, json_lines_are_valid_json_and_terminal_safe) {
    EXPECT_EQ(cli::json_line({"127.0.0.1", "WTX", "2.1", "None"}),
              "{\"ip\":\"127.0.0.1\",\"product\":\"WTX\",\"version\":\"2.1\",\"mac\":\"None\"}\n");

    const DeviceRow hostile = {"127.0.0.2", "W\x1b[2J\"\\\n\x7f\xc2\x9b\xe2\x80\xae\xe2\x81\xa6ü",
                               "v\x01", "\xe6\x9d\xb1"};
    const std::string line = cli::json_line(hostile);
    EXPECT_EQ(line,
              "{\"ip\":\"127.0.0.2\",\"product\":\"W\\u001b[2J\\\"\\\\\\n\\u007f\\u009b\\u202e"
              "\\u2066ü\",\"version\":\"v\\u0001\",\"mac\":\"\xe6\x9d\xb1\"}\n");
    const auto parsed = boost::json::parse(line).as_object();
    EXPECT_EQ(parsed.at("product").as_string(), hostile.product);
    EXPECT_EQ(parsed.at("version").as_string(), hostile.version);
    EXPECT_EQ(parsed.at("mac").as_string(), hostile.mac);

    // Bytes that are not UTF-8 cannot be carried by JSON: they become U+FFFD.
    const std::string bad = cli::json_line({"127.0.0.3", "W\x9b\xff", "1", "m"});
    EXPECT_EQ(bad, "{\"ip\":\"127.0.0.3\",\"product\":\"W\\ufffd\\ufffd\",\"version\":\"1\","
                   "\"mac\":\"m\"}\n");
    EXPECT_NO_THROW(boost::json::parse(bad));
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
    const cli::Progress half{780, 1560, 3, 2.0};
    EXPECT_EQ(cli::progress_line(half, 80),
              "[####################....................]   780/1560  3 devices  2.0s  ETA 2.0s");
    // Narrow terminals shrink the bar, then drop it.
    EXPECT_EQ(cli::progress_line(half, 50),
              "[#####.....]   780/1560  3 devices  2.0s  ETA 2.0s");
    EXPECT_EQ(cli::progress_line(half, 40), " 780/1560  3 devices  2.0s  ETA 2.0s");
    EXPECT_EQ(cli::progress_line({0, 5, 0, 0.3}, 20), "0/5  0 devices  0.3s  ETA --");
    EXPECT_EQ(cli::progress_line({1, 1, 1, 0.3}, 20), "1/1  1 device  0.3s  ETA 0.0s");
    EXPECT_EQ(cli::progress_line({0, 0, 0, 0}, 50),
              "[##################]  0/0  0 devices  0.0s  ETA --");
}

TEST(cli_progress, summary_line) {
    EXPECT_EQ(cli::summary_line({1560, 1560, 3, 5.018}, false),
              "Scanned 1560 addresses, found 3 devices in 5.02 s.");
    EXPECT_EQ(cli::summary_line({1, 1, 1, 0.5}, false),
              "Scanned 1 address, found 1 device in 0.50 s.");
    EXPECT_EQ(cli::summary_line({812, 1560, 0, 2.1}, true),
              "Stopped after 812 of 1560 addresses, found 0 devices in 2.10 s.");
}

}  // namespace
