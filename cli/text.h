#pragma once

// How device rows are written out: the table and JSON Lines (escaping and CSV are the text
// library's, shared with the window). Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/device.h"

namespace cli {

// The 32-bit value of a dotted IPv4 address text, or nothing.
std::optional<std::uint32_t> ip_value(std::string_view text);

// The rows in address order (numerically; texts that are no address last, by text), ties kept
// in the order given.
std::vector<probe::DeviceRow> sorted_by_address(std::vector<probe::DeviceRow> rows);

// The whole table, a heading line and one line per row, in the order given, columns padded,
// cells escaped.
std::string table(const std::vector<probe::DeviceRow>& rows);

// One JSON Lines record ({"ip","product","version","mac"}), ending in "\n". Beyond what JSON
// demands, the other characters that text::is_hidden names are written as \uNNNN too, and
// bytes that are not UTF-8 become U+FFFD, so the line is valid JSON and safe to cat to a terminal.
std::string json_line(const probe::DeviceRow& row);

}  // namespace cli
