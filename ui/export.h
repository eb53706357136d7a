#pragma once

// Texts that leave the program through the clipboard or a file: pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

#include "probe/device.h"

namespace ui {

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break, quotes
// doubled. A cell that a spreadsheet would run as a formula (leading "=", "+", "-", "@", tab or
// carriage return) is neutralised with a leading "'", since device texts come from the network.
std::string csv_field(std::string_view cell);

// The table as a CSV document: a heading record, then one record per row, CRLF after each.
std::string csv_document(const std::vector<std::string_view>& headings,
                         const std::vector<probe::DeviceRow>& rows);

// A row as one line of tab-separated text (no line break). Tabs and line breaks inside a cell
// become blanks, so the line keeps its four fields.
std::string tsv_line(const probe::DeviceRow& row);

}  // namespace ui
