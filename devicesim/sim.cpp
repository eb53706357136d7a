#include "devicesim/sim.h"

#include <fcntl.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// ---- certificates, made fresh at every start -------------------------------------------------

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key p256_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("cannot make a P-256 key");
    return key;
}
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};

void use_self_signed(asio::ssl::context& context, EVP_PKEY* key, const EVP_MD* digest) {
    std::unique_ptr<X509, CertFree> cert(X509_new());
    if (!cert) throw std::runtime_error("cannot make a certificate");
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                     (serial[0] & 0x7f) << 16 | serial[1] << 8 | serial[2]);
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

// A device's context: TLS versions min to max (0: the newest), the TLS 1.2 and older suites
// given (nullptr: OpenSSL's default), neither session tickets nor a session cache, so that every
// connection makes a whole handshake.
SSL_CTX* device_context(asio::ssl::context& context, int min, int max, const char* ciphers) {
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, min);
    SSL_CTX_set_max_proto_version(ctx, max);
    if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx, ciphers);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

// Today's devices: TLS 1.2 and 1.3, ECDSA P-256, self-signed.
void make_modern(asio::ssl::context& context) {
    device_context(context, TLS1_2_VERSION, 0, nullptr);
    use_self_signed(context, p256_key().get(), EVP_sha256());
}

// Hostile peers: TLS 1.2 only (renegotiation exists up to 1.2), and TLS 1.3 only with session
// tickets allowed.
// The extra bytes the next session ticket made on this thread carries (each hostile connection
// has a thread of its own), so that one ticket can be made to span many records.
thread_local std::size_t ticket_padding = 0;

int pad_ticket(SSL* ssl, void*) {
    const std::string padding(ticket_padding, 'T');
    return SSL_SESSION_set1_ticket_appdata(SSL_get0_session(ssl), padding.data(), padding.size());
}

SSL_TICKET_RETURN ignore_ticket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS,
                                void*) {
    return SSL_TICKET_RETURN_IGNORE;
}

void make_hostile(asio::ssl::context& tls12, asio::ssl::context& tls13) {
    const Key key = p256_key();
    SSL_CTX_set_min_proto_version(tls12.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls12.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_min_proto_version(tls13.native_handle(), TLS1_3_VERSION);
    SSL_CTX_set_session_ticket_cb(tls13.native_handle(), pad_ticket, ignore_ticket, nullptr);
    for (asio::ssl::context* context : {&tls12, &tls13}) {
        use_self_signed(*context, key.get(), EVP_sha256());
    }
}

// Old firmware: TLS 1.0 only, RSA-1024, SHA-1 signature, which needs security level 0.
void make_legacy(asio::ssl::context& context) {
    SSL_CTX_set_security_level(context.native_handle(), 0);
    device_context(context, TLS1_VERSION, TLS1_VERSION, "DEFAULT:@SECLEVEL=0");
    const Key key(EVP_RSA_gen(1024));
    if (!key) throw std::runtime_error("cannot make an RSA-1024 key");
    use_self_signed(context, key.get(), EVP_sha1());
}

// Old firmware with a DSA certificate: TLS 1.2 (TLS 1.3 has no DSA signatures), DHE-DSS suites
// only, which a client's default cipher list no longer offers.
void make_dsa(asio::ssl::context& context) {
    SSL_CTX_set_dh_auto(device_context(context, TLS1_2_VERSION, TLS1_2_VERSION, "aDSS"), 1);
    struct ContextFree {
        void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
    };
    std::unique_ptr<EVP_PKEY_CTX, ContextFree> param_ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!param_ctx || EVP_PKEY_paramgen_init(param_ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(param_ctx.get(), 2048) != 1 ||
        EVP_PKEY_paramgen(param_ctx.get(), &raw) != 1) {
        throw std::runtime_error("cannot make DSA parameters");
    }
    const Key params(raw);
    raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, ContextFree> key_ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
    if (!key_ctx || EVP_PKEY_keygen_init(key_ctx.get()) != 1 ||
        EVP_PKEY_keygen(key_ctx.get(), &raw) != 1) {
        throw std::runtime_error("cannot make a DSA key");
    }
    const Key key(raw);
    use_self_signed(context, key.get(), EVP_sha256());
}

// Firmware whose TLS library offers Camellia and nothing else: TLS 1.2, ECDSA P-256.
void make_camellia(asio::ssl::context& context) {
    device_context(context, TLS1_2_VERSION, TLS1_2_VERSION, "CAMELLIA");
    use_self_signed(context, p256_key().get(), EVP_sha256());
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
    if (group.pad > 0) record["pad"] = std::string(group.pad, 'p');
    boost::json::object reply;
    reply["error"] = std::move(record);
    reply["code"] = 0;
    return boost::json::serialize(reply);
}

std::string_view reason(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string head(const Group& group, std::string_view framing) {
    std::string text = "HTTP/1.1 " + std::to_string(group.status) + " ";
    text += reason(group.status);
    text += "\r\nServer: devicesim\r\nContent-Type: ";
    text += group.content_type.value_or("application/json");
    text += "\r\nConnection: close\r\n";
    if (group.status / 100 == 3) text += "Location: /elsewhere\r\n";
    text += framing;
    text += "\r\n";
    return text;
}

std::string whole_reply(const Group& group, std::string_view address) {
    if (group.response) return *group.response;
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
    asio::ssl::context dsa{asio::ssl::context::tls_server};
    asio::ssl::context camellia{asio::ssl::context::tls_server};
    asio::ssl::context tls12{asio::ssl::context::tls_server};
    asio::ssl::context tls13{asio::ssl::context::tls_server};

    // The context that serves a device of this kind (the hostile kinds choose their own).
    asio::ssl::context& of(Kind kind) {
        switch (kind) {
            case Kind::legacy:
                return legacy;
            case Kind::dsa:
                return dsa;
            case Kind::camellia:
                return camellia;
            default:
                return modern;
        }
    }
};

bool is_hostile(Kind kind) {
    switch (kind) {
        case Kind::renegotiate:
        case Kind::key_update:
        case Kind::tickets:
        case Kind::alert_hello:
        case Kind::alert_request:
        case Kind::alert_body:
        case Kind::half_handshake:
        case Kind::tiny_records:
            return true;
        default:
            return false;
    }
}

// ---- hostile peers --------------------------------------------------------------------------
//
// A hostile connection is served with blocking I/O on a thread of its own, OpenSSL driven
// through memory buffers, so that every byte it sends is chosen here: half a handshake flight,
// a raw alert, records without end. stop() shuts every such socket down, which ends its thread.

class HostileThreads {
  public:
    // Takes fd (a blocking socket) and serves it on a new thread; closes it when stopping.
    template <class Serve>
    void start(int fd, Serve serve) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        fds_.insert(fd);
        ++running_;
        std::thread([this, fd, serve = std::move(serve)] {
            try {
                serve(fd);
            } catch (const std::exception&) {
            }
            std::lock_guard done(mutex_);
            fds_.erase(fd);
            ::close(fd);
            if (--running_ == 0) idle_.notify_all();
        }).detach();
    }

    void stop() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        idle_.wait(lock, [&] { return running_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<int> fds_;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

class HostileSession {
  public:
    HostileSession(int fd, SSL_CTX* context) : fd_(fd), ssl_(SSL_new(context)) {
        if (ssl_ == nullptr) throw std::runtime_error("SSL_new");
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    ~HostileSession() { SSL_free(ssl_); }
    HostileSession(const HostileSession&) = delete;
    HostileSession& operator=(const HostileSession&) = delete;

    SSL* ssl() { return ssl_; }

    // Takes what the client has sent into the TLS state. False once the client has gone.
    bool fill() {
        char buffer[16 * 1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        BIO_write(in_, buffer, static_cast<int>(n));
        return true;
    }
    // Sends what the TLS state has written, at most limit bytes of it.
    bool flush(std::size_t limit = SIZE_MAX) {
        char buffer[16 * 1024];
        while (limit > 0 && BIO_ctrl_pending(out_) > 0) {
            const int n = BIO_read(out_, buffer, static_cast<int>(std::min(sizeof buffer, limit)));
            if (n <= 0) break;
            if (!send(std::string_view(buffer, static_cast<std::size_t>(n)))) return false;
            limit -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // The length of the TLS record whose 5-byte header begins at at.
    static std::size_t record_length(std::string_view wire, std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(wire[at + 3]) << 8 |
                                        static_cast<unsigned char>(wire[at + 4]));
    }
    // Everything the TLS state has written and not yet sent.
    std::string take_written() {
        std::string out;
        char buffer[16 * 1024];
        for (int n; (n = BIO_read(out_, buffer, sizeof buffer)) > 0;) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Like flush(), and counts the records sent and the bytes they carry (TLS 1.3: without the
    // content type and the 16-byte tag of each). 0 when the client has gone.
    std::size_t flush_counting(std::size_t& bytes) {
        const std::string out = take_written();
        std::size_t records = 0;
        for (std::size_t at = 0; at + 5 <= out.size(); ++records) {
            const std::size_t length = record_length(out, at);
            bytes += length > 17 ? length - 17 : 0;
            at += 5 + length;
        }
        return send(out) ? records : 0;
    }
    // Like flush(), but every handshake record sent in the clear is cut into records of one
    // byte each (legal: a handshake message may span any number of records).
    bool flush_tiny() {
        const std::string out = take_written();
        std::string wire;
        std::size_t at = 0;
        while (at + 5 <= out.size()) {
            const auto type = static_cast<unsigned char>(out[at]);
            const std::size_t length = record_length(out, at);
            if (type == 20) clear_ = false;  // ChangeCipherSpec: what follows is encrypted
            if (type == 22 && clear_) {
                for (std::size_t i = 0; i < length && at + 5 + i < out.size(); ++i) {
                    wire.append(out, at, 3);
                    wire += '\0';
                    wire += '\1';
                    wire += out[at + 5 + i];
                }
            } else {
                wire.append(out, at, 5 + length);
            }
            at += 5 + length;
        }
        if (at < out.size()) wire.append(out, at);
        return send(wire);
    }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    std::size_t pending() { return BIO_ctrl_pending(out_); }

    bool handshake(bool tiny = false) {
        for (;;) {
            const int r = SSL_do_handshake(ssl_);
            if (!(tiny ? flush_tiny() : flush())) return false;
            if (r == 1) return true;
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !fill()) return false;
        }
    }
    // Reads up to the end of the request's header.
    bool read_request() {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n > 0) {
                request.append(buffer, static_cast<std::size_t>(n));
                if (request.size() > 64 * 1024) return false;
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (!flush() || error != SSL_ERROR_WANT_READ || !fill()) return false;
        }
        return true;
    }
    bool write(std::string_view bytes) {
        if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) return false;
        return flush();
    }
    // A record that cannot be decrypted, fed in as if the client had sent it, makes OpenSSL
    // answer with a real fatal alert (bad_record_mac), encrypted as the connection is.
    void fatal_alert() {
        unsigned char bogus[5 + 32] = {0x17, 0x03, 0x03, 0x00, 0x20};
        RAND_bytes(bogus + 5, 32);
        BIO_write(in_, bogus, sizeof bogus);
        char ignored[64];
        SSL_read(ssl_, ignored, sizeof ignored);
        flush();
    }
    // Reads and drops whatever comes until the client goes.
    void drain() {
        while (fill()) {
            (void)BIO_reset(in_);
        }
    }

  private:
    int fd_;
    SSL* ssl_;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    bool clear_ = true;  // no ChangeCipherSpec sent yet
};

void serve_hostile(int fd, const Device& device, Contexts& contexts) {
    const Group& group = *device.group;
    SSL_CTX* context = group.kind == Kind::renegotiate || group.kind == Kind::tiny_records
                           ? contexts.tls12.native_handle()
                       : group.kind == Kind::key_update || group.kind == Kind::tickets
                           ? contexts.tls13.native_handle()
                           : contexts.modern.native_handle();
    HostileSession session(fd, context);
    // A counted flood is exact: none of the tickets a TLS 1.3 server sends by itself.
    if (group.count > 0) SSL_set_num_tickets(session.ssl(), 0);
    switch (group.kind) {
        case Kind::alert_hello: {
            if (!session.fill()) return;                                          // the ClientHello
            constexpr char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};  // fatal, 40
            session.send(std::string_view(alert, sizeof alert));
            ::shutdown(fd, SHUT_WR);
            session.drain();
            return;
        }
        case Kind::half_handshake: {
            if (!session.fill()) return;
            SSL_do_handshake(session.ssl());
            session.flush(session.pending() / 2);
            session.drain();
            return;
        }
        default:
            break;
    }
    if (!session.handshake(group.kind == Kind::tiny_records) || !session.read_request()) return;
    const std::string reply = whole_reply(group, device.address);
    // After `count` messages, the reply, then the connection held until the client goes.
    const auto reply_after = [&](auto send_one) {
        for (std::size_t i = 0; i < group.count; ++i) {
            send_one();
            if (!session.flush()) return;
        }
        if (session.write(reply)) session.drain();
    };
    switch (group.kind) {
        case Kind::tiny_records:
            if (session.write(reply)) session.drain();
            return;
        case Kind::alert_request:
            session.fatal_alert();
            session.drain();
            return;
        case Kind::alert_body: {
            if (!session.write(std::string_view(reply).substr(0, reply.size() / 2))) return;
            session.fatal_alert();
            session.drain();
            return;
        }
        case Kind::renegotiate:
            // The client's answer (a refusal, most likely) is never read, so the state keeps
            // asking; once it will not ask again, the connection is held open in silence.
            for (;;) {
                SSL_renegotiate(session.ssl());
                SSL_do_handshake(session.ssl());
                if (session.pending() == 0) break;
                if (!session.flush()) return;
            }
            session.drain();
            return;
        case Kind::key_update:
            if (group.count > 0) {
                return reply_after([&] {
                    SSL_key_update(session.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED);
                    SSL_do_handshake(session.ssl());
                });
            }
            // Many records to each send, so that the client always has one more to read.
            for (;;) {
                for (int i = 0; i < 256; ++i) {
                    SSL_key_update(session.ssl(), SSL_KEY_UPDATE_NOT_REQUESTED);
                    SSL_do_handshake(session.ssl());
                }
                if (!session.flush()) return;
            }
        case Kind::tickets:
            if (group.count > 0 && group.pad > 0) {
                // `count` records without data in all: tickets `pad` bytes larger, in records of
                // 512 bytes, the last made just large enough to end at the count.
                SSL_set_max_send_fragment(session.ssl(), 512);
                std::size_t sent = 0;
                std::size_t base = 0;  // a ticket's bytes without its padding
                while (sent < group.count) {
                    const std::size_t left = group.count - sent;
                    ticket_padding = group.pad;
                    if (base > 0 && (base + group.pad + 511) / 512 > left) {
                        ticket_padding = left * 512 > base + 32 ? left * 512 - base - 32 : 0;
                    }
                    SSL_new_session_ticket(session.ssl());
                    SSL_do_handshake(session.ssl());
                    std::size_t bytes = 0;
                    const std::size_t records = session.flush_counting(bytes);
                    if (records == 0) return;
                    if (base == 0) base = bytes - std::min(bytes, ticket_padding);
                    sent += records;
                }
                if (session.write(reply)) session.drain();
                return;
            }
            if (group.count > 0) {
                return reply_after([&] {
                    SSL_new_session_ticket(session.ssl());
                    SSL_do_handshake(session.ssl());
                });
            }
            for (;;) {
                for (int i = 0; i < 16; ++i) {
                    SSL_new_session_ticket(session.ssl());
                    SSL_do_handshake(session.ssl());
                }
                if (!session.flush()) return;
            }
        default:
            return;
    }
}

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
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    co_await write_all(socket, whole_reply(*device.group, device.address));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_tls(tcp::socket socket, const Device& device, Contexts& contexts) {
    const Group& group = *device.group;
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)),
                                                contexts.of(group.kind));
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
            std::string text =
                head(group, "Content-Length: " + std::to_string(body.size()) + "\r\n");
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
        default: {
            if (group.delay.count() > 0) {
                asio::steady_timer timer(co_await asio::this_coro::executor, group.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            const std::string reply = whole_reply(group, device.address);
            const std::size_t piece = group.record_bytes > 0 ? group.record_bytes : reply.size();
            for (std::size_t at = 0; at < reply.size(); at += piece) {
                if (!co_await write_all(stream, std::string_view(reply).substr(at, piece))) {
                    co_return;
                }
            }
            if (group.hold) {
                tcp_layer.expires_never();
                co_await drain(stream);  // until the client gives up
                co_return;
            }
            break;
        }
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

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, const Device& device, Contexts& contexts,
                                  HostileThreads& hostile) {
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
        if (device.group->kind == Kind::reset_at_accept) {
            reset(socket);
            continue;
        }
        if (is_hostile(device.group->kind)) {
            boost::system::error_code ignored;
            socket.non_blocking(false, ignored);
            const int fd = socket.release(ignored);
            if (fd < 0) continue;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            hostile.start(fd,
                          [&device, &contexts](int own) { serve_hostile(own, device, contexts); });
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

struct Simulator::Impl {
    Options options;
    std::vector<Device> devices;  // one per address served; never resized once serving
    Contexts contexts;            // outlives the io_context and every connection in it
    HostileThreads hostile;       // the threads of hostile connections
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
        // A DSA key takes parameters of its own to make (a tenth of a second or more): only
        // for a simulator that serves one.
        const auto serves = [&](Kind kind) {
            return std::any_of(plan.begin(), plan.end(), [kind](const auto& entry) {
                return entry.second.first->kind == kind;
            });
        };
        if (serves(Kind::dsa)) make_dsa(impl.contexts.dsa);
        if (serves(Kind::camellia)) make_camellia(impl.contexts.camellia);
        make_hostile(impl.contexts.tls12, impl.contexts.tls13);
    } catch (const std::exception& e) {
        return std::string("devicesim: ") + e.what();
    }
    raise_descriptor_limit();

    // Every address on one port: the one given, or with port 0 the port that the kernel gives
    // the first address, tried on the others; a port that one of them already has in use is
    // given back and another one tried.
    std::vector<tcp::acceptor> acceptors;
    acceptors.reserve(plan.size());
    std::uint16_t port = impl.options.port;
    std::string error;
    for (int attempt = 0; attempt < 64; ++attempt) {
        acceptors.clear();
        error.clear();
        port = impl.options.port;
        bool taken = false;
        for (const auto& [raw, entry] : plan) {
            const tcp::endpoint endpoint(asio::ip::address_v4(raw), port);
            tcp::acceptor acceptor(*impl.io);
            boost::system::error_code ec;
            acceptor.open(endpoint.protocol(), ec);
            if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec) acceptor.bind(endpoint, ec);
            if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
            if (!ec && port == 0) port = acceptor.local_endpoint(ec).port();
            if (ec) {
                error = "devicesim: cannot listen on " + entry.second + ":" + std::to_string(port) +
                        ": " + ec.message();
                taken = ec == asio::error::address_in_use;
                break;
            }
            acceptors.push_back(std::move(acceptor));
        }
        if (error.empty() || impl.options.port != 0 || !taken) break;
    }
    if (!error.empty()) return error;
    impl.options.port = port;
    impl.devices.reserve(plan.size());
    for (auto& entry : plan) {
        impl.devices.push_back(Device{entry.second.first, std::move(entry.second.second)});
    }
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
        asio::co_spawn(
            *impl.io,
            accept_loop(std::move(acceptors[i]), impl.devices[i], impl.contexts, impl.hostile),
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
    impl.hostile.stop();
    // Destroys every listener and connection, which refuses and resets their clients.
    impl.io.reset();
}

std::size_t Simulator::devices() const { return impl_->devices.size(); }

std::uint16_t Simulator::port() const { return impl_->options.port; }

}  // namespace devicesim
