#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "devicesim/sim.h"
#include "iprule/address.h"

namespace devicesim {

namespace json = boost::json;

namespace {

constexpr std::pair<Kind, std::string_view> kind_names[] = {
    {Kind::device, "device"},
    {Kind::reply, "reply"},
    {Kind::silent, "silent"},
    {Kind::stall, "stall"},
    {Kind::slow, "slow"},
    {Kind::endless, "endless"},
    {Kind::reset, "reset"},
    {Kind::reset_at_accept, "reset_at_accept"},
    {Kind::plain, "plain"},
    {Kind::legacy, "legacy"},
    {Kind::dsa, "dsa"},
    {Kind::camellia, "camellia"},
    {Kind::renegotiate, "renegotiate"},
    {Kind::key_update, "key_update"},
    {Kind::tickets, "tickets"},
    {Kind::alert_hello, "alert_hello"},
    {Kind::alert_request, "alert_request"},
    {Kind::alert_body, "alert_body"},
    {Kind::half_handshake, "half_handshake"},
    {Kind::tiny_records, "tiny_records"},
};

// The bytes of a text written in hexadecimal ("c3a9"), or nothing when it is not.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

// A text member, or its bytes in hexadecimal as KEY_hex (for bytes that are not UTF-8, which a
// JSON text cannot carry).
std::string read_text(const json::object& entry, std::string_view key,
                      std::optional<std::string>& out, std::string& error) {
    if (const json::value* value = entry.if_contains(key)) {
        if (!value->is_string()) {
            error = "\"" + std::string(key) + "\" must be a string (use \"record\" for others)";
        } else {
            out = std::string(value->get_string());
        }
    }
    const std::string hex_key = std::string(key) + "_hex";
    if (const json::value* value = entry.if_contains(hex_key)) {
        std::optional<std::string> bytes;
        if (value->is_string()) bytes = from_hex(value->get_string());
        if (!bytes) {
            error = "\"" + hex_key + "\" must be a string of hexadecimal digit pairs";
        } else {
            out = std::move(*bytes);
        }
    }
    return error;
}

std::string read_group(const json::value& value, Group& group) {
    const json::object* entry = value.if_object();
    if (entry == nullptr) return "every entry of \"devices\" must be an object";
    const json::value* addresses = entry->if_contains("addresses");
    if (addresses == nullptr || !addresses->is_string()) {
        return "every device entry needs \"addresses\", an IP rule expression";
    }
    group.addresses = std::string(addresses->get_string());
    if (const json::value* kind = entry->if_contains("kind")) {
        std::optional<Kind> parsed;
        if (kind->is_string()) parsed = parse_kind(kind->get_string());
        if (!parsed) return "unknown \"kind\": " + json::serialize(*kind);
        group.kind = *parsed;
    }
    std::string error;
    read_text(*entry, "name", group.name, error);
    read_text(*entry, "station_mode", group.station_mode, error);
    read_text(*entry, "firmware", group.firmware, error);
    read_text(*entry, "mac", group.mac, error);
    read_text(*entry, "body", group.body, error);
    read_text(*entry, "response", group.response, error);
    read_text(*entry, "content_type", group.content_type, error);
    if (!error.empty()) return error;
    if (const json::value* record = entry->if_contains("record")) {
        group.record = json::serialize(*record);
    }
    // The record's JSON text itself, byte for byte.
    read_text(*entry, "record_text", group.record, error);
    if (!error.empty()) return error;
    if (const json::value* status = entry->if_contains("status")) {
        if (!status->is_int64() || status->get_int64() < 100 || status->get_int64() > 999) {
            return "\"status\" must be a number from 100 to 999";
        }
        group.status = static_cast<unsigned>(status->get_int64());
    }
    for (auto [key, flag] : {std::pair<std::string_view, bool*>{"chunked", &group.chunked},
                             {"content_length", &group.content_length},
                             {"close_notify", &group.close_notify},
                             {"hold", &group.hold}}) {
        if (const json::value* v = entry->if_contains(key)) {
            if (!v->is_bool()) return "\"" + std::string(key) + "\" must be true or false";
            *flag = v->get_bool();
        }
    }
    if (const json::value* interval = entry->if_contains("interval_ms")) {
        if (!interval->is_int64() || interval->get_int64() < 1) {
            return "\"interval_ms\" must be a positive number";
        }
        group.interval = std::chrono::milliseconds(interval->get_int64());
    }
    if (const json::value* delay = entry->if_contains("delay_ms")) {
        if (!delay->is_int64() || delay->get_int64() < 0 || delay->get_int64() > 3600 * 1000) {
            return "\"delay_ms\" must be a number from 0 to 3600000";
        }
        group.delay = std::chrono::milliseconds(delay->get_int64());
    }
    for (auto [key, size] : {std::pair<std::string_view, std::size_t*>{"pad", &group.pad},
                             {"record_bytes", &group.record_bytes},
                             {"count", &group.count}}) {
        if (const json::value* v = entry->if_contains(key)) {
            if (!v->is_int64() || v->get_int64() < 0 || v->get_int64() > (64 << 20)) {
                return "\"" + std::string(key) + "\" must be a number from 0 to 67108864";
            }
            *size = static_cast<std::size_t>(v->get_int64());
        }
    }
    return "";
}

}  // namespace

std::string load_scenario(std::string_view json_text, Options& options) {
    boost::system::error_code ec;
    const json::value root = json::parse(json_text, ec);
    if (ec) return "devicesim: scenario is not JSON: " + ec.message();
    const json::object* object = root.if_object();
    if (object == nullptr) return "devicesim: a scenario is a JSON object";
    if (const json::value* port = object->if_contains("port")) {
        if (!port->is_int64() || port->get_int64() < 0 || port->get_int64() > 65535) {
            return "devicesim: \"port\" must be a number from 0 (any free one) to 65535";
        }
        options.port = static_cast<std::uint16_t>(port->get_int64());
    }
    const json::value* devices = object->if_contains("devices");
    if (devices == nullptr || !devices->is_array()) {
        return "devicesim: a scenario needs \"devices\", an array";
    }
    for (const json::value& entry : devices->get_array()) {
        Group group;
        if (std::string error = read_group(entry, group); !error.empty()) {
            return "devicesim: scenario: " + error;
        }
        options.groups.push_back(std::move(group));
    }
    return "";
}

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
    const std::uint32_t value = iprule::address_value(address).value_or(0);
    const unsigned bytes[4] = {value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                               value & 0xFF};
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3]);
    const std::string tail = std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
    return DerivedRecord{"WB-" + tail, "1." + tail, mac};
}

}  // namespace devicesim
