#include "ui/export.h"

#include <initializer_list>

namespace ui {

namespace {

std::string flat(std::string_view cell) {
    std::string out(cell);
    for (char& c : out) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

}  // namespace

std::string csv_field(std::string_view cell) {
    std::string text;
    if (!cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos)
        text = "'";
    text += cell;
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csv_document(const std::vector<std::string_view>& headings,
                         const std::vector<probe::DeviceRow>& rows) {
    std::string out;
    auto record = [&out](std::initializer_list<std::string_view> fields) {
        bool first = true;
        for (auto field : fields) {
            if (!first) out += ',';
            out += csv_field(field);
            first = false;
        }
        out += "\r\n";
    };
    for (std::size_t i = 0; i < headings.size(); ++i) {
        if (i) out += ',';
        out += csv_field(headings[i]);
    }
    out += "\r\n";
    for (const auto& row : rows) record({row.ip, row.product, row.version, row.mac});
    return out;
}

std::string tsv_line(const probe::DeviceRow& row) {
    return flat(row.ip) + '\t' + flat(row.product) + '\t' + flat(row.version) + '\t' +
           flat(row.mac);
}

}  // namespace ui
