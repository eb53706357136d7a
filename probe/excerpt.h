#pragma once

// Cutting a device's text to a bound for a report, without cutting a character in two. Pure,
// header only (the fuzzer compiles the read without the probe's library).

#include <cstddef>
#include <string_view>

namespace probe::detail {

inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of a UTF-8 character that begins with lead: 2 to 4, or 0 for a byte that begins
// none.
inline std::size_t utf8_sequence_length(char lead) {
    const auto c = static_cast<unsigned char>(lead);
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

// The first `limit` bytes of text, fewer by the start of a UTF-8 character that those bytes
// would cut short. Bytes that are not UTF-8 are cut where the bound falls (the display escapes
// them either way).
inline std::string_view head_of(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t start = limit;  // where the character under the cut begins
    while (start > 0 && limit - start < 3 && is_utf8_continuation(text[start - 1])) --start;
    if (start > 0) {
        const std::size_t length = utf8_sequence_length(text[start - 1]);
        if (length > limit - start + 1) return text.substr(0, start - 1);
    }
    return text.substr(0, limit);
}

// The last bytes of text, at most `limit`, beginning at a character: a piece of a character at
// the front is left out.
inline std::string_view tail_of(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t from = text.size() - limit;
    for (int i = 0; i < 3 && from < text.size() && is_utf8_continuation(text[from]); ++i) ++from;
    return text.substr(from);
}

}  // namespace probe::detail
