// What a device sends, as every program shows and writes it: its texts escaped, cut, and written
// as CSV, tab-separated text, JSON Lines and the table. Never a crash; every output valid UTF-8
// with nothing a terminal or a spreadsheet could act on, each record one line of its form with
// its four fields, and every cut within its bound. The input is up to three texts (product,
// version, mac) parted by NUL bytes.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/text.h"
#include "text/text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Valid UTF-8 with no control byte (other than those `allowed`) and no hidden character.
void check_visible(std::string_view text, std::string_view allowed = {}) {
    check(text::to_valid_utf8(text) == text);
    for (std::size_t at = 0; at < text.size();) {
        const text::Utf8Step step = text::next_utf8(text, at);
        check(step.valid);
        if (step.value < 0x20 || step.value == 0x7F) {
            check(allowed.find(static_cast<char>(step.value)) != std::string_view::npos);
        } else {
            check(!text::is_hidden(step.value));
        }
        at += step.length;
    }
}

// The fields of one RFC 4180 record ending in CRLF, or abort.
std::vector<std::string> csv_fields(std::string_view line) {
    check(line.size() >= 2 && line.substr(line.size() - 2) == "\r\n");
    line.remove_suffix(2);
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    fields.back() += '"';
                    ++i;
                } else {
                    quoted = false;
                    check(i + 1 == line.size() || line[i + 1] == ',');
                }
            } else {
                fields.back() += c;
            }
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '"') {
            check(fields.back().empty());
            quoted = true;
        } else {
            check(c != '\r' && c != '\n');
            fields.back() += c;
        }
    }
    check(!quoted);
    return fields;
}

// What a spreadsheet would run: a cell whose first character after blanks starts a formula.
bool starts_formula(std::string_view cell) {
    const std::size_t first = cell.find_first_not_of(' ');
    return first != std::string_view::npos &&
           std::string_view("=+-@").find(cell[first]) != std::string_view::npos;
}

void check_text(std::string_view bytes) {
    const std::string escaped = text::escape_text(bytes);
    check_visible(escaped);
    for (const std::size_t width : {1, 2, 16, 128, 1024}) {
        const std::string cut = text::escape_elided(bytes, width);
        check(cut == text::elide(escaped, width));
        check(text::code_point_count(cut) <= width);
    }
    const std::string cell = cli::table_cell(bytes);
    check(cli::table_cell(cli::table_prefix(bytes)) == cell);
    check(cli::table_prefix(bytes).size() <= 4096);
    check(text::code_point_count(cell) <= cli::table_cell_width);
    check_visible(cell);
    const std::string csv = text::csv_cell(bytes);
    const std::vector<std::string> fields = csv_fields(csv + "\r\n");
    check(fields.size() == 1 && !starts_formula(fields[0]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> texts;
    std::size_t from = 0;
    while (texts.size() < 2) {
        const std::size_t nul = input.find('\0', from);
        if (nul == std::string_view::npos) break;
        texts.push_back(input.substr(from, nul - from));
        from = nul + 1;
    }
    texts.push_back(input.substr(from));
    while (texts.size() < 3) texts.emplace_back();
    for (std::string_view text : texts) check_text(text);

    const probe::DeviceRow row{"10.1.2.3", std::string(texts[0]), std::string(texts[1]),
                               std::string(texts[2]), !texts[2].empty()};
    // CSV: one record of four fields, none of them a formula.
    const std::vector<std::string> fields = csv_fields(text::csv_line(row));
    check(fields.size() == 4);
    for (const std::string& field : fields) check(!starts_formula(field));
    // Tab-separated: one line of four fields.
    const std::string tsv = text::tsv_line(row);
    check(std::count(tsv.begin(), tsv.end(), '\t') == 3);
    check_visible(tsv, "\t");
    // JSON Lines: one line of JSON, an object of the four members, each text within its bound,
    // nothing in it a terminal acts on.
    const std::string json = cli::json_line(row);
    check(!json.empty() && json.find('\n') == json.size() - 1);
    check_visible(json, "\n");
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(json, ec);
    check(!ec && value.is_object() && value.as_object().size() == 4);
    for (const char* member : {"product", "version"}) {
        const boost::json::value* text = value.as_object().if_contains(member);
        check(text != nullptr && text->is_string());
        check(text::code_point_count(text->get_string()) <= text::kept_width);
    }
    // The table: a heading and a line per row.
    const std::string table = cli::table({row, row});
    check(std::count(table.begin(), table.end(), '\n') == 3);
    check_visible(table, "\n");
    return 0;
}
