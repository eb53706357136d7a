// Arbitrary bytes as what a device sends back, read through an in-memory stream with the
// probe's own read path and bounds, then decoded and mapped: never a crash, a hang or a body
// beyond the limit. The first byte sets how many bytes each read delivers.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/json/src.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "probe/record.h"
#include "probe/response.h"

namespace {

struct CountingSink : probe::Sink {
    void on_row(probe::DeviceRow) override {}
    void on_bad_resp_json() override {}
    void on_progress(std::size_t, std::size_t) override {}
};

boost::asio::awaitable<void> read_and_map(boost::beast::test::stream& stream,
                                          const probe::Settings& settings) {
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
    const std::size_t read_size = data[0] == 0 ? size : data[0];
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

    static boost::asio::io_context io;  // one for the whole run: making one costs descriptors
    io.restart();
    boost::beast::test::stream stream(io);
    stream.read_size(read_size);
    stream.append(reply);
    stream.close_remote();
    boost::asio::co_spawn(io, read_and_map(stream, settings), [](const std::exception_ptr& e) {
        if (e) std::abort();  // the read path reports failures as values, never throws
    });
    io.run();
    return 0;
}
