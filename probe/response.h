#pragma once

// Reading a device's reply with the probe's bounds. A template over the stream so that the same
// code reads from a TLS stream in a probe and from an in-memory stream under the fuzzer. Engine
// only (Beast).

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/device.h"
#include "probe/record.h"

namespace probe {

// Room for a whole header plus one read's worth of body. Beast 1.81 does not bound chunk
// extensions or trailers by the header limit, so a hostile device could otherwise grow the read
// buffer without end; past this size the read simply fails.
inline std::size_t read_buffer_limit(const Settings& settings) {
    return std::max<std::size_t>(settings.header_limit, 4096) + 16 * 1024;
}

// A read that failed because the device closed without a TLS close_notify, or reset the
// connection, while the parser waited for the close that delimits the body: the body read so far
// is the whole body. True when that completes the message.
template <class Parser>
bool ends_close_delimited_body(const boost::system::error_code& ec, Parser& parser) {
    if (ec != boost::asio::ssl::error::stream_truncated &&
        ec != boost::asio::error::connection_reset) {
        return false;
    }
    if (!parser.is_header_done() || !parser.need_eof() || parser.is_done()) return false;
    boost::system::error_code eof_ec;
    parser.put_eof(eof_ec);
    return !eof_ec && parser.is_done();
}

// What a probe keeps of a device's reply: its body, byte for byte, and the character set that
// its Content-Type names ("" when none is named).
struct Reply {
    std::string body;
    std::string charset;
};

// Reads one HTTP response and returns its body, whatever the status: nothing when the stream
// fails before the message is complete, a bound is passed or the deadline has gone by. A stream
// that ends without a clean close (a reset, or no TLS close_notify) still counts when the message
// was already complete, and also when the body is delimited by the close itself: much firmware
// closes that way, and a body cut short there cannot be told from a whole one by its framing, so
// it is left to the record's parse to refuse one that is truncated. Interim responses (1xx) are
// skipped: the final response is the one read.
//
// The deadline is checked after every read as well: a timer on the stream (the probe's watchdog)
// can lose the race against a device that keeps data always ready, because each read then
// completes before the expired timer's handler runs.
template <class AsyncReadStream>
boost::asio::awaitable<std::optional<Reply>> read_body(
    AsyncReadStream& stream, const Settings& settings,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer(read_buffer_limit(settings));
    // Interim responses and the final one together stay within the header limit.
    std::size_t header_room = settings.header_limit;
    for (;;) {
        http::response_parser<http::string_body> parser;
        parser.header_limit(
            static_cast<std::uint32_t>(std::min<std::size_t>(header_room, UINT32_MAX)));
        parser.body_limit(settings.body_limit);
        std::size_t used = 0;  // bytes of this response taken by the parser
        while (!parser.is_done()) {
            auto [ec, bytes] = co_await http::async_read_some(
                stream, buffer, parser, boost::asio::as_tuple(boost::asio::use_awaitable));
            used += bytes;
            if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
            if (!ec) continue;
            if (!ends_close_delimited_body(ec, parser)) co_return std::nullopt;
        }
        const auto& response = parser.get();
        const unsigned status = response.result_int();
        if (status / 100 == 1 && status != 101) {
            // 100 Continue, 103 Early Hints and their kin: the real response follows.
            if (used >= header_room) co_return std::nullopt;
            header_room -= used;
            continue;
        }
        if (status == 101) co_return std::nullopt;  // a protocol switch carries no record
        Reply reply;
        reply.charset = std::string(charset_of(response[http::field::content_type]));
        reply.body = std::move(parser.release().body());
        co_return reply;
    }
}

}  // namespace probe
