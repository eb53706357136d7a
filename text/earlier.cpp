#include "text/earlier.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "text/text.h"

namespace text {

namespace {

// A dotted decimal address as this tool writes one: four numbers of 0-255 without leading zeros.
bool is_address(std::string_view ip) {
    int parts = 0;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(ip.find('.', start), ip.size());
        const std::string_view part = ip.substr(start, end - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || ++parts > 4) return false;
        if (end == ip.size()) break;
        start = end + 1;
    }
    return parts == 4;
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = next_utf8(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<unsigned> hex_number(std::string_view digits) {
    unsigned value = 0;
    for (char c : digits) {
        const int v = hex_value(c);
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(v);
    }
    return value;
}

// escape_text undone: "\\" a backslash, "\xNN" the byte, "\uNNNN" the character. Anything else
// (no escape this tool writes) stays as it is.
std::string unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char kind = text[i + 1];
        if (kind == '\\') {
            out += '\\';
            ++i;
        } else if (kind == 'x' && i + 3 < text.size() && hex_number(text.substr(i + 2, 2))) {
            out += static_cast<char>(*hex_number(text.substr(i + 2, 2)));
            i += 3;
        } else if (const auto c = kind == 'u' && i + 5 < text.size() + 0
                                      ? hex_number(text.substr(i + 2, 4))
                                      : std::nullopt;
                   c && !(*c >= 0xD800 && *c <= 0xDFFF)) {
            append_utf8(out, *c);
            i += 5;
        } else {
            out += '\\';
        }
    }
    return out;
}

// One CSV record's cells (RFC 4180, no line break inside: this tool escapes those), or nothing.
std::optional<std::vector<std::string>> csv_cells(std::string_view record) {
    std::vector<std::string> cells;
    std::size_t i = 0;
    for (;;) {
        std::string cell;
        if (i < record.size() && record[i] == '"') {
            for (++i;; ++i) {
                if (i == record.size()) return std::nullopt;  // no closing quote
                if (record[i] == '"') {
                    if (i + 1 < record.size() && record[i + 1] == '"') {
                        cell += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                cell += record[i];
            }
            if (i < record.size() && record[i] != ',') return std::nullopt;
        } else {
            const std::size_t end = std::min(record.find(',', i), record.size());
            cell.assign(record.substr(i, end - i));
            if (cell.find('"') != std::string::npos) return std::nullopt;
            i = end;
        }
        cells.push_back(std::move(cell));
        if (i == record.size()) return cells;
        ++i;  // the comma
    }
}

// A CSV cell's device text: the formula guard and the escapes undone.
std::string csv_text(std::string_view cell) {
    if (cell.size() > 1 && cell[0] == '\'' && is_formula_start(cell.substr(1)))
        cell.remove_prefix(1);
    return unescaped(cell);
}

// The members of one JSON object on one line that a record needs: strings, null and true/false;
// any other value is read and passed over, nested at most a few levels.
struct JsonValue {
    enum Kind : std::uint8_t { string, null, boolean, other } kind = other;
    std::string text;
    bool truth = false;
};

class JsonLine {
  public:
    explicit JsonLine(std::string_view s) : s_(s) {}

    // The object's members, or nothing when the line is no JSON object.
    std::optional<std::vector<std::pair<std::string, JsonValue>>> object() {
        std::vector<std::pair<std::string, JsonValue>> members;
        blanks();
        if (!take('{')) return std::nullopt;
        blanks();
        if (!take('}')) {
            for (;;) {
                blanks();
                auto name = string();
                blanks();
                if (!name || !take(':')) return std::nullopt;
                auto value = any(0);
                if (!value) return std::nullopt;
                members.emplace_back(std::move(*name), std::move(*value));
                blanks();
                if (take(',')) continue;
                if (take('}')) break;
                return std::nullopt;
            }
        }
        blanks();
        if (i_ != s_.size()) return std::nullopt;
        return members;
    }

  private:
    static constexpr int depth_limit = 8;

    void blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }
    std::optional<unsigned> hex4() {
        if (i_ + 4 > s_.size()) return std::nullopt;
        const auto v = hex_number(s_.substr(i_, 4));
        if (v) i_ += 4;
        return v;
    }
    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ == s_.size()) return std::nullopt;
            const char e = s_[i_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    auto c1 = hex4();
                    if (!c1) return std::nullopt;
                    char32_t value = *c1;
                    if (value >= 0xD800 && value <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        const std::size_t back = i_;
                        i_ += 2;
                        const auto c2 = hex4();
                        if (c2 && *c2 >= 0xDC00 && *c2 <= 0xDFFF) {
                            value = 0x10000 + ((value - 0xD800) << 10) + (*c2 - 0xDC00);
                        } else {
                            i_ = back;
                        }
                    }
                    if (value >= 0xD800 && value <= 0xDFFF) value = 0xFFFD;  // half a pair
                    append_utf8(out, value);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }
    bool number() {
        const std::size_t start = i_;
        while (i_ < s_.size() &&
               std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos)
            ++i_;
        return i_ > start;
    }
    std::optional<JsonValue> any(int depth) {
        blanks();
        JsonValue value;
        if (i_ == s_.size()) return std::nullopt;
        const char c = s_[i_];
        if (c == '"') {
            auto text = string();
            if (!text) return std::nullopt;
            value.kind = JsonValue::string;
            value.text = std::move(*text);
        } else if (word("null")) {
            value.kind = JsonValue::null;
        } else if (word("true") || word("false")) {
            value.kind = JsonValue::boolean;
            value.truth = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
        } else if (c == '{' || c == '[') {
            if (depth >= depth_limit) return std::nullopt;
            const char close = c == '{' ? '}' : ']';
            ++i_;
            blanks();
            if (!take(close)) {
                for (;;) {
                    blanks();
                    if (c == '{') {
                        blanks();
                        if (!string()) return std::nullopt;
                        blanks();
                        if (!take(':')) return std::nullopt;
                    }
                    if (!any(depth + 1)) return std::nullopt;
                    blanks();
                    if (take(',')) continue;
                    if (take(close)) break;
                    return std::nullopt;
                }
            }
        } else if (!number()) {
            return std::nullopt;
        }
        return value;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

std::string kept(std::string text) {
    if (text.size() > kept_width) text = elide(text, kept_width);
    return text;
}

}  // namespace

probe::DeviceRow as_held_in(EarlierFormat format, probe::DeviceRow row) {
    row.product = kept(std::move(row.product));
    row.version = kept(std::move(row.version));
    row.mac = kept(std::move(row.mac));
    if (format == EarlierFormat::csv) row.has_mac = row.mac != "None";
    return row;
}

bool EarlierReader::fail(std::string why) {
    failed_ = true;
    error_ = std::move(why);
    return false;
}

bool EarlierReader::feed(std::string_view bytes) {
    if (failed_) return false;
    bytes_ += bytes.size();
    if (bytes_ > earlier_file_limit)
        return fail("the file is larger than " + std::to_string(earlier_file_limit >> 20) +
                    " MiB, more than an earlier scan of this tool writes");
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::size_t piece = end == std::string_view::npos ? bytes.size() : end;
        if (pending_.size() + piece > earlier_line_limit)
            return fail("line " + std::to_string(line_number_ + 1) + " is longer than " +
                        std::to_string(earlier_line_limit >> 20) + " MiB");
        if (end == std::string_view::npos) {
            pending_.append(bytes);
            break;
        }
        bool read = false;
        if (pending_.empty()) {
            read = line(bytes.substr(0, piece));  // the whole line is here: no copy
        } else {
            pending_.append(bytes.substr(0, piece));
            read = line(pending_);
            pending_.clear();
        }
        if (!read) return false;
        bytes.remove_prefix(end + 1);
    }
    return true;
}

std::optional<EarlierScan> EarlierReader::finish() {
    if (failed_) return std::nullopt;
    if (!pending_.empty()) {
        std::string text = std::move(pending_);
        pending_.clear();
        if (!line(text)) return std::nullopt;
    }
    if (!started_) {
        fail("the file is empty");
        return std::nullopt;
    }
    return std::move(scan_);
}

bool EarlierReader::line(std::string_view text) {
    ++line_number_;
    if (line_number_ == 1 && text.starts_with(utf8_bom)) text.remove_prefix(utf8_bom.size());
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!valid_utf8(text))
        return fail("line " + std::to_string(line_number_) + " is not UTF-8 text");
    if (text.find_first_not_of(" \t") == std::string_view::npos) return true;
    if (!started_) {
        started_ = true;
        if (text.find_first_not_of(" \t") != std::string_view::npos &&
            text[text.find_first_not_of(" \t")] == '{') {
            scan_.format = EarlierFormat::jsonl;
            return json_record(text);
        }
        scan_.format = EarlierFormat::csv;
        return heading(text);
    }
    return scan_.format == EarlierFormat::csv ? csv_record(text) : json_record(text);
}

bool EarlierReader::heading(std::string_view text) {
    const auto cells = csv_cells(text);
    auto column = [&](std::string_view name) {
        if (!cells) return std::string::npos;
        const auto it = std::find(cells->begin(), cells->end(), name);
        return it == cells->end() ? std::string::npos
                                  : static_cast<std::size_t>(it - cells->begin());
    };
    ip_ = column("ip");
    product_ = column("product");
    version_ = column("version");
    mac_ = column("mac");
    change_ = column("change");
    if (ip_ == std::string::npos || product_ == std::string::npos ||
        version_ == std::string::npos || mac_ == std::string::npos)
        return fail(
            "it is no earlier scan of this tool: its first line is neither a CSV heading with "
            "ip, product, version and mac nor a JSON Lines record");
    columns_ = cells->size();
    return true;
}

bool EarlierReader::csv_record(std::string_view text) {
    const auto cells = csv_cells(text);
    if (!cells || cells->size() != columns_)
        return fail("line " + std::to_string(line_number_) + " is not a record of " +
                    std::to_string(columns_) + " CSV cells under the heading");
    if (change_ != std::string::npos && (*cells)[change_] == "gone") return true;
    probe::DeviceRow row;
    row.ip = (*cells)[ip_];
    row.product = csv_text((*cells)[product_]);
    row.version = csv_text((*cells)[version_]);
    row.mac = csv_text((*cells)[mac_]);
    row.has_mac = row.mac != "None";
    return keep(std::move(row));
}

bool EarlierReader::json_record(std::string_view text) {
    const std::string where = "line " + std::to_string(line_number_);
    auto members = JsonLine(text).object();
    if (!members) return fail(where + " is not a JSON object on one line");
    auto member = [&](std::string_view name) -> const JsonValue* {
        const JsonValue* found = nullptr;
        for (const auto& [key, value] : *members)
            if (key == name) found = &value;
        return found;
    };
    probe::DeviceRow row;
    for (auto [name, target] : {std::pair{"ip", &row.ip}, std::pair{"product", &row.product},
                                std::pair{"version", &row.version}}) {
        const JsonValue* value = member(name);
        if (value == nullptr || value->kind != JsonValue::string)
            return fail(where + " is not a device record of this tool's JSON Lines (no \"" + name +
                        "\" text)");
        *target = value->text;
    }
    const JsonValue* mac = member("mac");
    if (mac == nullptr || (mac->kind != JsonValue::string && mac->kind != JsonValue::null))
        return fail(where + " is not a device record of this tool's JSON Lines (no \"mac\")");
    row.has_mac = mac->kind == JsonValue::string;
    row.mac = row.has_mac ? mac->text : "None";

    const JsonValue* event = member("event");
    const JsonValue* change = member("change");
    if (event != nullptr) {
        if (line_number_ > 1 && scan_.format != EarlierFormat::watch && !scan_.devices.empty())
            return fail(where + " is a --watch event among device records");
        scan_.format = EarlierFormat::watch;
        if (event->kind == JsonValue::string && event->text == "gone") {
            if (!is_address(row.ip)) return fail(where + "'s \"ip\" is no IPv4 address");
            scan_.devices.erase(row.ip);
            return true;
        }
        if (event->kind != JsonValue::string ||
            (event->text != "found" && event->text != "changed"))
            return fail(where + "'s \"event\" is none of found, changed and gone");
    } else if (scan_.format == EarlierFormat::watch) {
        return fail(where + " is a device record among --watch events");
    }
    if (change != nullptr && change->kind == JsonValue::string && change->text == "gone") {
        return is_address(row.ip) ? true : fail(where + "'s \"ip\" is no IPv4 address");
    }
    return keep(std::move(row));
}

bool EarlierReader::keep(probe::DeviceRow row) {
    const std::string where = "line " + std::to_string(line_number_);
    if (!is_address(row.ip)) return fail(where + "'s ip is no IPv4 address");
    row = as_held_in(EarlierFormat::jsonl, std::move(row));
    auto it = scan_.devices.find(row.ip);
    if (it != scan_.devices.end()) {
        it->second = std::move(row);
        return true;
    }
    if (scan_.devices.size() >= earlier_device_limit)
        return fail("the file names more than " + std::to_string(earlier_device_limit) +
                    " devices");
    std::string ip = row.ip;
    scan_.devices.emplace(std::move(ip), std::move(row));
    return true;
}

}  // namespace text
