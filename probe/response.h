#pragma once

// Reading a device's reply with the probe's bounds. A template over the stream so that the same
// code reads from a TLS stream in a probe and from an in-memory stream under the fuzzer. Engine
// only (Beast).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "probe/device.h"

namespace probe {

// Room for a whole header plus one read's worth of body. Beast 1.81 does not bound chunk
// extensions or trailers by the header limit, so a hostile device could otherwise grow the read
// buffer without end; past this size the read simply fails.
inline std::size_t read_buffer_limit(const Settings& settings) {
    return std::max<std::size_t>(settings.header_limit, 4096) + 16 * 1024;
}

// Reads one HTTP response and returns its body, whatever the status: nothing when the stream
// fails before the message is complete, a bound is passed or the deadline has gone by. A stream
// that ends without a clean close (a reset, or no TLS close_notify) still counts when the message
// was already complete.
//
// The deadline is checked after every read as well: a stream's own timer (Beast's tcp_stream)
// can lose the race against a device that keeps data always ready, because each read then
// completes before the expired timer's handler runs.
template <class AsyncReadStream>
boost::asio::awaitable<std::optional<std::string>> read_body(
    AsyncReadStream& stream, const Settings& settings,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer(read_buffer_limit(settings));
    http::response_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(settings.header_limit, UINT32_MAX)));
    parser.body_limit(settings.body_limit);
    while (!parser.is_done()) {
        auto [ec, bytes] = co_await http::async_read_some(
            stream, buffer, parser, boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)bytes;
        if (ec || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    }
    co_return std::move(parser.get().body());
}

}  // namespace probe
