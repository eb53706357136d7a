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
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/device.h"
#include "core/outcome.h"
#include "probe/head_check.h"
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
        not_http,  // the bytes are no HTTP response (reason, ec), or a read buffer bound was passed
        switching,  // 101 Switching Protocols
        deadline,   // the deadline passed
        cut_off,    // the TLS budget was spent
        memory,     // no room in the run's memory budget until the deadline
    };
    Failure failure = Failure::none;
    boost::system::error_code ec;
    bool header_done = false;
    unsigned status = 0;
    std::string content_type;      // the first outcome_text_limit bytes
    std::string excerpt;           // not_http: the reply's first bytes (outcome_text_limit at most)
    const char* reason = nullptr;  // not_http: what is wrong with the bytes, when the read knows
    std::size_t received = 0;      // bytes read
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

namespace detail {

// Beast's field list keeps each name and value length in 16 bits: it throws std::length_error for
// a field name or value over this many bytes, which only a device decides.
inline constexpr std::size_t beast_field_limit = 65533;

// The fewest bytes a chunk's line may be handed to the parser again with. Beast 1.81 asserts
// (basic_parser::parse_chunk_header) that a last chunk it has seen once comes back with at least
// five bytes, though a last chunk right after the header ("0\r\n" and one byte of what follows)
// can be four: a split its own reads may make too. Holding such a line back until one byte more
// has come keeps every split within the parser's contract; in a release build (no assertion)
// the parse is the same either way.
inline constexpr std::size_t chunk_line_replay = 5;

// One read of a reply (see read_body), step by step: the response under way, the bytes it holds
// and what it has been granted for them.
template <class AsyncReadStream>
class ReplyReader {
  public:
    using Failure = ReadReport::Failure;

    ReplyReader(AsyncReadStream& stream, const Settings& settings,
                std::chrono::steady_clock::time_point deadline, MemoryBudget::Account* account,
                const bool* cut_off, ReadReport* report)
        : stream_(stream),
          settings_(settings),
          deadline_(deadline),
          account_(account != nullptr ? *account : own_),
          cut_off_(cut_off),
          report_(report),
          pending_limit_(read_buffer_limit(settings)),
          header_room_(settings.header_limit) {}

    boost::asio::awaitable<std::optional<Reply>> read() {
        for (;;) {
            parser_.emplace();
            // The exact limit is checked here; the parser's own is one byte looser, for a status
            // line that gets the space it lacks.
            parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
                header_room_ + 1, std::numeric_limits<std::uint32_t>::max())));
            parser_->body_limit(settings_.body_limit);
            head_ = HeadCheck();
            header_cost_ = 0;
            body_room_ = 0;
            stalled_ = false;
            Step step = Step::go_on;
            while (step == Step::go_on) {
                if (!parser_->is_header_done()) {
                    step = co_await take_head();
                } else if (!parser_->is_done()) {
                    step = co_await take_body();
                } else {
                    step = Step::done;
                }
                if (step == Step::read) step = closed_ ? end_at_close() : co_await read_more();
            }
            if (step == Step::interim) continue;
            if (step == Step::failed) co_return std::nullopt;
            co_return finish();
        }
    }

  private:
    using Parser = boost::beast::http::response_parser<ReplyBody>;
    // What the read does next: go on with what is there, read more, begin the next response
    // (after an interim one), or end.
    enum class Step : std::uint8_t { go_on, read, interim, failed, done };

    Step fail(Failure failure, boost::system::error_code ec = {}, const char* reason = nullptr) {
        if (report_ != nullptr) {
            report_->failure = failure;
            report_->ec = ec;
            report_->reason = reason;
        }
        return Step::failed;
    }

    // Asks the budget for room to hold `extra` bytes more than the reply holds now.
    boost::asio::awaitable<bool> room_for(std::size_t extra) {
        return account_.grow(header_cost_ + body_room_ + pending_.capacity() + extra, deadline_);
    }
    void settle() { account_.shrink(header_cost_ + body_room_ + pending_.capacity()); }

    // Hands bytes to the parser; a field too long for Beast's list is the device's fault, told
    // as such, never an exception out of the read.
    std::size_t put(const char* data, std::size_t size, boost::system::error_code& ec) {
        try {
            return parser_->put(boost::asio::buffer(data, size), ec);
        } catch (const std::length_error&) {
            ec = boost::beast::http::error::header_limit;
            field_too_long_ = true;
            return 0;
        }
    }

    // The head, once its bytes are all there and granted; refused as soon as its bytes show
    // that it can never be one.
    boost::asio::awaitable<Step> take_head() {
        namespace http = boost::beast::http;
        if (pending_.size() == 0) co_return Step::read;
        const std::string_view text = pending_.view();
        if (const char* flaw = head_.check(text)) {
            if (report_ != nullptr) report_->excerpt = text.substr(0, outcome_text_limit);
            co_return fail(Failure::not_http, {}, flaw);
        }
        if (!head_.done()) {
            co_return text.size() > header_room_ ? fail(Failure::header_limit) : Step::read;
        }
        const std::size_t length = head_.size();
        if (length > header_room_) co_return fail(Failure::header_limit);
        const std::size_t cost = length + (head_.lines() + 1) * header_line_cost;
        if (!co_await room_for(cost)) co_return fail(Failure::memory);
        header_cost_ = cost;
        boost::system::error_code ec;
        if (starts_with_bare_status_line(text)) {
            // The parser gets the line with the space it lacks, then the rest.
            char line[15];
            std::memcpy(line, text.data(), 12);
            std::memcpy(line + 12, " \r\n", 3);
            if (put(line, sizeof line, ec) != sizeof line || ec != http::error::need_more) {
                co_return not_http(text, ec);
            }
            pending_.consume(14);
            ec = {};
        }
        const std::size_t taken = put(pending_.data(), pending_.size(), ec);
        if (ec || !parser_->is_header_done()) co_return not_http(text, ec);
        pending_.consume(taken);
        header_room_ -= length;
        const unsigned status = parser_->get().result_int();
        if (report_ != nullptr) {
            report_->header_done = true;
            report_->status = status;
            report_->content_type =
                std::string(std::string_view(parser_->get()[http::field::content_type])
                                .substr(0, outcome_text_limit));
        }
        if (status == 101) co_return fail(Failure::switching);  // a switch carries no record
        // 100 Continue, 103 Early Hints: the real one follows.
        if (status / 100 == 1) co_return Step::interim;
        if (!parser_->is_done()) {
            const auto length_given = parser_->content_length();
            const std::size_t room =
                length_given ? static_cast<std::size_t>(*length_given) : settings_.body_limit;
            if (!co_await room_for(room)) co_return fail(Failure::memory);
            body_room_ = room;
            // Allocated in two steps, the second once more bytes come than one read brings: a
            // device that declares much and sends little holds little (and what its grant holds
            // beyond a fair share is taken back if it then idles while others wait).
            std::string& body = parser_->get().body();
            body.reserve(std::min(room, std::max(pending_.size(), reply_read_size)));
            account_.use(std::chrono::steady_clock::now());
            account_.set_spare(room - std::min(room, body.capacity()));
        }
        co_return Step::go_on;
    }

    Step not_http(std::string_view text, boost::system::error_code ec) {
        if (report_ != nullptr) report_->excerpt = text.substr(0, outcome_text_limit);
        return field_too_long_ ? fail(Failure::not_http, ec, field_too_long_reason)
                               : fail(Failure::not_http, ec);
    }

    // Body bytes, chunk lines and the trailer. A chunk's line or the trailer that is not yet
    // whole may hold no more than the heads left of the header limit, and the last chunk with
    // its trailer (from the CRLF that ends the data before it) must fit in it: a trailer field of
    // 64 KiB passes neither that limit nor Beast's list.
    boost::asio::awaitable<Step> take_body() {
        namespace http = boost::beast::http;
        if (pending_.size() == 0) co_return Step::read;
        std::size_t offer = pending_.size();
        if (stalled_) {
            // The line under way, presented again: no more of it than the room left.
            offer = std::min(offer, header_room_);
            if (offer < chunk_line_replay) {
                // Too little room left for even a last chunk, or too few bytes yet.
                co_return pending_.size() >= chunk_line_replay ? fail(Failure::header_limit)
                                                               : Step::read;
            }
        }
        std::string& body = parser_->get().body();
        if (body.capacity() - body.size() < offer && body.capacity() < body_room_) {
            // The second step: the room granted at the head, asked for again in case an idle
            // spell gave part of it back (see MemoryBudget).
            if (!co_await room_for(0)) co_return fail(Failure::memory);
            body.reserve(body_room_);
            account_.set_spare(0);
        }
        boost::system::error_code ec;
        const std::size_t taken = put(pending_.data(), offer, ec);
        if (ec == http::error::need_more && taken == 0) {
            // The parser saw no end of the line or trailer in what it was given.
            stalled_ = true;
            co_return offer >= header_room_ ? fail(Failure::header_limit) : Step::read;
        }
        if (ec) {
            if (field_too_long_) co_return fail(Failure::not_http, ec, field_too_long_reason);
            co_return fail(ec == http::error::body_limit ? Failure::body_limit : Failure::not_http,
                           ec);
        }
        // Not eager, the parser takes one piece at a time: the last was the last chunk.
        if (parser_->is_done() && parser_->chunked() && taken > header_room_) {
            co_return fail(Failure::header_limit);
        }
        stalled_ = false;
        pending_.consume(taken);
        co_return Step::go_on;
    }

    // The device has closed: only a body delimited by the close is whole now.
    Step end_at_close() {
        if (!parser_->is_header_done() || !parser_->need_eof()) return fail(Failure::closed);
        boost::system::error_code ec;
        parser_->put_eof(ec);
        if (ec || !parser_->is_done()) return fail(Failure::closed, ec);
        return Step::done;
    }

    // One read, into room granted first.
    boost::asio::awaitable<Step> read_more() {
        const std::size_t capacity = pending_.next_capacity(pending_limit_);
        if (capacity == pending_.size()) co_return fail(Failure::not_http);  // past every bound
        if (capacity > pending_.capacity()) {
            // The old block and the new one exist together for a moment.
            if (!co_await room_for(capacity)) co_return fail(Failure::memory);
            pending_.grow_to(capacity);
            settle();
        }
        const std::size_t want = std::min(pending_.capacity() - pending_.size(), reply_read_size);
        auto [ec, bytes] =
            co_await stream_.async_read_some(boost::asio::buffer(pending_.tail(), want),
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
        pending_.commit(bytes);
        const auto now = std::chrono::steady_clock::now();
        if (report_ != nullptr && bytes > 0) {
            if (report_->received == 0) report_->first_byte = now;
            report_->last_byte = now;
            report_->received += bytes;
        }
        if (bytes > 0) account_.use(now);
        if (now >= deadline_) co_return fail(Failure::deadline);
        if (cut_off_ != nullptr && *cut_off_) co_return fail(Failure::cut_off);
        if (ec) {
            if (!is_close(ec)) co_return fail(Failure::stream, ec);
            closed_ = true;
        }
        co_return Step::go_on;
    }

    Reply finish() {
        namespace http = boost::beast::http;
        Reply reply;
        reply.charset = std::string(charset_of(parser_->get()[http::field::content_type]));
        reply.body = std::move(parser_->release().body());
        if (report_ != nullptr) report_->body_bytes = reply.body.size();
        header_cost_ = 0;
        body_room_ = reply.body.capacity();
        pending_ = Pending();
        account_.set_spare(0);
        settle();
        return reply;
    }

    static constexpr const char* field_too_long_reason = "a field is longer than 65,533 bytes";

    AsyncReadStream& stream_;
    const Settings& settings_;
    const std::chrono::steady_clock::time_point deadline_;
    // Without an account of the run's, a budget without a ceiling of the read's own.
    MemoryBudget unbounded_{std::numeric_limits<std::size_t>::max()};
    MemoryBudget::Account own_{unbounded_};
    MemoryBudget::Account& account_;
    const bool* cut_off_;
    ReadReport* report_;
    const std::size_t pending_limit_;

    Pending pending_;
    std::optional<Parser> parser_;
    HeadCheck head_;
    std::size_t header_room_;      // left for this and the following heads, chunk lines, trailer
    std::size_t header_cost_ = 0;  // what the parsed head of the response under way holds
    std::size_t body_room_ = 0;
    bool stalled_ = false;  // the parser could not take the bytes there: more must come
    bool closed_ = false;
    bool field_too_long_ = false;
};

}  // namespace detail

// Reads one HTTP response and returns its body, whatever the status: nothing when the stream
// fails before the message is complete, a bound is passed, the deadline has gone by or *cut_off
// has become true (the probe's TLS budget is spent). A stream that ends without a clean close (a
// reset, or no TLS close_notify) still counts when the message was already complete, and also
// when the body is delimited by the close itself: much firmware closes that way, and a body cut
// short there cannot be told from a whole one by its framing, so it is left to the record's
// parse to refuse one that is truncated. Interim responses (1xx) are skipped: the final response
// is the one read, and all of their headers together stay within the header limit, which is
// exact: a header of header_limit bytes, final CRLF included, is read, one byte more is not. A
// chunked body's lines and its trailer share what the heads leave of that limit: the bytes from
// the CRLF that ends a chunk's data (or from the last chunk's line, right after the head) to the
// trailer's blank line count with the heads, and past the limit the read fails. A head that can
// never be one (see detail::HeadCheck) fails at its first wrong byte. Whatever the device sends,
// the read ends as a value: nothing a device's bytes cause leaves it as an exception.
//
// Memory: with an account, every byte the read holds (the unparsed bytes, the header, the body)
// is granted by the run's budget before it is allocated, waiting for room while the deadline
// lasts. A body is granted its whole room once its header is read: its Content-Length, or the
// body limit when the length is unknown (chunked, or delimited by the close), so that a probe
// waits only before its body begins, never half-way through it; the room is allocated as the
// bytes come (see take_head), and what a grant idle while others wait holds beyond a fair share
// is taken back (see MemoryBudget): the read then asks for it again before its body grows. The
// grant is left at what the reply holds when the read returns.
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
    detail::ReplyReader<AsyncReadStream> reader(stream, settings, deadline, account, cut_off,
                                                report);
    co_return co_await reader.read();
}

}  // namespace probe
