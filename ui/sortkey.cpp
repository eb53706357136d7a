#include "ui/sortkey.h"

#include <array>

namespace ui {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<std::uint32_t> inet_aton_value(std::string_view text) {
    // As in C, the text ends at its first NUL.
    text = text.substr(0, text.find('\0'));
    constexpr std::uint64_t max_u32 = 0xffffffffu;
    constexpr std::array<std::uint64_t, 4> last_part_max{max_u32, 0xffffff, 0xffff, 0xff};
    std::array<std::uint64_t, 3> parts{};
    std::size_t done = 0;  // parts before the current one
    std::size_t pos = 0;
    std::uint64_t value = 0;
    for (;;) {
        // Each part starts with a digit: no sign, no blank, no empty part.
        if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
        int base = 10;
        if (text[pos] == '0') {
            base = 8;
            // "0x" counts as hexadecimal only when a hex digit follows; otherwise the part is
            // the single 0 and the "x" is a stray character.
            if (pos + 2 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
                hex_value(text[pos + 2]) >= 0) {
                base = 16;
                pos += 2;
            }
        }
        value = 0;
        for (; pos < text.size(); ++pos) {
            const int digit = base == 16            ? hex_value(text[pos])
                              : is_digit(text[pos]) ? text[pos] - '0'
                                                    : -1;
            if (digit < 0 || digit >= base) break;
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
            if (value > max_u32) return std::nullopt;
        }
        if (pos < text.size() && text[pos] == '.') {
            if (done == parts.size() || value > 0xff) return std::nullopt;
            parts[done++] = value;
            ++pos;
            continue;
        }
        break;
    }
    if (pos < text.size() && !is_c_space(text[pos])) return std::nullopt;
    if (value > last_part_max[done]) return std::nullopt;
    std::uint64_t address = value;
    for (std::size_t i = 0; i < done; ++i) address |= parts[i] << (24 - 8 * i);
    return static_cast<std::uint32_t>(address);
}

std::optional<std::uint32_t> sortedByIP(const SortItem& item) {
    return inet_aton_value(item.first);
}

}  // namespace ui
