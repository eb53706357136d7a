#include "devicesim/sim.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "iprule/iprule.h"

namespace devicesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::pair<Kind, std::string_view> kind_names[] = {
    {Kind::device, "device"}, {Kind::reply, "reply"},     {Kind::silent, "silent"},
    {Kind::stall, "stall"},   {Kind::slow, "slow"},       {Kind::endless, "endless"},
    {Kind::reset, "reset"},   {Kind::plain, "plain"},     {Kind::legacy, "legacy"},
};

// ---- certificates, made fresh at every start -------------------------------------------------

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};

void use_self_signed(asio::ssl::context& context, EVP_PKEY* key, const EVP_MD* digest) {
    std::unique_ptr<X509, CertFree> cert(X509_new());
    if (!cert) throw std::runtime_error("cannot make a certificate");
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), (serial[0] & 0x7f) << 16 | serial[1] << 8 |
                                                            serial[2]);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // Issued for a name, never for the address the device is reached at.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Orvenna devicesim"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("orvenna-device.invalid"), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key, digest) == 0) throw std::runtime_error("cannot sign");
    if (SSL_CTX_use_certificate(context.native_handle(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context.native_handle(), key) != 1) {
        throw std::runtime_error("cannot use the certificate");
    }
}

// Today's devices: TLS 1.2 and 1.3, ECDSA P-256, self-signed.
void make_modern(asio::ssl::context& context) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot make a P-256 key");
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    use_self_signed(context, key.get(), EVP_sha256());
}

// Old firmware: TLS 1.0 only, RSA-1024, SHA-1 signature, which needs security level 0.
void make_legacy(asio::ssl::context& context) {
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_RSA_gen(1024));
    if (!key) throw std::runtime_error("cannot make an RSA-1024 key");
    use_self_signed(context, key.get(), EVP_sha1());
}

// ---- what a device says ---------------------------------------------------------------------

std::string reply_body(const Group& group, std::string_view address) {
    if (group.body) return *group.body;
    if (group.record) return "{\"error\":" + *group.record + "}";
    DerivedRecord derived = derived_record(address);
    boost::json::object record;
    record["phoneName"] = group.name.value_or(derived.name);
    record["StationMode"] = group.station_mode.value_or("1");
    record["firmware"] = group.firmware.value_or(derived.firmware);
    record["mac"] = group.mac.value_or(derived.mac);
    boost::json::object reply;
    reply["error"] = std::move(record);
    reply["code"] = 0;
    return boost::json::serialize(reply);
}

std::string_view reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string head(const Group& group, std::string_view framing) {
    std::string text = "HTTP/1.1 " + std::to_string(group.status) + " ";
    text += reason(group.status);
    text += "\r\nServer: devicesim\r\nContent-Type: application/json\r\nConnection: close\r\n";
    if (group.status / 100 == 3) text += "Location: /elsewhere\r\n";
    text += framing;
    text += "\r\n";
    return text;
}

std::string whole_reply(const Group& group, std::string_view address) {
    const std::string body = reply_body(group, address);
    if (group.chunked) {
        // Small chunks, some with an extension, so that a client must really decode them.
        std::string text = head(group, "Transfer-Encoding: chunked\r\n");
        for (std::size_t at = 0; at < body.size(); at += 7) {
            const std::string piece = body.substr(at, 7);
            char size[16];
            std::snprintf(size, sizeof size, "%zx", piece.size());
            text += size;
            if (at % 2 == 0) text += ";piece=" + std::to_string(at);
            text += "\r\n" + piece + "\r\n";
        }
        return text + "0\r\n\r\n";
    }
    if (!group.content_length) return head(group, "") + body;
    return head(group, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// ---- serving --------------------------------------------------------------------------------

struct Device {
    const Group* group;
    std::string address;
};

struct Contexts {
    asio::ssl::context modern{asio::ssl::context::tls_server};
    asio::ssl::context legacy{asio::ssl::context::tls_server};
};

template <class Stream>
asio::awaitable<void> drain(Stream& stream) {
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink),
                                                       asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
    }
}

template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
}

void reset(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<void> serve_plain(tcp::socket socket, const Device& device) {
    // Whatever arrives (a TLS ClientHello, most likely) is taken as a request.
    char request[4096];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(request),
                                                   asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    co_await write_all(socket, whole_reply(*device.group, device.address));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_tls(tcp::socket socket, const Device& device, Contexts& contexts) {
    const Group& group = *device.group;
    beast::ssl_stream<beast::tcp_stream> stream(
        beast::tcp_stream(std::move(socket)),
        group.kind == Kind::legacy ? contexts.legacy : contexts.modern);
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
    // A client that vanishes without closing must not pin a connection forever.
    tcp_layer.expires_after(std::chrono::seconds(60));

    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                          asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) co_return;

    if (group.kind == Kind::silent) {
        tcp_layer.expires_never();
        co_await drain(stream);  // until the client gives up
        co_return;
    }

    beast::flat_buffer buffer(64 * 1024);
    http::request_parser<http::empty_body> request;
    auto [read_ec, n] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (read_ec) co_return;

    switch (group.kind) {
        case Kind::slow: {
            tcp_layer.expires_never();
            const std::string reply = whole_reply(group, device.address);
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (char byte : reply) {
                if (!co_await write_all(stream, std::string_view(&byte, 1))) co_return;
                timer.expires_after(group.interval);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            break;
        }
        case Kind::endless: {
            tcp_layer.expires_never();
            if (!co_await write_all(stream, head(group, "Transfer-Encoding: chunked\r\n"))) {
                co_return;
            }
            const std::string chunk =
                "4000\r\n" + std::string(16 * 1024 - 1, 'W').insert(0, "[") + "\r\n";
            while (co_await write_all(stream, chunk)) {
            }
            co_return;
        }
        case Kind::reset: {
            const std::string body = reply_body(group, device.address);
            std::string text = head(group, "Content-Length: " + std::to_string(body.size()) +
                                               "\r\n");
            text += body.substr(0, body.size() / 2);
            if (co_await write_all(stream, text)) {
                // Let the bytes leave before the reset throws away what is still queued.
                asio::steady_timer timer(co_await asio::this_coro::executor,
                                         std::chrono::milliseconds(20));
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            reset(tcp_layer.socket());
            co_return;
        }
        default:
            if (!co_await write_all(stream, whole_reply(group, device.address))) co_return;
            break;
    }

    if (group.close_notify) {
        tcp_layer.expires_after(std::chrono::seconds(5));
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
    tcp_layer.close();
}

asio::awaitable<void> serve(tcp::socket socket, const Device& device, Contexts& contexts) {
    try {
        switch (device.group->kind) {
            case Kind::stall:
                co_await drain(socket);
                break;
            case Kind::plain:
                co_await serve_plain(std::move(socket), device);
                break;
            default:
                co_await serve_tls(std::move(socket), device, contexts);
                break;
        }
    } catch (const std::exception&) {
        // One connection's trouble never stops the simulator.
    }
}

void ignore_result(const std::exception_ptr&) {}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, const Device& device,
                                  Contexts& contexts) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors, most likely: breathe and try again.
            pause.expires_after(std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        asio::co_spawn(executor, serve(std::move(socket), device, contexts), ignore_result);
    }
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

std::string_view kind_name(Kind kind) {
    for (const auto& [k, name] : kind_names) {
        if (k == kind) return name;
    }
    return "device";
}

std::optional<Kind> parse_kind(std::string_view name) {
    for (const auto& [k, text] : kind_names) {
        if (text == name) return k;
    }
    return std::nullopt;
}

DerivedRecord derived_record(std::string_view address) {
    boost::system::error_code ec;
    const auto bytes = asio::ip::make_address_v4(address, ec).to_bytes();
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3]);
    const std::string tail = std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
    return DerivedRecord{"WB-" + tail, "1." + tail, mac};
}

struct Simulator::Impl {
    Options options;
    std::vector<Device> devices;  // one per address served; never resized once serving
    Contexts contexts;            // outlives the io_context and every connection in it
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    std::thread thread;
    bool started = false;
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

Simulator::~Simulator() { stop(); }

std::string Simulator::start() {
    Impl& impl = *impl_;
    if (impl.started) return "devicesim: already started";

    // Which group serves each address: the last one naming it.
    std::map<std::uint32_t, std::pair<const Group*, std::string>> plan;
    for (const Group& group : impl.options.groups) {
        if (!iprule::ip_check(group.addresses)) {
            return "devicesim: not a valid IP rule expression: " + group.addresses;
        }
        std::vector<std::string> texts;
        iprule::get_ip_list(group.addresses, texts);
        for (std::string& text : texts) {
            boost::system::error_code ec;
            const asio::ip::address_v4 address = asio::ip::make_address_v4(text, ec);
            if (ec) return "devicesim: not an address: " + text;
            if ((address.to_uint() >> 24) != 127) {
                return "devicesim: " + text +
                       " is not a loopback address; devices are served on 127.0.0.0/8 only";
            }
            plan[address.to_uint()] = {&group, std::move(text)};
        }
    }
    if (plan.empty()) return "devicesim: no addresses to serve";

    try {
        make_modern(impl.contexts.modern);
        make_legacy(impl.contexts.legacy);
    } catch (const std::exception& e) {
        return std::string("devicesim: ") + e.what();
    }
    raise_descriptor_limit();

    impl.devices.reserve(plan.size());
    std::vector<tcp::acceptor> acceptors;
    acceptors.reserve(plan.size());
    for (auto& [raw, entry] : plan) {
        const tcp::endpoint endpoint(asio::ip::address_v4(raw), impl.options.port);
        tcp::acceptor acceptor(*impl.io);
        boost::system::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            return "devicesim: cannot listen on " + entry.second + ":" +
                   std::to_string(impl.options.port) + ": " + ec.message();
        }
        acceptors.push_back(std::move(acceptor));
        impl.devices.push_back(Device{entry.first, std::move(entry.second)});
    }
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
        asio::co_spawn(*impl.io, accept_loop(std::move(acceptors[i]), impl.devices[i],
                                            impl.contexts),
                       ignore_result);
    }
    impl.started = true;
    impl.thread = std::thread([&io = *impl.io] { io.run(); });
    return "";
}

void Simulator::stop() {
    Impl& impl = *impl_;
    if (!impl.started) return;
    impl.started = false;
    impl.io->stop();
    if (impl.thread.joinable()) impl.thread.join();
    // Destroys every listener and connection, which refuses and resets their clients.
    impl.io.reset();
}

std::size_t Simulator::devices() const { return impl_->devices.size(); }

std::uint16_t Simulator::port() const { return impl_->options.port; }

}  // namespace devicesim
