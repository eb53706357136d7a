// The window's pure functions: sort keys, progress texts, exported texts.

#ifndef _WIN32
#include <arpa/inet.h>
#endif
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "ui/progress.h"
#include "ui/sortkey.h"
#include "ui/widgets.h"

namespace {

// Each text goes through both the parser and the table's sort key; an accepted text must give
// exactly the 32-bit value, a rejected one no value at all.
TEST(sortkey, classic_ipv4_conversion) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    };
    // A part is decimal, octal with a leading 0, or hex with 0x or 0X, and the last part fills
    // every byte the parts before it leave, as the one-, two- and four-part cases show.
    const Case cases[] = {
        {"192.168.1.9", 0xC0A80109},
        {"192.168.1.10", 0xC0A8010A},
        {"146.85.0.100", 0x92550064},
        {"0x7f.1", 0x7F000001},     // hex, last part fills three bytes
        {"0X7F.0.1", 0x7F000001},   // upper-case prefix, last part fills two bytes
        {"010.0.0.1", 0x08000001},  // octal
        {"127.1", 0x7F000001},
        {"4294967295", 0xFFFFFFFF},  // one part: the whole number
        {"1.16777215", 0x01FFFFFF},
        {"1.2.3.4 trailing", 0x01020304},  // anything after a blank is ignored
        {"1.2.3.4\n", 0x01020304},
        {"0", 0},
        {"4294967296", std::nullopt},  // above 32 bits
        {"1.16777216", std::nullopt},  // last part too big for its three bytes
        {"1.2.3.256", std::nullopt},
        {"256.1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.999", std::nullopt},
        {"V1.2", std::nullopt},
        {"v1.2", std::nullopt},
        {"08", std::nullopt},  // 8 is no octal digit
        {"0x", std::nullopt},
        {"0xg", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.", std::nullopt},
        {".1", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"+1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing text in each failure message, since one loop covers every case.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ui::inet_aton_value(c.text), c.value);
        // The sort key built from the same text must carry the same optional value, so the column
        // orders addresses and rejected texts by these very rules.
        EXPECT_EQ(ui::sortedByIP({c.text, 7}), c.value);
    }
}

// On this platform the C library's inet_aton is the reference the rules come from: compare on
// many random texts made of the characters that matter.
TEST(sortkey, agrees_with_the_c_library) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows' C library has no inet_aton to compare with (the table above holds)";
#else
    // Digits, hex letters, both prefix letters, dots, a blank and a tab are the characters the
    // rules turn on; the dot and the digit 1 appear twice, so they are drawn more often.
    const std::string alphabet = "0123456789abcdefxX.. \t1";
    // A fixed seed gives the same 200000 texts on every run, so a failure can be repeated.
    std::mt19937 random(2024);
    // Lengths run from 0 to 18, so the empty text is among the cases.
    std::uniform_int_distribution<std::size_t> length(0, 18), pick(0, alphabet.size() - 1);
    for (int i = 0; i < 200000; ++i) {
        std::string text(length(random), ' ');
        for (char& c : text) c = alphabet[pick(random)];
        in_addr address{};
        // inet_aton returns nonzero when it accepts the text and stores the address in network
        // byte order.
        const bool accepted = ::inet_aton(text.c_str(), &address) != 0;
        const auto value = ui::inet_aton_value(text);
        // ASSERT stops at the first disagreement, so one bad rule reports one text instead of
        // thousands.
        ASSERT_EQ(value.has_value(), accepted) << '"' << text << '"';
        if (accepted) {
            // ntohl turns the stored address into host order, the order inet_aton_value returns.
            ASSERT_EQ(*value, ntohl(address.s_addr)) << '"' << text << '"';
        }
    }
#endif
}

TEST(progress, percentage_and_status_texts) {
    struct Case {
        // now of all probes done and rows found so far; percent is the progress text and status
        // the schedule text for the same numbers.
        std::size_t now, all, rows;
        const char* percent;
        const char* status;
    };
    const Case cases[] = {
        {0, 1, 0, "0.0%", "Ready"},
        {0, 65536, 4, "0.0%", "Ready"},
        {1, 1, 0, "100.0%", "Finished. Scanned 0 devices."},
        {3, 3, 2, "100.0%", "Finished. Scanned 2 devices."},
        {1, 2, 0, "50.0%", "50.0%"},
        {1, 3, 0, "33.33%", "33.33%"},
        {2, 3, 0, "66.67%", "66.67%"},
        {1, 8, 0, "12.5%", "12.5%"},
        {1, 32, 0, "3.12%", "3.12%"},  // 3.125 exactly: the tie goes to the even 2
        {3, 32, 0, "9.38%", "9.38%"},  // 9.375: to the even 8
        {5, 32, 0, "15.62%", "15.62%"},
        {1, 7, 0, "14.29%", "14.29%"},
        {7, 9, 0, "77.78%", "77.78%"},
        {1, 200, 0, "0.5%", "0.5%"},
        {1, 10000, 0, "0.01%", "0.01%"},
        {1, 40000, 0, "0.0%", "0.0%"},  // under 0.005: rounds to nothing, yet not "Ready"
        {199, 200, 0, "99.5%", "99.5%"},
        {19998, 20000, 0, "99.99%", "99.99%"},
        // Would round to 100.0 while probes are outstanding: never "Finished" before the end.
        {19999, 20000, 9, "99.99%", "99.99%"},
        {39999, 40000, 9, "99.99%", "99.99%"},
        {65534, 65536, 9, "99.99%", "99.99%"},
        {65535, 65536, 9, "99.99%", "99.99%"},
        {65536, 65536, 9, "100.0%", "Finished. Scanned 9 devices."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.now) + " of " + std::to_string(c.all));
        EXPECT_EQ(ui::percent_text(c.now, c.all), c.percent);
        EXPECT_EQ(ui::schedule_text(c.now, c.all, c.rows), c.status);
    }
    // The result must lie within a few units in the last place of 100 / 3, and on the next line
    // equal, bit for bit, the value got by dividing first and then scaling.
    EXPECT_DOUBLE_EQ(ui::progress_percent(1, 3), 100.0 / 3.0);
    EXPECT_EQ(ui::progress_percent(1, 3), 1.0 / 3.0 * 100.0);  // the division first
}

}  // namespace

TEST(colours, contrast_muted_text_and_readable_tips) {
    EXPECT_NEAR(ui::contrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(ui::contrastRatio(QColor(0xa6, 0xa6, 0xa6), Qt::white), 2.43, 0.01);
    EXPECT_NEAR(ui::contrastRatio(QColor(0xbe, 0xbe, 0xbe), Qt::white), 1.9, 0.05);
    struct Case {
        const char* name;
        QColor text, base;
    };
    const Case cases[] = {
        {"light", Qt::black, Qt::white},
        {"dark", QColor(0xe0, 0xe0, 0xe0), QColor(0x2a, 0x2a, 0x2a)},
        {"low contrast to begin with", QColor(0x77, 0x77, 0x77), Qt::white},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QColor muted = ui::mutedTextColour(c.text, c.base);
        // Text already at 4.5 or above must get a muted colour that differs from it yet keeps 4.5;
        // text below that comes back unchanged.
        if (ui::contrastRatio(c.text, c.base) >= 4.5) {
            EXPECT_GE(ui::contrastRatio(muted, c.base), 4.5);
            // toRgb is compared because QColor equality also compares the colour's spec, and the
            // muted colour is expected in RGB.
            EXPECT_NE(muted, c.text.toRgb());
        } else {
            EXPECT_EQ(muted, c.text.toRgb());
        }
        // Every group starts with the grey whose contrast on white is checked above as about 2.43,
        // and only the Active group gets the real text; the palette returned must lift all three
        // groups, and the window-text and text roles too, to 4.5 against the tip base.
        QPalette tips;
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            tips.setColor(group, QPalette::ToolTipBase, c.base);
            tips.setColor(group, QPalette::ToolTipText, QColor(0xa6, 0xa6, 0xa6));
        }
        tips.setColor(QPalette::Active, QPalette::ToolTipText, c.text);
        const QPalette readable = ui::readableTipPalette(tips);
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            for (const auto role : {QPalette::ToolTipText, QPalette::WindowText, QPalette::Text})
                EXPECT_GE(ui::contrastRatio(readable.color(group, role),
                                            readable.color(group, QPalette::ToolTipBase)),
                          4.5);
    }
}
