#include "cli/watch.h"

#include <algorithm>
#include <ctime>

#include "cli/text.h"
#include "core/change.h"
#include "iprule/address.h"

namespace cli {

std::optional<Event> Watch::answered(probe::DeviceRow row) {
    auto it = known_.find(row.ip);
    // Every pass asks every address to its end (a pass cut short ends the watch, and only a
    // complete one counts misses): an address without a known device had none when last asked,
    // or this is the first pass, whose devices are all found, since the events start from nothing.
    const bool was_known = it != known_.end();
    switch (probe::row_change(was_known ? probe::Learned::device : probe::Learned::no_device,
                              was_known ? &it->second.row : nullptr, row)) {
        case probe::RowChange::found:
        case probe::RowChange::not_compared: {
            std::string ip = row.ip;
            known_.emplace(std::move(ip), Known{row});
            return Event{EventKind::found, std::move(row)};
        }
        case probe::RowChange::same:
            it->second.answered = true;
            it->second.missed = 0;
            return std::nullopt;
        case probe::RowChange::changed:
            break;
    }
    Known& known = it->second;
    known.answered = true;
    known.missed = 0;
    known.row = row;
    return Event{EventKind::changed, std::move(row)};
}

std::vector<Event> Watch::end_pass() {
    std::vector<Event> gone;
    for (auto it = known_.begin(); it != known_.end();) {
        Known& known = it->second;
        if (!known.answered && ++known.missed >= 2) {
            gone.push_back({EventKind::gone, std::move(known.row)});
            it = known_.erase(it);
            continue;
        }
        known.answered = false;
        ++it;
    }
    // The map orders address texts as texts; events go out in address order.
    std::stable_sort(gone.begin(), gone.end(), [](const Event& a, const Event& b) {
        return iprule::canonical_value(a.row.ip).value_or(0) <
               iprule::canonical_value(b.row.ip).value_or(0);
    });
    return gone;
}

std::string_view event_name(EventKind kind) {
    switch (kind) {
        case EventKind::found:
            return "found";
        case EventKind::changed:
            return "changed";
        case EventKind::gone:
            return "gone";
    }
    return "";
}

std::string utc_text(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
#ifdef _WIN32
    ::gmtime_s(&parts, &seconds);
#else
    ::gmtime_r(&seconds, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string event_json(const Event& event, std::string_view time) {
    // The record's own line, opened up at the front for the event and at the back for the time.
    std::string record = json_line(event.row);
    record.pop_back();  // "\n"
    record.pop_back();  // "}"
    return "{\"event\":\"" + std::string(event_name(event.kind)) + "\"," + record.substr(1) +
           ",\"time\":\"" + std::string(time) + "\"}\n";
}

std::string event_line(const Event& event, std::string_view time) {
    std::string line(time);
    line += "  ";
    append_padded(line, event_name(event.kind), watch_columns.event);
    append_padded(line, table_cell(event.row.ip), watch_columns.ip);
    append_padded(line, table_cell(event.row.product), watch_columns.product);
    append_padded(line, table_cell(event.row.version), watch_columns.version);
    line += table_cell(event.row.mac);
    line += '\n';
    return line;
}

}  // namespace cli
