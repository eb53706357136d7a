/*
 * Checks the devicesim scenario format from both sides: scenario_text writes Options as text, and
 * load_scenario reads text into Options and returns "" when it succeeds or a message beginning
 * "devicesim: scenario: " when it fails. The round trip writes one group with every member changed
 * and one group with only addresses and kind set, and requires the read Options to equal the
 * written ones. The table tests wrap one device entry's members in {"devices": [{...}]} and check
 * each member's accepted range and error text, and each way a record can be given.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "devicesim/sim.h"

namespace {

using devicesim::Group;
using devicesim::Kind;
using devicesim::Options;

// Every member away from its default, texts with bytes that are not UTF-8: a member that the
// writer leaves out comes back as its default. A member added to Group is set here too.
Group every_member_set() {
    // Designated initializers must follow Group's declaration order, so this list mirrors it; body
    // is built with an explicit length of 7 so that its leading null byte is kept.
    return Group{.addresses = "127.0.3.1-4,127.0.3.9",
                 .kind = Kind::tickets,
                 .name =
                     "WB-\xff\x00"
                     "x",
                 .station_mode = "2",
                 .firmware = "1.\xc3\xa9",
                 .mac = "AA:BB:CC:DD:EE:FF",
                 .record = R"({"phoneName":"XR-7"})",
                 .body = std::string("\0body\r\n", 7),
                 .response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                 .content_type = "application/json; charset=iso-8859-1",
                 .status = 404,
                 .chunked = true,
                 .content_length = false,
                 .close_notify = false,
                 .interval = std::chrono::milliseconds(7),
                 .delay = std::chrono::milliseconds(9),
                 .pad = 1 << 20,
                 .record_bytes = 3,
                 .count = 41,
                 .hold = true};
}

TEST(devicesim_scenario, what_the_writer_writes_the_reader_reads_back_member_for_member) {
    // Only addresses and kind are set, so the writer leaves out every text of this group.
    Group texts_absent{.addresses = "127.0.3.20", .kind = Kind::stall};
    const Options written{.port = 8443, .groups = {every_member_set(), texts_absent}};
    const std::string text = devicesim::scenario_text(written);
    Options read;
    // The written text is shown on failure, so a mismatch can be traced to the writer or to the
    // reader.
    ASSERT_EQ(devicesim::load_scenario(text, read), "") << text;
    EXPECT_TRUE(read == written) << text;
}

struct Entry {
    const char* devices;  // the members of one device entry
    std::string error;    // "" where it is read
};

// The first two cases are accepted values on the bounds (status 100 and 999, pad 67108864,
// interval_ms 1, count 0); the failing cases step one past a bound, and delay_ms takes 0 where
// interval_ms needs at least 1.
TEST(devicesim_scenario, reads_each_member_within_its_bounds) {
    const Entry cases[] = {
        {R"("addresses": "127.0.3.1", "status": 100, "pad": 67108864, "interval_ms": 1)", ""},
        {R"("addresses": "127.0.3.1", "status": 999, "count": 0)", ""},
        {R"("kind": "silent")", "every device entry needs \"addresses\", an IP rule expression"},
        {R"("addresses": 7)", "every device entry needs \"addresses\", an IP rule expression"},
        {R"("addresses": "127.0.3.1", "kind": "quiet")", "unknown \"kind\": \"quiet\""},
        {R"("addresses": "127.0.3.1", "status": 99)",
         "\"status\" must be a number from 100 to 999"},
        {R"("addresses": "127.0.3.1", "status": 1000)",
         "\"status\" must be a number from 100 to 999"},
        {R"("addresses": "127.0.3.1", "record_bytes": 67108865)",
         "\"record_bytes\" must be a number from 0 to 67108864"},
        {R"("addresses": "127.0.3.1", "count": -1)",
         "\"count\" must be a number from 0 to 67108864"},
        {R"("addresses": "127.0.3.1", "interval_ms": 0)",
         "\"interval_ms\" must be a positive number"},
        {R"("addresses": "127.0.3.1", "delay_ms": 0)", ""},
        {R"("addresses": "127.0.3.1", "delay_ms": -1)",
         "\"delay_ms\" must be a number of 0 or more"},
        {R"("addresses": "127.0.3.1", "hold": 1)", "\"hold\" must be true or false"},
        {R"("addresses": "127.0.3.1", "name": 5)",
         "\"name\" must be a string (use \"record\" for others)"},
        {R"("addresses": "127.0.3.1", "body_hex": "abc")",
         "\"body_hex\" must be a string of hexadecimal digit pairs"},
        {R"("addresses": "127.0.3.1", "mac_hex": "0g")",
         "\"mac_hex\" must be a string of hexadecimal digit pairs"},
    };
    for (const Entry& c : cases) {
        Options options;
        const std::string error =
            devicesim::load_scenario(std::string(R"({"devices": [{)") + c.devices + "}]}", options);
        // Expected errors carry the common prefix; an empty one means the entry must be read
        // without error.
        EXPECT_EQ(error, c.error.empty() ? "" : "devicesim: scenario: " + c.error) << c.devices;
    }
}

// record takes any JSON value and keeps it as compact text, null becoming "null"; record_text is
// kept byte for byte, and a text form wins over record when both are given.
TEST(devicesim_scenario, a_record_comes_as_any_json_or_as_its_text) {
    struct Record {
        const char* members;
        std::string record;
    };
    const Record cases[] = {
        {R"("record": {"phoneName": "XR-7"})", R"({"phoneName":"XR-7"})"},
        {R"("record": null)", "null"},
        {R"("record_text": "{\"a\": 1")", R"({"a": 1)"},      // byte for byte, even cut short
        {R"("record": 1, "record_text_hex": "ff")", "\xff"},  // the text wins
    };
    for (const Record& c : cases) {
        Options options;
        const std::string text =
            std::string(R"({"devices": [{"addresses": "127.0.3.1", )") + c.members + "}]}";
        ASSERT_EQ(devicesim::load_scenario(text, options), "") << c.members;
        ASSERT_EQ(options.groups.size(), 1u);
        EXPECT_EQ(options.groups[0].record, c.record) << c.members;
    }
}

}  // namespace
