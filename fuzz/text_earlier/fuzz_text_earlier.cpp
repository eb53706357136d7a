// Arbitrary bytes as an earlier scan's file: the reader never crashes, says why in one line when
// it refuses, keeps only addresses and texts within their bounds, reads the same in any pieces,
// and what it keeps of a CSV reads back the same when written again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/earlier.h"
#include "text/text.h"

namespace {

std::optional<text::EarlierScan> read(std::string_view bytes, std::size_t piece,
                                      std::string& error) {
    text::EarlierReader reader;
    bool fed = true;
    for (std::size_t i = 0; fed && i < bytes.size(); i += piece)
        fed = reader.feed(bytes.substr(i, piece));
    auto scan = fed ? reader.finish() : std::nullopt;
    error = reader.error();
    return scan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string whole_error;
    const auto whole = read(bytes, bytes.size() + 1, whole_error);
    std::string error;
    const auto pieces = read(bytes, 3, error);
    if (whole.has_value() != pieces.has_value() || error != whole_error) std::abort();
    if (!whole) {
        if (error.empty() || error.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    if (whole->devices != pieces->devices) std::abort();
    std::string csv = text::csv_header();
    for (const auto& [ip, row] : whole->devices) {
        if (ip != row.ip || ip.size() > 15) std::abort();
        for (const std::string* cell : {&row.product, &row.version, &row.mac}) {
            if (text::code_point_count(text::to_valid_utf8(*cell)) > text::kept_width) std::abort();
        }
        csv += text::csv_line(row);
    }
    if (whole->format == text::EarlierFormat::csv) {
        std::string again_error;
        const auto again = read(csv, csv.size() + 1, again_error);
        if (!again || again->devices != whole->devices) std::abort();
    }
    return 0;
}
