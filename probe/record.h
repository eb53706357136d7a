#pragma once

// Mapping a device information record to a device row. Pure: no I/O, any thread.

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "probe/device.h"

namespace probe {

// What a probe reports. Called on the thread of the run that the probe belongs to.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void append_row(DeviceRow row) = 0;
    // The record had one of the shapes that earn the "bad resp json" diagnostic line.
    virtual void bad_resp_json() = 0;
    // The probe has finished, found or not.
    virtual void progress_step() = 0;
};

// Maps the record (the "error" member of the reply) of the device at ip to a row on sink, or to
// bad_resp_json, or to nothing.
void updateIPlist(std::string_view ip, const boost::json::value& record, Sink& sink);

// The body's bytes as UTF-8 text: a leading byte-order mark dropped, every ill-formed sequence
// replaced by U+FFFD (so a device that reports its name in Latin-1 is still listed).
std::string decode_body(std::string_view bytes);

// The device record of a reply body: the "error" member of its top-level object, or nothing
// when the body is not JSON (nesting beyond the parser's depth limit included), not an object,
// or has no "error".
std::optional<boost::json::value> parse_record(std::string_view body);

// How a member that is not a string is shown in a cell: its compact JSON text (5 -> "5").
// A string is shown as it is.
std::string cell_text(const boost::json::value& value);

}  // namespace probe
