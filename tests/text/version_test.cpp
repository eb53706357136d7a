#include "text/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::partial_ordering;

struct Order {
    const char* a;
    const char* b;
    partial_ordering order;
};

TEST(version, compares_as_people_read_versions) {
    const Order cases[] = {
        {"2.4.1", "2.10.0", partial_ordering::less},  // numbers, not texts
        {"2.10.0", "2.4.1", partial_ordering::greater},
        {"1.6.9", "1.6.10", partial_ordering::less},
        {"2.4", "2.4.0", partial_ordering::equivalent},  // a missing part is 0
        {"2.4", "2.4.1", partial_ordering::less},
        {"2.0.1", "2", partial_ordering::greater},
        {"1.07", "1.7", partial_ordering::equivalent},  // leading zeros
        {"99999999999999999999.1", "100000000000000000000", partial_ordering::less},
        {"1.0.beta", "1.0.rc", partial_ordering::less},  // other parts as text
        {"1.0.RC", "1.0.rc", partial_ordering::less},    // byte by byte
        {"1.2.rc1", "1.3", partial_ordering::less},      // decided before the text
        {"1.2-beta", "1.2-beta", partial_ordering::equivalent},
        // A number and a text at one place, and unreadable versions: never ordered.
        {"2.4.rc1", "2.4.1", partial_ordering::unordered},
        {"2.4", "2.4.rc1", partial_ordering::unordered},
        {"", "1.0", partial_ordering::unordered},
        {"1..2", "1.0", partial_ordering::unordered},
        {"1.0.", "0.9", partial_ordering::unordered},
        {".1", "0.9", partial_ordering::unordered},
        {"1 .2", "0.9", partial_ordering::unordered},
        {"v1.0 (build 3)", "0.9", partial_ordering::unordered},
        {"1.0\xe2\x80\xae", "0.9", partial_ordering::unordered},
        {"=1+2", "0.9", partial_ordering::unordered},
        {"1.0", "1.0", partial_ordering::equivalent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(text::version_order(c.a, c.b), c.order);
    }
    const std::string long_version = "1." + std::string(text::version_length_limit, '1');
    EXPECT_EQ(text::version_order(long_version, "0.1"), partial_ordering::unordered);
    EXPECT_FALSE(text::readable_version(long_version));
    EXPECT_TRUE(text::readable_version("1.6.10"));
}

probe::DeviceRow device(std::string product, std::string version) {
    return {"127.0.0.1", std::move(product), std::move(version), "m"};
}

TEST(version, older_firmware_against_the_newest_of_the_same_product) {
    struct Case {
        const char* what;
        std::vector<probe::DeviceRow> rows;
        std::vector<bool> older;
    };
    const Case cases[] = {
        {"numbers part by part",
         {device("WB", "2.4.1"), device("WB", "2.10.0"), device("WB", "2.10.0")},
         {true, false, false}},
        {"another product is no neighbour",
         {device("WB", "1.0"), device("WC", "2.0"), device("wb", "3.0")},
         {false, false, false}},
        {"an unreadable version is never older, nor makes another older",
         {device("WB", "unknown"), device("WB", "1.0"), device("WB", "")},
         {false, false, false}},
        {"text parts",
         {device("WB", "1.0.beta"), device("WB", "1.0.rc"), device("WB", "1.0.rc")},
         {true, false, false}},
        {"a text and a number at one place do not compare",
         {device("WB", "2.4.rc1"), device("WB", "2.4.1"), device("WB", "2.4")},
         {false, false, true}},  // 2.4 is older than 2.4.1, and neither is older than 2.4.rc1
        {"equal versions written apart",
         {device("WB", "2.4"), device("WB", "2.4.0"), device("WB", "2.04")},
         {false, false, false}},
        {"zeros in the middle",
         {device("WB", "2"), device("WB", "2.0.1"), device("WB", "2.0.0.0")},
         {true, false, true}},
        {"one device", {device("WB", "0.1")}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(text::older_firmware(c.rows), c.older);
        // The index asked as rows come agrees with the whole run at the end.
        text::VersionIndex index;
        for (const auto& row : c.rows) index.add(row.product, row.version);
        for (std::size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(index.has_newer(c.rows[i].product, c.rows[i].version), c.older[i]) << i;
    }
}

// The index's answers are those of version_order over every pair, on a mix of every kind.
TEST(version, index_agrees_with_the_order_of_every_pair) {
    const std::vector<std::string> versions = {
        "1",  "1.0", "1.0.0", "1.0.1", "1.1",   "1.a", "1.a.1", "1.b", "2",   "2.0.a",
        "10", "a",   "a.1",   "a.0",   "1.0.a", "0",   "",      "x y", "1.2", "1.10"};
    std::vector<probe::DeviceRow> rows;
    for (const auto& v : versions) rows.push_back(device("WB", v));
    const std::vector<bool> older = text::older_firmware(rows);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        bool expected = false;
        for (const auto& other : versions)
            expected = expected || text::version_order(versions[i], other) < 0;
        EXPECT_EQ(older[i], expected) << versions[i];
    }
}

// A hostile fleet of thousands of distinct versions that do not order each other (each pair
// differs first where one has a number and the other a text) costs no more than an ordinary one.
TEST(version, an_antichain_of_versions_is_cheap) {
    std::vector<probe::DeviceRow> rows;
    for (unsigned n = 0; n < (1u << 14); ++n) {
        std::string v;
        for (int bit = 0; bit < 14; ++bit)
            v += std::string(bit ? "." : "") + ((n >> bit & 1) ? "a" : "1");
        rows.push_back(device("WB", v));
    }
    rows.push_back(device("WB", "1"));  // older than every version that starts with 1.1
    const std::vector<bool> older = text::older_firmware(rows);
    EXPECT_FALSE(older[0]);
    EXPECT_TRUE(older.back());
}

TEST(version, summary_lists_versions_newest_first) {
    const std::vector<probe::DeviceRow> rows = {device("WB", "2.4.1"),  device("WB", "2.10.0"),
                                                device("WB", "2.10.0"), device("WB", "odd one"),
                                                device("WA", "1.0"),    device("WB", "2.4.rc1")};
    const auto summary = text::versions_by_product(rows);
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0].product, "WA");
    EXPECT_EQ(summary[1].product, "WB");
    using Entry = std::pair<std::string, std::size_t>;
    EXPECT_EQ(summary[1].versions,
              (std::vector<Entry>{{"2.10.0", 2}, {"2.4.rc1", 1}, {"2.4.1", 1}, {"odd one", 1}}));
}

}  // namespace
