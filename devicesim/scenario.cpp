#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "devicesim/sim.h"

namespace devicesim {

namespace json = boost::json;

namespace {

std::string read_text(const json::object& entry, std::string_view key,
                      std::optional<std::string>& out, std::string& error) {
    if (const json::value* value = entry.if_contains(key)) {
        if (!value->is_string()) {
            error = "\"" + std::string(key) + "\" must be a string (use \"record\" for others)";
        } else {
            out = std::string(value->get_string());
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
    if (const json::value* status = entry->if_contains("status")) {
        if (!status->is_int64() || status->get_int64() < 100 || status->get_int64() > 999) {
            return "\"status\" must be a number from 100 to 999";
        }
        group.status = static_cast<unsigned>(status->get_int64());
    }
    for (auto [key, flag] : {std::pair<std::string_view, bool*>{"chunked", &group.chunked},
                             {"content_length", &group.content_length},
                             {"close_notify", &group.close_notify}}) {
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
        if (!port->is_int64() || port->get_int64() < 1 || port->get_int64() > 65535) {
            return "devicesim: \"port\" must be a number from 1 to 65535";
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

}  // namespace devicesim
