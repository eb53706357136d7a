/*
 * Reads dotted decimal IPv4 text into a 32-bit value (first octet in the top byte) and writes a
 * value back as canonical text. address_value is lenient about blanks and leading zeros, while
 * canonical_value accepts only the exact form that address_text writes. address_text builds its
 * output from a compile-time table of octet texts.
 */
#include "iprule/address.h"

#include <array>
#include <cstring>

namespace iprule {
namespace {

// The canonical texts of the octets 0 to 255, each padded to four bytes so that it is copied
// with one move; len holds its length.
struct OctetTexts {
    // chars is not NUL-terminated. Bytes past len stay zero from the array's value initialization,
    // and len is 1 to 3.
    struct Text {
        char chars[4];
        std::uint8_t len;
    };
    std::array<Text, 256> of{};
    constexpr OctetTexts() {
        for (int v = 0; v < 256; ++v) {
            Text& t = of[static_cast<std::size_t>(v)];
            int n = 0;
            // For v = 207 this gives '2', then 207 / 10 % 10 = 0 gives '0', then '7'; for v = 7
            // only '7' is written.
            if (v >= 100) t.chars[n++] = static_cast<char>('0' + v / 100);
            if (v >= 10) t.chars[n++] = static_cast<char>('0' + v / 10 % 10);
            t.chars[n++] = static_cast<char>('0' + v % 10);
            t.len = static_cast<std::uint8_t>(n);
        }
    }
};
constexpr OctetTexts octet_texts;

}  // namespace

std::optional<std::uint32_t> address_value(std::string_view text) {
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        // Three dots exactly: one after each of the first three numbers, none after the last.
        if ((dot == std::string_view::npos) != (part == 3)) return std::nullopt;
        const std::string_view number = trim(text.substr(0, dot));
        if (!is_octet(number)) return std::nullopt;
        value = value << 8 | static_cast<std::uint32_t>(number_value(number));
        if (part < 3) text.remove_prefix(dot + 1);
    }
    return value;
}

std::optional<std::uint32_t> canonical_value(std::string_view text) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        std::uint32_t octet = 0;
        // The three-digit cap keeps octet below 1000. In "1234.5.6.7" it stops at the fourth
        // digit, which is not '.', so the text is rejected.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            octet = octet * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        // "0" passes but "00" and "01" fail.
        if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        value = value << 8 | octet;
        if (++parts == 4) {
            if (i != text.size()) return std::nullopt;
            return value;
        }
        if (i == text.size() || text[i] != '.') return std::nullopt;
        ++i;
    }
    // Reached for empty text or text ending in a dot, such as "1.2.3.".
    return std::nullopt;
}

std::string_view address_text(std::uint32_t value, char (&buffer)[16]) {
    char* end = buffer;
    for (int i = 0; i < 4; ++i) {
        // The shifts 24, 16, 8 and 0 take the octets from the top byte down.
        const auto& text = octet_texts.of[value >> (24 - 8 * i) & 0xFF];
        std::memcpy(end, text.chars, 4);  // at most 3 + 1 + 3 + 1 + 3 + 1 + 4 = 16 bytes
        // Advancing by len lets the next dot or octet overwrite the padding bytes just copied.
        end += text.len;
        if (i < 3) *end++ = '.';
    }
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

std::string address_text(std::uint32_t value) {
    char buffer[16];
    // The text is copied out before the local buffer goes out of scope.
    return std::string(address_text(value, buffer));
}

}  // namespace iprule
