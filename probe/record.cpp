#include "probe/record.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>
#include <utility>

#include "text/text.h"

namespace probe {

namespace json = boost::json;

namespace {

bool contains_phone_name(const json::array& array) {
    for (const json::value& element : array) {
        if (const json::string* text = element.if_string(); text && *text == "phoneName") {
            return true;
        }
    }
    return false;
}

// The kinds of record that are not an object earn the diagnostic line when they are "empty" or
// cannot be mistaken for a record; the others are dropped in silence, as a failed lookup would be.
bool earns_bad_resp_json(const json::value& record) {
    switch (record.kind()) {
        case json::kind::null:
            return true;
        case json::kind::bool_:
            return !record.get_bool();
        case json::kind::int64:
            return record.get_int64() == 0;
        case json::kind::uint64:
            return record.get_uint64() == 0;
        case json::kind::double_:
            return record.get_double() == 0.0;
        case json::kind::string:
            return std::string_view(record.get_string()).find("phoneName") ==
                   std::string_view::npos;
        case json::kind::array:
            return !contains_phone_name(record.get_array());
        case json::kind::object:
            return !record.get_object().contains("phoneName");
    }
    return false;
}

void append_double(std::string& out, double number) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
    out += text;
    // Keep a whole double recognisable as one (2.0, not 2), as its JSON text would be.
    if (text.find_first_of(".eE") == std::string_view::npos && std::isfinite(number)) {
        out += ".0";
    }
}

void append_compact(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
            out += std::to_string(value.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(value.get_uint64());
            break;
        case json::kind::double_:
            append_double(out, value.get_double());
            break;
        case json::kind::string:
            out += json::serialize(value.get_string());
            break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const json::value& element : value.get_array()) {
                if (!std::exchange(first, false)) out += ',';
                append_compact(out, element);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const json::key_value_pair& member : value.get_object()) {
                if (!std::exchange(first, false)) out += ',';
                out += json::serialize(member.key());
                out += ':';
                append_compact(out, member.value());
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string cell_text(const json::value& value) {
    if (const json::string* text = value.if_string()) return std::string(*text);
    std::string out;
    append_compact(out, value);
    return out;
}

void updateIPlist(std::string_view ip, const json::value& record, Sink& sink) {
    const json::object* object = record.if_object();
    if (object == nullptr || !object->contains("phoneName")) {
        if (earns_bad_resp_json(record)) sink.bad_resp_json();
        return;
    }
    const json::string* name = object->at("phoneName").if_string();
    if (name == nullptr || !name->starts_with('W')) return;

    // A "W" device must name its station mode and firmware; without either it is not listed.
    const json::value* station_mode = object->if_contains("StationMode");
    const json::value* firmware = object->if_contains("firmware");
    if (station_mode == nullptr || firmware == nullptr) return;

    std::string product;
    const json::string* mode = station_mode->if_string();
    if (mode != nullptr && (*mode == "0" || *mode == "2")) {
        for (char c : std::string_view(*name)) {
            if (c == 'B') {
                product += "DM";
            } else {
                product += c;
            }
        }
    } else {
        product = std::string(*name);
    }

    const json::value* mac = object->if_contains("mac");
    sink.append_row(DeviceRow{std::string(ip), std::move(product), cell_text(*firmware),
                              mac != nullptr ? cell_text(*mac) : std::string("None"),
                              mac != nullptr});
}

std::string decode_body(std::string_view bytes) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (bytes.starts_with(bom)) bytes.remove_prefix(bom.size());
    return text::to_valid_utf8(bytes);
}

std::optional<json::value> parse_record(std::string_view body) {
    const std::string text = decode_body(body);
    boost::system::error_code ec;
    json::value reply = json::parse(text, ec);
    if (ec) return std::nullopt;
    json::object* object = reply.if_object();
    if (object == nullptr) return std::nullopt;
    json::value* record = object->if_contains("error");
    if (record == nullptr) return std::nullopt;
    return std::move(*record);
}

}  // namespace probe
