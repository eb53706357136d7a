#pragma once

// Reading a device's reply with the probe's bounds. A template over the stream so that the same
// code reads from a TLS stream in a probe and from an in-memory stream under the fuzzer. Engine
// only (Beast).

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/device.h"
#include "core/outcome.h"
#include "probe/memory.h"
#include "probe/record.h"

namespace probe {

// The most one read of a reply takes from the stream: a TLS record's worth. Each read is a turn
// of the run's loop of its own, and what the parser then does with it is bounded by it, so a
// device that always has data ready delays the other probes' timers by one such step at most.
inline constexpr std::size_t reply_read_size = 16 * 1024;

// The most a reply's unparsed bytes may take: a whole header (interim responses included) plus
// one read. Beast 1.81 does not bound chunk extensions or trailers by the header limit, so a
// hostile device could otherwise grow the buffer without end; past this size the read fails.
inline std::size_t read_buffer_limit(const Settings& settings) {
    return std::max<std::size_t>(settings.header_limit, 4096) + reply_read_size;
}

// What the run's memory budget counts for a parsed header besides its bytes: a field's own
// record in Beast's field list and its allocation, for each line.
inline constexpr std::size_t header_line_cost = 96;

// What a probe keeps of a device's reply: its body, byte for byte, and the character set that
// its Content-Type names ("" when none is named).
struct Reply {
    std::string body;
    std::string charset;
};

// The body as Beast's parser hands it over, into room the read has made for it beforehand (and
// counted): the reader itself never allocates.
struct ReplyBody {
    using value_type = std::string;
    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            const std::size_t size = boost::asio::buffer_size(buffers);
            if (size > body_.capacity() - body_.size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                const boost::asio::const_buffer buffer(*it);
                body_.append(static_cast<const char*>(buffer.data()), buffer.size());
            }
            ec = {};
            return size;
        }
        void finish(boost::system::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

// Why a read returned nothing, and what it saw of the reply: filled only when the caller asks
// (an explaining run), so that a plain read pays nothing for it.
struct ReadReport {
    enum class Failure : std::uint8_t {
        none,
        closed,        // the device closed before the response was whole
        stream,        // the stream failed otherwise (ec: a TLS alert, for one)
        header_limit,  // the header passed Settings::header_limit
        body_limit,    // the body passed Settings::body_limit
        not_http,      // the parser refused the bytes (ec), or a read buffer bound was passed
        switching,     // 101 Switching Protocols
        deadline,      // the deadline passed
        cut_off,       // the TLS budget was spent
        memory,        // no room in the run's memory budget until the deadline
    };
    Failure failure = Failure::none;
    boost::system::error_code ec;
    bool header_done = false;
    unsigned status = 0;
    std::string content_type;  // the first outcome_text_limit bytes
    std::string excerpt;       // not_http: the reply's first bytes (outcome_text_limit at most)
    std::size_t received = 0;  // bytes read
    std::size_t body_bytes = 0;
    std::chrono::steady_clock::time_point first_byte{};  // epoch: none came
    std::chrono::steady_clock::time_point last_byte{};
};

namespace detail {

// The bytes read and not yet taken by the parser, in one block that grows only when the read
// has been granted room for it (std::string would zero what it reserves, and grows as it likes).
class Pending {
  public:
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {data_.get(), size_}; }
    // Room for another read: the capacity grow_to() would give; equal to capacity() if it fits.
    std::size_t next_capacity(std::size_t limit) const {
        if (capacity_ - size_ >= 512) return capacity_;
        return std::min(limit, std::max(size_ + 1024, 2 * capacity_));
    }
    void grow_to(std::size_t capacity) {
        if (capacity <= capacity_) return;
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }
    char* tail() { return data_.get() + size_; }
    void commit(std::size_t bytes) { size_ += bytes; }
    void consume(std::size_t bytes) {
        size_ -= bytes;
        if (size_ > 0) std::memmove(data_.get(), data_.get() + bytes, size_);
    }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// True when the response in data starts with a status line that has no space before its empty
// reason phrase ("HTTP/1.1 200\r\n"), which much firmware sends, widely used clients accept and
// the parser refuses.
inline bool starts_with_bare_status_line(std::string_view data) {
    const auto digit = [&](std::size_t at) { return data[at] >= '0' && data[at] <= '9'; };
    return data.size() >= 14 && data.starts_with("HTTP/") && digit(5) && data[6] == '.' &&
           digit(7) && data[8] == ' ' && digit(9) && digit(10) && digit(11) &&
           data.substr(12, 2) == "\r\n";
}

// A read that failed because the device closed (a TLS close_notify, a close without one, or a
// reset): a body delimited by the close is then whole.
inline bool is_close(const boost::system::error_code& ec) {
    return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated ||
           ec == boost::asio::error::connection_reset;
}

}  // namespace detail

// Reads one HTTP response and returns its body, whatever the status: nothing when the stream
// fails before the message is complete, a bound is passed, the deadline has gone by or *cut_off
// has become true (the probe's TLS budget is spent). A stream that ends without a clean close (a
// reset, or no TLS close_notify) still counts when the message was already complete, and also
// when the body is delimited by the close itself: much firmware closes that way, and a body cut
// short there cannot be told from a whole one by its framing, so it is left to the record's
// parse to refuse one that is truncated. Interim responses (1xx) are skipped: the final response
// is the one read, and all of their headers together stay within the header limit, which is
// exact: a header of header_limit bytes, final CRLF included, is read, one byte more is not.
//
// Memory: with an account, every byte the read holds (the unparsed bytes, the header, the body)
// is granted by the run's budget before it is allocated, waiting for room while the deadline
// lasts. A body is given its whole room once its header is read: its Content-Length, or the body
// limit when the length is unknown (chunked, or delimited by the close), so that a probe waits
// only before its body begins, never half-way through it. The grant is left at what the reply
// holds when the read returns.
//
// The deadline is checked after every read as well: a timer on the stream (the probe's watchdog)
// can lose the race against a device that keeps data always ready, because each read then
// completes before the expired timer's handler runs.
template <class AsyncReadStream>
boost::asio::awaitable<std::optional<Reply>> read_body(
    AsyncReadStream& stream, const Settings& settings,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
    MemoryBudget::Account* account = nullptr, const bool* cut_off = nullptr,
    ReadReport* report = nullptr) {
    namespace http = boost::beast::http;
    // Notes why the read ends with nothing, when the caller asks.
    const auto fail = [report](ReadReport::Failure failure, boost::system::error_code ec = {}) {
        if (report == nullptr) return;
        report->failure = failure;
        report->ec = ec;
    };
    using Failure = ReadReport::Failure;
    const std::size_t pending_limit = read_buffer_limit(settings);
    detail::Pending pending;
    std::size_t header_room = settings.header_limit;  // left for this and the following headers
    std::size_t header_cost = 0;  // what the parsed header of the response under way holds
    std::size_t body_room = 0;

    // Without an account of the run's, a budget without a ceiling of the read's own.
    MemoryBudget unbounded(std::numeric_limits<std::size_t>::max());
    MemoryBudget::Account own(unbounded);
    if (account == nullptr) account = &own;
    // Asks the budget for room to hold `extra` bytes more than the reply holds now.
    const auto room_for = [&](std::size_t extra) {
        return account->grow(header_cost + body_room + pending.capacity() + extra, deadline);
    };
    const auto settle = [&] { account->shrink(header_cost + body_room + pending.capacity()); };

    for (;;) {
        http::response_parser<ReplyBody> parser;
        // The exact limit is checked here; the parser's own is one byte looser, for a status line
        // that gets the space it lacks.
        parser.header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(header_room + 1, std::numeric_limits<std::uint32_t>::max())));
        parser.body_limit(settings.body_limit);
        header_cost = 0;
        body_room = 0;
        std::size_t searched = 0;  // bytes of pending known to hold no header end
        bool closed = false;
        bool interim = false;

        while (!parser.is_done()) {
            // Hand the parser what is there.
            if (pending.size() > 0 && !parser.is_header_done()) {
                const std::string_view text = pending.view();
                const std::size_t end = text.find("\r\n\r\n", searched >= 3 ? searched - 3 : 0);
                if (end == std::string_view::npos) {
                    if (text.size() > header_room) {
                        fail(Failure::header_limit);
                        co_return std::nullopt;
                    }
                    searched = text.size();
                } else {
                    const std::size_t length = end + 4;
                    if (length > header_room) {
                        fail(Failure::header_limit);
                        co_return std::nullopt;
                    }
                    const std::size_t lines = static_cast<std::size_t>(
                        std::count(text.begin(), text.begin() + end, '\n'));
                    const std::size_t cost = length + (lines + 1) * header_line_cost;
                    if (!co_await room_for(cost)) {
                        fail(Failure::memory);
                        co_return std::nullopt;
                    }
                    header_cost = cost;
                    boost::system::error_code ec;
                    if (detail::starts_with_bare_status_line(text)) {
                        // The parser gets the line with the space it lacks, then the rest.
                        char line[15];
                        std::memcpy(line, text.data(), 12);
                        std::memcpy(line + 12, " \r\n", 3);
                        if (parser.put(boost::asio::buffer(line), ec) != sizeof line ||
                            ec != http::error::need_more) {
                            fail(Failure::not_http, ec);
                            co_return std::nullopt;
                        }
                        pending.consume(14);
                        ec = {};
                    }
                    const std::size_t taken =
                        parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
                    if (ec || !parser.is_header_done()) {
                        if (report != nullptr) {
                            report->excerpt = text.substr(0, outcome_text_limit);
                        }
                        fail(Failure::not_http, ec);
                        co_return std::nullopt;
                    }
                    pending.consume(taken);
                    header_room -= length;
                    const unsigned status = parser.get().result_int();
                    if (report != nullptr) {
                        report->header_done = true;
                        report->status = status;
                        report->content_type =
                            std::string(std::string_view(parser.get()[http::field::content_type])
                                            .substr(0, outcome_text_limit));
                    }
                    if (status == 101) {  // a switch carries no record
                        fail(Failure::switching);
                        co_return std::nullopt;
                    }
                    if (status / 100 == 1) {
                        interim = true;  // 100 Continue, 103 Early Hints: the real one follows
                        break;
                    }
                    if (!parser.is_done()) {
                        const auto length_given = parser.content_length();
                        const std::size_t room = length_given
                                                     ? static_cast<std::size_t>(*length_given)
                                                     : settings.body_limit;
                        if (!co_await room_for(room)) {
                            fail(Failure::memory);
                            co_return std::nullopt;
                        }
                        body_room = room;
                        parser.get().body().reserve(room);
                    }
                    continue;
                }
            } else if (pending.size() > 0) {
                boost::system::error_code ec;
                const std::size_t taken =
                    parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
                if (ec == http::error::need_more && taken == 0) {
                    // A chunk header or trailer still incomplete: more must be read.
                } else if (ec) {
                    fail(ec == http::error::body_limit ? Failure::body_limit : Failure::not_http,
                         ec);
                    co_return std::nullopt;
                } else {
                    pending.consume(taken);
                    if (taken > 0) continue;
                }
            }
            if (parser.is_done()) break;
            if (closed) {
                // The device has closed: only a body delimited by the close is whole now.
                if (!parser.is_header_done() || !parser.need_eof()) {
                    fail(Failure::closed);
                    co_return std::nullopt;
                }
                boost::system::error_code ec;
                parser.put_eof(ec);
                if (ec || !parser.is_done()) {
                    fail(Failure::closed, ec);
                    co_return std::nullopt;
                }
                break;
            }

            // Read more: one read, into room granted first.
            const std::size_t capacity = pending.next_capacity(pending_limit);
            if (capacity == pending.size()) {  // past every bound
                fail(Failure::not_http);
                co_return std::nullopt;
            }
            if (capacity > pending.capacity()) {
                // The old block and the new one exist together for a moment.
                if (!co_await room_for(capacity)) {
                    fail(Failure::memory);
                    co_return std::nullopt;
                }
                pending.grow_to(capacity);
                settle();
            }
            const std::size_t want = std::min(pending.capacity() - pending.size(), reply_read_size);
            auto [ec, bytes] =
                co_await stream.async_read_some(boost::asio::buffer(pending.tail(), want),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
            pending.commit(bytes);
            const auto now = std::chrono::steady_clock::now();
            if (report != nullptr && bytes > 0) {
                if (report->received == 0) report->first_byte = now;
                report->last_byte = now;
                report->received += bytes;
            }
            if (now >= deadline) {
                fail(Failure::deadline);
                co_return std::nullopt;
            }
            if (cut_off != nullptr && *cut_off) {
                fail(Failure::cut_off);
                co_return std::nullopt;
            }
            if (ec) {
                if (!detail::is_close(ec)) {
                    fail(Failure::stream, ec);
                    co_return std::nullopt;
                }
                closed = true;
            }
        }
        if (interim) continue;
        Reply reply;
        reply.charset = std::string(charset_of(parser.get()[http::field::content_type]));
        reply.body = std::move(parser.release().body());
        if (report != nullptr) report->body_bytes = reply.body.size();
        header_cost = 0;
        body_room = reply.body.capacity();
        pending = detail::Pending();
        settle();
        co_return reply;
    }
}

}  // namespace probe
