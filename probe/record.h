#pragma once

// Mapping a device information record to a device row. Pure: no I/O, any thread.

#include <boost/json/value.hpp>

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

}  // namespace probe
