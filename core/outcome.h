#pragma once

// How one probe ended, told to a person who asks why an address is not listed: the stage it
// reached, how it ended there, the stage timings and what it learnt of the device's TLS and HTTP.
// Plain C++ at the bottom of the arrows. A probe makes it only when its run explains
// (Settings::explain); the window's scan never does.
//
// Texts here that came from the device (the detail's quoted parts, the certificate's names, the
// Content-Type) are bounded by the probe (outcome_text_limit bytes each) but not escaped: they
// are escaped where they are shown (text::escape_text, or JSON's own escaping).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/device.h"

namespace probe {

// The fixed list of endings, in the order a probe can reach them.
enum class Ending : std::uint8_t {
    refused,       // the address answered the connect with a reset: nothing listens on the port
    unreachable,   // no route, host or network unreachable (ICMP), or the address is not one
    timed_out,     // the deadline passed; the stage says where
    tls_failure,   // the TLS handshake or a TLS record failed (an alert, no shared version)
    closed,        // the device closed the connection before its reply was whole
    bad_http,      // the reply is no HTTP response the probe reads (or passes a bound)
    not_json,      // the body is not JSON
    no_record,     // JSON, but no top-level object or no "error" member in it
    not_a_device,  // a record that fails one of the rules for a device row
    not_read,      // the run's memory for replies stayed full until the deadline
    found,         // a device row
};
inline constexpr std::size_t ending_count = static_cast<std::size_t>(Ending::found) + 1;

// The stage a probe had reached when it ended.
enum class Stage : std::uint8_t { connect, tls_handshake, request, response_header, body, record };

// The most bytes of one device text an outcome keeps (a name, an excerpt, a Content-Type).
inline constexpr std::size_t outcome_text_limit = 160;

// What the TLS handshake agreed on and the certificate the device showed.
struct TlsFacts {
    std::string protocol;  // "TLSv1.2"
    std::string cipher;    // "ECDHE-RSA-AES256-GCM-SHA384"
    std::string subject;   // "CN=device, O=Orvenna" (RFC 2253), "" with no certificate
    std::string issuer;
    std::string not_before;  // "2026-01-01T00:00:00Z"
    std::string not_after;

    friend bool operator==(const TlsFacts&, const TlsFacts&) = default;
};

struct Outcome {
    std::string ip;
    Ending ending = Ending::unreachable;
    Stage stage = Stage::connect;
    // One line: why it ended so, in words, with the device's texts bounded (see above).
    std::string detail;
    // Milliseconds from the moment the probe had its socket until the connect, the handshake,
    // the reply's first byte and its last byte; negative when the stage was not reached.
    double connect_ms = -1;
    double handshake_ms = -1;
    double first_byte_ms = -1;
    double last_byte_ms = -1;
    std::optional<TlsFacts> tls;  // once the handshake succeeded
    // The reply's header, once it was read: its status and Content-Type; the body's length once
    // it was whole.
    unsigned http_status = 0;
    std::string content_type;
    std::optional<std::size_t> body_bytes;
    std::optional<DeviceRow> row;  // found: the row
};

// The ending's name in JSON and on the command line ("timed_out").
constexpr std::string_view ending_name(Ending ending) {
    constexpr std::string_view names[] = {"refused",      "unreachable", "timed_out", "tls_failure",
                                          "closed",       "bad_http",    "not_json",  "no_record",
                                          "not_a_device", "not_read",    "found"};
    return names[static_cast<std::size_t>(ending)];
}

// The stage's name in JSON ("tls_handshake").
constexpr std::string_view stage_name(Stage stage) {
    constexpr std::string_view names[] = {"connect",         "tls_handshake", "request",
                                          "response_header", "body",          "record"};
    return names[static_cast<std::size_t>(stage)];
}

}  // namespace probe
