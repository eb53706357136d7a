// Arbitrary bytes as what a device sends back, read through an in-memory stream with the
// probe's own read path and bounds, then decoded and mapped: never a crash, a hang or a body
// beyond the limit, however the bytes are split between reads. The first byte sets the splits:
// below 0x80, how many bytes every read delivers (0: the whole reply at once); from 0x80 on, the
// (first & 7) + 1 bytes that follow give the sizes of the reads in turn (0 counts as 1).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/json/src.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/record.h"
#include "probe/response.h"

namespace {

// The test stream, each read cut to the next size of the input's splits.
struct SplitStream {
    boost::beast::test::stream& inner;
    std::vector<std::size_t> sizes;
    std::size_t turn = 0;

    using executor_type = boost::beast::test::stream::executor_type;
    executor_type get_executor() { return inner.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        const std::size_t size = sizes[turn++ % sizes.size()];
        return inner.async_read_some(boost::beast::buffers_prefix(size, buffers),
                                     std::forward<Token>(token));
    }
};

struct CountingSink : probe::Sink {
    void on_row(probe::DeviceRow) override {}
    void on_bad_resp_json() override {}
    void on_progress(std::size_t, std::size_t) override {}
};

boost::asio::awaitable<void> read_and_map(SplitStream& stream, const probe::Settings& settings) {
    std::optional<probe::Reply> reply = co_await probe::read_body(stream, settings);
    if (!reply) co_return;
    if (reply->body.size() > settings.body_limit) std::abort();
    if (auto record = probe::parse_record(reply->body, reply->charset)) {
        CountingSink sink;
        probe::updateIPlist("10.1.2.3", *record, sink);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Small bounds, so that short inputs reach them.
    const probe::Settings settings{.header_limit = 512, .body_limit = 2048};
    std::vector<std::size_t> sizes;
    std::size_t at = 1;
    if (data[0] < 0x80) {
        sizes.push_back(data[0] == 0 ? size : data[0]);
    } else {
        const std::size_t count = (data[0] & 7u) + 1;
        if (size < 1 + count) return 0;
        for (; at <= count; ++at) sizes.push_back(data[at] == 0 ? 1 : data[at]);
    }
    const std::string_view reply(reinterpret_cast<const char*>(data + at), size - at);

    static boost::asio::io_context io;  // one for the whole run: making one costs descriptors
    io.restart();
    boost::beast::test::stream inner(io);
    inner.append(reply);
    inner.close_remote();
    SplitStream stream{inner, std::move(sizes)};
    boost::asio::co_spawn(io, read_and_map(stream, settings), [](const std::exception_ptr& e) {
        if (e) std::abort();  // the read path reports failures as values, never throws
    });
    io.run();
    return 0;
}
