#pragma once

// An earlier scan's file read back: what orvenna-discover wrote with --format csv (also with
// --csv-bom), --format jsonl, --watch --format jsonl or --compare, or what the window's Export
// wrote. The file is outside input: whatever it holds ends in one line that says why it cannot
// be read, or in the devices it names, and reading it is bounded in memory and linear in time.
// Pure; one thread at a time for a reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/device.h"

namespace text {

// The bounds of a file read back. A window export of 65,536 devices is a few megabytes; a CSV
// record keeps a device's texts whole, escaped (up to four bytes a byte), so a line may be long.
inline constexpr std::size_t earlier_file_limit = 64 * 1024 * 1024;
inline constexpr std::size_t earlier_line_limit = 4 * 1024 * 1024;
inline constexpr std::size_t earlier_device_limit = 262144;

enum class EarlierFormat : std::uint8_t { csv, jsonl, watch };

struct EarlierScan {
    EarlierFormat format = EarlierFormat::csv;
    // The devices of the file by address, each as its last line names it (a --watch file's
    // devices as its last events leave them; a device gone there is not among them). Texts are
    // the device's own (CSV's escapes and formula guard undone), cut to kept_width code points
    // as JSON Lines cut them.
    std::unordered_map<std::string, probe::DeviceRow> devices;
};

class EarlierReader {
  public:
    // The file's next bytes. False once the file cannot be read as an earlier scan (error() says
    // why); later calls do nothing.
    bool feed(std::string_view bytes);
    // The end of the file: the scan, or nothing (error() says why).
    std::optional<EarlierScan> finish();
    // One line, naming no text of the file: "line 3 is not a device record of this tool's JSON
    // Lines (no \"product\")".
    const std::string& error() const { return error_; }

  private:
    bool line(std::string_view text);
    bool heading(std::string_view text);
    bool csv_record(std::string_view text);
    bool json_record(std::string_view text);
    bool fail(std::string why);
    bool keep(probe::DeviceRow row);

    std::string pending_;  // the start of a line whose end has not come yet
    std::size_t bytes_ = 0;
    std::size_t line_number_ = 0;
    bool started_ = false;  // the first line (a heading or a record) has been read
    bool failed_ = false;
    std::string error_;
    EarlierScan scan_;
    // The CSV heading's columns of the four texts and of the change mark (npos: none).
    std::size_t columns_ = 0;
    std::size_t ip_ = 0, product_ = 0, version_ = 0, mac_ = 0;
    std::size_t change_ = std::string::npos;
};

// The device row as a file of this format would hold it, for comparing a row of a scan with the
// file's: texts cut as JSON Lines cut them; in CSV, where an absent MAC and a MAC "None" are
// one text, whether there is a MAC taken from the text.
probe::DeviceRow as_held_in(EarlierFormat format, probe::DeviceRow row);

}  // namespace text
