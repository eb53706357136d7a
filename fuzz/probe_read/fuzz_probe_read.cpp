// Arbitrary bytes as what a device sends back, read with the probe's own read path, bounds,
// memory budget, deadline and TLS cut-off, then decoded and mapped: never a crash, a hang, a
// body beyond the limit or a grant beyond the budget's rule, however the bytes are split between
// reads and however the stream ends. Two replies are read at once from the same bytes (split
// differently) under one budget, so that they wait for each other's room.
//
// The first byte sets the splits: below 0x80, how many bytes every read delivers (0: the whole
// reply at once); from 0x80 on, the (first & 7) + 1 bytes that follow give the sizes of the reads
// in turn (0 counts as 1). The next byte sets the rest: bits 0-1 how the stream ends after the
// bytes (a clean end, a reset, a TLS stream cut short, a stream error), bit 2 the larger bounds
// (a header of 4 KiB and a body of 64 KiB, past a read's worth), bits 3-4 the run's ceiling
// (an eighth of one reply's worth to all of it), bit 5 whether the TLS budget is spent at the third
// read, bit 6 an explaining read.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/json/src.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/record.h"
#include "probe/response.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A device's side of the stream: the input's bytes, each read cut to the next size of the
// input's splits, then the ending chosen.
class DeviceStream {
  public:
    using executor_type = boost::asio::io_context::executor_type;
    DeviceStream(boost::asio::io_context& io, std::string_view bytes,
                 std::vector<std::size_t> sizes, boost::system::error_code end, bool* cut_off)
        : executor_(io.get_executor()),
          bytes_(bytes),
          sizes_(std::move(sizes)),
          end_(end),
          cut_off_(cut_off) {}
    executor_type get_executor() { return executor_; }
    std::size_t delivered() const { return at_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (at_ == bytes_.size()) {
                    ec = end_;
                } else {
                    const boost::asio::mutable_buffer buffer =
                        *boost::asio::buffer_sequence_begin(into);
                    n = std::min(
                        {buffer.size(), sizes_[turn_++ % sizes_.size()], bytes_.size() - at_});
                    std::memcpy(buffer.data(), bytes_.data() + at_, n);
                    at_ += n;
                    if (cut_off_ != nullptr && turn_ == 3) *cut_off_ = true;
                }
                auto executor = boost::asio::get_associated_executor(handler, executor_);
                boost::asio::post(executor,
                                  boost::beast::bind_front_handler(std::move(handler), ec, n));
            },
            token, buffers);
    }

  private:
    executor_type executor_;
    std::string_view bytes_;
    std::vector<std::size_t> sizes_;
    std::size_t turn_ = 0;
    std::size_t at_ = 0;
    boost::system::error_code end_;
    bool* cut_off_;
};

struct CheckingSink : probe::Sink {
    int rows = 0;
    void on_row(probe::DeviceRow row) override {
        check(row.ip == "10.1.2.3" && !row.product.empty() && row.product[0] == 'W');
        ++rows;
    }
    void on_bad_resp_json() override {}
    void on_progress(std::size_t, std::size_t) override { std::abort(); }
};

boost::asio::awaitable<void> read_and_map(DeviceStream& stream, const probe::Settings& settings,
                                          probe::MemoryBudget& budget, const bool* cut_off,
                                          bool explain) {
    probe::MemoryBudget::Account account(budget);
    probe::ReadReport report;
    // Short: a wait for room that the other reply ends is over at once, one it does not end
    // costs this much.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    std::optional<probe::Reply> reply = co_await probe::read_body(
        stream, settings, deadline, &account, cut_off, explain ? &report : nullptr);
    // The budget holds what the reply holds, never more than the body and its room.
    if (reply) check(account.granted() >= reply->body.capacity() || reply->body.size() <= 15);
    if (explain) {
        check(report.received == stream.delivered());
        check(report.excerpt.size() <= probe::outcome_text_limit);
        check(report.content_type.size() <= probe::outcome_text_limit);
        check(!report.header_done || report.status / 100 != 1 || report.status == 101);
        if (reply) {
            check(report.failure == probe::ReadReport::Failure::none);
            check(report.body_bytes == reply->body.size());
        } else {
            check(report.failure != probe::ReadReport::Failure::none);
        }
    }
    if (!reply) co_return;
    check(reply->body.size() <= settings.body_limit);
    if (auto record = probe::parse_record(reply->body, reply->charset)) {
        CheckingSink sink;
        probe::updateIPlist("10.1.2.3", *record, sink);
        check(sink.rows <= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::vector<std::size_t> sizes;
    std::size_t at = 1;
    if (data[0] < 0x80) {
        sizes.push_back(data[0] == 0 ? size : data[0]);
    } else {
        const std::size_t count = (data[0] & 7u) + 1;
        if (size < 2 + count) return 0;
        for (; at <= count; ++at) sizes.push_back(data[at] == 0 ? 1 : data[at]);
    }
    const std::uint8_t mode = data[at++];
    const std::string_view reply(reinterpret_cast<const char*>(data + at), size - at);

    namespace error = boost::asio::error;
    const boost::system::error_code endings[] = {error::eof, error::connection_reset,
                                                 boost::asio::ssl::error::stream_truncated,
                                                 error::operation_aborted};
    const boost::system::error_code end = endings[mode & 3];
    // Small bounds, so that short inputs reach them; the larger ones past a read's worth.
    const probe::Settings settings =
        (mode & 4) != 0 ? probe::Settings{.header_limit = 4096, .body_limit = 65536}
                        : probe::Settings{.header_limit = 512, .body_limit = 2048};
    // An eighth of what one reply may hold to all of it: the two replies wait for each other's
    // room, and under the smaller ceilings a reply may wait for more than the other can leave it
    // (the run's own ceiling is many times one reply's).
    const std::size_t ceiling = probe::most_one_reply_holds(settings) >> (3 - ((mode >> 3) & 3));
    bool cut_off = false;
    const bool explain = (mode & 0x40) != 0;

    static boost::asio::io_context io;  // one for the whole run: making one costs descriptors
    io.restart();
    probe::MemoryBudget budget(ceiling, probe::most_one_reply_holds(settings));
    std::vector<std::size_t> other_sizes(sizes.rbegin(), sizes.rend());
    DeviceStream first(io, reply, std::move(sizes), end, (mode & 0x20) != 0 ? &cut_off : nullptr);
    DeviceStream second(io, reply, std::move(other_sizes), end, nullptr);
    for (DeviceStream* stream : {&first, &second}) {
        boost::asio::co_spawn(io, read_and_map(*stream, settings, budget, &cut_off, explain),
                              [](const std::exception_ptr& e) {
                                  if (e) std::abort();  // failures are values, never throws
                              });
    }
    io.run();
    check(budget.held() == 0);
    // The ceiling is passed only by a probe that holds all the run holds (its own caps).
    check(budget.peak() <= std::max(ceiling, probe::most_one_reply_holds(settings)));
    return 0;
}
