#include "text/text.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace text {

namespace {

struct CodeRange {
    char32_t low;
    char32_t high;
};
#include "text/width_table.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
    const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                      [](char32_t v, const CodeRange& r) { return v < r.low; });
    return it != std::begin(ranges) && c <= std::prev(it)->high;
}

// An escaped cell, neutralised when it would start a formula.
std::string safe_cell(std::string_view cell) {
    std::string out = escape_text(cell);
    if (is_formula_start(out)) out.insert(0, 1, '\'');
    return out;
}

}  // namespace

bool is_formula_start(std::string_view cell) {
    const auto first = cell.find_first_not_of(' ');
    if (first == std::string_view::npos) return false;
    const std::string_view rest = cell.substr(first);
    if (rest[0] == '=' || rest[0] == '+' || rest[0] == '-' || rest[0] == '@') return true;
    // The full-width forms, which some spreadsheets read as their ASCII twins.
    static constexpr std::array<std::string_view, 4> wide = {"\xEF\xBC\x9D", "\xEF\xBC\x8B",
                                                             "\xEF\xBC\x8D", "\xEF\xBC\xA0"};
    return std::any_of(wide.begin(), wide.end(),
                       [&](std::string_view w) { return rest.starts_with(w); });
}

Utf8Step next_utf8(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t trailing = 0;
    char32_t value = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trailing = 2, value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trailing = 3, value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return {0, 1, false};
    }
    std::size_t j = i + 1;
    for (std::size_t seen = 0; seen < trailing; ++seen, ++j) {
        if (j >= s.size()) return {0, j - i, false};
        const auto next = static_cast<unsigned char>(s[j]);
        if (next < low || next > high) return {0, j - i, false};
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (next & 0x3F);
    }
    return {value, j - i, true};
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = next_utf8(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    return out;
}

void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_of_utf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(out, unit);
        } else if (unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            append_utf8(out, 0xFFFD);
        }
    }
    return out;
}

bool is_hidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200B ||
           (c >= 0x200E && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = next_utf8(text, i);
        if (!step.valid) {
            for (std::size_t k = 0; k < step.length; ++k) {
                append_hex(out, "\\x", static_cast<unsigned char>(text[i + k]), 2);
            }
        } else if (step.value < 0x20 || step.value == 0x7F) {
            append_hex(out, "\\x", step.value, 2);
        } else if (is_hidden(step.value)) {
            append_hex(out, "\\u", step.value, 4);
        } else if (step.value == '\\') {
            out += "\\\\";
        } else {
            out.append(text.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

std::size_t code_point_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

int char_width(char32_t c) {
    if (c < 0x300) return 1;  // Latin, before the first combining mark: the common case
    if (in_ranges(kZero, c)) return 0;
    return in_ranges(kWide, c) ? 2 : 1;
}

std::size_t column_count(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = next_utf8(text, i);
        width += step.valid ? static_cast<std::size_t>(char_width(step.value)) : 1;
        i += step.length;
    }
    return width;
}

std::string elide(std::string_view text, std::size_t max_width) {
    if (max_width == 0) return {};
    std::size_t width = 0;
    std::size_t cut = 0;  // the byte where the (max_width - 1)th code point ends
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = next_utf8(text, i).length;
        ++width;
        if (width == max_width) cut = i;
        if (width > max_width) return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
        i += length;
    }
    return std::string(text);
}

std::string escape_elided(std::string_view text, std::size_t max_width) {
    // A code point takes at most 4 bytes and escapes to at least one code point, so this prefix
    // holds more than max_width + 1 shown code points; a sequence cut at its end changes only
    // what comes after them.
    const std::size_t enough = 4 * (max_width + 2);
    return elide(escape_text(text.substr(0, std::min(text.size(), enough))), max_width);
}

std::string csv_cell(std::string_view cell) {
    const std::string safe = safe_cell(cell);
    if (safe.find_first_of(",\"") == std::string::npos) return safe;
    std::string quoted = "\"";
    for (char c : safe) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string csv_header() { return "ip,product,version,mac\r\n"; }

std::string csv_line(const probe::DeviceRow& row) {
    return csv_cell(row.ip) + ',' + csv_cell(row.product) + ',' + csv_cell(row.version) + ',' +
           csv_cell(row.mac) + "\r\n";
}

std::string tsv_line(const probe::DeviceRow& row) {
    return safe_cell(row.ip) + '\t' + safe_cell(row.product) + '\t' + safe_cell(row.version) +
           '\t' + safe_cell(row.mac);
}

}  // namespace text
