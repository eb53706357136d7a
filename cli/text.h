#pragma once

// How device rows are written out: visible escaping of untrusted device texts, the table, CSV
// and JSON Lines. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/device.h"

namespace cli {

// The text with everything a terminal could act on made visible: C0 controls and DEL as \xNN,
// C1 controls (U+0080-U+009F, CSI among them) and the bidi overrides and isolates
// (U+202A-U+202E, U+2066-U+2069) as \uNNNN, bytes that are not UTF-8 as \xNN, and the
// backslash itself as \\ so that an escape can never be forged by the device. The result is
// valid UTF-8.
std::string escape_text(std::string_view text);

// The number of characters (code points) of valid UTF-8 text, the column width we pad to.
std::size_t text_width(std::string_view text);

// The 32-bit value of a dotted IPv4 address text, or nothing.
std::optional<std::uint32_t> ip_value(std::string_view text);

// The rows in address order (numerically; texts that are no address last, by text), ties kept
// in the order given.
std::vector<probe::DeviceRow> sorted_by_address(std::vector<probe::DeviceRow> rows);

// The whole table, a heading line and one line per row, in the order given, columns padded,
// cells escaped.
std::string table(const std::vector<probe::DeviceRow>& rows);

// One CSV cell (RFC 4180): escaped, neutralised when a spreadsheet would take it for a formula,
// quoted when it holds a comma or a quote.
std::string csv_cell(std::string_view text);
// The heading line and one row's line, each ending in CRLF.
std::string csv_header();
std::string csv_line(const probe::DeviceRow& row);

// One JSON Lines record ({"ip","product","version","mac"}), ending in "\n". Beyond what JSON
// demands, DEL, C1 controls and the bidi overrides are written as \uNNNN too, and bytes that
// are not UTF-8 become U+FFFD, so the line is valid JSON and safe to cat to a terminal.
std::string json_line(const probe::DeviceRow& row);

}  // namespace cli
