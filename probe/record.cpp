#include "probe/record.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <utility>

#include "probe/charset.h"
#include "text/text.h"

namespace probe {

namespace json = boost::json;

namespace {

bool contains_phone_name(const json::array& array) {
    for (const json::value& element : array) {
        if (const json::string* text = element.if_string(); text && *text == "phoneName") {
            return true;
        }
    }
    return false;
}

// The kinds of record that are not an object earn the diagnostic line when they are "empty" or
// cannot be mistaken for a record; the others are dropped in silence, as a failed lookup would be.
bool earns_bad_resp_json(const json::value& record) {
    switch (record.kind()) {
        case json::kind::null:
            return true;
        case json::kind::bool_:
            return !record.get_bool();
        case json::kind::int64:
            return record.get_int64() == 0;
        case json::kind::uint64:
            return record.get_uint64() == 0;
        case json::kind::double_:
            return record.get_double() == 0.0;
        case json::kind::string:
            return std::string_view(record.get_string()).find("phoneName") ==
                   std::string_view::npos;
        case json::kind::array:
            return !contains_phone_name(record.get_array());
        case json::kind::object:
            return !record.get_object().contains("phoneName");
    }
    return false;
}

void append_double(std::string& out, double number) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
    out += text;
    // Keep a whole double recognisable as one (2.0, not 2), as its JSON text would be.
    if (text.find_first_of(".eE") == std::string_view::npos && std::isfinite(number)) {
        out += ".0";
    }
}

void append_compact(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += value.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
            out += std::to_string(value.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(value.get_uint64());
            break;
        case json::kind::double_:
            append_double(out, value.get_double());
            break;
        case json::kind::string:
            out += json::serialize(value.get_string());
            break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const json::value& element : value.get_array()) {
                if (!std::exchange(first, false)) out += ',';
                append_compact(out, element);
            }
            out += ']';
            break;
        }
        case json::kind::object: {
            out += '{';
            bool first = true;
            for (const json::key_value_pair& member : value.get_object()) {
                if (!std::exchange(first, false)) out += ',';
                out += json::serialize(member.key());
                out += ':';
                append_compact(out, member.value());
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string cell_text(const json::value& value) {
    if (const json::string* text = value.if_string()) return std::string(*text);
    std::string out;
    append_compact(out, value);
    return out;
}

namespace {

// A member's cell: a number as the device wrote it when its text is known, else cell_text.
std::string member_text(const json::value& member, std::string_view name,
                        const NumberTexts* numbers) {
    if (numbers != nullptr && member.is_number()) {
        if (const auto found = numbers->find(name); found != numbers->end()) return found->second;
    }
    return cell_text(member);
}

RecordRule map_record(std::string_view ip, const json::value& record, const NumberTexts* numbers,
                      Sink& sink) {
    const json::object* object = record.if_object();
    if (object == nullptr || !object->contains("phoneName")) {
        if (earns_bad_resp_json(record)) sink.on_bad_resp_json();
        return object == nullptr ? RecordRule::not_object : RecordRule::no_phone_name;
    }
    const json::string* name = object->at("phoneName").if_string();
    if (name == nullptr) return RecordRule::phone_name_not_text;
    if (!name->starts_with('W')) return RecordRule::not_w;

    // A "W" device must name its station mode and firmware; without either it is not listed.
    const json::value* station_mode = object->if_contains("StationMode");
    const json::value* firmware = object->if_contains("firmware");
    if (station_mode == nullptr) return RecordRule::no_station_mode;
    if (firmware == nullptr) return RecordRule::no_firmware;

    std::string product;
    const json::string* mode = station_mode->if_string();
    if (mode != nullptr && (*mode == "0" || *mode == "2")) {
        for (char c : std::string_view(*name)) {
            if (c == 'B') {
                product += "DM";
            } else {
                product += c;
            }
        }
    } else {
        product = std::string(*name);
    }

    const json::value* mac = object->if_contains("mac");
    sink.on_row(DeviceRow{
        std::string(ip), std::move(product), member_text(*firmware, "firmware", numbers),
        mac != nullptr ? member_text(*mac, "mac", numbers) : std::string("None"), mac != nullptr});
    return RecordRule::listed;
}

}  // namespace

RecordRule updateIPlist(std::string_view ip, const json::value& record, Sink& sink) {
    return map_record(ip, record, nullptr, sink);
}

RecordRule updateIPlist(std::string_view ip, const Record& record, Sink& sink) {
    return map_record(ip, record.value, &record.numbers, sink);
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
    }
    return true;
}

// HTTP's optional whitespace (OWS) around a header's parameters: space and horizontal tab, as
// HTTP defines it. A rule of its own, not the IP rule's blanks (iprule::trim); the header parser
// has refused every other control byte in a field value already.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

enum class Charset { utf8, latin1, windows1252, utf16, utf16le, utf16be };

Charset charset_named(std::string_view name) {
    struct Alias {
        std::string_view name;
        Charset charset;
    };
    static constexpr Alias aliases[] = {
        {"iso-8859-1", Charset::latin1},
        {"iso8859-1", Charset::latin1},
        {"iso_8859-1", Charset::latin1},
        {"latin1", Charset::latin1},
        {"latin-1", Charset::latin1},
        {"l1", Charset::latin1},
        {"windows-1252", Charset::windows1252},
        {"cp1252", Charset::windows1252},
        {"x-cp1252", Charset::windows1252},
        {"utf-16", Charset::utf16},
        {"utf16", Charset::utf16},
        {"utf-16le", Charset::utf16le},
        {"utf-16be", Charset::utf16be},
    };
    for (const Alias& alias : aliases) {
        if (same_name(name, alias.name)) return alias.charset;
    }
    return Charset::utf8;  // UTF-8 itself, US-ASCII, and every name not known here
}

}  // namespace

std::string_view charset_of(std::string_view content_type) {
    // Parameters follow the media type, each "; name=value", the value maybe quoted.
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = content_type.substr(at + 1);
        const std::size_t next = rest.find(';');
        const std::string_view parameter = trim_ows(rest.substr(0, next));
        at = next == std::string_view::npos ? next : at + 1 + next;
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (!same_name(trim_ows(parameter.substr(0, equals)), "charset")) continue;
        std::string_view value = trim_ows(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

std::string decode_body(std::string_view bytes, std::string_view charset) {
    const Charset named = charset_named(charset);
    // A UTF-16 byte-order mark wins over the name, and UTF-8 has none (neither FF nor FE ever is
    // UTF-8): firmware that writes UTF-16 without naming it says so by the mark alone. Without
    // one, "UTF-16" is big-endian.
    const bool utf16 =
        named == Charset::utf16 || named == Charset::utf16le || named == Charset::utf16be;
    if (named == Charset::utf8 || utf16) {
        if (bytes.starts_with("\xFF\xFE")) return decode(Encoding::utf16le, bytes.substr(2));
        if (bytes.starts_with("\xFE\xFF")) return decode(Encoding::utf16be, bytes.substr(2));
    }
    switch (named) {
        case Charset::latin1:
            return decode(Encoding::latin1, bytes);
        case Charset::windows1252:
            return decode(Encoding::windows1252, bytes);
        case Charset::utf16le:
            return decode(Encoding::utf16le, bytes);
        case Charset::utf16:
        case Charset::utf16be:
            return decode(Encoding::utf16be, bytes);
        case Charset::utf8:
            break;
    }
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (bytes.starts_with(bom)) bytes.remove_prefix(bom.size());
    return text::to_valid_utf8(bytes);
}

namespace {

int hex_unit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return -1;
        unit = unit << 4 | digit;
    }
    return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Turns every \u escape of a surrogate that is not half of a pair into \uFFFD, in place (the two
// escapes are as long), so that the parser, which refuses them, reads U+FFFD as the decoder shows
// an invalid byte. Strings need not be told apart from the rest: a backslash outside a string is
// no JSON at all, whatever follows it.
void replace_lone_surrogate_escapes(std::string& text) {
    for (std::size_t at = 0; at + 1 < text.size(); ++at) {
        if (text[at] != '\\') continue;
        if (text[at + 1] != 'u') {
            ++at;  // an escape of one character, a backslash included
            continue;
        }
        const int unit = hex_unit(text, at + 2);
        if (is_high_surrogate(unit) && text.compare(at + 6, 2, "\\u") == 0 &&
            is_low_surrogate(hex_unit(text, at + 8))) {
            at += 11;  // a whole pair
            continue;
        }
        if (is_high_surrogate(unit) || is_low_surrogate(unit)) text.replace(at + 2, 4, "FFFD");
        if (unit >= 0) at += 5;
    }
}

// Builds the value as Boost.JSON's own parser does (a value_stack), and keeps beside it the text
// of every number that is a member of the record: the object that is the "error" member of the
// top-level object. A number has many texts for one value (1.50 and 1.5), and a double cannot
// hold every one (2^64, 1e999), so the cells show the text the device wrote.
class RecordHandler {
  public:
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    RecordHandler(json::storage_ptr storage, unsigned char* buffer, std::size_t size)
        : stack(std::move(storage), buffer, size) {}

    json::value_stack stack;
    NumberTexts numbers;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) {
        ++depth_;
        if (depth_ == 2 && key_.depth == 1 && key_.text == "error") {
            in_record_ = true;
            numbers.clear();  // of an earlier "error" member, which this one replaces
        }
        return true;
    }
    bool on_object_end(std::size_t n, json::error_code&) {
        if (depth_ == 2) in_record_ = false;
        --depth_;
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) {
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code&) {
        --depth_;
        stack.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        keep_key(s, true);
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        keep_key(s, false);
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        if (keeps_number()) number_ += s;
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
        keep_number(s);
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code&) {
        keep_number(s);
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view s, json::error_code&) {
        keep_number(s);
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    // Only the keys of the top-level object and of the record are kept, and only the record's
    // numbers: the texts kept never exceed the text parsed.
    void keep_key(json::string_view s, bool part) {
        if (depth_ > 2 || (depth_ == 2 && !in_record_)) return;
        if (key_.complete) key_.text.clear();
        key_.text.append(s.data(), s.size());
        key_.depth = depth_;
        key_.complete = !part;
    }
    bool keeps_number() const { return in_record_ && depth_ == 2; }
    void keep_number(json::string_view s) {
        if (keeps_number()) {
            number_.append(s.data(), s.size());
            numbers.insert_or_assign(key_.text, std::move(number_));
        }
        number_.clear();
    }

    struct Key {
        std::string text;
        std::size_t depth = 0;
        bool complete = true;
    };
    std::size_t depth_ = 0;
    bool in_record_ = false;
    Key key_;
    std::string number_;
};

}  // namespace

std::optional<Record> parse_record(std::string_view body, std::string_view charset,
                                   ParseFailure* failure) {
    std::string text = decode_body(body, charset);
    replace_lone_surrogate_escapes(text);
    json::parse_options options;
    options.max_depth = record_depth_limit;
    // The parser's first frames on the stack, as json::parse keeps them.
    unsigned char scratch[BOOST_JSON_STACK_BUFFER_SIZE];
    json::basic_parser<RecordHandler> parser(options, json::storage_ptr(), scratch, sizeof scratch);
    parser.handler().stack.reset();
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) {
        if (failure != nullptr) {
            failure->kind = ParseFailure::Kind::not_json;
            failure->reason = ec ? ec.message() : std::string("the JSON ends early");
            failure->offset = std::min(used, text.size());
            const std::size_t from =
                failure->offset > outcome_text_limit ? failure->offset - outcome_text_limit : 0;
            failure->excerpt = text.substr(from, failure->offset - from);
        }
        return std::nullopt;
    }
    json::value reply = parser.handler().stack.release();
    json::object* object = reply.if_object();
    if (object == nullptr) {
        if (failure != nullptr) failure->kind = ParseFailure::Kind::not_object;
        return std::nullopt;
    }
    json::value* record = object->if_contains("error");
    if (record == nullptr) {
        if (failure != nullptr) failure->kind = ParseFailure::Kind::no_error;
        return std::nullopt;
    }
    Record out{std::move(*record), {}};
    if (out.value.is_object()) out.numbers = std::move(parser.handler().numbers);
    return out;
}

}  // namespace probe
