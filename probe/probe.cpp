#include "probe/probe.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "probe/response.h"

namespace probe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<void> Semaphore::acquire() {
    if (available_ > 0 && waiters_.empty()) {
        --available_;
        co_return;
    }
    WaitQueue<Slot>::Waiter waiter(waiters_, co_await asio::this_coro::executor, Slot{});
    // Only release() ends this wait, after handing over its slot.
    while (!waiter.granted()) co_await waiter.wait();
}

void Semaphore::release() {
    if (waiters_.empty()) {
        ++available_;
        return;
    }
    waiters_.grant(*waiters_.front());
}

Client::Client(const asio::any_io_executor& executor, Settings settings, std::size_t probe_cnt)
    : settings_(std::move(settings)),
      connections_(executor),
      memory_(settings_.run_memory_limit),
      probe_cnt_(probe_cnt) {}

Run::Run(Settings settings, std::size_t probe_cnt)
    : client_(new Client(loop_.get_executor(), std::move(settings), probe_cnt)) {}

// The loop's services shut down first: every handler still queued or pending is destroyed, and
// with it every probe frame it kept (a frame closes its sockets and leaves the client's lists as it
// goes). Then the client with its connector, whose descriptor the shut-down reactor still knows;
// then the services themselves. The loop's own destructor finds no service to shut down again.
Run::~Run() {
    loop_.shutdown();
    client_.reset();
    loop_.destroy();
}

asio::ssl::context& Client::tls() {
    if (tls_) return *tls_;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    SSL_CTX* ctx = tls.native_handle();
    tls.set_verify_mode(asio::ssl::verify_none);
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Every cipher and group this OpenSSL has, so that old firmware (a DSA certificate, Camellia
    // only, a legacy curve) is reached too. OpenSSL orders ALL strongest first (ECDHE and AEAD
    // ahead), and the TLS 1.3 suites are its defaults, so a modern device negotiates as before.
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    // Modern groups first, in OpenSSL's own default order, then the legacy curves; only the first
    // gets a TLS 1.3 key share, so the handshake costs what it did. A build without binary
    // curves refuses a list that names them, and takes the prime ones alone.
    constexpr const char* prime_groups =
        "x25519:secp256r1:x448:secp521r1:secp384r1:"
        "ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192:"
        "brainpoolP512r1:brainpoolP384r1:brainpoolP256r1:secp256k1:"
        "secp224r1:secp224k1:secp192r1:secp192k1:secp160r2:secp160r1:secp160k1";
    constexpr const char* binary_groups =
        ":sect571r1:sect571k1:sect409r1:sect409k1:sect283r1:sect283k1:sect239k1:"
        "sect233r1:sect233k1:sect193r2:sect193r1:sect163r2:sect163r1:sect163k1";
    if (SSL_CTX_set1_groups_list(ctx, (std::string(prime_groups) + binary_groups).c_str()) != 1) {
        SSL_CTX_set1_groups_list(ctx, prime_groups);
    }
    // Old firmware may predate secure renegotiation (RFC 5746); since this client never
    // renegotiates, talking to such a server risks nothing.
    SSL_CTX_set_options(ctx,
                        SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_LEGACY_SERVER_CONNECT);
    return tls_.emplace(std::move(tls));
}

namespace {

// The probe's own wall clock: at the deadline it closes the socket, so that every operation of
// the exchange still pending (a TLS read that keeps taking records which never complete a
// response, a write, a handshake) ends at once, whatever the device sends. It never touches the
// socket after the exchange is over: the exchange's frame disarms it on the way out.
class Watchdog {
  public:
    Watchdog(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
             asio::ip::tcp::socket& socket)
        : target_(std::make_shared<asio::ip::tcp::socket*>(&socket)), timer_(executor, deadline) {
        timer_.async_wait([target = target_](const boost::system::error_code& ec) {
            if (ec || *target == nullptr) return;
            boost::system::error_code ignored;
            (*target)->close(ignored);
        });
    }
    ~Watchdog() { *target_ = nullptr; }  // the timer's own destruction cancels its wait
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::shared_ptr<asio::ip::tcp::socket*> target_;
    asio::steady_timer timer_;
};

// What the peer of one exchange has made its probe do so far (see handshake_byte_limit,
// records_without_data_limit and post_handshake_message_limit), counted by OpenSSL's message
// callback as each record and message is read. Once a bound is passed, the connection is marked
// as closed by the peer: OpenSSL then throws away the rest of the record it is reading and every
// record after it, and the read or handshake under way ends.
struct TlsBudget {
    enum class Spent : std::uint8_t { no, handshake_bytes, records, messages };

    std::size_t handshake_bytes = 0;
    std::size_t records = 0;
    std::size_t messages = 0;
    bool handshake_done = false;
    Spent spent = Spent::no;
    bool cut_off = false;  // spent != no, as the read watches it

    void watch(SSL* ssl) {
        SSL_set_msg_callback(ssl, &TlsBudget::on_message);
        SSL_set_msg_callback_arg(ssl, this);
    }

    // Why the exchange was cut off, for a person.
    const char* reason() const {
        switch (spent) {
            case Spent::handshake_bytes:
                return "the device's TLS handshake passed 256 KiB";
            case Spent::messages:
                return "the device sent too many TLS messages after the handshake";
            default:
                return "the device sent too many TLS records without data";
        }
    }

    static void on_message(int write_p, int /*version*/, int content_type, const void* buf,
                           std::size_t len, SSL* ssl, void* arg) {
        if (write_p != 0) return;
        TlsBudget& budget = *static_cast<TlsBudget*>(arg);
        const auto* bytes = static_cast<const unsigned char*>(buf);
        switch (content_type) {
            case SSL3_RT_HEADER:  // every record; under TLS 1.3 encrypted ones show as data
                if (!budget.handshake_done) {
                    budget.handshake_bytes += len >= 5 ? 5 + (bytes[3] << 8 | bytes[4]) : len;
                    break;
                }
                [[fallthrough]];
            case SSL3_RT_INNER_CONTENT_TYPE:  // what a TLS 1.3 record really carries
                if (budget.handshake_done && len > 0 && bytes[0] != SSL3_RT_APPLICATION_DATA) {
                    ++budget.records;
                }
                break;
            case SSL3_RT_HANDSHAKE:
                if (budget.handshake_done) ++budget.messages;
                break;
            default:
                break;
        }
        if (budget.spent != Spent::no) return;
        if (budget.handshake_bytes > handshake_byte_limit) {
            budget.spent = Spent::handshake_bytes;
        } else if (budget.messages > post_handshake_message_limit) {
            budget.spent = Spent::messages;
        } else if (budget.records > records_without_data_limit) {
            budget.spent = Spent::records;
        } else {
            return;
        }
        budget.cut_off = true;
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    }
};

// Milliseconds from `from` to `to`.
double ms_between(std::chrono::steady_clock::time_point from,
                  std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string bounded(std::string_view text) {
    return std::string(text.substr(0, outcome_text_limit));
}

// A BIO's text, bounded.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? bounded(std::string_view(data, static_cast<std::size_t>(size))) : "";
}

std::string name_text(const X509_NAME* name) {
    if (name == nullptr) return "";
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return "";
    // One line, RFC 2253's order and separators, other bytes as they came (escaped where shown).
    X509_NAME_print_ex(
        bio, name, 0,
        (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC);
    std::string text = bio_text(bio);
    BIO_free(bio);
    return text;
}

std::string time_text(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "";
    return utc_text(tm);
}

TlsFacts tls_facts(SSL* ssl) {
    TlsFacts facts;
    facts.protocol = SSL_get_version(ssl);
    if (const char* cipher = SSL_get_cipher_name(ssl)) facts.cipher = cipher;
    if (X509* certificate = SSL_get1_peer_certificate(ssl)) {
        facts.subject = name_text(X509_get_subject_name(certificate));
        facts.issuer = name_text(X509_get_issuer_name(certificate));
        facts.not_before = time_text(X509_get0_notBefore(certificate));
        facts.not_after = time_text(X509_get0_notAfter(certificate));
        X509_free(certificate);
    }
    return facts;
}

// What a stream that the device ended says, in the same words on every system.
std::string closed_text(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
        ec == asio::error::broken_pipe) {
        return "the device reset the connection";
    }
    if (ec == asio::error::eof) return "the device closed the connection";
    return ec.message();
}

// What a failed TLS operation says: OpenSSL's reason (an alert the device sent, "unsupported
// protocol", "no shared cipher"), else the stream's.
std::string tls_reason(const boost::system::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
            return reason;
        }
    }
    if (ec == asio::ssl::error::stream_truncated) return "the device closed without a word";
    return closed_text(ec);
}

bool is_tls_error(const boost::system::error_code& ec) {
    return ec.category() == asio::error::get_ssl_category();
}

// Sets the ending of an exchange that ended in `stage`: timed out when the deadline has passed
// (the watchdog closed the socket), else `ending` with `detail`.
void end_at(Outcome& outcome, Stage stage, Ending ending, std::string detail,
            std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds timeout) {
    outcome.stage = stage;
    if (std::chrono::steady_clock::now() >= deadline) {
        outcome.ending = Ending::timed_out;
        outcome.detail = "no progress within " + std::to_string(timeout.count()) + " ms";
        return;
    }
    outcome.ending = ending;
    outcome.detail = std::move(detail);
}

void explain_connect_failure(Outcome& outcome, int error, std::chrono::milliseconds timeout) {
    outcome.stage = Stage::connect;
    switch (error) {
        case ETIMEDOUT:
            outcome.ending = Ending::timed_out;
            outcome.detail =
                "no answer to the connect within " + std::to_string(timeout.count()) + " ms";
            return;
        case ECONNREFUSED:
            outcome.ending = Ending::refused;
            outcome.detail = "connection refused: nothing listens on the port";
            return;
        case ECONNRESET:
        case ECONNABORTED:
            // Accepted, then reset before the connect was seen to complete (Linux tells it so);
            // elsewhere the same reset ends the handshake, told in the same words.
            outcome.stage = Stage::tls_handshake;
            outcome.ending = Ending::closed;
            outcome.detail = "the device reset the connection";
            return;
        default:
            outcome.ending = Ending::unreachable;
            outcome.detail = std::error_code(error, std::generic_category()).message();
            return;
    }
}

void explain_read_failure(Outcome& outcome, const ReadReport& report, const Settings& settings,
                          std::chrono::steady_clock::time_point deadline,
                          const char* cut_off_reason) {
    using Failure = ReadReport::Failure;
    const Stage stage = report.header_done ? Stage::body : Stage::response_header;
    const std::string bytes = std::to_string(report.received) + " bytes";
    switch (report.failure) {
        case Failure::none:
        case Failure::closed:
            return end_at(outcome, stage, Ending::closed,
                          "the device closed the connection after " + bytes, deadline,
                          settings.timeout);
        case Failure::stream:
            if (is_tls_error(report.ec) || report.ec == asio::ssl::error::stream_truncated) {
                return end_at(outcome, stage, Ending::tls_failure, tls_reason(report.ec), deadline,
                              settings.timeout);
            }
            return end_at(outcome, stage, Ending::closed,
                          closed_text(report.ec) + " after " + bytes, deadline, settings.timeout);
        case Failure::header_limit:
            outcome.stage = stage;
            outcome.ending = Ending::bad_http;
            outcome.detail =
                report.header_done
                    ? "a chunk's line or the trailer passes what the header left of its " +
                          std::to_string(settings.header_limit) + " bytes"
                    : "the header is longer than " + std::to_string(settings.header_limit) +
                          " bytes";
            return;
        case Failure::body_limit:
            outcome.stage = Stage::body;
            outcome.ending = Ending::bad_http;
            outcome.detail =
                "the body is longer than " + std::to_string(settings.body_limit) + " bytes";
            return;
        case Failure::not_http:
            outcome.stage = stage;
            outcome.ending = Ending::bad_http;
            outcome.detail = "not an HTTP response";
            if (report.reason != nullptr) {
                outcome.detail += ": ";
                outcome.detail += report.reason;
            } else if (report.ec) {
                outcome.detail += " (" + report.ec.message() + ")";
            }
            if (!report.excerpt.empty()) outcome.detail += ": \"" + report.excerpt + "\"";
            return;
        case Failure::switching:
            outcome.stage = Stage::response_header;
            outcome.ending = Ending::bad_http;
            outcome.detail = "101 Switching Protocols carries no record";
            return;
        case Failure::deadline:
            outcome.stage = stage;
            outcome.ending = Ending::timed_out;
            outcome.detail = "the reply was not whole within " +
                             std::to_string(settings.timeout.count()) + " ms (" + bytes + ")";
            return;
        case Failure::cut_off:
            outcome.stage = stage;
            outcome.ending = Ending::tls_failure;
            outcome.detail = cut_off_reason;
            return;
        case Failure::memory:
            outcome.stage = stage;
            outcome.ending = Ending::not_read;
            outcome.detail = "the scan's memory for replies stayed full";
            return;
    }
}

// Passes a probe's reports on to the run's sink and keeps its row for the outcome.
class KeepRow final : public Sink {
  public:
    KeepRow(Sink& sink, Outcome& outcome) : sink_(sink), outcome_(outcome) {}
    void on_row(DeviceRow row) override {
        outcome_.row = row;
        sink_.on_row(std::move(row));
    }
    void on_bad_resp_json() override { sink_.on_bad_resp_json(); }
    void on_progress(std::size_t finished, std::size_t total) override {
        sink_.on_progress(finished, total);
    }

  private:
    Sink& sink_;
    Outcome& outcome_;
};

std::string in_quotes(std::string_view text) { return "\"" + bounded(text) + "\""; }

// A member of the wrong kind: "is null" once for a null, else what it is not and its text.
std::string not_what(std::string_view member, std::string_view kind,
                     const boost::json::value& value) {
    if (value.is_null()) return std::string(member) + " is null";
    return std::string(member) + " is not " + std::string(kind) + ": " + bounded(cell_text(value));
}

// The words for the rule that a record failed.
std::string rule_detail(RecordRule rule, const boost::json::value& record) {
    switch (rule) {
        case RecordRule::listed:
            return "a device record";
        case RecordRule::not_object:
            return not_what("\"error\"", "an object", record);
        case RecordRule::no_phone_name:
            return "the record has no \"phoneName\"";
        case RecordRule::phone_name_not_text:
            return not_what("\"phoneName\"", "a text", record.get_object().at("phoneName"));
        case RecordRule::not_w:
            return "\"phoneName\" is " +
                   in_quotes(record.get_object().at("phoneName").get_string()) +
                   ", which does not begin with \"W\"";
        case RecordRule::no_station_mode:
            return "the record has no \"StationMode\"";
        case RecordRule::no_firmware:
            return "the record has no \"firmware\"";
    }
    return "";
}

// What an explaining run records about one probe as the probe goes (the outcome: the stage it
// reached, how it ended and why, its timings, the TLS facts, the reply's status), kept off the
// probe's road: the probe tells each step's result here. A run that does not explain makes
// nothing of it (a probe's frame holds one pointer), and each step then costs one test.
class Explanation {
  public:
    Explanation(const std::string& ip, const Settings& settings) : settings_(settings) {
        if (!settings.explain) return;
        notes_ = std::make_unique<Notes>();
        notes_->outcome.ip = ip;
    }

    // Where the probe's steps report what they find; null when nobody asks.
    int* connect_error() { return notes_ ? &notes_->connect_error : nullptr; }
    ReadReport* read_report() { return notes_ ? &notes_->report : nullptr; }
    ParseFailure* parse_failure() { return notes_ ? &notes_->parse_failure : nullptr; }
    // The sink a record goes to: with an outcome, one that keeps its row too.
    Sink& sink(Sink& sink) {
        return notes_ ? notes_->keep_row.emplace(sink, notes_->outcome) : sink;
    }

    void not_an_address() {
        if (notes_) notes_->outcome.detail = "not an IPv4 address";
    }

    // The connect is over; deadline is the exchange's, as connect_socket set it.
    void connect_ended(bool connected, std::chrono::steady_clock::time_point deadline) {
        if (!notes_) return;
        notes_->deadline = deadline;
        notes_->start = deadline - settings_.timeout;
        Outcome& outcome = notes_->outcome;
        if (!connected) {
            explain_connect_failure(outcome, notes_->connect_error, settings_.timeout);
            // Accepted, then reset: the connect itself had completed.
            if (outcome.stage == Stage::connect) return;
        }
        outcome.connect_ms = since_start();
    }

    void handshake_failed(const boost::system::error_code& ec, const TlsBudget& budget) {
        if (!notes_) return;
        const bool tls =
            budget.cut_off || is_tls_error(ec) || ec == asio::ssl::error::stream_truncated;
        end_at(notes_->outcome, Stage::tls_handshake, tls ? Ending::tls_failure : Ending::closed,
               budget.cut_off ? budget.reason() : tls_reason(ec), notes_->deadline,
               settings_.timeout);
    }

    void handshake_done(SSL* ssl) {
        if (!notes_) return;
        notes_->outcome.handshake_ms = since_start();
        notes_->outcome.tls = tls_facts(ssl);
    }

    void request_failed(const boost::system::error_code& ec) {
        if (!notes_) return;
        end_at(notes_->outcome, Stage::request,
               is_tls_error(ec) ? Ending::tls_failure : Ending::closed, tls_reason(ec),
               notes_->deadline, settings_.timeout);
    }

    // read_body is over (see read_report()); replied: it returned a reply.
    void read_ended(bool replied, const TlsBudget& budget) {
        if (!notes_) return;
        Outcome& outcome = notes_->outcome;
        ReadReport& report = notes_->report;
        if (report.received > 0) {
            outcome.first_byte_ms = ms_between(notes_->start, report.first_byte);
            outcome.last_byte_ms = ms_between(notes_->start, report.last_byte);
        }
        if (report.header_done) {
            outcome.http_status = report.status;
            outcome.content_type = std::move(report.content_type);
        }
        if (replied) {
            outcome.body_bytes = report.body_bytes;
        } else {
            explain_read_failure(outcome, report, settings_, notes_->deadline, budget.reason());
        }
    }

    // The reply's body held no record (see parse_failure()).
    void no_record() {
        if (!notes_) return;
        Outcome& outcome = notes_->outcome;
        const ParseFailure& failure = notes_->parse_failure;
        outcome.stage = Stage::record;
        switch (failure.kind) {
            case ParseFailure::Kind::not_json:
                outcome.ending = Ending::not_json;
                outcome.detail = "not JSON: " + failure.reason + " at byte " +
                                 std::to_string(failure.offset) + ", after " +
                                 in_quotes(failure.excerpt);
                return;
            case ParseFailure::Kind::not_object:
                outcome.ending = Ending::no_record;
                outcome.detail = "the JSON is not an object";
                return;
            case ParseFailure::Kind::no_error:
                outcome.ending = Ending::no_record;
                outcome.detail = "the JSON object has no \"error\" member";
                return;
        }
    }

    // updateIPlist judged the reply's record by rule.
    void judged(RecordRule rule, const Record& record) {
        if (!notes_) return;
        Outcome& outcome = notes_->outcome;
        outcome.stage = Stage::record;
        outcome.ending = rule == RecordRule::listed ? Ending::found : Ending::not_a_device;
        outcome.detail = rule_detail(rule, record.value);
    }

    // No reply, because the probe lost its turn for the run's memory.
    void memory_shortfall() {
        if (!notes_) return;
        notes_->outcome.ending = Ending::not_read;
        notes_->outcome.detail = "the scan's memory for replies stayed full";
    }

    // The probe is over: its outcome goes to the sink.
    void report(Sink& sink) const {
        if (notes_) sink.on_outcome(notes_->outcome);
    }

  private:
    struct Notes {
        Outcome outcome;
        std::chrono::steady_clock::time_point deadline{};
        std::chrono::steady_clock::time_point start{};  // when the probe had its socket
        int connect_error = 0;
        ReadReport report;
        ParseFailure parse_failure;
        std::optional<KeepRow> keep_row;
    };

    double since_start() const {
        return ms_between(notes_->start, std::chrono::steady_clock::now());
    }

    const Settings& settings_;
    std::unique_ptr<Notes> notes_;  // only when the run explains
};

// The request for the device information record. Host names the port unless it is HTTPS's own.
http::request<http::empty_body> info_request(const std::string& ip, unsigned short port) {
    http::request<http::empty_body> request{http::verb::get, "/api/common/info", 11};
    request.set(http::field::host, port == 443 ? ip : ip + ":" + std::to_string(port));
    return request;
}

// The exchange itself, in a frame of its own, so that the streams and buffers exist only while
// the probe holds a slot: connect, TLS handshake, the request, the reply (its head, room in the
// run's memory, its body). Nothing when anything fails; explanation records why. The client is a
// reference: it is the Run's, which destroys every frame of its loop before its client.
asio::awaitable<std::optional<Reply>> fetch_body(std::string ip, Client& client,
                                                 MemoryBudget::Account& memory,
                                                 Explanation& explanation) {
    const Settings& settings = client.settings();
    boost::system::error_code ec;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(ip, ec);
    if (ec) {
        explanation.not_an_address();
        co_return std::nullopt;
    }

    // The one deadline for the whole exchange, connect to last body byte, from the moment the
    // probe has its socket; never renewed.
    std::chrono::steady_clock::time_point deadline;
    // Declared before the streams: it outlives them, so the run counts the descriptor until the
    // socket is closed.
    std::optional<Connection> connected = co_await connect_socket(
        client.connections(), asio::ip::tcp::endpoint(address, settings.port), settings.timeout,
        deadline, explanation.connect_error());
    explanation.connect_ended(connected.has_value(), deadline);
    if (!connected) co_return std::nullopt;

    beast::tcp_stream tcp(std::move(connected->socket()));
    // Before the stream: OpenSSL may report to it until the stream is gone.
    TlsBudget budget;
    // The TLS state is made only for an address that accepted the connection: most addresses of
    // a scan refuse, and a TLS object costs far more than the refusal itself.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), client.tls());
    budget.watch(stream.native_handle());
    // The deadline's one clock for the exchange: the stream itself has no expiry of its own.
    const Watchdog watchdog(stream.get_executor(), deadline,
                            beast::get_lowest_layer(stream).socket());

    // No SNI: the peer is named by an address, and a server name must not be one.
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) {
        explanation.handshake_failed(handshake_ec, budget);
        co_return std::nullopt;
    }
    budget.handshake_done = true;
    explanation.handshake_done(stream.native_handle());

    auto request = info_request(ip, settings.port);
    auto [write_ec, written] =
        co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_ec) {
        explanation.request_failed(write_ec);
        co_return std::nullopt;
    }

    std::optional<Reply> reply = co_await read_body(stream, settings, deadline, &memory,
                                                    &budget.cut_off, explanation.read_report());
    explanation.read_ended(reply.has_value(), budget);
    co_return reply;
    // The stream is closed without a TLS shutdown: waiting for the device's close_notify could
    // only hold the slot longer.
}

// The reply's record, if it holds one, judged and handed on to the sink.
void hand_on(const std::string& ip, const Reply& reply, Sink& sink, Explanation& explanation) {
    std::optional<Record> record =
        parse_record(reply.body, reply.charset, explanation.parse_failure());
    if (!record) {
        explanation.no_record();
        return;
    }
    explanation.judged(updateIPlist(ip, *record, explanation.sink(sink)), *record);
}

}  // namespace

std::string utc_text(const std::tm& tm) {
    // Four digits of year, always: strftime's %Y writes year 1 as "1".
    char buffer[64];
    const int size =
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : "";
}

asio::awaitable<void> async_scan(std::string ip, Semaphore& semaphore, Client& client, Sink& sink) {
    co_await semaphore.acquire();
    try {
        // What the reply holds is counted until it has been parsed.
        MemoryBudget::Account memory(client.memory());
        Explanation explanation(ip, client.settings());
        std::optional<Reply> reply = co_await fetch_body(ip, client, memory, explanation);
        if (reply) {
            hand_on(ip, *reply, sink, explanation);
        } else if (memory.lost_turn(std::chrono::steady_clock::now())) {
            explanation.memory_shortfall();
            sink.on_memory_shortfall();
        }
        explanation.report(sink);
        sink.on_progress(client.count_finished(), client.probe_cnt());
    } catch (...) {
        // Nothing a device sends ends up here: the exchange reports its failures as values. An
        // exception is the run's own trouble (no memory, no descriptor, a sink that failed), and
        // the address has not really been asked; it goes to the run, which cannot go on.
        semaphore.release();
        throw;
    }
    semaphore.release();
}

}  // namespace probe
