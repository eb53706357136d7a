#pragma once

// The character sets a device's reply may name, decoded by the project's own tables, so that
// every platform decodes them alike (no iconv on Windows). Pure: no I/O, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace probe {

// Converts bytes of the character set `from` ("ISO-8859-1", "WINDOWS-1252", "UTF-16LE" or
// "UTF-16BE") into UTF-8 in out. A byte (or, in UTF-16, a unit of `unit` bytes) that cannot be
// converted, a lone surrogate and a unit cut short at the end each become one U+FFFD; out is
// never longer than three bytes per input byte. A byte-order mark is not looked at (the caller
// has dealt with it). False, and out untouched, when `from` is none of those names.
bool convert(const char* from, std::string_view bytes, std::size_t unit, std::string& out);

}  // namespace probe
