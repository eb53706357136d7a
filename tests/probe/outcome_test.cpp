// How each probe ends, told by real peers on loopback: one of every ending a peer here can make,
// from an in-process devicesim on 127.0.40.1-99 (the silent listener on 127.0.40.100), on the
// test program's own port (tests/support/test_port.h).

#include "core/outcome.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "case_fleet.h"
#include "devicesim/sim.h"
#include "probe/probe.h"
#include "recording_sink.h"
#include "tests/support/resetting_listener.h"
#include "tests/support/silent_listener.h"
#include "tests/support/test_port.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using devicesim::Group;
using devicesim::Kind;
using probe::Ending;
using probe::Stage;

const std::uint16_t port = test_support::test_port();

struct OutcomeSink : probe_test::RecordingSink {
    std::vector<probe::Outcome> outcomes;
    void on_outcome(const probe::Outcome& outcome) override { outcomes.push_back(outcome); }
};

// Probes ip alone, explaining. meanwhile runs on the run's loop as soon as the probe waits for
// the first time (its connect has been made and waits to be seen complete).
OutcomeSink explain(const std::string& ip, std::chrono::milliseconds timeout,
                    const std::function<void()>& meanwhile = {}) {
    OutcomeSink sink;
    probe::Run run(probe::Settings{.port = port, .timeout = timeout, .explain = true});
    probe::Semaphore semaphore(1);
    asio::co_spawn(run.loop(), probe::async_scan(ip, semaphore, run.client(), sink),
                   [](const std::exception_ptr& e) {
                       if (e) std::rethrow_exception(e);
                   });
    if (meanwhile) asio::post(run.loop(), meanwhile);
    run.loop().run();
    return sink;
}

struct Case {
    const char* what;
    Group device;
    Ending ending;
    Stage stage;
    const char* detail;   // a part of the detail
    unsigned status = 0;  // the HTTP status, once the header was read
    bool slow = false;    // ends at the deadline: a short one
};

Group kind(Kind k) { return Group{.kind = k}; }
Group body(std::string text, unsigned status = 200, std::string type = "application/json") {
    return Group{.kind = Kind::reply,
                 .body = std::move(text),
                 .content_type = std::move(type),
                 .status = status};
}
Group record(std::string json) { return Group{.kind = Kind::reply, .record = std::move(json)}; }

TEST(outcome, every_ending_from_a_real_peer) {
    const Case cases[] = {
        {"found", kind(Kind::device), Ending::found, Stage::record, "a device record", 200},
        {"TLS 1.0 only, found", kind(Kind::legacy), Ending::found, Stage::record, "a device record",
         200},
        {"fatal alert for the ClientHello", kind(Kind::alert_hello), Ending::tls_failure,
         Stage::tls_handshake, "handshake failure"},
        // OpenSSL's reason, in its own words, which differ between its versions ("wrong version
        // number", "packet length too long"): the ending and the stage say what happened.
        {"plain HTTP on the TLS port", kind(Kind::plain), Ending::tls_failure, Stage::tls_handshake,
         ""},
        {"handshake never completes", kind(Kind::stall), Ending::timed_out, Stage::tls_handshake,
         "within", 0, true},
        {"silent after the handshake", kind(Kind::silent), Ending::timed_out,
         Stage::response_header, "within", 0, true},
        {"fatal alert mid-reply", kind(Kind::alert_body), Ending::tls_failure,
         Stage::response_header, "alert"},
        {"reset mid-body", kind(Kind::reset), Ending::closed, Stage::body, "after", 200},
        {"not an HTTP response", Group{.response = "SSH-2.0-OpenSSH\r\n\r\n"}, Ending::bad_http,
         Stage::response_header, "SSH-2.0"},
        // A reply that can never be a head is refused at its first wrong byte, though the
        // device holds the connection open; a slow head that may still be one keeps its deadline.
        {"line ends of LF alone, held open",
         Group{.response = "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", .hold = true},
         Ending::bad_http, Stage::response_header, "a line of the header ends in LF without CR", 0,
         true},
        {"an HTTP/2 SETTINGS frame, held open",
         Group{.response = std::string("\0\0\0\x04\0\0\0\0\0", 9), .hold = true}, Ending::bad_http,
         Stage::response_header,
         "not an HTTP response: the reply does not begin with an HTTP/1 status line", 0, true},
        {"a control byte in a field, held open",
         Group{.response = "HTTP/1.1 200 OK\r\nX: a\x01b\r\n", .hold = true}, Ending::bad_http,
         Stage::response_header, "a control byte in the header", 0, true},
        {"a field name that is not a token, held open",
         Group{.response = "HTTP/1.1 200 OK\r\nX Y: z\r\n", .hold = true}, Ending::bad_http,
         Stage::response_header, "a header field's name is not a token", 0, true},
        {"HTTP/1.2, held open", Group{.response = "HTTP/1.2 200 OK\r\n", .hold = true},
         Ending::bad_http, Stage::response_header, "HTTP version is not 1.0 or 1.1", 0, true},
        {"a valid head, slowly", Group{.kind = Kind::slow, .interval = 20ms}, Ending::timed_out,
         Stage::response_header, "within", 0, true},
        {"a trailer field of 65,534 bytes",
         Group{.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"
                           "0\r\nX: " +
                           std::string(65534, 'v') + "\r\n\r\n"},
         Ending::bad_http, Stage::body, "the trailer passes what the header left", 200},
        {"session ticket flood", kind(Kind::tickets), Ending::tls_failure, Stage::response_header,
         "too many TLS messages after the handshake"},
        {"KeyUpdate flood", kind(Kind::key_update), Ending::tls_failure, Stage::response_header,
         "too many TLS messages after the handshake"},
        {"reset right after the connection is accepted", kind(Kind::reset_at_accept),
         Ending::closed, Stage::tls_handshake, "the device reset the connection"},
        {"404 with HTML", body("<html><body>Not Found</body></html>", 404, "text/html"),
         Ending::not_json, Stage::record, "at byte 0", 404},
        {"truncated JSON",
         Group{.kind = Kind::reply,
               .body = R"({"error":{"phoneName":"WT","StationMode":"1")",
               .content_length = false,
               .close_notify = false},
         Ending::not_json, Stage::record, "incomplete JSON at byte 44", 200},
        {"JSON, not an object", body("[1,2]"), Ending::no_record, Stage::record, "not an object",
         200},
        {"no error member", body(R"({"code":0})"), Ending::no_record, Stage::record, "no \"error\"",
         200},
        {"record not an object", record("null"), Ending::not_a_device, Stage::record,
         "\"error\" is null", 200},
        {"no phoneName", record(R"({"name":"W"})"), Ending::not_a_device, Stage::record,
         "no \"phoneName\"", 200},
        {"phoneName a number", record(R"({"phoneName":5,"StationMode":"1","firmware":"f"})"),
         Ending::not_a_device, Stage::record, "\"phoneName\" is not a text: 5", 200},
        {"phoneName null", record(R"({"phoneName":null,"StationMode":"1","firmware":"f"})"),
         Ending::not_a_device, Stage::record, "\"phoneName\" is null", 200},
        {"phoneName not W", Group{.name = "Xyz"}, Ending::not_a_device, Stage::record,
         "\"phoneName\" is \"Xyz\", which does not begin with \"W\"", 200},
        {"no StationMode", record(R"({"phoneName":"W1","firmware":"f"})"), Ending::not_a_device,
         Stage::record, "no \"StationMode\"", 200},
        {"no firmware", record(R"({"phoneName":"W1","StationMode":"1"})"), Ending::not_a_device,
         Stage::record, "no \"firmware\"", 200},
    };
    devicesim::Options options{.port = port};
    test_support::add_case_devices(options, cases, "127.0.40.");
    devicesim::Simulator simulator(options);
    ASSERT_EQ(simulator.start(), "");

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string ip = test_support::case_address("127.0.40.", i);
        const OutcomeSink sink = explain(ip, c.slow ? 300ms : 60s);
        ASSERT_EQ(sink.outcomes.size(), 1u);
        EXPECT_EQ(sink.steps, 1);
        const probe::Outcome& o = sink.outcomes[0];
        EXPECT_EQ(o.ip, ip);
        EXPECT_EQ(probe::ending_name(o.ending), probe::ending_name(c.ending)) << o.detail;
        EXPECT_EQ(probe::stage_name(o.stage), probe::stage_name(c.stage)) << o.detail;
        EXPECT_FALSE(o.detail.empty());
        EXPECT_NE(o.detail.find(c.detail), std::string::npos) << o.detail;
        EXPECT_EQ(o.detail.find("is null:"), std::string::npos) << o.detail;  // "null" once
        EXPECT_EQ(o.http_status, c.status);
        EXPECT_LE(o.detail.size(), 3 * probe::outcome_text_limit);
        // The stages' timings follow each other.
        EXPECT_GE(o.connect_ms, 0);
        if (o.handshake_ms >= 0) {
            EXPECT_GE(o.handshake_ms, o.connect_ms);
        }
        if (o.first_byte_ms >= 0) {
            EXPECT_GE(o.first_byte_ms, o.handshake_ms);
            EXPECT_GE(o.last_byte_ms, o.first_byte_ms);
        }
        // Found, and only found, carries the row, which the sink was given too.
        EXPECT_EQ(o.row.has_value(), c.ending == Ending::found);
        EXPECT_EQ(sink.rows.size(), o.row ? 1u : 0u);
        if (o.row) {
            EXPECT_EQ(sink.rows[0], *o.row);
        }
        if (c.stage > Stage::tls_handshake) {
            ASSERT_TRUE(o.tls.has_value());
            EXPECT_EQ(o.tls->subject, "CN=orvenna-device.invalid, O=Orvenna devicesim");
            EXPECT_EQ(o.tls->issuer, o.tls->subject);
            EXPECT_EQ(o.tls->not_after.size(), 20u) << o.tls->not_after;
            EXPECT_FALSE(o.tls->cipher.empty());
        } else {
            EXPECT_FALSE(o.tls.has_value());
        }
        if (c.stage == Stage::record) {
            ASSERT_TRUE(o.body_bytes.has_value());
            EXPECT_GT(*o.body_bytes, 0u);
        }
    }
}

TEST(outcome, tls_facts_name_the_protocol_agreed) {
    devicesim::Simulator simulator(
        devicesim::Options{.port = port,
                           .groups = {Group{.addresses = "127.0.41.1", .kind = Kind::legacy},
                                      Group{.addresses = "127.0.41.2"}}});
    ASSERT_EQ(simulator.start(), "");
    const OutcomeSink legacy = explain("127.0.41.1", 60s);
    ASSERT_EQ(legacy.outcomes.size(), 1u);
    ASSERT_TRUE(legacy.outcomes[0].tls);
    EXPECT_EQ(legacy.outcomes[0].tls->protocol, "TLSv1");
    const OutcomeSink modern = explain("127.0.41.2", 60s);
    ASSERT_EQ(modern.outcomes.size(), 1u);
    ASSERT_TRUE(modern.outcomes[0].tls);
    EXPECT_EQ(modern.outcomes[0].tls->protocol, "TLSv1.3");
    EXPECT_EQ(modern.outcomes[0].content_type, "application/json");
}

TEST(outcome, refused_and_silent_connects) {
    // Nothing listens on 127.0.41.250; the listener on 127.0.41.251 never completes a connect.
    const OutcomeSink refused = explain("127.0.41.250", 60s);
    ASSERT_EQ(refused.outcomes.size(), 1u);
    EXPECT_EQ(refused.outcomes[0].ending, Ending::refused);
    EXPECT_EQ(refused.outcomes[0].stage, Stage::connect);
    EXPECT_LT(refused.outcomes[0].connect_ms, 0);

    test_support::SilentListener listener("127.0.41.251", port, true);
    ASSERT_TRUE(listener.ok());
    const OutcomeSink silent = explain("127.0.41.251", 300ms);
    ASSERT_EQ(silent.outcomes.size(), 1u);
    EXPECT_EQ(silent.outcomes[0].ending, Ending::timed_out);
    EXPECT_EQ(silent.outcomes[0].stage, Stage::connect);
}

// A certificate's dates are written with four digits of year, the first year and the last that
// a certificate can name included.
TEST(outcome, validity_dates_have_four_digits_of_year) {
    const struct {
        int year, month, day, hour, minute, second;
        const char* text;
    } cases[] = {
        {1, 1, 1, 0, 0, 0, "0001-01-01T00:00:00Z"},
        {999, 12, 31, 23, 59, 59, "0999-12-31T23:59:59Z"},
        {2026, 3, 4, 5, 6, 7, "2026-03-04T05:06:07Z"},
        {9999, 12, 31, 23, 59, 59, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        std::tm tm{};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        EXPECT_EQ(probe::utc_text(tm), c.text);
    }
}

// A device that resets the connection right after accepting it is told in the same words
// whether the probe sees the reset at its TLS handshake (the usual order on Linux, and always on
// Windows, where a connect completes with the kernel's handshake) or while its connect still
// waits to be seen complete (Linux then reports the reset as the connect's own error): here the
// run's loop is held until the reset has come, as a busy loop holds it, so the connect sees it.
TEST(outcome, a_reset_right_after_accept_reads_the_same_whoever_sees_it_first) {
    test_support::ResettingListener listener("127.0.41.253", port);
    ASSERT_TRUE(listener.ok());
    bool reset = false;
    const OutcomeSink sink = explain("127.0.41.253", 60s, [&] { reset = listener.reset_one(); });
    ASSERT_TRUE(reset);
    ASSERT_EQ(sink.outcomes.size(), 1u);
    const probe::Outcome& o = sink.outcomes[0];
    EXPECT_EQ(probe::ending_name(o.ending), probe::ending_name(Ending::closed)) << o.detail;
    EXPECT_EQ(probe::stage_name(o.stage), probe::stage_name(Stage::tls_handshake)) << o.detail;
    EXPECT_EQ(o.detail, "the device reset the connection");
    EXPECT_GE(o.connect_ms, 0);  // the connect itself had completed
}

// A scan that does not explain reports no outcome.
TEST(outcome, plain_scan_reports_none) {
    OutcomeSink sink;
    probe::Run run(probe::Settings{.port = port, .timeout = 60s});
    probe::Semaphore semaphore(1);
    asio::co_spawn(run.loop(), probe::async_scan("127.0.41.252", semaphore, run.client(), sink),
                   asio::detached);
    run.loop().run();
    EXPECT_EQ(sink.steps, 1);
    EXPECT_TRUE(sink.outcomes.empty());
}

}  // namespace
