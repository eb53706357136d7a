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
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

// True when the response in data starts with a status line that has no space before its empty
// reason phrase ("HTTP/1.1 200\r\n"), which much firmware sends and the parser refuses.
inline bool starts_with_bare_status_line(std::string_view data) {
    const auto digit = [&](std::size_t at) { return data[at] >= '0' && data[at] <= '9'; };
    return data.size() >= 14 && data.starts_with("HTTP/") && digit(5) && data[6] == '.' &&
           digit(7) && data[8] == ' ' && digit(9) && digit(10) && digit(11) &&
           data.substr(12, 2) == "\r\n";
}

// Reads until the buffer holds a whole head (status line, fields and the blank line after them)
// of at most room bytes, and returns its size; nothing when the stream fails first, the head
// would be longer, or the deadline has gone by. The parser's own header limit cannot be the
// bound: it counts only what it has not consumed yet, and it consumes the status line and every
// whole field of an earlier read, so that a head passes it by the length of those.
template <class AsyncReadStream>
boost::asio::awaitable<std::optional<std::size_t>> read_head(
    AsyncReadStream& stream, boost::beast::flat_buffer& buffer, std::size_t room,
    std::chrono::steady_clock::time_point deadline) {
    std::size_t searched = 0;  // bytes of the buffer already searched for the blank line
    for (;;) {
        const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        const std::size_t end = data.find("\r\n\r\n", searched < 3 ? 0 : searched - 3);
        if (end != std::string_view::npos) {
            if (end + 4 > room) co_return std::nullopt;
            co_return end + 4;
        }
        if (data.size() >= room) co_return std::nullopt;
        searched = data.size();
        auto [ec, bytes] =
            co_await stream.async_read_some(buffer.prepare(boost::beast::read_size(buffer, 65536)),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
        buffer.commit(bytes);
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        if (ec) co_return std::nullopt;
    }
}

// Reads one HTTP response and returns its body, whatever the status: nothing when the stream
// fails before the message is complete, a bound is passed or the deadline has gone by. A stream
// that ends without a clean close (a reset, or no TLS close_notify) still counts when the message
// was already complete, and also when the body is delimited by the close itself: much firmware
// closes that way, and a body cut short there cannot be told from a whole one by its framing, so
// it is left to the record's parse to refuse one that is truncated. Interim responses (1xx) are
// skipped: the final response is the one read. The header limit bounds every byte of a head,
// status line to blank line, and the heads of interim responses share it with the final one. A
// status line without the space before an empty reason phrase ("HTTP/1.1 200") is read as one
// with it, as clients commonly do.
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
        const std::optional<std::size_t> head =
            co_await read_head(stream, buffer, header_room, deadline);
        if (!head) co_return std::nullopt;
        http::response_parser<http::string_body> parser;
        parser.body_limit(settings.body_limit);
        // The whole head is in the buffer and within the room: the parser's limit is the head
        // itself, one byte more for a status line that gets the space it lacks.
        const bool bare = starts_with_bare_status_line(
            std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
        parser.header_limit(
            static_cast<std::uint32_t>(std::min<std::size_t>(*head + (bare ? 1 : 0), UINT32_MAX)));
        if (bare) {
            char line[15];
            boost::asio::buffer_copy(boost::asio::buffer(line, 12), buffer.data());
            std::memcpy(line + 12, " \r\n", 3);
            boost::system::error_code ec;
            if (parser.put(boost::asio::buffer(line), ec) != sizeof line ||
                ec != http::error::need_more) {
                co_return std::nullopt;
            }
            buffer.consume(14);
        }
        while (!parser.is_done()) {
            auto [ec, bytes] = co_await http::async_read_some(
                stream, buffer, parser, boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)bytes;
            if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
            if (!ec) continue;
            if (!ends_close_delimited_body(ec, parser)) co_return std::nullopt;
        }
        const auto& response = parser.get();
        const unsigned status = response.result_int();
        if (status / 100 == 1 && status != 101) {
            // 100 Continue, 103 Early Hints and their kin: the real response follows, in what is
            // left of the room.
            header_room -= *head;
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
