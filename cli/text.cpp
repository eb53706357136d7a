#include "cli/text.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>

namespace cli {

namespace {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // 0: the byte at the position does not start valid UTF-8
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
CodePoint decode(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    if (i + length > s.size()) return {};
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return {};
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, length};
}

bool is_bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_hex(std::string& out, std::string_view prefix, unsigned value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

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

}  // namespace

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint cp = decode(text, i);
        if (cp.length == 0) {
            append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        const char32_t c = cp.value;
        if (c < 0x20 || c == 0x7F) {
            append_hex(out, "\\x", c, 2);
        } else if ((c >= 0x80 && c <= 0x9F) || is_bidi_control(c)) {
            append_hex(out, "\\u", c, 4);
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out.append(text.substr(i, cp.length));
        }
        i += cp.length;
    }
    return out;
}

std::size_t text_width(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::optional<std::uint32_t> ip_value(std::string_view text) {
    std::uint32_t value = 0;
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
        unsigned octet = 0;
        const auto [next, ec] = std::from_chars(p, end, octet);
        if (ec != std::errc{} || next == p || octet > 255) return std::nullopt;
        p = next;
        value = (value << 8) | octet;
    }
    if (p != end) return std::nullopt;
    return value;
}

std::vector<probe::DeviceRow> sorted_by_address(std::vector<probe::DeviceRow> rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        const auto va = ip_value(a.ip);
        const auto vb = ip_value(b.ip);
        if (va && vb) return *va < *vb;
        if (va || vb) return va.has_value();
        return a.ip < b.ip;
    });
    return rows;
}

std::string table(const std::vector<probe::DeviceRow>& rows) {
    using Line = std::array<std::string, 4>;
    std::vector<Line> lines;
    lines.reserve(rows.size() + 1);
    lines.push_back({"IP", "Product Name", "Version", "MAC"});
    for (const auto& row : rows) {
        lines.push_back({escape_text(row.ip), escape_text(row.product), escape_text(row.version),
                         escape_text(row.mac)});
    }
    std::array<std::size_t, 4> widths{};
    for (const auto& line : lines) {
        for (std::size_t c = 0; c < 4; ++c) widths[c] = std::max(widths[c], text_width(line[c]));
    }
    std::string out;
    for (const auto& line : lines) {
        for (std::size_t c = 0; c < 4; ++c) {
            out += line[c];
            if (c + 1 < 4) out.append(widths[c] - text_width(line[c]) + 2, ' ');
        }
        out += '\n';
    }
    return out;
}

std::string csv_cell(std::string_view text) {
    std::string cell = escape_text(text);
    if (is_formula_start(cell)) cell.insert(0, 1, '\'');
    if (cell.find_first_of(",\"") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) {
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

std::string json_line(const probe::DeviceRow& row) {
    const boost::json::value record = {
        {"ip", row.ip}, {"product", row.product}, {"version", row.version}, {"mac", row.mac}};
    // serialize escapes what JSON demands (quotes, backslash, below U+0020) and copies the rest.
    const std::string json = boost::json::serialize(record);
    std::string out;
    out.reserve(json.size() + 1);
    for (std::size_t i = 0; i < json.size();) {
        const CodePoint cp = decode(json, i);
        if (cp.length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        const char32_t c = cp.value;
        if (c == 0x7F || (c >= 0x80 && c <= 0x9F) || is_bidi_control(c)) {
            append_hex(out, "\\u", c, 4);
        } else {
            out.append(json, i, cp.length);
        }
        i += cp.length;
    }
    out += '\n';
    return out;
}

}  // namespace cli
