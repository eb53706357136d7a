// Arbitrary bytes as a reply body: decoding, parsing and the record-to-row mapping never crash,
// decoding always yields well-formed UTF-8, and a row only ever comes from a "W" name.

#include <boost/json/src.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "probe/record.h"

namespace {

struct CheckingSink : probe::Sink {
    int rows = 0;
    int bad = 0;
    void on_row(probe::DeviceRow row) override {
        if (row.ip != "10.1.2.3" || row.product.empty() || row.product[0] != 'W') std::abort();
        ++rows;
    }
    void on_bad_resp_json() override { ++bad; }
    void on_progress(std::size_t, std::size_t) override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Decoded text is valid UTF-8: decoding it again changes nothing (unless it now starts
    // with a byte-order mark, which a second pass would drop).
    const std::string text = probe::decode_body(bytes);
    if (!text.starts_with("\xEF\xBB\xBF") && probe::decode_body(text) != text) std::abort();
    // Every declared character set yields valid UTF-8 too, within three bytes per input byte.
    for (const char* charset : {"ISO-8859-1", "windows-1252", "UTF-16", "utf-16le", "UTF-16BE"}) {
        const std::string decoded = probe::decode_body(bytes, charset);
        if (decoded.size() > 3 * bytes.size()) std::abort();
        if (!decoded.starts_with("\xEF\xBB\xBF") && probe::decode_body(decoded) != decoded) {
            std::abort();
        }
    }
    boost::system::error_code ec;
    boost::json::parse(text, ec);  // the parser accepts or rejects, never throws on UTF-8

    if (auto record = probe::parse_record(bytes)) {
        CheckingSink sink;
        probe::updateIPlist("10.1.2.3", *record, sink);
        if (sink.rows + sink.bad > 1) std::abort();
        if (sink.rows == 1 && !record->value.is_object()) std::abort();
        (void)probe::cell_text(record->value);
        // A number's text is the device's own: a piece of the decoded body, never made up.
        for (const auto& [name, number] : record->numbers) {
            if (number.empty() || text.find(number) == std::string::npos) std::abort();
        }
    }
    return 0;
}
