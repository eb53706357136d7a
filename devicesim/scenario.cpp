#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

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

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

// The members of a device entry, one row each: its key and the member of Group it fills. Both
// directions walk this one table (read_group for load_scenario, write_group for scenario_text),
// so that no member is read without being written. What a member's value may be follows from
// its type: addresses (the one plain text) is required, texts come as KEY or KEY_hex; a number
// lies within its row's bounds.
using Member = std::variant<std::string Group::*, Kind Group::*,
                            std::optional<std::string> Group::*, unsigned Group::*, bool Group::*,
                            std::chrono::milliseconds Group::*, std::size_t Group::*>;
constexpr std::int64_t unbounded = std::numeric_limits<std::int64_t>::max();
struct Field {
    std::string_view key;
    Member member;
    // A number's bounds: sizes up to 64 MiB unless the row says otherwise.
    std::int64_t least = 0;
    std::int64_t most = 64 << 20;
};
constexpr Field fields[] = {
    {"addresses", &Group::addresses},
    {"kind", &Group::kind},
    {"name", &Group::name},
    {"station_mode", &Group::station_mode},
    {"firmware", &Group::firmware},
    {"mac", &Group::mac},
    // The record's JSON text itself, byte for byte ("record", read first, takes any JSON).
    {"record_text", &Group::record},
    {"body", &Group::body},
    {"response", &Group::response},
    {"content_type", &Group::content_type},
    {"status", &Group::status, 100, 999},
    {"chunked", &Group::chunked},
    {"content_length", &Group::content_length},
    {"close_notify", &Group::close_notify},
    {"interval_ms", &Group::interval, 1, unbounded},  // time between bytes must pass
    {"delay_ms", &Group::delay, 0, unbounded},        // a delay before the reply may be none
    {"pad", &Group::pad},
    {"record_bytes", &Group::record_bytes},
    {"count", &Group::count},
    {"hold", &Group::hold},
};

// A member added to Group stops this from compiling: give it a row above, then a name here.
[[maybe_unused]] void every_member_has_a_row(const Group& group) {
    [[maybe_unused]] const auto& [addresses, kind, name, station_mode, firmware, mac, record, body,
                                  response, content_type, status, chunked, content_length,
                                  close_notify, interval, delay, pad, record_bytes, count, hold] =
        group;
    static_assert(std::size(fields) == 20, "a row for every member of Group");
}

// A text member, or its bytes in hexadecimal as KEY_hex (for bytes that are not UTF-8, which a
// JSON text cannot carry).
std::string read_text(const json::object& entry, std::string_view key,
                      std::optional<std::string>& out) {
    if (const json::value* value = entry.if_contains(key)) {
        if (!value->is_string()) {
            return "\"" + std::string(key) + "\" must be a string (use \"record\" for others)";
        }
        out = std::string(value->get_string());
    }
    const std::string hex_key = std::string(key) + "_hex";
    if (const json::value* value = entry.if_contains(hex_key)) {
        std::optional<std::string> bytes;
        if (value->is_string()) bytes = from_hex(value->get_string());
        if (!bytes) return "\"" + hex_key + "\" must be a string of hexadecimal digit pairs";
        out = std::move(*bytes);
    }
    return "";
}

// One member's value, present in the entry; "" or an error message.
std::string read_value(const json::value& v, const std::string& key, Kind& out) {
    std::optional<Kind> parsed;
    if (v.is_string()) parsed = parse_kind(v.get_string());
    if (!parsed) return "unknown \"" + key + "\": " + json::serialize(v);
    out = *parsed;
    return "";
}
std::string read_value(const json::value& v, const std::string& key, bool& out) {
    if (!v.is_bool()) return "\"" + key + "\" must be true or false";
    out = v.get_bool();
    return "";
}
// A number within the row's bounds.
std::string read_number(const json::value& v, const Field& field, std::int64_t& out) {
    if (v.is_int64() && v.get_int64() >= field.least && v.get_int64() <= field.most) {
        out = v.get_int64();
        return "";
    }
    const std::string must = "\"" + std::string(field.key) + "\" must be ";
    if (field.most != unbounded) {
        return must + "a number from " + std::to_string(field.least) + " to " +
               std::to_string(field.most);
    }
    return must + (field.least == 1 ? "a positive number"
                                    : "a number of " + std::to_string(field.least) + " or more");
}

// One member from a device entry; "" or an error message.
std::string read_field(const json::object& entry, const Field& field, Group& group) {
    return std::visit(
        [&](auto member) -> std::string {
            auto& out = group.*member;
            using T = std::remove_cvref_t<decltype(out)>;
            const std::string key(field.key);
            const json::value* v = entry.if_contains(key);
            if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                return read_text(entry, key, out);
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (v == nullptr || !v->is_string()) {
                    return "every device entry needs \"" + key + "\", an IP rule expression";
                }
                out = std::string(v->get_string());
                return "";
            } else if (v == nullptr) {
                return "";
            } else if constexpr (std::is_same_v<T, Kind> || std::is_same_v<T, bool>) {
                return read_value(*v, key, out);
            } else {
                std::int64_t number = 0;
                std::string error = read_number(*v, field, number);
                if (error.empty()) out = T(number);
                return error;
            }
        },
        field.member);
}

std::string read_group(const json::value& value, Group& group) {
    const json::object* entry = value.if_object();
    if (entry == nullptr) return "every entry of \"devices\" must be an object";
    if (const json::value* record = entry->if_contains("record")) {
        group.record = json::serialize(*record);
    }
    for (const Field& field : fields) {
        if (std::string error = read_field(*entry, field, group); !error.empty()) return error;
    }
    return "";
}

// A group as a device entry that read_group reads back as it is; every text in hexadecimal,
// since a test's bytes need not be UTF-8.
json::object write_group(const Group& group) {
    json::object entry;
    for (const Field& field : fields) {
        std::visit(
            [&](auto member) {
                const auto& in = group.*member;
                using T = std::remove_cvref_t<decltype(in)>;
                const std::string key(field.key);
                if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                    if (in) entry[key + "_hex"] = hex(*in);
                } else if constexpr (std::is_same_v<T, Kind>) {
                    entry[key] = std::string(kind_name(in));
                } else if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
                    entry[key] = in.count();
                } else {
                    entry[key] = in;
                }
            },
            field.member);
    }
    return entry;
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

std::string scenario_text(const Options& options) {
    json::array devices;
    for (const Group& group : options.groups) devices.push_back(write_group(group));
    json::object root;
    root["port"] = options.port;
    root["devices"] = std::move(devices);
    return json::serialize(root);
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
