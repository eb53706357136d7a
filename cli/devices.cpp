#include "cli/devices.h"

#include <array>
#include <boost/json/value.hpp>

#include "cli/text.h"
#include "core/change.h"
#include "text/text.h"
#include "text/version.h"

namespace cli {

namespace {

struct Field {
    probe::RowFields bit;
    const char* name;
};
constexpr std::array<Field, 3> fields = {{{probe::product_field, "product"},
                                          {probe::version_field, "version"},
                                          {probe::mac_field, "mac"}}};

const std::string& cell_of(const probe::DeviceRow& row, probe::RowFields bit) {
    return bit == probe::product_field   ? row.product
           : bit == probe::version_field ? row.version
                                         : row.mac;
}

boost::json::value mac_value(const probe::DeviceRow& row) {
    return row.has_mac ? boost::json::value(row.mac) : boost::json::value(nullptr);
}

}  // namespace

std::string_view change_name(Change change) {
    switch (change) {
        case Change::added:
            return "new";
        case Change::changed:
            return "changed";
        case Change::same:
            return "same";
        case Change::gone:
            return "gone";
    }
    return "";
}

Mark mark_against(const text::EarlierScan& earlier, const probe::DeviceRow& row) {
    const auto it = earlier.devices.find(row.ip);
    const probe::DeviceRow* before = it == earlier.devices.end() ? nullptr : &it->second;
    const probe::DeviceRow held = text::as_held_in(earlier.format, row);
    // The file is the whole earlier scan: an address it has no device at had none.
    const probe::Learned learned =
        before != nullptr ? probe::Learned::device : probe::Learned::no_device;
    Mark mark;
    switch (probe::row_change(learned, before, held)) {
        case probe::RowChange::found:
        case probe::RowChange::not_compared:  // not with a file: every address is known
            mark.change = Change::added;
            return mark;
        case probe::RowChange::same:
            mark.change = Change::same;
            return mark;
        case probe::RowChange::changed:
            break;
    }
    mark.change = Change::changed;
    mark.fields = probe::changed_fields(*before, held);
    mark.was = *before;
    return mark;
}

std::string device_json(const Written& device) {
    const probe::DeviceRow& row = device.row;
    boost::json::object record = {{"ip", row.ip},
                                  {"product", row.product},
                                  {"version", row.version},
                                  {"mac", mac_value(row)},
                                  {"older_firmware", device.older}};
    if (device.mark) {
        record["change"] = change_name(device.mark->change);
        if (device.mark->change == Change::changed) {
            boost::json::object was;
            for (const Field& f : fields) {
                if (!(device.mark->fields & f.bit)) continue;
                was[f.name] = f.bit == probe::mac_field
                                  ? mac_value(device.mark->was)
                                  : boost::json::value(cell_of(device.mark->was, f.bit));
            }
            record["was"] = std::move(was);
        }
    }
    return safe_json(std::move(record)) + '\n';
}

std::string device_csv_header(bool compare) {
    return compare ? "ip,product,version,mac,older_firmware,change,was_product,was_version,"
                     "was_mac\r\n"
                   : "ip,product,version,mac,older_firmware\r\n";
}

std::string device_csv(const Written& device) {
    std::string line = text::csv_line(device.row);
    line.resize(line.size() - 2);  // CRLF
    line += device.older ? ",true" : ",false";
    if (device.mark) {
        line += ',';
        line += change_name(device.mark->change);
        for (const Field& f : fields) {
            line += ',';
            if (device.mark->change == Change::changed && (device.mark->fields & f.bit))
                line += text::csv_cell(cell_of(device.mark->was, f.bit));
        }
    }
    return line + "\r\n";
}

namespace {

std::string change_cell(const Mark& mark) {
    std::string cell(change_name(mark.change));
    if (mark.change != Change::changed) return cell;
    const char* separator = ": ";
    for (const Field& f : fields) {
        if (!(mark.fields & f.bit)) continue;
        cell += separator;
        cell += f.name;
        cell += " was ";
        cell += cell_of(mark.was, f.bit);
        separator = ", ";
    }
    return cell;
}

}  // namespace

std::string device_table(const std::vector<Written>& devices, bool compare) {
    std::vector<std::vector<std::string>> lines;
    lines.reserve(devices.size() + 1);
    lines.push_back({"IP", "Product Name", "Version", "MAC", "Older firmware"});
    if (compare) lines.back().push_back("Change");
    for (const Written& d : devices) {
        lines.push_back({table_cell(d.row.ip), table_cell(d.row.product), table_cell(d.row.version),
                         table_cell(d.row.mac), d.older ? "yes" : "no"});
        if (compare) lines.back().push_back(d.mark ? table_cell(change_cell(*d.mark)) : "");
    }
    const std::size_t columns = lines.front().size();
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& line : lines) {
        for (std::size_t c = 0; c < columns; ++c)
            widths[c] = std::max(widths[c], text::column_count(line[c]));
    }
    std::string out;
    for (const auto& line : lines) {
        for (std::size_t c = 0; c + 1 < columns; ++c) append_padded(out, line[c], widths[c]);
        out += line.back();
        out += '\n';
    }
    return out;
}

std::string version_summary(const std::vector<probe::DeviceRow>& rows) {
    std::string out;
    for (const auto& product : text::versions_by_product(rows)) {
        out += table_cell(product.product);
        const char* separator = ": ";
        for (const auto& [version, count] : product.versions) {
            out += separator;
            out += table_cell(version);
            out += " on " + std::to_string(count) + (count == 1 ? " device" : " devices");
            separator = ", ";
        }
        out += '\n';
    }
    return out;
}

}  // namespace cli
