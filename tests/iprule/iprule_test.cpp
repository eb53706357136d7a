/*
 * Tests the iprule expressions: four dot-separated positions, where the first two take one number
 * and the last two take comma-separated numbers and low-high ranges. ip_check validates an
 * expression, get_ip_list expands it in written order keeping duplicates, distinct keeps first
 * appearances, and in every valid case scan_list must equal the distinct expansion. Smaller tests
 * cover get_range and get_last2_range on one position's items, is_ip and address_value on single
 * address texts, and the round trip of address_text and canonical_value.
 */
#include "iprule/iprule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// get_ip_list's own return value is ignored; only the filled list is compared.
Texts expand(const std::string& expression) {
    Texts list;
    iprule::get_ip_list(expression, list);
    return list;
}

struct Case {
    const char* expression;
    bool valid;
    Texts expansion;  // checked when valid
};

// Valid is not the same as non-empty: a lone last-position value above 255, even a 20-digit one,
// passes ip_check but expands to nothing, while the same value in a comma list fails. A 0 in a
// comma list is dropped ("0,3" gives only .3, "0,0" nothing), yet a lone 0 or a range from 0 keeps
// it, and reversed ranges expand in ascending order.
TEST(iprule, validates_and_expands) {
    const Case cases[] = {
        {"192.168.1.20", true, {"192.168.1.20"}},
        {"192.168.1.10-5",
         true,
         {"192.168.1.5", "192.168.1.6", "192.168.1.7", "192.168.1.8", "192.168.1.9",
          "192.168.1.10"}},
        {"192.168.1.0-3", true, {"192.168.1.0", "192.168.1.1", "192.168.1.2", "192.168.1.3"}},
        {"192.168.1.0,3", true, {"192.168.1.3"}},
        {"192.168.1.0", true, {"192.168.1.0"}},
        {"192.168.1.0,0", true, {}},
        {"192.168.1-2.5-6", true, {"192.168.1.5", "192.168.1.6", "192.168.2.5", "192.168.2.6"}},
        {"192.168.1,3.2-3", true, {"192.168.1.2", "192.168.1.3", "192.168.3.2", "192.168.3.3"}},
        {"192.168.1-3.7", true, {"192.168.1.7", "192.168.2.7", "192.168.3.7"}},
        {"192.168.1.300", true, {}},
        {"192.168.1,2.300", true, {}},
        {"192.168.1. 300", true, {}},  // positions 3 and 4 are trimmed before they are judged
        {"192.168. 1 . 300 ", true, {}},
        {"192.168.1.5,5", true, {"192.168.1.5", "192.168.1.5"}},
        {"192.168.1.1 - 3", true, {"192.168.1.1", "192.168.1.2", "192.168.1.3"}},
        {" 192 . 168 . 1 , 2 . 9 ", true, {"192.168.1.9", "192.168.2.9"}},
        // Every blank: space, \t, \n, \v, \f, \r.
        {"\v192.168.1.\f2\t-\r3\n", true, {"192.168.1.2", "192.168.1.3"}},
        // Canonical texts: blanks and leading zeros never reach the address text.
        {"192.168.1.05", true, {"192.168.1.5"}},
        {" 192.168.1.5 ", true, {"192.168.1.5"}},
        {"192.168.001.5,05", true, {"192.168.1.5", "192.168.1.5"}},
        {"010.0.0.1-2", true, {"10.0.0.1", "10.0.0.2"}},
        {"192.168.1.1,300", false, {}},
        {"300.168.1.1", false, {}},
        {"192.168.1.5-256", false, {}},
        {"192.168.1.1-2-3", false, {}},
        {"192.168.1.1,,2", false, {}},
        {"192.168.1.-5", false, {}},
        {"192.168..1", false, {}},
        {"192.168.1", false, {}},
        {"192.168.1.1.1", false, {}},
        {"192.1-2.1.1", false, {}},
        {"192.168.1.a", false, {}},
        {"192.168.1.+5", false, {}},
        {"", false, {}},
        {"192.168.1.99999999999999999999", true, {}},
        {"192.168.1.1,99999999999999999999", false, {}},
        {iprule::ip_rule.data(), false, {}},
    };
    // ASSERT_EQ ends the whole test at the first wrong verdict; expansions are compared only for
    // valid cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        ASSERT_EQ(iprule::ip_check(c.expression), c.valid);
        if (c.valid) {
            EXPECT_EQ(expand(c.expression), c.expansion);
            EXPECT_EQ(iprule::scan_list(c.expression), iprule::distinct(c.expansion));
        }
    }
}

// get_range gives the ordered bounds of one low-high item, with blanks allowed around its parts,
// and {-1, -1} for a lone number, a bound above 255, a second dash, a missing side, a letter or an
// empty item.
TEST(iprule, get_range_reads_range_items) {
    const struct {
        const char* item;
        std::pair<int, int> bounds;
    } cases[] = {
        {"5-10", {5, 10}},   {"10-5", {5, 10}},   {"0-3", {0, 3}},   {" 3 - 3 ", {3, 3}},
        {"0-255", {0, 255}}, {"1-256", {-1, -1}}, {"7", {-1, -1}},   {"1-2-3", {-1, -1}},
        {"-5", {-1, -1}},    {"5-", {-1, -1}},    {"a-5", {-1, -1}}, {"", {-1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        EXPECT_EQ(iprule::get_range(c.item), c.bounds);
    }
}

TEST(iprule, get_last2_range_keeps_order_duplicates_and_written_text) {
    EXPECT_EQ(iprule::get_last2_range("1,3,7,5-10"),
              (Texts{"1", "3", "7", "5", "6", "7", "8", "9", "10"}));
    EXPECT_EQ(iprule::get_last2_range(" 0 , 007 ,0-1"), (Texts{"007", "0", "1"}));
}

// Blanks around parts and leading zeros are accepted and the parts pack big-endian, so " 1 .02.
// 3.004 " is 0x01020304; a sign, hex, an empty part, a wrong part count or a part above 255 is
// refused.
TEST(iprule, is_ip_takes_the_text_as_passed) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {" 1 .02. 3.004 ", 0x01020304},
        {"\t10.\v0.0\f.1\r\n", 0x0A000001},
        {"1.2.3.0000000000000000000004", 0x01020304},
        {"1.2.3.256", std::nullopt},
        {"1.2.3.99999999999999999999", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"1..3.4", std::nullopt},
        {"1. .3.4", std::nullopt},
        {"1.2.3.4 5", std::nullopt},
        {"1.2.3.0x4", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"1.2.3.+4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(iprule::is_ip(c.text), c.value.has_value());
        EXPECT_EQ(iprule::address_value(c.text), c.value);
    }
}

// The texts an expansion forms, and nothing else: a value stands for exactly one of them.
TEST(iprule, canonical_values_are_those_of_the_texts_an_expansion_forms) {
    // address_text followed by canonical_value returns each value, from all zeros to all ones.
    for (const std::uint32_t value : {0x00000000u, 0x0A000102u, 0x7F000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(iprule::canonical_value(iprule::address_text(value)), value);
    }
    EXPECT_EQ(iprule::address_text(0x0A000102u), "10.0.1.2");
    // canonical_value refuses any text that address_text cannot form, including blanks and leading
    // zeros that address_value accepts.
    for (const char* other :
         {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.-4", "1..3.4", "a.b.c.d", "1.2.3.4 ",
          " 1.2.3.4", "01.2.3.4", "1.2.3.00", "1.2.3.0004"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(iprule::canonical_value(other).has_value());
    }
}

// Position 3 gives 1, 3, 7 and 5 to 10, nine values with 7 twice; position 4 gives 9 + 186 = 195.
// So 9 × 195 = 1755, and without the second 7, 8 × 195 = 1560; the last position varies fastest.
TEST(iprule, worked_example_of_the_rule_text) {
    const auto list = expand("192.168.1,3,7,5-10.2-10,15-200");
    ASSERT_EQ(list.size(), 1755u);
    EXPECT_EQ(iprule::distinct(list).size(), 1560u);
    EXPECT_EQ(iprule::scan_list("192.168.1,3,7,5-10.2-10,15-200"), iprule::distinct(list));
    EXPECT_EQ(list.front(), "192.168.1.2");
    EXPECT_EQ(list.back(), "192.168.10.200");
}

// 256 × 256 addresses with the last position varying fastest, so index 256 is the first address of
// the second third-position value.
TEST(iprule, whole_class_b_is_65536_distinct_addresses) {
    const auto list = expand("10.0.0-255.0-255");
    ASSERT_EQ(list.size(), 65536u);
    const auto unique = iprule::distinct(list);
    EXPECT_EQ(unique.size(), 65536u);
    EXPECT_EQ(unique.front(), "10.0.0.0");
    EXPECT_EQ(unique[256], "10.0.1.0");
    EXPECT_EQ(unique.back(), "10.0.255.255");
    EXPECT_EQ(iprule::scan_list("10.0.0-255.0-255"), unique);
}

// A full product would have 10240 × 10240 entries, forty copies of 256 values in each position.
TEST(iprule, very_long_lists_stay_within_one_class_b) {
    // Forty copies of a full range in each position: the distinct addresses are one class B,
    // and the expansion list does not grow with the square of the expression's length.
    std::string all = "0-255";
    for (int i = 0; i < 39; ++i) all += ",0-255";
    const auto list = expand("10.0." + all + "." + all);
    EXPECT_LE(list.size(), 65536u);
    EXPECT_EQ(iprule::distinct(list).size(), 65536u);
    EXPECT_EQ(iprule::scan_list("10.0." + all + "." + all), iprule::distinct(list));
}

TEST(iprule, distinct_keeps_first_appearance) {
    EXPECT_EQ(iprule::distinct({"b", "a", "b", "c", "a"}), (Texts{"b", "a", "c"}));
    // Addresses of the first one's /16 and of others, and texts that are not canonical, mixed.
    EXPECT_EQ(iprule::distinct({"10.0.0.1", "10.1.0.1", "10.0.0.1", "010.0.0.1", "10.1.0.1",
                                "10.0.255.255", "11.0.0.1", "010.0.0.1", "10.0.255.255", "11.0.0.1",
                                "10.0.0.1"}),
              (Texts{"10.0.0.1", "10.1.0.1", "010.0.0.1", "10.0.255.255", "11.0.0.1"}));
}

}  // namespace
