// Hostile peers: whatever a device sends, its probe ends by its deadline, stays within its
// memory bounds, and the probe of a good device beside it still finds that device.

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h, which Asio needs first.
#include <windows.h>
// After windows.h.
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "case_fleet.h"
#include "devicesim/sim.h"
#include "probe/probe.h"
#include "probe/response.h"
#include "recording_sink.h"
#include "tests/support/test_port.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using devicesim::Group;
using devicesim::Kind;

const std::uint16_t port = test_support::test_port();
constexpr const char* good_ip = "127.0.8.250";

// Under AddressSanitizer freed memory stays resident in its quarantine (256 MiB at most), which
// a flood of small records fills (the simulator's as well as the probe's), together with the
// quarantined blocks' shadow and redzones; the bound is the same, above that. The ordinary build
// holds the plain bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr long rss_slack_kib = 320 * 1024;
#else
constexpr long rss_slack_kib = 0;
#endif

long max_rss_kib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

const std::string record_body =
    R"({"error":{"phoneName":"WH","StationMode":"1","firmware":"f","mac":"m"}})";

std::string response(std::string_view head_lines, std::string_view body = record_body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(head_lines) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A response whose head (status line to blank line) is exactly head_size bytes, padded by a
// field of its own.
std::string response_of_head(std::size_t head_size,
                             std::string_view status_line = "HTTP/1.1 200 OK\r\n") {
    const std::string fields =
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(record_body.size()) +
        "\r\nX-Pad: ";
    const std::size_t fixed = status_line.size() + fields.size() + 4;  // the pad's CRLF, the blank
    return std::string(status_line) + fields + std::string(head_size - fixed, 'p') + "\r\n\r\n" +
           record_body;
}

constexpr std::size_t limit = probe::Settings{}.header_limit;

// A chunked response: a head of head_size bytes, the record in one chunk, then the last chunk
// and its trailer (from the CRLF that ends the record's chunk to the blank line) of
// section_size bytes, padded by a trailer field.
std::string chunked_with_trailer(std::size_t head_size, std::size_t section_size) {
    const std::string fields =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "X-Pad: ";
    const std::string head = fields + std::string(head_size - fields.size() - 4, 'p') + "\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", record_body.size());
    const std::string trailer = "\r\n0\r\nX-Trailer: ";
    return head + size + record_body + trailer +
           std::string(section_size - trailer.size() - 4, 't') + "\r\n\r\n";
}

// A trailer of one field whose name (or value) is `bytes` long.
std::string chunked_with_trailer_field(std::size_t bytes, bool name) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", record_body.size());
    const std::string field =
        name ? std::string(bytes, 'n') + ": v" : "X-Trailer: " + std::string(bytes, 'v');
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
           "\r\n" +
           std::string(size) + record_body + "\r\n0\r\n" + field + "\r\n\r\n";
}
const std::string continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";

// A device record compressed with gzip: a client that decoded it would list "WG".
const std::string gzip_record(
    "\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\x03\xAB\x56\x4A\x2D\x2A\xCA\x2F\x52\xB2\xAA\x56\x2A"
    "\xC8\xC8\xCF\x4B\xF5\x4B\xCC\x4D\x55\xB2\x52\x0A\x77\x57\xD2\x51\x0A\x2E\x49\x2C\xC9\xCC"
    "\xCF\xF3\xCD\x4F\x01\x09\x19\x02\x45\xD2\x32\x8B\x72\xCB\x13\x8B\x40\xDC\x34\xA5\xDA\x5A"
    "\x00\x23\x57\x71\x95\x3D\x00\x00\x00",
    75);

struct Case {
    const char* what;
    Group device;        // addresses filled in by the test
    bool found = false;  // the device's own row ("WH", "f", "m") is listed
};

Group kind(Kind k) { return Group{.kind = k}; }
Group sends(std::string bytes) { return Group{.response = std::move(bytes)}; }

TEST(probe_hostile, every_hostile_peer_ends_by_the_deadline_and_costs_nothing_else) {
    const Case cases[] = {
        {"HelloRequest flood (TLS 1.2 renegotiation)", kind(Kind::renegotiate)},
        {"KeyUpdate flood (TLS 1.3)", kind(Kind::key_update)},
        {"session ticket flood (TLS 1.3)", kind(Kind::tickets)},
        {"fatal alert for the ClientHello", kind(Kind::alert_hello)},
        {"fatal alert for the request", kind(Kind::alert_request)},
        {"fatal alert in the middle of the body", kind(Kind::alert_body)},
        {"handshake stalls half-way", kind(Kind::half_handshake)},
        {"one byte per second", Group{.kind = Kind::slow, .interval = 1000ms}},
        {"100 Continue and 103 Early Hints before the response",
         sends("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
               response("")),
         true},
        {"interim responses without end",
         sends(repeated("HTTP/1.1 100 Continue\r\n\r\n", 20000) + response(""))},
        {"redirect elsewhere, no record of its own",
         sends("HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.8.250/\r\n"
               "Content-Length: 0\r\n\r\n")},
        {"conflicting Content-Length", sends(response("Content-Length: 3\r\n"))},
        {"duplicate Content-Length, the same value (one length, as HTTP allows)",
         sends(response("Content-Length: " + std::to_string(record_body.size()) + "\r\n")), true},
        {"gzip body, not decoded", sends(response("Content-Encoding: gzip\r\n", gzip_record))},
        {"100,000 header lines", sends(response(repeated("X-Filler: 0123456789\r\n", 100000)))},
        {"endless header line", sends("HTTP/1.1 200 OK\r\nX: " + std::string(4 << 20, 'x'))},
        // The header limit counts every byte of the head; interim heads share it.
        {"head one byte under the limit", sends(response_of_head(limit - 1)), true},
        {"head of exactly the limit", sends(response_of_head(limit)), true},
        {"head one byte over the limit", sends(response_of_head(limit + 1))},
        {"head of the limit with a long status line",
         sends(response_of_head(limit, "HTTP/1.1 200 " + std::string(40000, 'r') + "\r\n")), true},
        {"head over the limit with a long status line",
         sends(response_of_head(limit + 1, "HTTP/1.1 200 " + std::string(40000, 'r') + "\r\n"))},
        {"interim head and final head of exactly the limit together",
         sends(continue_100 + response_of_head(limit - continue_100.size())), true},
        {"interim head and final head one byte over the limit together",
         sends(continue_100 + response_of_head(limit - continue_100.size() + 1))},
        // A status line without the space before an empty reason phrase.
        {"status line without a reason phrase", sends(response_of_head(200, "HTTP/1.1 200\r\n")),
         true},
        {"HTTP/1.0 status line without a reason phrase",
         sends(response_of_head(200, "HTTP/1.0 404\r\n")), true},
        {"interim and final status lines without a reason phrase",
         sends("HTTP/1.1 100\r\n\r\n" + response_of_head(200, "HTTP/1.1 200\r\n")), true},
        {"status line without a reason phrase, head of exactly the limit",
         sends(response_of_head(limit, "HTTP/1.1 200\r\n")), true},
        {"status line without a reason phrase, head one byte over the limit",
         sends(response_of_head(limit + 1, "HTTP/1.1 200\r\n"))},
        {"status code of two digits without a reason phrase",
         sends(response_of_head(200, "HTTP/1.1 20\r\n"))},
        // The last chunk and its trailer share the header limit with the head; a trailer field
        // too long for Beast's field list (it throws) is the device's fault, never the run's.
        {"head and trailer of exactly the limit together",
         sends(chunked_with_trailer(200, limit - 200)), true},
        {"head and trailer one byte over the limit together",
         sends(chunked_with_trailer(200, limit - 199))},
        {"long head and short trailer of exactly the limit together",
         sends(chunked_with_trailer(limit - 100, 100)), true},
        {"long head and short trailer one byte over the limit together",
         sends(chunked_with_trailer(limit - 100, 101))},
        {"trailer field value of 65,534 bytes", sends(chunked_with_trailer_field(65534, false))},
        {"trailer field name of 65,534 bytes", sends(chunked_with_trailer_field(65534, true))},
        // Replies that can never be a head, the connection then held open: refused at once.
        {"line ends of LF alone, held open",
         Group{.response = "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", .hold = true}},
        {"binary bytes, held open",
         Group{.response = std::string("\x00\x00\x12\x04\x00\x00\x00\x00\x00", 9), .hold = true}},
        // A legal TLS 1.2 peer that writes its handshake flight a byte a record.
        {"handshake flight in records of one byte",
         Group{.kind = Kind::tiny_records, .response = response("")}, true},
        // The post-handshake bounds at their edges: 32 messages pass, 33 do not; 256 records
        // without data pass, 257 do not (tickets spanning many records, under 32 messages).
        {"32 session tickets, then the reply",
         Group{.kind = Kind::tickets, .response = response(""), .count = 32}, true},
        {"33 session tickets, then the reply",
         Group{.kind = Kind::tickets, .response = response(""), .count = 33}},
        {"32 KeyUpdates, then the reply",
         Group{.kind = Kind::key_update, .response = response(""), .count = 32}, true},
        {"33 KeyUpdates, then the reply",
         Group{.kind = Kind::key_update, .response = response(""), .count = 33}},
        {"256 records of tickets, then the reply",
         Group{.kind = Kind::tickets, .response = response(""), .pad = 6000, .count = 256}, true},
        {"257 records of tickets, then the reply",
         Group{.kind = Kind::tickets, .response = response(""), .pad = 6000, .count = 257}},
    };

    devicesim::Options options{.port = port, .groups = {Group{.addresses = good_ip}}};
    test_support::add_case_devices(options, cases, "127.0.8.");
    devicesim::Simulator simulator(options);
    ASSERT_EQ(simulator.start(), "");

    const auto deadline = 1s;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string ip = test_support::case_address("127.0.8.", i);
        const probe::Settings settings{.port = port, .timeout = deadline};

        const long rss_before = max_rss_kib();
        probe_test::RecordingSink sink;
        probe::Run run(settings);
        probe::Semaphore semaphore(2);
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& address : {ip, std::string(good_ip)}) {
            asio::co_spawn(run.loop(), probe::async_scan(address, semaphore, run.client(), sink),
                           [](const std::exception_ptr& e) {
                               if (e) std::rethrow_exception(e);
                           });
        }
        run.loop().run();
        const auto elapsed = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(sink.steps, 2);
        std::vector<probe::DeviceRow> expected;
        if (c.found) expected.push_back({ip, "WH", "f", "m"});
        const auto good = devicesim::derived_record(good_ip);
        expected.push_back({good_ip, good.name, good.firmware, good.mac});
        const auto by_ip = [](const auto& a, const auto& b) { return a.ip < b.ip; };
        std::sort(sink.rows.begin(), sink.rows.end(), by_ip);
        std::sort(expected.begin(), expected.end(), by_ip);
        EXPECT_EQ(sink.rows, expected);
        // The deadline is the probe's own wall clock; the margin is for a loaded machine only
        // (without that clock, a KeyUpdate flood holds a probe for close to a minute).
        EXPECT_LT(elapsed, deadline + 14s);
        EXPECT_LT(max_rss_kib() - rss_before, 64 * 1024 + rss_slack_kib);
    }
}

// Replies at the body cap share the run's memory ceiling: each waits its turn for room and is
// read whole; the grants never add up past the ceiling. Devices that hold their room to the
// deadline (a large body sent a byte at a time) leave those that wait for room beside them
// unread, reported as the run's shortfall, while small replies still pass them. 127.0.13.x.
TEST(probe_memory_ceiling, large_replies_wait_their_turn_and_a_shortfall_is_reported) {
    constexpr std::size_t pad = 200 * 1000;
    devicesim::Options options{
        .port = port,
        .groups = {
            Group{.addresses = "127.0.13.1-12", .pad = pad, .record_bytes = 4096},
            Group{.addresses = "127.0.13.21", .kind = Kind::slow, .interval = 1ms, .pad = pad},
            Group{.addresses = "127.0.13.22-23", .kind = Kind::slow, .interval = 8ms, .pad = pad},
            Group{.addresses = "127.0.13.31-33"},
            // Quick to shake hands, slow to answer.
            Group{.addresses = "127.0.13.51-53", .delay = 800ms, .pad = pad, .record_bytes = 4096},
            // Liars: a body of 1 MiB declared, 100 bytes of it sent, the connection held.
            Group{.addresses = "127.0.13.41-44",
                  .response =
                      "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(100, 'x'),
                  .hold = true}}};
    devicesim::Simulator simulator(options);
    ASSERT_EQ(simulator.start(), "");

    const auto hosts = [](std::initializer_list<std::pair<int, int>> ranges) {
        std::vector<std::string> out;
        for (auto [first, last] : ranges) {
            for (int i = first; i <= last; ++i) out.push_back("127.0.13." + std::to_string(i));
        }
        return out;
    };
    struct Part {
        const char* what;
        std::vector<std::string> addresses;
        std::vector<std::string> later;  // started 200 ms after the others
        std::size_t ceiling;
        std::chrono::milliseconds timeout;
        std::size_t found;
        int unread;
    };
    const Part parts[] = {
        {"twelve bodies of 200 kB under a ceiling of three",
         hosts({{1, 12}}),
         {},
         3 * pad + 64 * 1024,
         10s,
         12,
         0},
        // 22 and 23 start first (so their deadlines come well before 21's) but finish their
        // headers after 21 (8 ms a byte against 1 ms), which then holds the room to its deadline.
        {"room held to the deadline by one of three; small replies pass",
         hosts({{22, 23}, {31, 33}}), hosts({{21, 21}}), pad + 32 * 1024, 2s, 3, 2},
        // Three good devices connect first, then four liars book the whole ceiling before the
        // good replies come; the liars' deadlines come after the good devices' own, so without
        // the take-back those would lose their turn. Once the liars have sent nothing for a
        // second while others wait, they give back what they booked beyond a seventh of it
        // each, and the good devices get their room. The liars end at their own deadline
        // (timed out, they lost no turn for memory).
        {"liars that hold a declared body give their room back", hosts({{51, 53}}),
         hosts({{41, 44}}), 4 * 1024 * 1024 + 64 * 1024, 4s, 3, 0},
    };
    for (const Part& part : parts) {
        SCOPED_TRACE(part.what);
        const probe::Settings settings{.port = port,
                                       .timeout = part.timeout,
                                       .max_in_flight = 12,
                                       .run_memory_limit = part.ceiling};
        probe_test::RecordingSink sink;
        probe::Run run(settings);
        probe::Semaphore semaphore(settings.max_in_flight);
        const auto start = [&](const std::vector<std::string>& addresses) {
            for (const std::string& address : addresses) {
                asio::co_spawn(run.loop(),
                               probe::async_scan(address, semaphore, run.client(), sink),
                               [](const std::exception_ptr& e) {
                                   if (e) std::rethrow_exception(e);
                               });
            }
        };
        start(part.addresses);
        asio::steady_timer pause(run.loop(), 200ms);
        pause.async_wait([&](const boost::system::error_code&) { start(part.later); });
        run.loop().run();
        EXPECT_EQ(sink.steps, static_cast<int>(part.addresses.size() + part.later.size()));
        EXPECT_EQ(sink.rows.size(), part.found);
        EXPECT_EQ(sink.unread, part.unread);
        // Room for one large body more than the ceiling would give: a grant the probe could not
        // have had.
        EXPECT_LE(run.client().memory().peak(), part.ceiling);
        EXPECT_EQ(run.client().memory().held(), 0u);
    }
}

// The same bound however the head arrives: all at once, a few bytes or one byte per read (the
// parser's own limit restarts after what it has consumed, so it would pass a head cut this way).
TEST(probe_hostile, header_limit_holds_whatever_the_reads) {
    const struct {
        std::string response;
        bool read;
    } cases[] = {
        {response_of_head(limit - 1), true},
        {response_of_head(limit), true},
        {response_of_head(limit + 1), false},
        {response_of_head(limit, "HTTP/1.1 200\r\n"), true},
        {response_of_head(limit + 1, "HTTP/1.1 200\r\n"), false},
        {continue_100 + response_of_head(limit - continue_100.size()), true},
        {continue_100 + response_of_head(limit - continue_100.size() + 1), false},
    };
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{4096}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(read_size) + " bytes a read, " +
                         std::to_string(c.response.size()) + " bytes");
            asio::io_context io;
            boost::beast::test::stream stream(io);
            stream.read_size(read_size);
            stream.append(c.response);
            stream.close_remote();
            std::optional<probe::Reply> got;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    got = co_await probe::read_body(stream, probe::Settings{});
                },
                [](const std::exception_ptr& e) {
                    if (e) std::rethrow_exception(e);
                });
            io.run();
            ASSERT_EQ(got.has_value(), c.read);
            if (got) {
                EXPECT_EQ(got->body, record_body);
            }
        }
    }
}

// Reads response through an in-memory stream that delivers read_size bytes a read, then closes.
struct ReadResult {
    std::optional<probe::Reply> reply;
    probe::ReadReport report;
};
ReadResult read_whole(std::string_view response, std::size_t read_size,
                      const probe::Settings& settings = {}) {
    asio::io_context io;
    boost::beast::test::stream stream(io);
    stream.read_size(read_size);
    stream.append(response);
    stream.close_remote();
    ReadResult result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            result.reply = co_await probe::read_body(stream, settings,
                                                     std::chrono::steady_clock::time_point::max(),
                                                     nullptr, nullptr, &result.report);
        },
        [](const std::exception_ptr& e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return result;
}

// Beast throws std::length_error for a field name or value over 65,533 bytes, in the head or in
// a trailer: with a header limit that lets such a field through, the read ends as the device's
// fault, told as such, and never throws.
TEST(probe_hostile, a_field_too_long_for_the_parser_ends_the_read_not_the_run) {
    const probe::Settings settings{.header_limit = 256 * 1024};
    const auto head_field = [](std::size_t bytes) {
        return response("X-Long: " + std::string(bytes, 'v') + "\r\n");
    };
    const auto head_name = [](std::size_t bytes) {
        return response(std::string(bytes, 'n') + ": v\r\n");
    };
    const struct {
        const char* what;
        std::string response;
        bool read;
    } cases[] = {
        {"head field value of 65,533 bytes", head_field(65533), true},
        {"head field value of 65,534 bytes", head_field(65534), false},
        {"head field name of 65,533 bytes", head_name(65533), true},
        {"head field name of 65,534 bytes", head_name(65534), false},
        {"trailer field value of 65,533 bytes", chunked_with_trailer_field(65533, false), true},
        {"trailer field value of 65,534 bytes", chunked_with_trailer_field(65534, false), false},
        {"trailer field name of 65,534 bytes", chunked_with_trailer_field(65534, true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReadResult got = read_whole(c.response, 16 * 1024, settings);
        ASSERT_EQ(got.reply.has_value(), c.read);
        if (got.reply) {
            EXPECT_EQ(got.reply->body, record_body);
        } else {
            EXPECT_EQ(got.report.failure, probe::ReadReport::Failure::not_http);
            ASSERT_NE(got.report.reason, nullptr);
            EXPECT_STREQ(got.report.reason, "a field is longer than 65,533 bytes");
        }
    }
}

// The parser must see again what it did not take, whatever the reads' sizes; Beast asserts on a
// last chunk presented again with four bytes, which reads of one byte make right after a head.
// Every read size gives the same result as one read of everything (the debug build keeps Beast's
// assertions). Among the inputs: what the fuzzer found (fuzz/probe_read/regressions).
TEST(probe_hostile, every_read_size_reads_the_same) {
    const std::string inputs[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: v\r\n\r\n",
        chunked_with_trailer(200, 300),
        "HTTP/1.1 200\r\nTransfer-Encoding: "
        "chunked\r\n\r\n7;x=1\r\n{\"error\r\n5\r\n\":{}}\r\n0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\n" + response(""),
        std::string("HTTP/1.0 500 Ooplllll0lllllllllphoneNamellllllTTP/1.1 404 No\x8a Found\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n0\r\xff\xff\xff}\nTrailer: t~\r\n\rlll"
                    "llllllllllllllllllllllnlllllllllllllii:*null}"),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input.substr(0, 60));
        const ReadResult whole = read_whole(input, input.size());
        for (std::size_t read_size = 1; read_size < input.size(); ++read_size) {
            SCOPED_TRACE(std::to_string(read_size) + " bytes a read");
            const ReadResult got = read_whole(input, read_size);
            ASSERT_EQ(got.reply.has_value(), whole.reply.has_value());
            if (got.reply) {
                EXPECT_EQ(got.reply->body, whole.reply->body);
            }
        }
    }
}

// The last chunk and its trailer count with the head against the header limit, exactly, whether
// they come in one read or a byte a read (a small limit, so that one read holds it all).
TEST(probe_hostile, trailer_shares_the_header_limit_whatever_the_reads) {
    const probe::Settings settings{.header_limit = 400};
    const struct {
        std::size_t head, section;
        bool read;
    } cases[] = {
        {300, 99, true}, {300, 100, true}, {300, 101, false}, {395, 5, true}, {396, 5, false},
    };
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{4096}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(read_size) + " bytes a read, head " +
                         std::to_string(c.head) + ", trailer " + std::to_string(c.section));
            const std::string input =
                c.section == 5 ? chunked_with_trailer(c.head, 20).substr(0, c.head) + "0\r\n\r\n"
                               : chunked_with_trailer(c.head, c.section);
            const ReadResult got = read_whole(input, read_size, settings);
            ASSERT_EQ(got.reply.has_value(), c.read);
            if (!got.reply) {
                EXPECT_EQ(got.report.failure, probe::ReadReport::Failure::header_limit);
            }
        }
    }
}

// A stream that notes the most one read asked for.
struct MeasuredStream {
    boost::beast::test::stream& inner;
    std::size_t most = 0;
    auto get_executor() { return inner.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        most = std::max(most, asio::buffer_size(buffers));
        return inner.async_read_some(buffers, std::forward<Token>(token));
    }
};

// One read takes at most a TLS record's worth, however much is ready: each read is one turn of
// the run's loop, and the others' timers wait for it.
TEST(probe_hostile, one_read_takes_at_most_16_kib) {
    asio::io_context io;
    boost::beast::test::stream inner(io);
    const std::string body = R"({"error":{"phoneName":"WH","StationMode":"1","firmware":"f",)"
                             R"("pad":")" +
                             std::string(200000, 'p') + R"("}})";
    // A long head, so that the unparsed bytes' block grows well past 16 KiB.
    inner.append(response("X-Pad: " + std::string(60000, 'p') + "\r\n", body));
    inner.close_remote();
    MeasuredStream stream{inner};
    std::optional<probe::Reply> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await probe::read_body(stream, {}); },
        [](const std::exception_ptr& e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, body);
    EXPECT_EQ(stream.most, probe::reply_read_size);
}

}  // namespace
