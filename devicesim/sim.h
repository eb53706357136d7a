#pragma once

// Imitated devices on loopback addresses: real TLS servers that answer the device information
// request in many ways, good and bad. Used by the probe and scan tests, the benchmarks, the demo
// and a person trying the tool without hardware. Plain C++ header; Asio lives in sim.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devicesim {

// How a device behaves once a client connects.
enum class Kind {
    device,           // answers with a device record (derived from its address unless given)
    reply,            // answers with the body or record given (other records, not JSON, ...)
    silent,           // completes the TLS handshake, then never answers
    stall,            // accepts the connection but never completes the TLS handshake
    slow,             // sends its reply one byte per interval
    endless,          // sends a reply header, then body bytes without end
    reset,            // sends half of its reply, then resets the connection
    reset_at_accept,  // accepts the connection and resets it at once
    plain,            // answers in plain HTTP on the TLS port
    legacy,    // a device that speaks TLS 1.0 only, with an RSA-1024 certificate signed with SHA-1
    dsa,       // a device on TLS 1.2 with a DSA certificate (DHE-DSS suites only)
    camellia,  // a device on TLS 1.2 that offers Camellia suites only
    // Hostile peers at the TLS layer. Each holds or breaks the connection in its own way and
    // never sends a record.
    renegotiate,     // TLS 1.2: after the request, HelloRequest after HelloRequest, without end
    key_update,      // TLS 1.3: after the request, KeyUpdate after KeyUpdate, without end
    tickets,         // TLS 1.3: after the request, session ticket after session ticket
    alert_hello,     // answers the ClientHello with a fatal handshake_failure alert
    alert_request,   // completes the handshake, reads the request, answers with a fatal alert
    alert_body,      // sends half of its reply, then a fatal alert
    half_handshake,  // sends half of its handshake flight, then nothing more
    // A legal peer whose TLS 1.2 handshake flight comes in records of one byte each (as some
    // embedded stacks write it), then the reply as a device kind's.
    tiny_records,
};

// The kind's name as used on the command line and in scenario files ("device", "silent", ...).
std::string_view kind_name(Kind kind);
std::optional<Kind> parse_kind(std::string_view name);

// Devices of one kind on every address of an IP rule expression.
struct Group {
    std::string addresses{};  // IP rule expression; every address must lie in 127.0.0.0/8
    Kind kind = Kind::device;

    // The record of device, slow, reset, plain, legacy, dsa and camellia kinds. Members not given
    // are derived from the address a.b.c.d: phoneName "WB-c.d", StationMode "1", firmware "1.c.d",
    // mac "02:00:" + the four octets in hex.
    std::optional<std::string> name{};
    std::optional<std::string> station_mode{};
    std::optional<std::string> firmware{};
    std::optional<std::string> mac{};
    // JSON text placed as the reply's "error" member in place of the device record.
    std::optional<std::string> record{};
    // The whole reply body, byte for byte, in place of everything above.
    std::optional<std::string> body{};
    // The whole HTTP response, status line to last byte, byte for byte, in place of everything
    // above and below (device, slow and plain kinds).
    std::optional<std::string> response{};
    // The Content-Type header's value; "application/json" when not given.
    std::optional<std::string> content_type{};

    unsigned status = 200;
    bool chunked = false;        // chunked transfer coding instead of a Content-Length
    bool content_length = true;  // false: no length at all, the body ends when the device closes
    bool close_notify = true;    // false: close the TCP connection without a TLS close_notify
    std::chrono::milliseconds interval{1000};  // slow: time between bytes
    // device, reply and a given response: time between the request and the reply (a device
    // that is slow to answer, though quick to accept and to shake hands).
    std::chrono::milliseconds delay{0};
    // A "pad" member of this many bytes in the derived record, making the reply that much larger.
    std::size_t pad = 0;
    // device: the reply is written in TLS records of at most this many bytes, back to back, as a
    // device with a small send buffer writes it; 0: in one write (records of 16 KiB).
    std::size_t record_bytes = 0;
    // renegotiate, key_update, tickets: how many messages to send after the request before the
    // reply (which then follows as a device kind's); 0: without end, and no reply.
    std::size_t count = 0;
    // device, reply and a given response: after the reply, keep the connection open in silence
    // until the client goes (a device that declares more than it sends, for one).
    bool hold = false;

    bool operator==(const Group&) const = default;
};

struct Options {
    // 0: a port that start() chooses, free on every address (port() tells it).
    std::uint16_t port = 443;
    // Later groups win where expressions overlap.
    std::vector<Group> groups{};

    bool operator==(const Options&) const = default;
};

// Reads a scenario file's JSON text into options (see devicesim/README.md). Returns "" or an
// error message. Any thread.
std::string load_scenario(std::string_view json_text, Options& options);
// The options as a scenario file's JSON text that load_scenario reads back as they are (every
// text in hexadecimal: a test's bytes need not be UTF-8). The Windows build's tests hand their
// simulator to the Linux program so (remote_win.cpp).
std::string scenario_text(const Options& options);

// A set of imitated devices served by one thread of their own.
class Simulator {
  public:
    explicit Simulator(Options options);
    ~Simulator();  // stop()
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Checks the addresses, generates the certificates, raises the descriptor limit, listens on
    // every address and starts serving on a new thread. Returns "" once every address accepts
    // connections, else an error message (and serves nothing). Call once, from any thread.
    std::string start();
    // Stops serving and joins the thread; open connections are dropped. Any thread but the
    // simulator's own; idempotent.
    void stop();

    // The number of addresses served and the port they listen on (valid after a successful
    // start).
    std::size_t devices() const;
    std::uint16_t port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The record of a qualifying device derived from an address text, as served by Kind::device
// with no members given: {"phoneName": ..., "StationMode": "1", "firmware": ..., "mac": ...}.
struct DerivedRecord {
    std::string name;
    std::string firmware;
    std::string mac;
};
DerivedRecord derived_record(std::string_view address);

}  // namespace devicesim
