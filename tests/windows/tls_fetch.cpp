// windows-tls-fetch: asks one device for its record over HTTPS and prints it, the way the
// engine's probe does (Asio coroutines on a worker thread, Beast over OpenSSL, certificates not
// verified, Boost.JSON; its arguments read with CLI11). It proves the Windows toolchain: built with
// cmake/mingw-w64.cmake, run under Wine against devicesim on loopback (tls-fetch-test).
//
//   windows-tls-fetch ADDRESS PORT
//
// Prints "phoneName=... StationMode=... firmware=... mac=..." and exits 0, or says why not on
// standard error and exits 1.
#include <openssl/opensslv.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/json/src.hpp>  // Boost.JSON header-only: compiled into this program once
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

struct Outcome {
    std::string record;
    std::string error;
};

asio::awaitable<void> fetch(asio::ssl::context& tls, tcp::endpoint device, Outcome& out) {
    auto executor = co_await asio::this_coro::executor;
    asio::ssl::stream<tcp::socket> stream(executor, tls);
    co_await stream.next_layer().async_connect(device, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);

    http::request<http::empty_body> request(http::verb::get, "/api/common/info", 11);
    request.set(http::field::host, device.address().to_string());
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, asio::use_awaitable);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    const auto& response = parser.get();
    if (response.result() != http::status::ok) {
        out.error = "status " + std::to_string(response.result_int());
        co_return;
    }
    const boost::json::value body = boost::json::parse(response.body());
    const boost::json::object& record = body.at("error").as_object();
    for (const char* key : {"phoneName", "StationMode", "firmware", "mac"}) {
        if (!out.record.empty()) out.record += ' ';
        out.record += key;
        out.record += '=';
        out.record += record.at(key).as_string().c_str();
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Asks one device for its record over HTTPS and prints it."};
    std::string address;
    unsigned short port = 0;
    app.add_option("address", address, "the device's IPv4 address")->required();
    app.add_option("port", port, "its HTTPS port")->required();
    CLI11_PARSE(app, argc, argv);

    Outcome out;
    try {
        const tcp::endpoint device(asio::ip::make_address_v4(address), port);
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_verify_mode(asio::ssl::verify_none);

        asio::io_context io;
        asio::steady_timer deadline(io, std::chrono::seconds(60));
        deadline.async_wait([&](boost::system::error_code ec) {
            if (!ec) {
                out.error = "no answer in 60 s";
                io.stop();
            }
        });
        asio::co_spawn(io, fetch(tls, device, out), [&](std::exception_ptr failure) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    out.error = e.what();
                }
            }
            deadline.cancel();
        });
        // One worker thread, as the engine's.
        std::thread worker([&io] { io.run(); });
        worker.join();
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    if (!out.error.empty()) {
        std::fprintf(stderr, "windows-tls-fetch: %s\n", out.error.c_str());
        return 1;
    }
    std::printf("%s\n", out.record.c_str());
    std::fprintf(stderr, "windows-tls-fetch: %s\n", OPENSSL_VERSION_TEXT);
    return 0;
}
