#include "text/earlier.h"

#include <gtest/gtest.h>

#include <string>

#include "text/text.h"

namespace {

// Reads the file in pieces of `piece` bytes, as a program reads a file.
std::optional<text::EarlierScan> read(const std::string& file, std::string* error = nullptr,
                                      std::size_t piece = 7) {
    text::EarlierReader reader;
    bool fed = true;
    for (std::size_t i = 0; fed && i < file.size(); i += piece)
        fed = reader.feed(std::string_view(file).substr(i, piece));
    auto scan = fed ? reader.finish() : std::nullopt;
    if (error != nullptr) *error = reader.error();
    return scan;
}

const probe::DeviceRow first{"127.0.0.1", "WB-1", "2.4.1", "02:00:7f:00:00:01"};
const probe::DeviceRow no_mac{"127.0.0.2", "WNoMac", "0.9", "None", false};
// Every text that the writers escape or guard, read back as the device sent it.
const probe::DeviceRow hostile{"127.0.0.3",
                               "W\x1b[31mred\u202e"
                               "evil, \"quoted\" \\x1b",
                               "=1+2", "-a\xff"};

TEST(earlier, reads_back_every_file_this_tool_writes) {
    const std::string csv = text::csv_header() + text::csv_line(first) + text::csv_line(no_mac) +
                            text::csv_line(hostile);
    auto export_line = [](const probe::DeviceRow& row, const char* change) {
        std::string line = text::csv_line(row);
        return line.insert(line.size() - 2, std::string(",") + change);
    };
    struct Case {
        const char* what;
        std::string file;
        text::EarlierFormat format;
    };
    const Case cases[] = {
        {"--format csv", csv, text::EarlierFormat::csv},
        {"--csv-bom", std::string(text::utf8_bom) + csv, text::EarlierFormat::csv},
        {"the window's export with its change column",
         std::string(text::utf8_bom) + "ip,product,version,mac,change\r\n" +
             export_line(first, "new") + export_line(no_mac, "as before") +
             export_line(hostile, "changed"),
         text::EarlierFormat::csv},
        {"--compare's CSV: a gone row is no device of that scan",
         "ip,product,version,mac,older_firmware,change,was_product,was_version,was_mac\r\n"
         "127.0.0.1,WB-1,2.4.1,02:00:7f:00:00:01,false,same,,,\r\n"
         "127.0.0.9,WB-9,1.0,aa,false,gone,,,\r\n"
         "127.0.0.2,WNoMac,0.9,None,false,changed,,0.8,\r\n" +
             text::csv_line(hostile).insert(text::csv_line(hostile).size() - 2, ",true,new,,,"),
         text::EarlierFormat::csv},
        {"CSV without a final line end", csv.substr(0, csv.size() - 2), text::EarlierFormat::csv},
        {"--format jsonl",
         "{\"ip\":\"127.0.0.1\",\"product\":\"WB-1\",\"version\":\"2.4.1\",\"mac\":\"02:00:7f:00:"
         "00:01\"}\n"
         "{\"ip\":\"127.0.0.2\",\"product\":\"WNoMac\",\"version\":\"0.9\",\"mac\":null,"
         "\"older_firmware\":false}\n"
         "{\"ip\":\"127.0.0.3\",\"product\":\"W\\u001b[31mred\\u202eevil, \\\"quoted\\\" "
         "\\\\x1b\",\"version\":\"=1+2\",\"mac\":\"-a\\ufffd\"}\n",
         text::EarlierFormat::jsonl},
        {"--compare's JSON Lines: the last line of an address is its row",
         "{\"ip\":\"127.0.0.1\",\"product\":\"WB-0\",\"version\":\"1\",\"mac\":null}\r\n"
         "{\"ip\":\"127.0.0.8\",\"product\":\"WB-8\",\"version\":\"1\",\"mac\":null,"
         "\"older_firmware\":false,\"change\":\"gone\"}\r\n"
         "{\"ip\":\"127.0.0.1\",\"product\":\"WB-1\",\"version\":\"2.4.1\",\"mac\":"
         "\"02:00:7f:00:00:01\",\"older_firmware\":true,\"change\":\"changed\","
         "\"was\":{\"product\":\"WB-0\",\"version\":\"1\",\"mac\":null}}\r\n"
         "{\"ip\":\"127.0.0.2\",\"product\":\"WNoMac\",\"version\":\"0.9\",\"mac\":null}\r\n"
         "{\"ip\":\"127.0.0.3\",\"product\":\"W\\u001b[31mred\\u202eevil, \\\"quoted\\\" "
         "\\\\x1b\",\"version\":\"=1+2\",\"mac\":\"-a\\ufffd\"}",
         text::EarlierFormat::jsonl},
        {"--watch: what the events leave",
         "{\"event\":\"found\",\"ip\":\"127.0.0.1\",\"product\":\"WB-1\",\"version\":\"2.0\","
         "\"mac\":\"02:00:7f:00:00:01\",\"time\":\"2026-11-02T10:00:00Z\"}\n"
         "{\"event\":\"found\",\"ip\":\"127.0.0.7\",\"product\":\"WB-7\",\"version\":\"2.0\","
         "\"mac\":null,\"time\":\"2026-11-02T10:00:00Z\"}\n"
         "{\"event\":\"found\",\"ip\":\"127.0.0.2\",\"product\":\"WNoMac\",\"version\":\"0.9\","
         "\"mac\":null,\"time\":\"2026-11-02T10:00:00Z\"}\n"
         "{\"event\":\"changed\",\"ip\":\"127.0.0.1\",\"product\":\"WB-1\",\"version\":\"2.4.1\","
         "\"mac\":\"02:00:7f:00:00:01\",\"time\":\"2026-11-02T10:00:10Z\"}\n"
         "{\"event\":\"gone\",\"ip\":\"127.0.0.7\",\"product\":\"WB-7\",\"version\":\"2.0\","
         "\"mac\":null,\"time\":\"2026-11-02T10:00:20Z\"}\n"
         "{\"event\":\"found\",\"ip\":\"127.0.0.3\",\"product\":\"W\\u001b[31mred\\u202eevil, "
         "\\\"quoted\\\" \\\\x1b\",\"version\":\"=1+2\",\"mac\":\"-a\\ufffd\",\"time\":\"x\"}\n",
         text::EarlierFormat::watch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), c.file.size()}) {
            std::string error;
            const auto scan = read(c.file, &error, piece);
            ASSERT_TRUE(scan) << error;
            EXPECT_EQ(scan->format, c.format);
            ASSERT_EQ(scan->devices.size(), 3u);
            EXPECT_EQ(scan->devices.at("127.0.0.1"), first);
            EXPECT_EQ(scan->devices.at("127.0.0.2"), no_mac);
            probe::DeviceRow expected = hostile;
            // JSON Lines carry a byte that is not UTF-8 as U+FFFD, as they wrote it.
            if (c.format != text::EarlierFormat::csv) expected.mac = "-a\xef\xbf\xbd";
            EXPECT_EQ(scan->devices.at("127.0.0.3"), expected);
        }
    }
}

TEST(earlier, a_file_that_is_no_earlier_scan_is_told_in_one_line) {
    struct Case {
        const char* what;
        std::string file;
        const char* error;
    };
    const std::string heading = "ip,product,version,mac\r\n";
    const Case cases[] = {
        {"empty", "", "the file is empty"},
        {"blank lines only", "\r\n\r\n", "the file is empty"},
        {"another program's CSV", "name,address\r\nx,y\r\n",
         "it is no earlier scan of this tool: its first line is neither a CSV heading with ip, "
         "product, version and mac nor a JSON Lines record"},
        {"a picture", "\x89PNG\r\n\x1a\n", "line 1 is not UTF-8 text"},
        {"invalid UTF-8 in a row", heading + "127.0.0.1,W\xc0\xaf,1,m\r\n",
         "line 2 is not UTF-8 text"},
        {"a row with a cell too many", heading + "127.0.0.1,W,1,m,x\r\n",
         "line 2 is not a record of 4 CSV cells under the heading"},
        {"an open quote", heading + "127.0.0.1,\"W,1,m\r\n",
         "line 2 is not a record of 4 CSV cells under the heading"},
        {"no address", heading + "router.local,W,1,m\r\n", "line 2's ip is no IPv4 address"},
        {"an address with leading zeros", heading + "127.0.0.01,W,1,m\r\n",
         "line 2's ip is no IPv4 address"},
        {"--explain's JSON Lines", "{\"ip\":\"127.0.0.1\",\"outcome\":\"refused\"}\n",
         "line 1 is not a device record of this tool's JSON Lines (no \"product\" text)"},
        {"JSON cut short", "{\"ip\":\"127.0.0.1\",\"product\":\"W\n",
         "line 1 is not a JSON object on one line"},
        {"a JSON array", "[1,2]\n",
         "it is no earlier scan of this tool: its first line is neither a CSV heading with ip, "
         "product, version and mac nor a JSON Lines record"},
        {"nested too deep",
         "{\"ip\":\"127.0.0.1\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}\n",
         "line 1 is not a JSON object on one line"},
        {"a number for the MAC",
         "{\"ip\":\"127.0.0.1\",\"product\":\"W\",\"version\":\"1\",\"mac\":5}\n",
         "line 1 is not a device record of this tool's JSON Lines (no \"mac\")"},
        {"an unknown event",
         "{\"event\":\"boom\",\"ip\":\"127.0.0.1\",\"product\":\"W\",\"version\":\"1\","
         "\"mac\":null}\n",
         "line 1's \"event\" is none of found, changed and gone"},
        {"a CSV row under JSON Lines",
         "{\"ip\":\"127.0.0.1\",\"product\":\"W\",\"version\":\"1\","
         "\"mac\":null}\n127.0.0.2,W,1,m\n",
         "line 2 is not a JSON object on one line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(read(c.file, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(earlier, reading_is_bounded) {
    {
        SCOPED_TRACE("a line that never ends");
        text::EarlierReader reader;
        const std::string chunk(64 * 1024, 'x');
        bool fed = reader.feed("ip,product,version,mac\r\n");
        std::size_t given = 0;
        while (fed && given <= text::earlier_line_limit + chunk.size()) {
            fed = reader.feed(chunk);
            given += chunk.size();
        }
        EXPECT_FALSE(fed);
        EXPECT_EQ(reader.error(), "line 2 is longer than 4 MiB");
    }
    {
        SCOPED_TRACE("a file larger than any scan writes");
        text::EarlierReader reader;
        const std::string row = "127.0.0.1,W" + std::string(4000, 'x') + ",1,m\r\n";
        std::string block;
        while (block.size() < 1024 * 1024) block += row;
        bool fed = reader.feed("ip,product,version,mac\r\n");
        for (std::size_t given = 0; fed && given <= text::earlier_file_limit; given += block.size())
            fed = reader.feed(block);
        EXPECT_FALSE(fed);
        EXPECT_EQ(reader.error(),
                  "the file is larger than 64 MiB, more than an earlier scan of this tool writes");
    }
    {
        SCOPED_TRACE("more devices than a scan finds");
        text::EarlierReader reader;
        bool fed = reader.feed("ip,product,version,mac\r\n");
        for (std::uint32_t n = 0; fed && n <= text::earlier_device_limit; ++n) {
            fed =
                reader.feed("10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) +
                            "." + std::to_string(n & 255) + ",W,1,m\r\n");
        }
        EXPECT_FALSE(fed);
        EXPECT_EQ(reader.error(), "the file names more than 262144 devices");
    }
    {
        SCOPED_TRACE("a megabyte of name is kept as JSON Lines keep it");
        const std::string name(1024 * 1024, 'W');
        const auto scan =
            read(text::csv_header() + text::csv_line({"127.0.0.1", name, "1", "m"}), nullptr, 4096);
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->devices.at("127.0.0.1").product, text::elide(name, text::kept_width));
    }
}

}  // namespace
