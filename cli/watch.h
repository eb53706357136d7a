#pragma once

// --watch: what changed between passes of a scan, as events. Pure; one thread at a time.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"

namespace cli {

enum class EventKind { found, changed, gone };

struct Event {
    EventKind kind;
    probe::DeviceRow row;  // gone: the device as it last answered

    friend bool operator==(const Event&, const Event&) = default;
};

// The devices known so far, pass after pass. A device is found when it answers and is not
// known, changed when it answers with another product, version or MAC than it last did (a MAC
// in other letter case is the same MAC), by the window's rule for its marks (probe::row_change,
// core/change.h), and gone when it has not answered in two complete passes in a row (it is then
// forgotten, and found again if it comes back). Unlike the window, which names a device gone
// after one scan without it: a watch runs unattended for hours, and one pass that a busy device
// or network missed should not make a gone and a found event.
class Watch {
  public:
    // A device answered during the current pass.
    std::optional<Event> answered(probe::DeviceRow row);
    // The current pass has ended: the devices gone with it, in address order.
    std::vector<Event> end_pass();

    std::size_t known() const { return known_.size(); }

  private:
    struct Known {
        probe::DeviceRow row;
        bool answered = true;  // in the current pass
        int missed = 0;        // passes in a row without an answer
    };
    std::map<std::string, Known> known_;  // by address text
};

// "found", "changed", "gone".
std::string_view event_name(EventKind kind);

// A moment as UTC in ISO 8601 to the second: "2026-12-16T23:10:05Z".
std::string utc_text(std::chrono::system_clock::time_point when);

// One event as a JSON Lines record: {"event":...,"ip",..."product","version","mac","time"},
// escaped and mac null as in json_line, ending in "\n".
std::string event_json(const Event& event, std::string_view time);

// The widths of the watch table's columns in terminal columns, the same for every line: its
// lines are written one event at a time, so no column can wait for its widest cell. They hold
// an event name, any address and the product names and versions devices report; a longer cell
// (the table cuts one at 48 characters) pushes the cells after it on its own line only. The
// MAC comes last and needs no width.
struct WatchColumns {
    std::size_t event = 7;
    std::size_t ip = 15;
    std::size_t product = 24;
    std::size_t version = 12;
};
inline constexpr WatchColumns watch_columns{};

// One event as a table line: time, event, address and the cells of the table (escaped and
// elided as the table draws them) in the columns of watch_columns, ending in "\n".
std::string event_line(const Event& event, std::string_view time);

}  // namespace cli
