#pragma once

// Device texts as every program shows and writes them. Device replies are untrusted: one policy
// for what is made visible, what is cut short and what a spreadsheet could run, so that the
// window and the command line never drift apart. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/device.h"

namespace text {

// One step through UTF-8 text. A well-formed sequence (no overlong forms, no surrogates,
// nothing beyond U+10FFFF) gives its code point; an ill-formed one gives valid == false and the
// length of its maximal subpart (at least one byte), as Unicode's replacement practice counts it.
struct Utf8Step {
    char32_t value = 0;
    std::size_t length = 0;
    bool valid = false;
};
Utf8Step next_utf8(std::string_view text, std::size_t pos);

// The letter in lower case when it is an ASCII capital; any other byte as it is. For names and
// searches that ignore case in ASCII only (charset names, the window's filter).
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with every ill-formed sequence replaced by one U+FFFD per maximal subpart.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of the code point (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

// UTF-16 (Windows' wide texts: file names, the command line, adapter names) as UTF-8: a surrogate
// pair is one character, a lone surrogate one U+FFFD, as Windows' own conversion has it.
std::string utf8_of_utf16(std::u16string_view text);

// Appends prefix and the value in `digits` lower-case hexadecimal digits ("\\u", 0x202E, 4:
// "\\u202e"): the form of every escape of this library.
void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits);

// Characters that are shown escaped: C0 controls, DEL and C1 controls, the bidi formatting
// characters (U+061C, U+200E-U+200F, U+202A-U+202E, U+2066-U+2069), the line and paragraph
// separators U+2028-U+2029, and the invisible U+200B and U+FEFF.
bool is_hidden(char32_t c);

// The text with everything a terminal or a text renderer could act on made visible: C0
// controls and DEL as \xNN, the other hidden characters as \uNNNN, bytes that are not UTF-8 as
// \xNN, and the backslash itself as \\ so that an escape can never be forged by a device. The
// result is valid UTF-8.
std::string escape_text(std::string_view text);

// The number of code points of valid UTF-8 text: what a cell's length is counted and cut in.
std::size_t code_point_count(std::string_view text);

// The columns a terminal draws a character in: 2 for a wide one (East Asian Width W or F, as
// CJK ideographs, kana, Hangul and most emoji), 0 for a combining mark (general category Mn or
// Me), 1 for any other.
int char_width(char32_t c);
// The columns of a text, the sum of its characters' widths (an ill-formed sequence counts one):
// the width a table pads to, so that a CJK name does not shift the columns after it.
std::size_t column_count(std::string_view text);

// The text cut to at most max_width code points: when it is longer, its first max_width - 1
// code points and "…" (U+2026). Text of valid UTF-8 stays valid.
std::string elide(std::string_view text, std::size_t max_width);

// elide(escape_text(text), max_width), reading no more of text than that needs (a few bytes per
// code point shown), so that a megabyte of device text costs no more than a short one.
std::string escape_elided(std::string_view text, std::size_t max_width);

// The most of a device text that is kept where it is shown or written whole, in code points:
// the window's tooltip of a cut cell (DeviceTableModel::kTipWidth, checked equal) and every
// device text of the command line's JSON Lines.
// A longer text keeps its first kept_width - 1 and "…", so that one device's megabyte of name
// cannot make a megabyte of output.
inline constexpr std::size_t kept_width = 1024;

// One CSV cell (RFC 4180) of a device text: escaped, neutralised with a leading "'" when a
// spreadsheet would take it for a formula, quoted when it holds a comma or a quote.
std::string csv_cell(std::string_view cell);
// Whether a spreadsheet would take the (escaped) cell for a formula: its first character other
// than a blank is "=", "+", "-" or "@", or their full-width forms. csv_cell puts a "'" before it.
bool is_formula_start(std::string_view cell);
// The heading record and one row's record, each ending in CRLF. The window's export and the
// command line's CSV write exactly these.
std::string csv_header();
// The UTF-8 byte order mark that starts the window's CSV export (and the command line's with
// --csv-bom): without it Excel reads a CSV file in the system's code page, so "Wärmepumpe"
// shows as "WÃ¤rmepumpe".
inline constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
std::string csv_line(const probe::DeviceRow& row);

// A row as one line of tab-separated text (no line break), for the clipboard: each cell
// escaped and neutralised as in CSV, so a paste into a spreadsheet runs nothing and keeps its
// four fields.
std::string tsv_line(const probe::DeviceRow& row);

}  // namespace text
