#pragma once

// A run's devices as the command line writes them: each with whether it runs older firmware than
// another device of its product, and with --compare its mark against an earlier scan's file.
// Pure; one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"
#include "text/earlier.h"

namespace cli {

enum class Change : std::uint8_t { added, changed, same, gone };

// "new", "changed", "same", "gone".
std::string_view change_name(Change change);

// A device's mark against the earlier scan.
struct Mark {
    Change change = Change::same;
    std::uint8_t fields = 0;  // changed: probe::RowFields of the cells that differ
    probe::DeviceRow was;     // changed, gone: the device as the file has it
};

// How a device of this run compares with the earlier scan's file, by the rule of --watch and
// the window's marks (core/change.h), the file taken as what was last known: its devices, and no
// device at every other address. Texts are compared as the file could hold them
// (text::as_held_in).
Mark mark_against(const text::EarlierScan& earlier, const probe::DeviceRow& row);

// One device row as written: the row, older_firmware, and with --compare its mark.
struct Written {
    probe::DeviceRow row;
    bool older = false;
    std::optional<Mark> mark;
};

// A JSON Lines record: {"ip","product","version","mac","older_firmware"} and with a mark
// "change", and "was" (the cells that changed, as they were) for a changed one; texts as
// json_line writes them. Ends in "\n".
std::string device_json(const Written& device);

// The CSV heading and records: ip,product,version,mac,older_firmware and with --compare
// change,was_product,was_version,was_mac (a was_ cell holds the cell as it was where it changed,
// and is empty elsewhere). Cells as text::csv_cell writes them; records end in CRLF.
std::string device_csv_header(bool compare);
std::string device_csv(const Written& device);

// The table of the devices (sorted by the caller), the columns of table() and "Older firmware"
// ("yes"/"no"), with --compare "Change" ("changed: version was 2.4.1"), each cell escaped and
// cut as table_cell draws it.
std::string device_table(const std::vector<Written>& devices, bool compare);

// The versions of every product, newest first, one line a product:
// "WB-6: 2.10.0 on 3 devices, 2.4.1 on 1 device", texts escaped and cut as table cells.
std::string version_summary(const std::vector<probe::DeviceRow>& rows);

}  // namespace cli
